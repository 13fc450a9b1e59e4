#include <QtTest>

#include <QDirIterator>
#include <QImage>
#include <QImageReader>
#include <QResource>
#include <QSet>
#include <QSvgRenderer>

namespace {

struct ImageEntry {
    const char *name;  // entry below the "img" folder, as the widgets write it
    int width;
    int height;
    bool vector;
};

// Every image of the common and video-call collections. Vector images carry
// the size they are drawn at when a style sheet shows them unscaled.
const ImageEntry kImages[] = {
    // common, vector
    {"arrow_down", 16, 16, true},
    {"arrow_up", 16, 16, true},
    {"checkbox_checked", 16, 16, true},
    {"checkbox_unchecked", 16, 16, true},
    {"close", 16, 16, true},
    {"issue_description", 16, 16, true},
    {"issue_phone", 16, 16, true},
    {"issue_scene", 16, 16, true},
    {"issue_type", 16, 16, true},
    // common, bitmap
    {"back", 48, 48, false},
    {"demo_logo", 47, 14, false},
    {"full_demo_logo", 205, 28, false},
    {"rdo_chk", 16, 16, false},
    {"rdo_hover", 16, 16, false},
    {"rdo_normal", 16, 16, false},
    {"rdo_unchk", 16, 16, false},
    {"rdo_unchk@2x", 32, 32, false},
    {"real_time_big_logo", 381, 70, false},
    {"setting", 14, 14, false},
    {"setting_selected", 14, 14, false},
    {"user_bg", 24, 24, false},
    {"image/close.png", 16, 16, false},
    {"image/error.png", 64, 64, false},
    {"image/photo_bg.png", 48, 48, false},
    // video call, bitmap
    {"video_call", 128, 128, false},
    {"videocall_logo", 231, 40, false},
    // video call, vector
    {"down", 16, 16, true},
    {"warning", 22, 22, true},
    {"videocall_beauty", 24, 24, true},
    {"videocall_beauty_off", 24, 24, true},
    {"videocall_camera_off", 24, 24, true},
    {"videocall_camera_on", 24, 24, true},
    {"videocall_close", 20, 20, true},
    {"videocall_down_arrow", 12, 12, true},
    {"videocall_end_call", 24, 24, true},
    {"videocall_mic_off", 24, 24, true},
    {"videocall_mic_on", 24, 24, true},
    {"videocall_radio_button_checked", 12, 12, true},
    {"videocall_radio_button_unchecked", 12, 12, true},
    {"videocall_real_time_data", 24, 24, true},
    {"videocall_setting", 24, 24, true},
    {"videocall_share", 24, 24, true},
    {"videocall_share_checked", 16, 16, true},
    {"videocall_up_arrow", 12, 12, true},
};

// A render that came out fully transparent (missing font, broken path data)
// still has the right size, so size checks alone would not notice it.
bool hasVisiblePixels(const QImage &image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(line[x]) > 0)
                return true;
        }
    }
    return false;
}

}  // namespace

class TestImages : public QObject
{
    Q_OBJECT

private slots:
    void images_data();
    void images();
    void folderHoldsOnlyTheListedImages();
    void doubleDensityVariantMatchesBase();
    void doubledSlashStillFindsToastClose();
};

void TestImages::images_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("vector");
    for (const ImageEntry &e : kImages)
        QTest::newRow(e.name) << QString::fromLatin1(e.name) << e.width << e.height << e.vector;
}

void TestImages::images()
{
    QFETCH(QString, name);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, vector);

    const QString rooted = QStringLiteral(":/img/") + name;
    const QString relative = QStringLiteral(":img/") + name;

    QResource a(rooted);
    QResource b(relative);
    QVERIFY2(a.isValid(), qPrintable(rooted));
    QVERIFY2(b.isValid(), qPrintable(relative));
    QVERIFY(a.size() > 0);
    // Same entry, not merely an equal copy somewhere else.
    QCOMPARE(b.data(), a.data());
    QCOMPARE(b.size(), a.size());

    const QSize expected(width, height);
    if (vector) {
        QSvgRenderer renderer(rooted);
        QVERIFY2(renderer.isValid(), qPrintable(rooted));
        QCOMPARE(renderer.defaultSize(), expected);

        // Style sheets and icons load the suffix-less entry through the image
        // plugins, which must recognise it as SVG from its content.
        QImageReader reader(relative);
        QCOMPARE(reader.format(), QByteArray("svg"));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), expected);
        QVERIFY(hasVisiblePixels(image));
    } else {
        QImageReader reader(rooted);
        QCOMPARE(reader.format(), QByteArray("png"));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), expected);
        QVERIFY(image.hasAlphaChannel());
        QVERIFY(hasVisiblePixels(image));
    }
}

void TestImages::folderHoldsOnlyTheListedImages()
{
    QSet<QString> expected;
    for (const ImageEntry &e : kImages)
        expected.insert(QString::fromLatin1(e.name));

    QSet<QString> found;
    const QString root = QStringLiteral(":/img/");
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.insert(it.next().mid(root.size()));

    QCOMPARE(found - expected, QSet<QString>());
    QCOMPARE(expected - found, QSet<QString>());
}

void TestImages::doubleDensityVariantMatchesBase()
{
    // The reader takes the pixel ratio from the "@2x" in the entry name; a
    // misspelt alias would load as a plain, twice as large image.
    const QImage base(QStringLiteral(":/img/rdo_unchk"));
    const QImage doubled(QStringLiteral(":/img/rdo_unchk@2x"));
    QVERIFY(!base.isNull());
    QVERIFY(!doubled.isNull());
    QCOMPARE(base.devicePixelRatio(), 1.0);
    QCOMPARE(doubled.devicePixelRatio(), 2.0);
    QCOMPARE(doubled.size() / 2, base.size());
}

void TestImages::doubledSlashStillFindsToastClose()
{
    // The toast's close button names its icon with a doubled slash.
    QResource doubled(QStringLiteral(":/img//image/close.png"));
    QResource plain(QStringLiteral(":/img/image/close.png"));
    QVERIFY(plain.isValid());
    QVERIFY(doubled.isValid());
    QCOMPARE(doubled.data(), plain.data());
    QCOMPARE(QImage(QStringLiteral(":/img//image/close.png")).size(), QSize(16, 16));
}

QTEST_MAIN(TestImages)
#include "tst_images.moc"

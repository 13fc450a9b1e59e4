/*
 * Tests one thumbnail tile and the grid container that holds many of them. Tile tests set a
 * picture, title or colour, grab the result and examine pixels: the hover shade, the centring of
 * the title and where it is cut. Container tests add sources made by source() and check the grid
 * cells, the spacing, the reset after clear() and the data reported on a press. The container's
 * views are found with findChildren(), which lists direct children in the order they were created,
 * so an index there matches the order of addItem().
 */
#include "ui/common/share_view_container.h"
#include "ui/common/share_view_wnd.h"

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QList>
#include <QSignalSpy>
#include <QTest>

namespace {

const QColor kScreenBlue(64, 128, 255);
// Built from two corner points, both inclusive: 168 px wide and 22 px high, the bottom rows of a
// 168 x 128 tile.
const QRect kTitleStrip(QPoint(0, 106), QPoint(167, 127));

// The picture is 160 x 90, which with a 4 px frame on both sides makes up the tile's width of 168.
QPixmap filled(const QColor &color)
{
    QPixmap pixmap(160, 90);
    pixmap.fill(color);
    return pixmap;
}

SnapshotAttr source(const std::string &name, int kind, int64_t id)
{
    SnapshotAttr attr;
    attr.name = name;
    attr.kind = kind;
    attr.source_id = id;
    return attr;
}

// Sends the event directly and waits for it to be handled, so hovering does not depend on where
// the real pointer is.
void sendPlain(QWidget *widget, QEvent::Type type)
{
    QEvent event(type);
    QApplication::sendEvent(widget, &event);
}

// Columns of the strip that hold any pixel other than the background's.
QPair<int, int> inkColumns(const QImage &image, const QRect &strip)
{
    // The top-left pixel stands for the background, so the strip must have no ink in that corner.
    const QColor background = image.pixelColor(strip.left(), strip.top());
    int left = -1;
    int right = -1;
    for (int x = strip.left(); x <= strip.right(); ++x) {
        for (int y = strip.top(); y <= strip.bottom(); ++y) {
            if (image.pixelColor(x, y) != background) {
                // The first column with ink fixes the left end, and each later one pushes the
                // right end outwards. One differing pixel settles a column. A blank strip gives
                // {-1, -1}.
                if (left < 0)
                    left = x;
                right = x;
                break;
            }
        }
    }
    return {left, right};
}

int whitishPixels(const QImage &image, const QRect &area)
{
    int count = 0;
    for (int x = area.left(); x <= area.right(); ++x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            // White text is about 255. Pure red has a grey level of 87, so neither the plain nor
            // the darkened test picture is counted.
            if (qGray(image.pixel(x, y)) > 200)
                ++count;
        }
    }
    return count;
}

// Row and column of each thumbnail, in the order they were added.
QList<QPoint> cellsOf(const ShareViewContainer &container)
{
    // With a different layout the list stays empty, and the comparison in the calling test fails.
    auto *grid = qobject_cast<QGridLayout *>(container.layout());
    QList<QPoint> cells;
    if (!grid)
        return cells;
    for (int i = 0; i < grid->count(); ++i) {
        int row = 0, column = 0, rows = 0, columns = 0;
        grid->getItemPosition(i, &row, &column, &rows, &columns);
        // The column is stored as x and the row as y, the same way round as in firstCells().
        cells << QPoint(column, row);
    }
    return cells;
}

// The expected cells when rows of four are filled from the left: item 4 goes to column 0 of row 1,
// item 9 to column 1 of row 2.
QList<QPoint> firstCells(int count)
{
    QList<QPoint> cells;
    for (int i = 0; i < count; ++i)
        cells << QPoint(i % 4, i / 4);
    return cells;
}

} // namespace

class TestShareView : public QObject {
    Q_OBJECT
private slots:
    void hoverDarkensAndInvites_data();
    void hoverDarkensAndInvites();
    void pressSelects();
    void titleElidedOnlyWhenTooWide_data();
    void titleElidedOnlyWhenTooWide();
    void shortTitlePaintedCentred();
    void longTitlePaintedCut();

    void containerFillsRowsOfFour_data();
    void containerFillsRowsOfFour();
    void containerSpacesThumbnails();
    void containerClearStartsAgain();
    void containerTitleFollowsSource_data();
    void containerTitleFollowsSource();
    void containerPressReportsTheSource_data();
    void containerPressReportsTheSource();
};

void TestShareView::hoverDarkensAndInvites_data()
{
    QTest::addColumn<QList<QEvent::Type>>("events");
    QTest::addColumn<bool>("hovered");
    QTest::newRow("never hovered") << QList<QEvent::Type>{} << false;
    QTest::newRow("hovered") << QList<QEvent::Type>{QEvent::Enter} << true;
    QTest::newRow("hovered, then left") << QList<QEvent::Type>{QEvent::Enter, QEvent::Leave} << false;
}

void TestShareView::hoverDarkensAndInvites()
{
    QFETCH(QList<QEvent::Type>, events);
    QFETCH(bool, hovered);
    ShareViewWnd view;
    view.setThumbnail(filled(Qt::red));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (QEvent::Type type : qAsConst(events))
        sendPlain(&view, type);

    const QImage image = view.grab().toImage();
    QCOMPARE(image.pixelColor(1, 1), QColor(Qt::white)); // the frame
    // Two pixels inside the 4 px frame, so this is the picture itself, near its corner and away
    // from the text in the middle.
    const QColor corner = image.pixelColor(6, 6);
    if (hovered) {
        // Black at half strength over red takes 255 down to about 127; the tolerance of 2 allows
        // for rounding in the blend.
        QVERIFY2(qAbs(corner.red() - 127) <= 2 && corner.green() == 0 && corner.blue() == 0,
                 qPrintable(corner.name()));
        // The "click to share" text, in white over the darkened picture.
        QVERIFY(whitishPixels(image, QRect(4, 4, 160, 90)) > 0);
    } else {
        QCOMPARE(corner, QColor(Qt::red));
        QCOMPARE(whitishPixels(image, QRect(4, 4, 160, 90)), 0);
    }
}

// A whole click, press and release together, must select once.
void TestShareView::pressSelects()
{
    ShareViewWnd view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy spy(&view, &ShareViewWnd::sigSelected);
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(80, 50));
    QCOMPARE(spy.count(), 1);
}

void TestShareView::titleElidedOnlyWhenTooWide_data()
{
    QTest::addColumn<QString>("title");
    QTest::newRow("short") << QStringLiteral("Desktop 1");
    QTest::newRow("long") << QStringLiteral("Terminal - a window title far wider than any thumbnail");
    QTest::newRow("long, CJK") << QStringLiteral("\u684c\u9762\u5171\u4eab\u7a97\u53e3\u7684\u6807\u9898\u975e\u5e38\u957f\u975e\u5e38\u957f");
}

void TestShareView::titleElidedOnlyWhenTooWide()
{
    QFETCH(QString, title);
    ShareViewWnd view;
    view.setTitle(title);

    // The test measures the title itself and picks the expected outcome from that. Widths change
    // when the system substitutes another font, so the rows do not say which titles must be cut.
    const QFontMetrics metrics(QFont(QStringLiteral("Microsoft YaHei"), 14));
    const QString shown = view.displayedTitle();
    if (metrics.horizontalAdvance(title) <= 168) {
        QCOMPARE(shown, title);
    } else {
        QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
        // Without its last character, the ellipsis, what is shown must be the unchanged beginning
        // of the title.
        QVERIFY(title.startsWith(shown.chopped(1)));
        // The ellipsis counts towards the 168 px, so the text has to be cut early enough to leave
        // room for it.
        QVERIFY(metrics.horizontalAdvance(shown) <= 168);
    }
}

void TestShareView::shortTitlePaintedCentred()
{
    ShareViewWnd view;
    view.setTitle(QStringLiteral("Desktop 1"));
    view.setTitleColor(kScreenBlue);
    const QImage image = view.grab().toImage();

    const auto ink = inkColumns(image, kTitleStrip);
    // Fails both when no ink was found, which gives -1, and when the text touches the left edge.
    QVERIFY(ink.first > 0);
    const int leftGap = ink.first - kTitleStrip.left();
    const int rightGap = kTitleStrip.right() - ink.second;
    // Ink from column 50 to 117 would leave 50 px on either side. The slack of 3 px covers
    // rounding and the blank space that belongs to the glyphs.
    QVERIFY2(qAbs(leftGap - rightGap) <= 3, qPrintable(QStringLiteral("%1 vs %2").arg(leftGap).arg(rightGap)));
}

void TestShareView::longTitlePaintedCut()
{
    const QString longTitle = QStringLiteral("Terminal - a window title far wider than any thumbnail");
    ShareViewWnd view;
    view.setTitle(longTitle);
    // If the title were not shortened, both pictures below would hold the same text and comparing
    // them would prove nothing.
    QVERIFY(view.displayedTitle() != longTitle);

    ShareViewWnd reference;
    reference.setTitle(view.displayedTitle());
    // The second tile is given the shortened text as its title. Equal pictures mean that the long
    // title is painted exactly as displayedTitle() says.
    QCOMPARE(view.grab().toImage(), reference.grab().toImage());
}

void TestShareView::containerFillsRowsOfFour_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("one") << 1;
    QTest::newRow("a full row") << 4;
    QTest::newRow("fifth opens row two") << 5;
    QTest::newRow("three rows") << 10;
}

// Reads the positions from the layout, so the container need not be shown.
void TestShareView::containerFillsRowsOfFour()
{
    QFETCH(int, count);
    ShareViewContainer container;
    for (int i = 0; i < count; ++i)
        container.addItem(source("window", 2, i), filled(Qt::gray));
    QCOMPARE(cellsOf(container), firstCells(count));
}

void TestShareView::containerSpacesThumbnails()
{
    ShareViewContainer container;
    // Wide enough for a full row: 4 * 168 + 5 * 24 = 792.
    container.resize(800, 500);
    for (int i = 0; i < 5; ++i)
        container.addItem(source("screen", 1, i), filled(Qt::gray));
    // The layout gives the tiles their final geometry when the container is shown, so the
    // positions are read after this.
    container.show();
    QVERIFY(QTest::qWaitForWindowExposed(&container));

    const QList<ShareViewWnd *> views = container.findChildren<ShareViewWnd *>();
    QCOMPARE(views.size(), 5);
    // 24 px on the left and between thumbnails, none on top, packed to the
    // top-left however large the page is.
    QCOMPARE(views.at(0)->geometry(), QRect(24, 0, 168, 128));
    QCOMPARE(views.at(1)->pos(), QPoint(24 + 168 + 24, 0));
    QCOMPARE(views.at(3)->pos(), QPoint(24 + 3 * (168 + 24), 0));
    // The fifth tile starts the second row at y = 152, back at the left margin.
    QCOMPARE(views.at(4)->pos(), QPoint(24, 128 + 24));
}

void TestShareView::containerClearStartsAgain()
{
    ShareViewContainer container;
    for (int i = 0; i < 6; ++i)
        container.addItem(source("old", 2, i), filled(Qt::gray));
    // These pointers become null when their tiles are destroyed, so they can be checked after the
    // deletion.
    QList<QPointer<ShareViewWnd>> old;
    for (ShareViewWnd *view : container.findChildren<ShareViewWnd *>())
        old << view;

    container.clear();
    // Added straight after clear(), before any deferred deletion has run. The new tiles must start
    // again at the first cell even if old ones are still waiting to go.
    for (int i = 0; i < 3; ++i)
        container.addItem(source("new", 2, 100 + i), filled(Qt::gray));

    QCOMPARE(cellsOf(container), firstCells(3));
    // Carries out pending deletions now, since no event loop does it here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const auto &view : qAsConst(old))
        QVERIFY(view.isNull());
    QCOMPARE(container.findChildren<ShareViewWnd *>().size(), 3);
}

void TestShareView::containerTitleFollowsSource_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("screen: blue") << QByteArray("Desktop 1") << 1 << kScreenBlue;
    QTest::newRow("window: white") << QByteArray("Terminal") << 2 << QColor(Qt::white);
    QTest::newRow("UTF-8 name") << QByteArray("\xe6\xa1\x8c\xe9\x9d\xa2 1") << 1 << kScreenBlue;
}

// The title must be the source's bytes decoded as UTF-8, and the colour follows the kind: 1 gives
// blue and 2 gives white.
void TestShareView::containerTitleFollowsSource()
{
    QFETCH(QByteArray, name);
    QFETCH(int, kind);
    QFETCH(QColor, colour);
    ShareViewContainer container;
    container.addItem(source(name.toStdString(), kind, 7), filled(Qt::gray));

    auto *view = container.findChild<ShareViewWnd *>();
    QVERIFY(view);
    QCOMPARE(view->title(), QString::fromUtf8(name));
    QCOMPARE(view->titleColor(), colour);
}

// A queued connection copies the argument into an event, which works only if Qt knows the struct
// as a meta type. The direct row has no such need.
void TestShareView::containerPressReportsTheSource_data()
{
    QTest::addColumn<Qt::ConnectionType>("connection");
    QTest::newRow("direct") << Qt::DirectConnection;
    QTest::newRow("queued") << Qt::QueuedConnection;
}

void TestShareView::containerPressReportsTheSource()
{
    QFETCH(Qt::ConnectionType, connection);
    ShareViewContainer container;
    container.resize(800, 500);
    // This id does not fit in 32 bits: cut short it would become 0x12345678, and the comparison
    // below would notice.
    SnapshotAttr second = source("Terminal", 2, 0x7fffffff12345678LL);
    // Given a value of its own so that a struct rebuilt from just name, kind and id would not
    // match.
    second.reserved = 3;
    container.addItem(source("Editor", 2, 11), filled(Qt::gray));
    // Placed between two others, so that reporting the first or the last item is caught.
    container.addItem(second, filled(Qt::gray));
    container.addItem(source("Browser", 2, 13), filled(Qt::gray));
    container.show();
    QVERIFY(QTest::qWaitForWindowExposed(&container));

    QList<SnapshotAttr> pressed;
    // Passing this as the context object is what allows the connection type to be chosen for a
    // lambda.
    connect(&container, &ShareViewContainer::sigItemPressed, this,
            [&pressed](const SnapshotAttr &item) { pressed << item; }, connection);
    const QList<ShareViewWnd *> views = container.findChildren<ShareViewWnd *>();
    QTest::mouseClick(views.at(1), Qt::LeftButton, {}, QPoint(80, 50));

    // In the queued row the signal arrives once events are processed, which the polling macro does
    // while it waits.
    QTRY_COMPARE(pressed.size(), 1);
    QCOMPARE(pressed.at(0).name, second.name);
    QCOMPARE(pressed.at(0).kind, second.kind);
    QCOMPARE(pressed.at(0).source_id, second.source_id);
    QCOMPARE(pressed.at(0).reserved, second.reserved);
}

QTEST_MAIN(TestShareView)
#include "tst_share_view.moc"

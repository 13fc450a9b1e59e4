// The beauty filter on the camera's pictures: what it does to them, seen on
// the frames the capture hands on, and that with it off the capture has no
// part of it at all.

#include "zentra/src/capture_source.h"
#include "zentra/src/devices.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QLoggingCategory>
#include <QtTest>

// Measures what the beauty levels do to the virtual camera's picture. A pipeline is built for the
// given levels, its third frame is pulled from the sink named "out", and the luma plane is reduced
// to a mean brightness and a detail figure. The unfiltered picture is measured once in
// initTestCase, which Qt Test runs first, and the data rows of thePictureChanges are judged
// against that baseline. A separate check lists the pipeline's elements to see whether the filter
// is there.
Q_LOGGING_CATEGORY(lcZentra, "zentra")

using namespace zentra::internal;

namespace {

// Both figures stay at -1 when no frame could be measured, so the tests check meanLuma > 0 before
// trusting a result.
struct Look
{
    double meanLuma = -1;
    // Mean squared step between neighbouring pixels: edges and detail.
    double detail = -1;
};

// Descends into nested bins, so a filter wrapped in a sub-bin is found too. The factory pointer is
// borrowed from the element and is not released here.
QStringList factoriesOf(GstElement *pipeline)
{
    QStringList out;
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElementFactory *f = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
        if (f)
            out << QString::fromUtf8(GST_OBJECT_NAME(f));
        // Drops the reference the value holds on this element before the next one is stored in it.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return out;
}

// The still bars of the virtual camera, through the filter, as the
// publishers would get them; the clock's corner and the label's are left out.
Look lookAt(const BeautyLevels &beauty, QStringList *factories = nullptr)
{
    CameraRequest request;
    request.device = kVirtualCameraId;
    request.width = 320;
    request.height = 240;
    request.frameRate = 15;
    // With the bars still, two runs can be compared by their levels alone.
    request.motion = false;
    request.beauty = beauty;
    GstElement *pipeline = buildCameraPipeline(request);
    Look look;
    if (!pipeline)
        return look;
    // Read before the pipeline starts, so the list is filled even if no frame ever arrives.
    if (factories)
        *factories = factoriesOf(pipeline);
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstSample *sample = nullptr;
    // A few frames in, past any start-up picture.
    for (int i = 0; i < 3; ++i) {
        if (sample)
            gst_sample_unref(sample);
        // Each pull hands over a reference, hence the unref of the previous sample above. A wait
        // that ends after 3 seconds gives null, and the look keeps its -1 values.
        sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 3 * GST_SECOND);
        if (!sample)
            break;
    }
    GstVideoInfo info;
    GstMapInfo map;
    if (sample && gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
        && gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
        const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
        const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        const guint8 *y = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
        double sum = 0, steps = 0;
        long n = 0, m = 0;
        // At 240 lines this covers rows 40 to 238. The last row and column are left out because
        // each pixel is compared with its right and lower neighbours.
        for (int row = h / 6; row < h - 1; ++row) {
            for (int col = 0; col < w - 1; ++col) {
                const int v = y[row * stride + col];
                sum += v;
                ++n;
                const int dx = y[row * stride + col + 1] - v, dy = y[(row + 1) * stride + col] - v;
                // Squaring makes one sharp edge outweigh the same change spread out: a single step
                // of 10 adds 100, ten steps of 1 add only 10.
                steps += dx * dx + dy * dy;
                ++m;
            }
        }
        look.meanLuma = sum / n;
        look.detail = steps / m;
        gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    if (sample)
        gst_sample_unref(sample);
    gst_object_unref(out);
    // GStreamer requires the NULL state before the last reference to a pipeline goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return look;
}

const QStringList kBeautyFactories = {"videobalance", "gaussianblur"};

} // namespace

class TestZentraBeauty : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void offHasNoFilterInThePipeline();
    void thePictureChanges_data();
    void thePictureChanges();

private:
    Look m_plain;
};

void TestZentraBeauty::initTestCase()
{
    gst_init(nullptr, nullptr);
    // One missing element skips the whole test case, as QSKIP in initTestCase does.
    for (const char *name : {"videotestsrc", "videobalance", "gaussianblur", "textoverlay", "clockoverlay"}) {
        GstElementFactory *f = gst_element_factory_find(name);
        if (!f)
            QSKIP(qPrintable(QStringLiteral("no GStreamer element %1 here").arg(name)));
        gst_object_unref(f);
    }
    m_plain = lookAt(BeautyLevels());
    QVERIFY(m_plain.meanLuma > 0);
}

void TestZentraBeauty::offHasNoFilterInThePipeline()
{
    QStringList off;
    QVERIFY(lookAt(BeautyLevels(), &off).meanLuma > 0);
    for (const QString &f : kBeautyFactories)
        QVERIFY2(!off.contains(f), qPrintable(off.join(' ')));
    BeautyLevels on;
    on.whitening = on.smoothing = 0.5f;
    QStringList with;
    QVERIFY(lookAt(on, &with).meanLuma > 0);
    for (const QString &f : kBeautyFactories)
        QVERIFY2(with.contains(f), qPrintable(with.join(' ')));
}

void TestZentraBeauty::thePictureChanges_data()
{
    QTest::addColumn<float>("whitening");
    QTest::addColumn<float>("smoothing");
    QTest::addColumn<float>("sharpening");
    // Least change of mean luma (0..255), and of detail as a share of the
    // plain picture's: <1 less, >1 more, 0 not looked at.
    QTest::addColumn<double>("lumaRise");
    QTest::addColumn<double>("detailFactor");
    // A lumaRise of 0 is still checked: brightness must then stay within 3 of the plain picture.
    QTest::newRow("whitening") << 1.0f << 0.0f << 0.0f << 15.0 << 0.0;
    QTest::newRow("smoothing") << 0.0f << 1.0f << 0.0f << 0.0 << 0.5;
    QTest::newRow("sharpening") << 0.0f << 0.0f << 1.0f << 0.0 << 1.2;
    // With a plain luma of 100 and detail of 200, this row needs at least 108 and at most 140.
    QTest::newRow("whitening and smoothing") << 0.6f << 0.6f << 0.0f << 8.0 << 0.7;
}

void TestZentraBeauty::thePictureChanges()
{
    QFETCH(float, whitening);
    QFETCH(float, smoothing);
    QFETCH(float, sharpening);
    QFETCH(double, lumaRise);
    QFETCH(double, detailFactor);
    BeautyLevels levels;
    levels.whitening = whitening;
    levels.smoothing = smoothing;
    levels.sharpening = sharpening;
    const Look look = lookAt(levels);
    QVERIFY(look.meanLuma > 0);
    const QString figures = QStringLiteral("luma %1 -> %2, detail %3 -> %4")
                                .arg(m_plain.meanLuma)
                                .arg(look.meanLuma)
                                .arg(m_plain.detail)
                                .arg(look.detail);
    qInfo().noquote() << figures;
    if (lumaRise > 0)
        QVERIFY2(look.meanLuma >= m_plain.meanLuma + lumaRise, qPrintable(figures));
    else
        QVERIFY2(std::abs(look.meanLuma - m_plain.meanLuma) < 3, qPrintable(figures));
    // The factor's side of 1 picks the direction: for a plain detail of 200, 1.2 demands at least
    // 240 and 0.5 at most 100.
    if (detailFactor > 1)
        QVERIFY2(look.detail >= m_plain.detail * detailFactor, qPrintable(figures));
    else if (detailFactor > 0)
        QVERIFY2(look.detail <= m_plain.detail * detailFactor, qPrintable(figures));
}

QTEST_GUILESS_MAIN(TestZentraBeauty)
#include "tst_zentra_beauty.moc"

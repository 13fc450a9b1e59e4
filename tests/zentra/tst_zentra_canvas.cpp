// What the engine draws and reads on an X server: canvases bound to native
// windows, the screen and window sources and their thumbnails. The test
// starts its own Xvfb and is skipped where there is none.

#include "zentra_test_support.h"

#include "zentra/rtc_video.h"

#include <QtTest>

#include <memory>

#ifdef HAVE_X11
#include "x_test_support.h"
#endif

using namespace zentra_test;

namespace {

// Still bars: what a pixel shows depends on the mirror only.
const char *const kFastEngine = R"({"stats_interval_ms": 200, "canvas_poll_ms": 100, "audio_frame_ms": 50,
    "generated_motion": false})";

} // namespace

class TestZentraCanvas : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void localMirrorShowsFromTheFirstPicture_data();
    void localMirrorShowsFromTheFirstPicture();
    void localCanvasShowsThePictureWhileCapturing();
    void canvasGivenAgainFollowsTheWindowAtOnce();
    void renderModeFillsOrFits_data();
    void renderModeFillsOrFits();
    void destroyedCanvasWindowIsSurvived();
    void uncoveredStillPictureIsDrawnAgain();
    void previewsKeepDrawingWhileTheScreenIsCaptured();
    void pictureChangingSizeIsCroppedForItsOwnSize();
    void screensAndWindowsAreListedWithThumbnails();
    void closingTheSharedWindowIsReported();

#ifdef HAVE_X11
private:
    unsigned long makeWindow(int x, int y, int width, int height, const char *title, unsigned long background = 0)
    {
        return m_x->makeWindow(x, y, width, height, title, background);
    }
    Look look(unsigned long window, int left = 0, int top = 0, int width = -1, int height = -1)
    {
        return m_x->look(window, left, top, width, height);
    }
    bool showsPicture(unsigned long window, int timeoutMs = 8000, int left = 0, int top = 0, int width = -1,
                      int height = -1)
    {
        return m_x->showsPicture(window, timeoutMs, left, top, width, height);
    }
    bool showsNothing(unsigned long window, int timeoutMs = 3000) { return m_x->showsNothing(window, timeoutMs); }
    zentra::VideoCanvas canvasFor(unsigned long window) const;

    std::unique_ptr<TestDisplay> m_x;
    Display *m_display = nullptr;
#endif
    std::unique_ptr<Recorder> m_recorder;
    zentra::IRTCVideo *m_engine = nullptr;
};

#ifdef HAVE_X11

void TestZentraCanvas::initTestCase()
{
    m_x = std::make_unique<TestDisplay>();
    QString why;
    if (!m_x->start(&why))
        QSKIP(qPrintable(why));
    m_display = m_x->display();
}

void TestZentraCanvas::cleanupTestCase()
{
    m_display = nullptr;
    m_x.reset();
}

void TestZentraCanvas::init()
{
    m_recorder = std::make_unique<Recorder>();
}

void TestZentraCanvas::cleanup()
{
    if (m_engine)
        destroyRTCVideo();
    m_engine = nullptr;
    m_recorder->destroyed = true;
    QCOMPARE(m_recorder->onTestThread.load(), 0);
    QCOMPARE(m_recorder->afterDestroy.load(), 0);
}

zentra::VideoCanvas TestZentraCanvas::canvasFor(unsigned long window) const
{
    zentra::VideoCanvas canvas;
    canvas.view = reinterpret_cast<void *>(window);
    canvas.render_mode = zentra::kRenderModeHidden;
    return canvas;
}

void TestZentraCanvas::localMirrorShowsFromTheFirstPicture_data()
{
    QTest::addColumn<bool>("beforeTheCanvas");
    QTest::addColumn<QSize>("tile");
    // A window smaller than the picture scales it before converting it to
    // the sink's pixels, a larger one converts first: both keep colours.
    for (const QSize &size : {QSize(320, 180), QSize(1280, 720)}) {
        const QByteArray tile = QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height());
        QTest::newRow("mirrored before the canvas is bound, " + tile) << true << size;
        QTest::newRow("mirrored while the picture runs, " + tile) << false << size;
    }
}

// Regression: a mirror chosen before the picture started was ignored until
// it was switched off and on again. The test picture's bars run from white
// at the left to blue at the right.
void TestZentraCanvas::localMirrorShowsFromTheFirstPicture()
{
    QFETCH(bool, beforeTheCanvas);
    QFETCH(QSize, tile);
    const unsigned long window = makeWindow(0, 0, tile.width(), tile.height(), "local tile");
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    m_engine->startVideoCapture();
    if (beforeTheCanvas)
        QCOMPARE(m_engine->setLocalVideoMirrorType(zentra::kMirrorTypeRenderAndEncoder), 0);
    QCOMPARE(m_engine->setLocalVideoCanvas(zentra::kStreamIndexMain, canvasFor(window)), 0);
    QVERIFY2(showsPicture(window), "the local picture never appeared");
    if (!beforeTheCanvas)
        QCOMPARE(m_engine->setLocalVideoMirrorType(zentra::kMirrorTypeRenderAndEncoder), 0);

    auto topLeft = [&] {
        XImage *image = XGetImage(m_display, window, 5, 20, 1, 1, AllPlanes, ZPixmap);
        const unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xffffff : 0;
        if (image)
            XDestroyImage(image);
        return pixel;
    };
    // The picture goes through I420 on its way: a colour within a few steps.
    auto near = [](unsigned long a, unsigned long b) {
        for (int shift : {0, 8, 16}) {
            if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 8)
                return false;
        }
        return true;
    };
    QVERIFY2(waitUntil([&] { return near(topLeft(), 0x0000ff); }, 3000),
             qPrintable(QString::number(topLeft(), 16)));
    QCOMPARE(m_engine->setLocalVideoMirrorType(zentra::kMirrorTypeNone), 0);
    QVERIFY2(waitUntil([&] { return near(topLeft(), 0xffffff); }, 3000),
             qPrintable(QString::number(topLeft(), 16)));
    m_engine->stopVideoCapture();
    XDestroyWindow(m_display, window);
    XSync(m_display, False);
}

void TestZentraCanvas::localCanvasShowsThePictureWhileCapturing()
{
    const unsigned long window = makeWindow(0, 0, 320, 240, "local tile");
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    QCOMPARE(m_engine->setLocalVideoCanvas(zentra::kStreamIndexMain, canvasFor(window)), 0);
    // Bound but not capturing: nothing.
    QTest::qWait(300);
    QCOMPARE(look(window).nonBlack, 0.0);

    m_engine->startVideoCapture();
    QVERIFY(m_recorder->waitFor("onFirstLocalVideoFrameCaptured", 3000));
    QVERIFY2(showsPicture(window), "the local picture never appeared");

    // The picture follows the window's size: the part that is new is
    // drawn too (the bars of the test picture fill its upper two thirds).
    XResizeWindow(m_display, window, 480, 360);
    XSync(m_display, False);
    QVERIFY2(waitUntil([&] { return look(window, 330, 0, 140, 220).nonBlack > 0.95; }, 5000),
             "the picture did not grow with its window");
    QVERIFY(showsPicture(window));

    m_engine->stopVideoCapture();
    QVERIFY2(showsNothing(window), "the picture stayed after capture stopped");
    XDestroyWindow(m_display, window);
    XSync(m_display, False);
}

// The window polls are pushed out of the test's time: only the canvas being
// set again can make the picture follow the window's new size.
void TestZentraCanvas::canvasGivenAgainFollowsTheWindowAtOnce()
{
    const unsigned long window = makeWindow(0, 0, 320, 180, "local tile");
    m_engine = createRTCVideo(appId(), m_recorder.get(), R"({"canvas_poll_ms": 10000})");
    QVERIFY(m_engine);
    m_engine->startVideoCapture();
    QCOMPARE(m_engine->setLocalVideoCanvas(zentra::kStreamIndexMain, canvasFor(window)), 0);
    QVERIFY2(showsPicture(window), "the local picture never appeared");

    XResizeWindow(m_display, window, 480, 270);
    XSync(m_display, False);
    QCOMPARE(m_engine->setLocalVideoCanvas(zentra::kStreamIndexMain, canvasFor(window)), 0);
    QVERIFY2(waitUntil([&] { return look(window, 330, 0, 140, 170).nonBlack > 0.95; }, 3000),
             "the picture did not grow with its window");
    m_engine->stopVideoCapture();
    XDestroyWindow(m_display, window);
    XSync(m_display, False);
}

// A 4:3 picture in a wide window: the tiles' mode 1 fills it and crops the
// picture, mode 2 fits the whole picture and leaves bars at the sides.
void TestZentraCanvas::renderModeFillsOrFits_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("edgesCovered");
    QTest::newRow("hidden fills") << int(zentra::kRenderModeHidden) << true;
    QTest::newRow("fit pads") << int(zentra::kRenderModeFit) << false;
}

void TestZentraCanvas::renderModeFillsOrFits()
{
    QFETCH(int, mode);
    QFETCH(bool, edgesCovered);
    const unsigned long window = makeWindow(0, 0, 480, 180, "wide tile");
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    zentra::VideoCanvas canvas = canvasFor(window);
    canvas.render_mode = mode;
    QCOMPARE(m_engine->setLocalVideoCanvas(zentra::kStreamIndexMain, canvas), 0);
    m_engine->startVideoCapture();
    QVERIFY2(showsPicture(window, 5000, 120, 0, 240, 100), "the picture never appeared");
    // The left edge, above the name label.
    if (edgesCovered)
        QVERIFY2(waitUntil([&] { return look(window, 0, 0, 40, 100).nonBlack > 0.95; }, 3000), "edges left bare");
    else
        QVERIFY2(waitUntil([&] { return look(window, 0, 0, 40, 100).nonBlack == 0.0; }, 3000), "edges covered");
    m_engine->stopVideoCapture();
    XDestroyWindow(m_display, window);
    XSync(m_display, False);
}

void TestZentraCanvas::destroyedCanvasWindowIsSurvived()
{
    const unsigned long doomed = makeWindow(0, 400, 320, 240, "doomed tile");
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    m_engine->setLocalVideoCanvas(zentra::kStreamIndexMain, canvasFor(doomed));
    m_engine->startVideoCapture();
    QVERIFY(showsPicture(doomed));
    XDestroyWindow(m_display, doomed);
    XSync(m_display, False);
    QTest::qWait(500);
    // Still working: the same stream goes to a new window.
    const unsigned long next = makeWindow(0, 700, 320, 240, "next tile");
    m_engine->setLocalVideoCanvas(zentra::kStreamIndexMain, canvasFor(next));
    QVERIFY2(showsPicture(next), "no picture after a canvas window was destroyed");
    XDestroyWindow(m_display, next);
    XSync(m_display, False);
}

// A picture that changes once a second: an uncovered canvas shows it again
// at once, not with the next frame. The window polls are pushed out of the
// test's time, so only the expose itself can bring the picture back.
void TestZentraCanvas::uncoveredStillPictureIsDrawnAgain()
{
    const unsigned long window = makeWindow(0, 0, 320, 180, "still tile");
    m_engine = createRTCVideo(appId(), m_recorder.get(), R"({"canvas_poll_ms": 10000, "generated_motion": false})");
    QVERIFY(m_engine);
    zentra::VideoEncoderConfig config;
    config.width = 320;
    config.height = 180;
    config.frame_rate = 1;
    QCOMPARE(m_engine->setVideoEncoderConfig(config), 0);
    QCOMPARE(m_engine->setLocalVideoCanvas(zentra::kStreamIndexMain, canvasFor(window)), 0);
    m_engine->startVideoCapture();
    QVERIFY2(showsPicture(window), "the local picture never appeared");
    auto bars = [&] { return look(window, 0, 0, 320, 100).nonBlack; };
    auto clear = [&](bool exposes) {
        XClearArea(m_display, window, 0, 0, 0, 0, exposes ? True : False);
        XSync(m_display, False);
    };
    for (int round = 0; round < 3; ++round) {
        // Cleared without an expose: only the next frame draws again, and
        // then the one after is about a second away.
        clear(false);
        QVERIFY2(waitUntil([&] { return bars() > 0.95; }, 3000), "no next frame");
        clear(false);
        QTest::qWait(250);
        QVERIFY2(bars() == 0.0, "frames come faster than the test assumes");
        clear(true);
        QVERIFY2(waitUntil([&] { return bars() > 0.95; }, 400), "the uncovered picture stayed empty");
    }
    m_engine->stopVideoCapture();
    XDestroyWindow(m_display, window);
    XSync(m_display, False);
}

// Canvases draw on the thread that brings their frames, the screen
// capture's own among them, while that capture grabs the X server around
// each of its frames: neither preview may stall the other or the capture.
void TestZentraCanvas::previewsKeepDrawingWhileTheScreenIsCaptured()
{
    // Something on the screen besides black, under the two previews.
    const unsigned long desktop = makeWindow(0, 0, 1280, 1024, "desktop", 0x3060c0);
    const unsigned long camera = makeWindow(0, 0, 320, 180, "camera preview");
    const unsigned long screen = makeWindow(400, 0, 320, 180, "screen preview");
    auto screenShows = [&](int timeoutMs) {
        // The screen's 5:4 keeps its shape in the 16:9 stream, black beside it.
        return waitUntil([&] { return look(screen, 100, 40, 120, 100).nonBlack > 0.9; }, timeoutMs);
    };
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    QCOMPARE(m_engine->setLocalVideoCanvas(zentra::kStreamIndexMain, canvasFor(camera)), 0);
    QCOMPARE(m_engine->setLocalVideoCanvas(zentra::kStreamIndexScreen, canvasFor(screen)), 0);
    m_engine->startVideoCapture();
    zentra::ScreenCaptureSourceInfo source;
    source.type = zentra::kScreenCaptureSourceTypeScreen;
    zentra::IScreenCaptureSourceList *list = m_engine->getScreenCaptureSourceList();
    QVERIFY(list->getCount() >= 1);
    source = list->getSourceInfo(0);
    list->release();
    QCOMPARE(m_engine->startScreenVideoCapture(source, zentra::ScreenCaptureParameters()), 0);
    QVERIFY2(showsPicture(camera), "the camera preview never appeared");
    QVERIFY2(screenShows(8000), "the screen preview never appeared");
    // Cleared without an expose, a preview shows again only with a new
    // frame.
    for (int round = 0; round < 3; ++round) {
        for (unsigned long w : {camera, screen})
            XClearArea(m_display, w, 0, 0, 0, 0, False);
        XSync(m_display, False);
        QVERIFY2(showsPicture(camera, 3000), "the camera preview stopped");
        QVERIFY2(screenShows(3000), "the screen preview stopped");
    }
    m_engine->stopScreenVideoCapture();
    m_engine->stopVideoCapture();
    for (unsigned long w : {camera, screen, desktop})
        XDestroyWindow(m_display, w);
    XSync(m_display, False);
}

// The camera's size changes while its picture fills a window of another
// shape that changes too: each size has to be cropped for itself, from the
// caps that announce it on, or the cropper refuses the caps ("cropping too
// much") and the picture stops for good.
void TestZentraCanvas::pictureChangingSizeIsCroppedForItsOwnSize()
{
    const unsigned long window = makeWindow(0, 0, 480, 180, "changing tile");
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    QCOMPARE(m_engine->setLocalVideoCanvas(zentra::kStreamIndexMain, canvasFor(window)), 0);
    m_engine->startVideoCapture();
    QVERIFY2(showsPicture(window), "the local picture never appeared");
    const QSize sizes[] = {{1280, 720}, {320, 240}, {960, 540}, {640, 480}};
    for (int round = 0; round < 16; ++round) {
        zentra::VideoEncoderConfig config;
        config.width = sizes[round % 4].width();
        config.height = sizes[round % 4].height();
        config.frame_rate = 30;
        QCOMPARE(m_engine->setVideoEncoderConfig(config), 0);
        XResizeWindow(m_display, window, round % 2 ? 480 : 240, round % 2 ? 180 : 320);
        XSync(m_display, False);
        QTest::qWait(120);
    }
    // Still drawing: a part of the window that is new fills.
    XResizeWindow(m_display, window, 640, 480);
    XSync(m_display, False);
    QVERIFY2(waitUntil([&] { return look(window, 500, 0, 140, 300).nonBlack > 0.95; }, 5000),
             "the picture stopped while its size changed");
    m_engine->stopVideoCapture();
    XDestroyWindow(m_display, window);
    XSync(m_display, False);
}

void TestZentraCanvas::screensAndWindowsAreListedWithThumbnails()
{
    const unsigned long red = makeWindow(500, 400, 200, 100, "zentra share target", 0xff0000);
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    zentra::IScreenCaptureSourceList *list = m_engine->getScreenCaptureSourceList();
    QVERIFY(list->getCount() >= 2);
    const zentra::ScreenCaptureSourceInfo screen = list->getSourceInfo(0);
    QCOMPARE(screen.type, zentra::kScreenCaptureSourceTypeScreen);
    QVERIFY(screen.primary_monitor);
    QCOMPARE(screen.region_rect.width, 1280);
    QCOMPARE(screen.region_rect.height, 1024);
    zentra::ScreenCaptureSourceInfo target;
    for (int i = 1; i < list->getCount(); ++i) {
        const zentra::ScreenCaptureSourceInfo info = list->getSourceInfo(i);
        QCOMPARE(info.type, zentra::kScreenCaptureSourceTypeWindow);
        if (QString::fromUtf8(info.source_name) == QLatin1String("zentra share target"))
            target = info;
    }
    QCOMPARE(static_cast<unsigned long>(target.source_id), red);
    QCOMPARE(target.region_rect.x, 500);
    QCOMPARE(target.region_rect.width, 200);
    list->release();

    zentra::IVideoFrame *thumbnail = m_engine->getThumbnail(zentra::kScreenCaptureSourceTypeWindow, target.source_id, 100, 100);
    QVERIFY(thumbnail);
    QCOMPARE(thumbnail->width(), 100);
    QCOMPARE(thumbnail->height(), 50);
    const auto *pixels = reinterpret_cast<const uint32_t *>(thumbnail->data());
    QCOMPARE(pixels[0], 0xffff0000u);
    QCOMPARE(pixels[50 * 25 + 50], 0xffff0000u);
    thumbnail->release();

    zentra::IVideoFrame *whole = m_engine->getThumbnail(zentra::kScreenCaptureSourceTypeScreen, screen.source_id, 160, 160);
    QVERIFY(whole);
    QCOMPARE(whole->width(), 160);
    QCOMPARE(whole->height(), 128);
    whole->release();
    QVERIFY(!m_engine->getThumbnail(zentra::kScreenCaptureSourceTypeWindow, 0x7fffff0, 100, 100));
    XDestroyWindow(m_display, red);
    XSync(m_display, False);
}

void TestZentraCanvas::closingTheSharedWindowIsReported()
{
    const unsigned long shared = makeWindow(800, 700, 200, 150, "shared document");
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    zentra::ScreenCaptureSourceInfo source;
    source.type = zentra::kScreenCaptureSourceTypeWindow;
    source.source_id = static_cast<intptr_t>(shared);
    zentra::ScreenCaptureParameters params;
    params.window_mode = 1;
    QCOMPARE(m_engine->startScreenVideoCapture(source, params), 0);
    QVERIFY(m_recorder->waitFor("onLocalVideoStateChanged", [](const QJsonObject &o) {
        return o["index"].toInt() == 1 && o["state"].toInt() == 1;
    }, 3000));
    XDestroyWindow(m_display, shared);
    XSync(m_display, False);
    Event gone;
    QVERIFY(m_recorder->waitFor("onVideoDeviceStateChanged", 3000, &gone));
    QCOMPARE(gone.args["id"].toString(), QString::number(shared));
    QCOMPARE(gone.args["type"].toInt(), 2);
    QCOMPARE(gone.args["error"].toInt(), 5);
    QVERIFY(m_recorder->waitFor("onLocalVideoStateChanged", [](const QJsonObject &o) {
        return o["index"].toInt() == 1 && o["state"].toInt() == 0;
    }, 3000));
}

#else

void TestZentraCanvas::initTestCase()
{
    QSKIP("built without Xlib");
}
void TestZentraCanvas::cleanupTestCase() {}
void TestZentraCanvas::init() {}
void TestZentraCanvas::cleanup() {}
void TestZentraCanvas::localCanvasShowsThePictureWhileCapturing() {}
void TestZentraCanvas::localMirrorShowsFromTheFirstPicture_data() {}
void TestZentraCanvas::localMirrorShowsFromTheFirstPicture() {}
void TestZentraCanvas::canvasGivenAgainFollowsTheWindowAtOnce() {}
void TestZentraCanvas::uncoveredStillPictureIsDrawnAgain() {}
void TestZentraCanvas::previewsKeepDrawingWhileTheScreenIsCaptured() {}
void TestZentraCanvas::renderModeFillsOrFits_data() {}
void TestZentraCanvas::renderModeFillsOrFits() {}
void TestZentraCanvas::destroyedCanvasWindowIsSurvived() {}
void TestZentraCanvas::pictureChangingSizeIsCroppedForItsOwnSize() {}
void TestZentraCanvas::screensAndWindowsAreListedWithThumbnails() {}
void TestZentraCanvas::closingTheSharedWindowIsReported() {}

#endif

QTEST_GUILESS_MAIN(TestZentraCanvas)
#include "tst_zentra_canvas.moc"

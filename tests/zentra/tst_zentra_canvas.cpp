// What the engine draws and reads on an X server: canvases bound to native
// windows, the screen and window sources and their thumbnails. The test
// starts its own Xvfb and is skipped where there is none.

#include "zentra_test_support.h"

#include "server/engine_service/engine_service.h"
#include "zentra/rtc_video.h"

#include <QSet>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

#ifdef HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

using namespace zentra_test;

namespace {

const char *const kFastEngine = R"({"stats_interval_ms": 200, "canvas_poll_ms": 100, "audio_frame_ms": 50})";

struct Look
{
    double nonBlack = 0; // fraction of pixels
    int colours = 0;
};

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
    void remoteCanvasFollowsPublishing();
    void destroyedCanvasWindowIsSurvived();
    void screensAndWindowsAreListedWithThumbnails();
    void closingTheSharedWindowIsReported();

#ifdef HAVE_X11
private:
    unsigned long makeWindow(int x, int y, int width, int height, const char *title, unsigned long background = 0);
    Look look(unsigned long window, int left = 0, int top = 0, int width = -1, int height = -1);
    bool showsPicture(unsigned long window, int timeoutMs = 8000, int left = 0, int top = 0, int width = -1,
                      int height = -1);
    bool showsNothing(unsigned long window, int timeoutMs = 3000);
    zentra::VideoCanvas canvasFor(unsigned long window) const;

    QProcess m_xvfb;
    Display *m_display = nullptr;
#endif
    std::unique_ptr<Recorder> m_recorder;
    zentra::IRTCVideo *m_engine = nullptr;
};

#ifdef HAVE_X11

void TestZentraCanvas::initTestCase()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        QSKIP("no Xvfb on this machine");
    m_xvfb.setProgram(xvfb);
    // -displayfd makes Xvfb pick a free display and tell its number;
    // -terminate ends it with the last client, so a crashed test leaves none.
    m_xvfb.setArguments({"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-terminate"});
    m_xvfb.start();
    QByteArray number;
    const bool started = m_xvfb.waitForStarted(5000) && waitUntil([&] {
        number += m_xvfb.readAllStandardOutput();
        return number.contains('\n') || m_xvfb.state() == QProcess::NotRunning;
    }, 10000);
    if (!started || number.trimmed().isEmpty())
        QSKIP("Xvfb did not start");
    qputenv("DISPLAY", ":" + number.trimmed());
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        QSKIP("cannot connect to Xvfb");
}

void TestZentraCanvas::cleanupTestCase()
{
    if (m_display)
        XCloseDisplay(m_display);
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(3000))
            m_xvfb.kill();
    }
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

unsigned long TestZentraCanvas::makeWindow(int x, int y, int width, int height, const char *title,
                                           unsigned long background)
{
    const Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 0, 0, background);
    XStoreName(m_display, w, title);
    XMapWindow(m_display, w);
    XSync(m_display, False);
    waitUntil([&] {
        XWindowAttributes attrs;
        XGetWindowAttributes(m_display, w, &attrs);
        return attrs.map_state == IsViewable;
    }, 3000);
    return w;
}

Look TestZentraCanvas::look(unsigned long window, int left, int top, int width, int height)
{
    Look result;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(m_display, window, &attrs))
        return result;
    if (width < 0)
        width = attrs.width - left;
    if (height < 0)
        height = attrs.height - top;
    XImage *image = XGetImage(m_display, window, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (!image)
        return result;
    QSet<unsigned long> colours;
    long nonBlack = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y) & 0xffffff;
            colours.insert(p);
            if (p != 0)
                ++nonBlack;
        }
    }
    XDestroyImage(image);
    result.nonBlack = static_cast<double>(nonBlack) / (static_cast<double>(width) * height);
    result.colours = colours.size();
    return result;
}

bool TestZentraCanvas::showsPicture(unsigned long window, int timeoutMs, int left, int top, int width, int height)
{
    return waitUntil([&] {
        const Look l = look(window, left, top, width, height);
        return l.nonBlack > 0.6 && l.colours >= 8;
    }, timeoutMs);
}

bool TestZentraCanvas::showsNothing(unsigned long window, int timeoutMs)
{
    return waitUntil([&] { return look(window).nonBlack == 0.0; }, timeoutMs);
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
    QTest::newRow("mirrored before the canvas is bound") << true;
    QTest::newRow("mirrored while the picture runs") << false;
}

// Regression: a mirror chosen before the picture started was ignored until
// it was switched off and on again. The test picture's bars run from white
// at the left to blue at the right.
void TestZentraCanvas::localMirrorShowsFromTheFirstPicture()
{
    QFETCH(bool, beforeTheCanvas);
    const unsigned long window = makeWindow(0, 0, 320, 180, "local tile");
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
    QVERIFY2(waitUntil([&] { return topLeft() == 0x0000ff; }, 3000),
             qPrintable(QString::number(topLeft(), 16)));
    QCOMPARE(m_engine->setLocalVideoMirrorType(zentra::kMirrorTypeNone), 0);
    QVERIFY2(waitUntil([&] { return topLeft() == 0xffffff; }, 3000),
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

void TestZentraCanvas::remoteCanvasFollowsPublishing()
{
    merisk::EngineServiceConfig config;
    config.signingKey = signingKey();
    merisk::EngineService service(config);
    QVERIFY(service.listen(QHostAddress::LocalHost, 0));
    const QString url = QStringLiteral("ws://127.0.0.1:%1").arg(service.port());
    setServiceUrl(url.toUtf8().constData());

    PeerProcess bob;
    QVERIFY(bob.start(url, QString::fromLatin1(kFastEngine)));
    bob.send({{"cmd", "capture"}, {"audio", true}, {"video", true}});
    bob.join("call_20", "bob", R"({"user_id": "bob", "user_name": "Bob"})");
    QVERIFY(bob.waitFor("onRoomStateChanged", [](const QJsonObject &o) { return o["state"].toInt() == 0; }, 5000));

    const unsigned long window = makeWindow(500, 0, 320, 240, "remote tile");
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    zentra::IRTCRoom *room = m_engine->createRTCRoom("call_20");
    room->setRTCRoomEventHandler(m_recorder.get());
    zentra::UserInfo info;
    info.uid = "alice";
    info.extra_info = "{}";
    room->joinRoom(rtcToken("alice", "call_20").constData(), info, zentra::RTCRoomConfig());
    QVERIFY(m_recorder->waitFor("onUserPublishStream", 5000));
    zentra::RemoteStreamKey key;
    key.room_id = "call_20";
    key.user_id = "bob";
    key.stream_index = zentra::kStreamIndexMain;
    QCOMPARE(m_engine->setRemoteVideoCanvas(key, canvasFor(window)), 0);
    QVERIFY2(showsPicture(window), "bob's picture never appeared");

    bob.send({{"cmd", "unpublish"}, {"type", 2}});
    QVERIFY2(showsNothing(window, 5000), "an unpublished stream still shows");
    bob.send({{"cmd", "publish"}, {"type", 2}});
    QVERIFY2(showsPicture(window), "bob's picture did not come back");

    // A canvas set to no window lets go of it.
    zentra::VideoCanvas none;
    m_engine->setRemoteVideoCanvas(key, none);
    QVERIFY(showsNothing(window));
    room->destroy();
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
void TestZentraCanvas::renderModeFillsOrFits_data() {}
void TestZentraCanvas::renderModeFillsOrFits() {}
void TestZentraCanvas::remoteCanvasFollowsPublishing() {}
void TestZentraCanvas::destroyedCanvasWindowIsSurvived() {}
void TestZentraCanvas::screensAndWindowsAreListedWithThumbnails() {}
void TestZentraCanvas::closingTheSharedWindowIsReported() {}

#endif

QTEST_GUILESS_MAIN(TestZentraCanvas)
#include "tst_zentra_canvas.moc"

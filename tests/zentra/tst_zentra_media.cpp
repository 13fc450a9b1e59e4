// Real media between two engines in separate processes, through a Janus
// media server of the test's own that the engine service in this process
// hands out: pictures and sound both ways, the figures, unpublishing,
// canvases nobody sees, screen and window sharing, lost packets, a media
// server that goes and comes back, rooms on two media servers. It gathers ICE
// candidates, so it runs inside a network namespace of its own
// (scripts/netns-run), and draws into an Xvfb of its own.

#include "zentra_test_support.h"

#include "integration/test_pki.h"
#include "media_backend.h"
#include "server/engine_service/engine_service.h"
#include "zentra/rtc_video.h"
#include "zentra/testing.h"

#include <QMap>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "x_test_support.h"

using namespace zentra_test;

namespace {

// Still bars, so that between two looks only the clock changes.
const char *const kFastEngine = R"({"stats_interval_ms": 500, "canvas_poll_ms": 100, "audio_frame_ms": 50,
    "reconnect_initial_ms": 100, "reconnect_max_ms": 500, "generated_motion": false})";

QtMessageHandler g_previousHandler = nullptr;
QAtomicInt g_unavailableLines;
QAtomicInt g_certificateLines;

void countUnavailable(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("is unavailable")))
        g_unavailableLines.fetchAndAddOrdered(1);
    if (message.contains(QLatin1String("certificate refused")))
        g_certificateLines.fetchAndAddOrdered(1);
    g_previousHandler(type, context, message);
}

// Where the service placed each room: "room <id> is media room <n> on <url>".
QMutex g_placementsMutex;
QMap<QString, QString> g_placements;

void notePlacement(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    static const QRegularExpression placed(QStringLiteral("room (\\S+) is media room \\d+ on (\\S+)"));
    const QRegularExpressionMatch match = placed.match(message);
    if (match.hasMatch()) {
        QMutexLocker lock(&g_placementsMutex);
        g_placements.insert(match.captured(1), match.captured(2));
    }
    g_previousHandler(type, context, message);
}

// This engine's figures of its subscription to `uid`'s camera.
QJsonObject subscriptionFigures(const QString &uid)
{
    std::string buffer(1 << 16, '\0');
    const int n = getMediaQualityReport(&buffer[0], static_cast<int>(buffer.size()));
    const QJsonObject report = QJsonDocument::fromJson(QByteArray(buffer.c_str(), std::max(0, n))).object();
    for (const QJsonValue &v : report.value(QLatin1String("remote")).toArray()) {
        const QJsonObject o = v.toObject();
        if (o["index"].toInt() == 0 && o["uid"].toString() == uid)
            return o;
    }
    return QJsonObject();
}

// This engine's figures of its camera's publisher.
QJsonObject cameraFigures()
{
    std::string buffer(1 << 16, '\0');
    const int n = getMediaQualityReport(&buffer[0], static_cast<int>(buffer.size()));
    const QJsonObject report = QJsonDocument::fromJson(QByteArray(buffer.c_str(), std::max(0, n))).object();
    for (const QJsonValue &v : report.value(QLatin1String("local")).toArray()) {
        if (v.toObject()["index"].toInt() == 0)
            return v.toObject();
    }
    return QJsonObject();
}

// What the camera sent in each of its sizes over the last half second, in
// kbps; empty before the first figures.
QList<int> sentByLayer()
{
    QList<int> out;
    for (const QJsonValue &kbps : cameraFigures()["layer_kbps"].toArray())
        out << kbps.toInt();
    return out;
}

// What the camera sent, all sizes together, over `ms`: RTP bytes as they
// leave the payloaders, the encoders' output plus about 2 % of headers.
double sentOver(int ms)
{
    double sum = 0;
    int n = 0;
    for (QElapsedTimer t; !t.isValid() || t.elapsed() < ms; QTest::qWait(500)) {
        if (!t.isValid())
            t.start();
        for (int kbps : sentByLayer())
            sum += kbps;
        ++n;
    }
    return sum / std::max(1, n);
}

} // namespace

class TestZentraMedia : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void picturesAndSoundTravelBothWays();
    void unpublishingStopsPictureAndSound();
    void hiddenCanvasIsNotDecoded();
    void canvasSizeChoosesThePictureSize();
    void mirrorStaysInTheLocalView();
    void sharedScreenShowsOnTheOtherSide();
    void sharedWindowShowsThatWindowOnly();
    void displaysOpenWhileTheScreenIsShared();
    void lostPacketsShowInTheFigures();
    void mediaServerGoneAndBack();
    void mediaServerOverTls_data();
    void mediaServerOverTls();
    void roomsOnTwoMediaServersCarryTheirOwnMedia();

private:
    // Alice here, Bob in the peer process, both publishing camera and
    // microphone in `roomId`; Alice's canvas for Bob and Bob's for Alice.
    // Bob's engine trusts bobCaFile for wss:// besides the system store.
    void startCall(const QString &roomId, const QString &bobCaFile = QString());
    zentra::VideoCanvas canvasFor(unsigned long window) const;
    // Binds Alice's canvas for one of Bob's streams.
    int showBob(zentra::StreamIndex index, const zentra::VideoCanvas &canvas);
    bool remoteStats(const std::function<bool(const QJsonObject &)> &match, int timeoutMs = kMediaTimeoutMs,
                     Event *found = nullptr);

    std::unique_ptr<TestDisplay> m_x;
    QTemporaryDir m_dir;
    std::unique_ptr<MediaServerProcess> m_mediaServer;
    std::unique_ptr<merisk::EngineService> m_service;
    QString m_serviceUrl;
    // The service the test's call goes through: the one of the test case
    // unless a test brings its own.
    QString m_callServiceUrl;
    std::unique_ptr<MediaServerProcess> m_secondMediaServer;
    std::unique_ptr<merisk::EngineService> m_secondService;
    std::vector<std::unique_ptr<PeerProcess>> m_others;

    std::unique_ptr<Recorder> m_recorder;
    zentra::IRTCVideo *m_engine = nullptr;
    zentra::IRTCRoom *m_room = nullptr;
    std::unique_ptr<PeerProcess> m_bob;
    QString m_roomId;
    unsigned long m_aliceSeesBob = 0;
    unsigned long m_bobSeesAlice = 0;
};

void TestZentraMedia::initTestCase()
{
    if (!qEnvironmentVariableIsSet("MERISK_NETNS"))
        QSKIP("gathers ICE candidates: runs inside scripts/netns-run");
    m_x = std::make_unique<TestDisplay>();
    QString why;
    if (!m_x->start(&why))
        QSKIP(qPrintable(why));
    QVERIFY(m_dir.isValid());
    // A media server that went away is looked for again soon.
    QVERIFY2(startMediaBackend(m_dir.path(), m_mediaServer, m_service, m_serviceUrl, &why, 300), qPrintable(why));
}

void TestZentraMedia::cleanupTestCase()
{
    m_service.reset();
    m_mediaServer.reset();
    m_x.reset();
}

void TestZentraMedia::init()
{
    m_recorder = std::make_unique<Recorder>();
    m_callServiceUrl = m_serviceUrl;
    setServiceUrl(m_serviceUrl.toUtf8().constData());
}

void TestZentraMedia::cleanup()
{
    m_others.clear();
    endCall(m_bob, m_room, m_engine, *m_recorder);
    QCOMPARE(m_recorder->onTestThread.load(), 0);
    QCOMPARE(m_recorder->afterDestroy.load(), 0);
    for (unsigned long *w : {&m_aliceSeesBob, &m_bobSeesAlice}) {
        if (*w)
            m_x->destroyWindow(*w);
        *w = 0;
    }
    m_secondService.reset();
    m_secondMediaServer.reset();
}

zentra::VideoCanvas TestZentraMedia::canvasFor(unsigned long window) const
{
    zentra::VideoCanvas canvas;
    canvas.view = reinterpret_cast<void *>(window);
    canvas.render_mode = zentra::kRenderModeHidden;
    return canvas;
}

bool TestZentraMedia::remoteStats(const std::function<bool(const QJsonObject &)> &match, int timeoutMs, Event *found)
{
    // Only reports from now on count.
    m_recorder->clear();
    const bool seen = m_recorder->waitFor("onRemoteStreamStats", [&](const QJsonObject &o) {
        return o["uid"] == "bob" && !o["is_screen"].toBool() && match(o);
    }, timeoutMs, found);
    if (!seen) {
        const QList<Event> reports = m_recorder->named("onRemoteStreamStats");
        qWarning().noquote() << "last report:"
                             << (reports.isEmpty() ? QStringLiteral("none")
                                                   : QString::fromUtf8(QJsonDocument(reports.last().args).toJson(
                                                         QJsonDocument::Compact)));
    }
    return seen;
}

void TestZentraMedia::startCall(const QString &roomId, const QString &bobCaFile)
{
    m_roomId = roomId;
    m_aliceSeesBob = m_x->makeWindow(0, 0, 640, 480, "alice sees bob");
    m_bobSeesAlice = m_x->makeWindow(640, 0, 640, 480, "bob sees alice");

    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    zentra::AudioPropertiesConfig audio;
    audio.interval = 100;
    m_engine->enableAudioPropertiesReport(audio);
    m_engine->startAudioCapture();
    m_engine->startVideoCapture();
    m_room = joinRoomAs(m_engine, m_recorder.get(), roomId, QStringLiteral("alice"), QStringLiteral("Alice"));
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", [](const QJsonObject &o) { return o["state"].toInt() == 0; },
                                5000));

    m_bob = std::make_unique<PeerProcess>();
    QVERIFY(m_bob->start(m_callServiceUrl, QString::fromLatin1(kFastEngine), bobCaFile));
    m_bob->send({{"cmd", "capture"}, {"audio", true}, {"video", true}});
    m_bob->send({{"cmd", "audio_report"}, {"interval", 100}});
    m_bob->send({{"cmd", "remote_canvas"},
                 {"room", roomId},
                 {"uid", "alice"},
                 {"index", 0},
                 {"window", static_cast<double>(m_bobSeesAlice)}});
    m_bob->join(roomId, "bob", extraOf("bob", "Bob"));
    QVERIFY(m_recorder->waitFor("onUserPublishStream", 5000));
    QCOMPARE(showBob(zentra::kStreamIndexMain, canvasFor(m_aliceSeesBob)), 0);
}

int TestZentraMedia::showBob(zentra::StreamIndex index, const zentra::VideoCanvas &canvas)
{
    zentra::RemoteStreamKey key;
    const QByteArray room = m_roomId.toUtf8();
    key.room_id = room.constData();
    key.user_id = "bob";
    key.stream_index = index;
    return m_engine->setRemoteVideoCanvas(key, canvas);
}

void TestZentraMedia::picturesAndSoundTravelBothWays()
{
    startCall(QStringLiteral("call_31"));
    if (QTest::currentTestFailed())
        return;

    QVERIFY(m_recorder->waitFor("onFirstRemoteVideoFrameDecoded", [&](const QJsonObject &o) {
        return o["uid"] == "bob" && o["room"] == m_roomId && o["width"].toInt() == 640 && o["height"].toInt() == 480;
    }, kMediaTimeoutMs));
    QVERIFY(m_bob->waitFor("onFirstRemoteVideoFrameDecoded", [](const QJsonObject &o) {
        return o["uid"] == "alice" && o["width"].toInt() == 640;
    }, kMediaTimeoutMs));
    QVERIFY2(m_x->showsPicture(m_aliceSeesBob), "bob's picture did not arrive");
    QVERIFY2(m_x->showsPicture(m_bobSeesAlice), "alice's picture did not arrive");

    // Bob's clock (top right) runs on Alice's side; his still bars do not
    // change meanwhile.
    const auto clockBefore = m_x->pixels(m_aliceSeesBob, 300, 40, 340, 100);
    const auto barsBefore = m_x->pixels(m_aliceSeesBob, 0, 160, 640, 140);
    QTest::qWait(1500);
    const auto clockAfter = m_x->pixels(m_aliceSeesBob, 300, 40, 340, 100);
    const auto barsAfter = m_x->pixels(m_aliceSeesBob, 0, 160, 640, 140);
    QVERIFY2(changed(clockBefore, clockAfter) > 0.005, "the clock in bob's picture stands still");
    QVERIFY2(changed(barsBefore, barsAfter) < 0.02, "more than the clock changed");

    Event remote;
    QVERIFY(remoteStats([](const QJsonObject &o) {
        return o["video_kbps"].toInt() > 50 && o["fps"].toInt() > 0 && o["audio_kbps"].toInt() > 5;
    }, kMediaTimeoutMs, &remote));
    QCOMPARE(remote.args["width"].toInt(), 640);
    QCOMPARE(remote.args["height"].toInt(), 480);
    QVERIFY(remote.args["video_loss"].toDouble() < 0.01);
    QVERIFY(remote.args["quality"].toInt() >= 1 && remote.args["quality"].toInt() <= 2);
    QVERIFY(m_recorder->waitFor("onLocalStreamStats", [](const QJsonObject &o) {
        return !o["is_screen"].toBool() && o["video_kbps"].toDouble() > 50 && o["audio_kbps"].toInt() > 5
            && o["input_fps"].toInt() >= 5 && o["width"].toInt() == 640;
    }, kMediaTimeoutMs));
    QVERIFY(m_bob->waitFor("onRemoteStreamStats", [](const QJsonObject &o) {
        return o["uid"] == "alice" && o["video_kbps"].toInt() > 50 && o["audio_kbps"].toInt() > 5;
    }, kMediaTimeoutMs));

    // Bob's level, measured on the sound that arrived, follows his
    // generated speech: it moves and stays in range. His phrases come with
    // pauses, and a phrase starts quietly: the wait lasts until he talked.
    QSet<int> bobLevels;
    QVERIFY(waitUntil([&] {
        for (const Event &e : m_recorder->named("onRemoteAudioPropertiesReport")) {
            const QJsonObject levels = e.args["levels"].toObject();
            if (levels.contains("bob"))
                bobLevels.insert(levels["bob"].toInt());
        }
        return bobLevels.size() >= 4 && *std::max_element(bobLevels.begin(), bobLevels.end()) > 20;
    }, kMediaTimeoutMs));
    for (int level : qAsConst(bobLevels))
        QVERIFY(level >= 0 && level <= 255);
    QVERIFY(m_bob->waitFor("onRemoteAudioPropertiesReport", [](const QJsonObject &o) {
        return o["levels"].toObject()["alice"].toInt() > 20;
    }, kMediaTimeoutMs));
}

void TestZentraMedia::unpublishingStopsPictureAndSound()
{
    startCall(QStringLiteral("call_32"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_x->showsPicture(m_aliceSeesBob), "bob's picture did not arrive");

    m_bob->send({{"cmd", "unpublish"}, {"type", 2}});
    QVERIFY(m_recorder->waitFor("onUserUnpublishStream", 5000));
    QVERIFY2(m_x->showsNothing(m_aliceSeesBob, 5000), "an unpublished picture still shows");
    QVERIFY(remoteStats([](const QJsonObject &o) { return o["video_kbps"].toInt() == 0 && o["audio_kbps"].toInt() > 5; }));
    m_bob->send({{"cmd", "publish"}, {"type", 2}});
    QVERIFY2(m_x->showsPicture(m_aliceSeesBob), "bob's picture did not come back");

    // A muted publisher is heard no more; his picture still comes.
    m_bob->send({{"cmd", "unpublish"}, {"type", 1}});
    QVERIFY(m_recorder->waitFor("onUserUnpublishStream", [](const QJsonObject &o) { return o["type"].toInt() == 1; },
                                5000));
    QVERIFY(remoteStats([](const QJsonObject &o) { return o["audio_kbps"].toInt() == 0 && o["video_kbps"].toInt() > 50; }));
    m_recorder->clear();
    QVERIFY(waitUntil([&] { return m_recorder->count("onRemoteAudioPropertiesReport") >= 5; }, 3000));
    for (const Event &e : m_recorder->named("onRemoteAudioPropertiesReport"))
        QVERIFY2(!e.args["levels"].toObject().contains("bob"), "bob unpublished his audio");
}

void TestZentraMedia::hiddenCanvasIsNotDecoded()
{
    startCall(QStringLiteral("call_33"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_x->showsPicture(m_aliceSeesBob), "bob's picture did not arrive");

    XUnmapWindow(m_x->display(), m_aliceSeesBob);
    XSync(m_x->display(), False);
    // Still received (its smallest size, see canvasSizeChoosesThePictureSize),
    // no longer decoded.
    QVERIFY2(remoteStats([](const QJsonObject &o) { return o["video_kbps"].toInt() > 5 && o["fps"].toInt() == 0; }),
             "a hidden canvas is still decoded");
    XMapWindow(m_x->display(), m_aliceSeesBob);
    XSync(m_x->display(), False);
    QVERIFY2(remoteStats([](const QJsonObject &o) { return o["fps"].toInt() >= 5; }), "decoding did not resume");
    QVERIFY2(m_x->showsPicture(m_aliceSeesBob), "the picture did not come back");
}

// Bob's camera goes out in three sizes once the room has a third member;
// Alice's engine takes the one her canvas needs: full size for a big
// canvas, half for a tile, a quarter for a thumbnail or a canvas that is
// not shown, and full size again once it grows, switching only on a
// decoded key frame, so that the picture never stops while the size
// changes. With two in the room only the full size is encoded, and every
// canvas shows it; when the third leaves, the smaller sizes stop only
// after the subscriptions have moved off them.
void TestZentraMedia::canvasSizeChoosesThePictureSize()
{
    startCall(QStringLiteral("call_39"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_x->showsPicture(m_aliceSeesBob), "bob's picture did not arrive");

    struct Step
    {
        const char *what;
        int width;
        int height;
        int layer;
    };
    auto figures = [] {
        return QString::fromUtf8(QJsonDocument(subscriptionFigures(QStringLiteral("bob"))).toJson(
            QJsonDocument::Compact));
    };
    // Bob's full size: the captured one, or smaller where his publisher
    // stepped it down to stay under its ceiling.
    QSize top(640, 480);
    auto settlesOn = [&](const Step &step) {
        return waitUntil([&] {
            const QJsonObject f = subscriptionFigures(QStringLiteral("bob"));
            return f["layer"].toInt(-1) == step.layer && f["layer_wanted"].toInt(-1) == step.layer
                && f["width"].toInt() == top.width() >> step.layer && f["height"].toInt() == top.height() >> step.layer;
        }, kMediaTimeoutMs);
    };
    auto resize = [&](const Step &step) {
        XResizeWindow(m_x->display(), m_aliceSeesBob, static_cast<unsigned>(step.width),
                      static_cast<unsigned>(step.height));
        XSync(m_x->display(), False);
    };
    auto keepsMoving = [&](const Step &step) {
        const auto before = m_x->pixels(m_aliceSeesBob);
        // Bob's clock ticks each second; in a small tile its digits are a
        // few dozen pixels, and a picture that froze changes none.
        QVERIFY2(waitUntil([&] { return changed(before, m_x->pixels(m_aliceSeesBob)) > 0.001; }, 3000),
                 qPrintable(QStringLiteral("%1: the picture stands still: %2").arg(QLatin1String(step.what), figures())));
        // A picture that stopped while its size changed would be a gap.
        const int gap = subscriptionFigures(QStringLiteral("bob"))["longest_gap_ms"].toInt();
        QVERIFY2(gap < 1000, qPrintable(QStringLiteral("%1: the picture stopped for %2 ms")
                                            .arg(QLatin1String(step.what)).arg(gap)));
    };
    auto smallLayersSend = [](bool sending) {
        return waitUntil([&] {
            const QList<int> kbps = sentByLayer();
            return kbps.size() == 3 && kbps[0] > 50 && (sending ? kbps[1] > 5 && kbps[2] > 2 : kbps[1] + kbps[2] == 0);
        }, kMediaTimeoutMs);
    };

    // Two in the room: nothing but the full size, at any canvas size.
    QVERIFY2(smallLayersSend(false), "with one other, the smaller pictures are still sent");
    const Step alone[] = {{"tile of two", 320, 240, 0}, {"thumbnail of two", 160, 120, 0}};
    for (const Step &step : alone) {
        resize(step);
        QTest::qWait(600);
        QVERIFY2(settlesOn(step), qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(step.what), figures())));
        keepsMoving(step);
        if (QTest::currentTestFailed())
            return;
    }
    for (int i = 0; i < 3; ++i) {
        const QList<int> kbps = sentByLayer();
        QVERIFY2(kbps.size() == 3 && kbps[1] + kbps[2] == 0, "a smaller picture is sent to nobody");
        QTest::qWait(500);
    }
    // The configured ceiling holds for what leaves, not only for what the
    // encoders are asked for (VP8 puts out more than asked for a busy
    // picture); 3 % over it for RTP's headers.
    const int maxKbps = cameraFigures()["max_kbps"].toInt();
    QVERIFY(maxKbps > 0);
    // The publisher learns from what it sent whether VP8 holds its target
    // at this size (a few seconds); from then on it stays under.
    auto settle = [&] {
        double kbps = 0;
        for (int i = 0; i < 8; ++i) {
            kbps = sentOver(3000);
            if (kbps <= maxKbps * 1.03)
                break;
        }
        qInfo("settled at %.0f kbps, %dx%d", kbps, cameraFigures()["width"].toInt(), cameraFigures()["height"].toInt());
    };
    settle();
    const double sentAlone = sentOver(4000);
    qInfo("sent with one other: %.0f kbps of at most %d", sentAlone, maxKbps);
    QVERIFY2(sentAlone <= maxKbps * 1.03, qPrintable(QString::number(sentAlone)));

    // A third: every camera goes out in three sizes.
    auto carol = std::make_unique<PeerProcess>();
    QVERIFY(carol->start(m_callServiceUrl, QString::fromLatin1(kFastEngine)));
    carol->join(m_roomId, QStringLiteral("carol"), extraOf("carol", "Carol"));
    QVERIFY2(smallLayersSend(true), "with two others, the smaller pictures are not sent");
    // Three encoders of a busy picture: the publishers find out whether
    // the full size fits under the ceiling (Bob's the same way as Alice's,
    // about as soon).
    settle();
    QTest::qWait(1500);
    resize({"big canvas", 640, 480, 0});
    QVERIFY(waitUntil([&] {
        const QJsonObject f = subscriptionFigures(QStringLiteral("bob"));
        top = QSize(f["width"].toInt(), f["height"].toInt());
        return f["layer"].toInt(-1) == 0 && top.width() >= 320;
    }, kMediaTimeoutMs));
    qInfo("bob's full size with three in the room: %dx%d", top.width(), top.height());

    const int w = top.width();
    const int h = top.height();
    const Step steps[] = {{"big canvas", 640, 480, 0},       {"tile", w / 2, h / 2, 1},
                          {"thumbnail", w / 4, h / 4, 2},    {"tile again", w / 2 + 20, h / 2 + 15, 1},
                          {"enlarged", 640, 480, 0}};
    QHash<int, double> kbpsOf;
    for (const Step &step : steps) {
        resize(step);
        QVERIFY2(settlesOn(step), qPrintable(QStringLiteral("%1: not on layer %2: %3")
                                                 .arg(QLatin1String(step.what)).arg(step.layer).arg(figures())));
        Event stats;
        QVERIFY(remoteStats([&](const QJsonObject &o) {
            return o["fps"].toInt() >= 5 && o["width"].toInt() == top.width() >> step.layer;
        }, kMediaTimeoutMs, &stats));
        kbpsOf[step.layer] = stats.args["video_kbps"].toDouble();
        keepsMoving(step);
        if (QTest::currentTestFailed())
            return;
    }
    qInfo("received video kbps by layer: %.0f, %.0f, %.0f", kbpsOf[0], kbpsOf[1], kbpsOf[2]);
    QVERIFY2(kbpsOf[1] < kbpsOf[0] && kbpsOf[2] < kbpsOf[1], "a smaller picture costs no less");

    // Not shown: the least is received, and nothing decoded.
    XUnmapWindow(m_x->display(), m_aliceSeesBob);
    XSync(m_x->display(), False);
    QVERIFY(waitUntil([&] {
        const QJsonObject f = subscriptionFigures(QStringLiteral("bob"));
        return f["layer"].toInt(-1) == 2 && f["layer_wanted"].toInt(-1) == 2;
    }, kMediaTimeoutMs));
    Event hidden;
    QVERIFY2(remoteStats([](const QJsonObject &o) { return o["fps"].toInt() == 0 && o["video_kbps"].toInt() > 0; },
                         kMediaTimeoutMs, &hidden),
             "a hidden canvas receives nothing or is still decoded");
    QVERIFY2(hidden.args["video_kbps"].toDouble() < kbpsOf[0] / 2, "a hidden canvas receives the full size");
    XMapWindow(m_x->display(), m_aliceSeesBob);
    XSync(m_x->display(), False);
    QVERIFY(settlesOn(steps[4]));
    QVERIFY2(m_x->showsPicture(m_aliceSeesBob), "the picture did not come back");

    // All three sizes together, once the publisher settled (a smaller top
    // picture if the full one costs too much): the layer changes just made
    // asked for key frames, whose burst is no measure of the steady rate.
    settle();
    const double sentAll = sentOver(4000);
    qInfo("sent in three sizes: %.0f kbps of at most %d, at %dx%d", sentAll, maxKbps,
          cameraFigures()["width"].toInt(), cameraFigures()["height"].toInt());
    QVERIFY2(sentAll <= maxKbps * 1.03, qPrintable(QString::number(sentAll)));

    // The third leaves while a tile shows the half size: back to the full
    // size without a gap, and the smaller ones stop.
    resize(steps[1]);
    QVERIFY2(settlesOn(steps[1]), qPrintable(figures()));
    carol.reset();
    const Step back{"tile after the third left", w / 2, h / 2, 0};
    QVERIFY2(waitUntil([&] {
        const QJsonObject f = subscriptionFigures(QStringLiteral("bob"));
        return f["layer"].toInt(-1) == 0 && f["layer_wanted"].toInt(-1) == 0;
    }, kMediaTimeoutMs), qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(back.what), figures())));
    keepsMoving(back);
    QVERIFY2(smallLayersSend(false), "the smaller pictures go on for nobody");
    // One encoder again: the full size fits once more.
    top = QSize(640, 480);
    QVERIFY2(settlesOn(back), qPrintable(figures()));
    keepsMoving(back);
}

void TestZentraMedia::mirrorStaysInTheLocalView()
{
    startCall(QStringLiteral("call_36"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_x->showsPicture(m_bobSeesAlice), "alice's picture did not arrive");
    // Colour bars: light grey on the left, blue on the right.
    auto colourAt = [&](int x) {
        const std::vector<unsigned long> p = m_x->pixels(m_bobSeesAlice, x, 150, 1, 1);
        return p.empty() ? 0ul : p.front();
    };
    auto close = [](unsigned long a, unsigned long b) {
        for (int shift : {0, 8, 16}) {
            if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 40)
                return false;
        }
        return true;
    };
    const unsigned long left = colourAt(20);
    const unsigned long right = colourAt(620);
    QVERIFY(!close(left, right));
    // Either mirror type is for Alice looking at herself: Bob keeps seeing
    // her as she is, over more than a few pictures.
    for (zentra::MirrorType type : {zentra::kMirrorTypeRenderAndEncoder, zentra::kMirrorTypeRender}) {
        QCOMPARE(m_engine->setLocalVideoMirrorType(type), 0);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 1500) {
            QVERIFY2(close(colourAt(20), left) && close(colourAt(620), right), "bob sees alice mirrored");
            QTest::qWait(100);
        }
    }
}

void TestZentraMedia::sharedScreenShowsOnTheOtherSide()
{
    startCall(QStringLiteral("call_34"));
    if (QTest::currentTestFailed())
        return;
    // Something on the screen to share besides the two tiles.
    const unsigned long content = m_x->makeWindow(100, 600, 400, 300, "shared content", 0x3060c0);
    const unsigned long share = m_x->makeWindow(640, 500, 640, 360, "alice sees bob's screen");
    m_bob->send({{"cmd", "share_screen"}, {"on", true}});
    m_bob->send({{"cmd", "publish_screen"}, {"type", 2}});
    QVERIFY(m_recorder->waitFor("onUserPublishScreen", 5000));
    zentra::VideoCanvas canvas = canvasFor(share);
    canvas.render_mode = zentra::kRenderModeFit;
    QCOMPARE(showBob(zentra::kStreamIndexScreen, canvas), 0);
    QVERIFY(m_recorder->waitFor("onFirstRemoteVideoFrameDecoded", [](const QJsonObject &o) {
        return o["uid"] == "bob" && o["index"].toInt() == zentra::kStreamIndexScreen;
    }, kMediaTimeoutMs));
    // The shared window's colour arrives (VP8 moves it a little).
    QVERIFY2(waitUntil([&] {
        int blue = 0;
        for (unsigned long p : m_x->pixels(share)) {
            const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (std::abs(r - 0x30) < 24 && std::abs(g - 0x60) < 24 && std::abs(b - 0xc0) < 24)
                ++blue;
        }
        return blue > 2000;
    }, kMediaTimeoutMs), "the shared screen did not show");
    m_x->destroyWindow(share);
    m_x->destroyWindow(content);
}

// A shared window is what is sent, not the screen around it; when the window
// goes away the sharer's engine says its source is lost.
void TestZentraMedia::sharedWindowShowsThatWindowOnly()
{
    startCall(QStringLiteral("call_38"));
    if (QTest::currentTestFailed())
        return;
    // Clear of the other windows: what covers a window is in its picture.
    const unsigned long shared = m_x->makeWindow(760, 560, 320, 240, "shared window", 0xc03060);
    const unsigned long share = m_x->makeWindow(0, 520, 640, 360, "alice sees bob's window");
    QJsonObject started;
    m_bob->send({{"cmd", "share_screen"}, {"on", true}, {"window", static_cast<double>(shared)}});
    QVERIFY(m_bob->waitFor("share_started", nullptr, 5000, &started));
    QCOMPARE(started["code"].toInt(-1), 0);
    m_bob->send({{"cmd", "publish_screen"}, {"type", 2}});
    QVERIFY(m_recorder->waitFor("onUserPublishScreen", 5000));
    QCOMPARE(showBob(zentra::kStreamIndexScreen, canvasFor(share)), 0);
    // The window's colour, kept in its proportions with black beside it; the
    // screen would show the call's colour bars around it.
    double colour = 0;
    double other = 1;
    auto look = [&] {
        const std::vector<unsigned long> pixels = m_x->pixels(share);
        long close = 0;
        long elsewise = 0;
        for (unsigned long p : pixels) {
            const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (std::abs(r - 0xc0) < 24 && std::abs(g - 0x30) < 24 && std::abs(b - 0x60) < 24)
                ++close;
            else if (r > 40 || g > 40 || b > 40)
                ++elsewise;
        }
        colour = pixels.empty() ? 0.0 : double(close) / double(pixels.size());
        other = pixels.empty() ? 1.0 : double(elsewise) / double(pixels.size());
        return colour > 0.6 && other < 0.03;
    };
    QVERIFY2(waitUntil(look, kMediaTimeoutMs),
             qPrintable(QStringLiteral("window's colour %1, other colours %2").arg(colour).arg(other)));

    m_x->destroyWindow(shared);
    QVERIFY2(m_bob->waitFor("onVideoDeviceStateChanged", [](const QJsonObject &o) {
        return o["type"].toInt() == zentra::kRTCVideoDeviceTypeScreenCaptureDevice
            && o["state"].toInt() == zentra::kMediaDeviceStateStopped;
    }, kMediaTimeoutMs), "the window went, the share did not notice");
    m_x->destroyWindow(share);
}

// The screen capture grabs the X server for each frame; displays the same
// process opens meanwhile (each listing of the sources opens one, as canvases
// do) must not meet a frame half taken, or the X server stops for everyone.
void TestZentraMedia::displaysOpenWhileTheScreenIsShared()
{
    startCall(QStringLiteral("call_39"));
    if (QTest::currentTestFailed())
        return;
    // Bob's canvas draws Alice's picture through XShm, as the capture reads
    // the screen through it.
    QVERIFY2(m_x->showsPicture(m_bobSeesAlice), "alice's picture did not arrive");
    m_bob->send({{"cmd", "share_screen"}, {"on", true}});
    m_bob->send({{"cmd", "publish_screen"}, {"type", 2}});
    QVERIFY(m_recorder->waitFor("onUserPublishScreen", 5000));
    QVERIFY(m_bob->waitFor("onLocalStreamStats", [](const QJsonObject &o) {
        return o["is_screen"].toBool() && o["fps"].toInt() > 0;
    }, kMediaTimeoutMs));
    QJsonObject listed;
    m_bob->send({{"cmd", "list_sources"}, {"times", 2000}});
    QVERIFY2(m_bob->waitFor("sources_listed", nullptr, 30000, &listed), "listing the sources hung");
    QVERIFY(listed["count"].toInt() >= 1);
    qInfo("2000 listings while sharing took %d ms", listed["ms"].toInt());
    // And the capture goes on.
    m_bob->clear();
    QVERIFY(m_bob->waitFor("onLocalStreamStats", [](const QJsonObject &o) {
        return o["is_screen"].toBool() && o["fps"].toInt() > 0;
    }, kMediaTimeoutMs));
}

void TestZentraMedia::lostPacketsShowInTheFigures()
{
    const QString nft = QStandardPaths::findExecutable(QStringLiteral("nft"));
    if (nft.isEmpty())
        QSKIP("no nft to drop packets with");
    startCall(QStringLiteral("call_35"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(remoteStats([](const QJsonObject &o) { return o["video_kbps"].toInt() > 50 && o["quality"].toInt() <= 2; }));

    // A fifth of all UDP arriving anywhere in this namespace goes missing;
    // the namespace is the test's own.
    const QString table = QStringLiteral("merisk_loss_%1").arg(QCoreApplication::applicationPid());
    auto run = [&](const QString &command) {
        return QProcess::execute(nft, {command}) == 0;
    };
    QVERIFY(run(QStringLiteral("add table inet %1").arg(table)));
    QVERIFY(run(QStringLiteral("add chain inet %1 in { type filter hook input priority 0 ; }").arg(table)));
    QVERIFY(run(QStringLiteral("add rule inet %1 in meta l4proto udp numgen random mod 100 < 20 drop").arg(table)));
    Event lossy;
    const bool seen = remoteStats([](const QJsonObject &o) {
        return o["video_loss"].toDouble() > 0.05 && o["quality"].toInt() >= 4;
    }, kMediaTimeoutMs, &lossy);
    run(QStringLiteral("delete table inet %1").arg(table));
    QVERIFY2(seen, "dropped packets did not show as loss");
    QVERIFY(remoteStats([](const QJsonObject &o) { return o["video_loss"].toDouble() < 0.01 && o["quality"].toInt() <= 2; }));
}

// The media server goes away in the middle of a call and comes back on the
// same address: the call goes on on signalling meanwhile, the engine says
// why once, each side's camera counts as stopped for the other (so that the
// client shows the avatar rather than a dark tile), and the pictures come
// back by themselves, the camera with them.
void TestZentraMedia::mediaServerGoneAndBack()
{
    startCall(QStringLiteral("call_37"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(m_x->showsPicture(m_aliceSeesBob), "bob's picture did not arrive");
    g_unavailableLines = 0;
    g_previousHandler = qInstallMessageHandler(countUnavailable);
    const quint16 port = m_mediaServer->port();
    m_recorder->clear();
    m_bob->clear();
    m_mediaServer->stop();
    auto isBob = [&](const QJsonObject &o) { return o["uid"] == "bob" && o["room"] == m_roomId; };
    auto isAlice = [&](const QJsonObject &o) { return o["uid"] == "alice" && o["room"] == m_roomId; };
    QVERIFY2(m_recorder->waitFor("onUserStopVideoCapture", isBob, kMediaTimeoutMs), "bob's camera still counts as on");
    QVERIFY2(m_bob->waitFor("onUserStopVideoCapture", isAlice, kMediaTimeoutMs), "alice's camera still counts as on");
    QVERIFY2(m_x->showsNothing(m_aliceSeesBob, kMediaTimeoutMs), "a picture still shows without a media server");
    // Bob turns his camera off and on again meanwhile: it still cannot be
    // seen, so it stays stopped here.
    m_bob->send({{"cmd", "capture"}, {"audio", true}, {"video", false}});
    m_bob->send({{"cmd", "capture"}, {"audio", true}, {"video", true}});
    m_bob->send({{"cmd", "unpublish"}, {"type", 1}});
    QVERIFY2(m_recorder->waitFor("onUserUnpublishStream", 5000), "signalling stopped with the media");
    QCOMPARE(m_recorder->count("onUserStartVideoCapture"), 0);
    m_bob->send({{"cmd", "publish"}, {"type", 1}});
    // A few retries go by meanwhile; one line says why.
    QTest::qWait(1500);
    QCOMPARE(m_recorder->count("onUserStartVideoCapture"), 0);
    QString why;
    QVERIFY2(m_mediaServer->start(&why, port), qPrintable(why));
    const bool started = m_recorder->waitFor("onUserStartVideoCapture", isBob, 30000)
        && m_bob->waitFor("onUserStartVideoCapture", isAlice, kMediaTimeoutMs);
    const bool decoded = started
        && m_recorder->waitFor("onFirstRemoteVideoFrameDecoded", isBob, kMediaTimeoutMs)
        && m_bob->waitFor("onFirstRemoteVideoFrameDecoded", [](const QJsonObject &o) { return o["uid"] == "alice"; },
                          kMediaTimeoutMs);
    const bool back = decoded && m_x->showsPicture(m_aliceSeesBob, kMediaTimeoutMs)
        && m_x->showsPicture(m_bobSeesAlice, kMediaTimeoutMs);
    qInstallMessageHandler(g_previousHandler);
    QVERIFY2(started, "the cameras did not count as on again with the media server");
    QVERIFY2(decoded, "no picture was decoded after the media server came back");
    QVERIFY2(back, "the pictures did not come back with the media server");
    QCOMPARE(m_recorder->count("onUserStopVideoCapture"), 1);
    QCOMPARE(g_unavailableLines.loadAcquire(), 1);
}

void TestZentraMedia::mediaServerOverTls_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("engines trust the media server's CA") << true;
    QTest::newRow("media server certificate of a CA the engines do not know") << false;
}

// A media server on wss:// whose certificate the engine service trusts:
// engines that trust its CA too (the same trust as for the service) get
// pictures both ways; engines that do not say so once and go on with the
// call on signalling, no picture, no hang.
void TestZentraMedia::mediaServerOverTls()
{
    QFETCH(bool, trusted);
    QString why;
    TestPki pki, other;
    QVERIFY2(TestPki::make(m_dir.filePath("pki"), QStringLiteral("Media CA"), &pki, &why), qPrintable(why));
    QVERIFY2(TestPki::make(m_dir.filePath("other-pki"), QStringLiteral("Another CA"), &other, &why), qPrintable(why));
    MediaServerProcess janus(m_dir.filePath("janus-tls"), m_dir.filePath("secrets"));
    janus.useTls(pki.certFile(), pki.keyFile());
    QVERIFY2(janus.start(&why), qPrintable(why));
    QVERIFY(janus.url().startsWith("wss://"));

    merisk::EngineServiceConfig config;
    config.signingKey = signingKey();
    QString error;
    QVERIFY2(merisk::MediaRoomsConfig::load({janus.url()}, janus.secretsFile(), &config.media, &error, pki.caFile()),
             qPrintable(error));
    merisk::EngineService service(config);
    QVERIFY(service.listen(QHostAddress::LocalHost, 0));
    const QString plainUrl = m_callServiceUrl;
    const QString caFile = trusted ? pki.caFile() : other.caFile();
    m_callServiceUrl = QStringLiteral("ws://127.0.0.1:%1").arg(service.port());
    setServiceUrl(m_callServiceUrl.toUtf8().constData());
    setServiceCaFile(QFile::encodeName(caFile).constData());
    g_unavailableLines = 0;
    g_certificateLines = 0;
    g_previousHandler = qInstallMessageHandler(countUnavailable);
    const auto restore = qScopeGuard([&] {
        qInstallMessageHandler(g_previousHandler);
        setServiceCaFile(nullptr);
        m_callServiceUrl = plainUrl;
        // Bob and Alice leave while this service still runs.
        cleanup();
    });

    startCall(QStringLiteral("call_38"), caFile);
    if (QTest::currentTestFailed())
        return;
    if (trusted) {
        QVERIFY2(m_x->showsPicture(m_aliceSeesBob), "bob's picture did not arrive over wss");
        QVERIFY2(m_x->showsPicture(m_bobSeesAlice), "alice's picture did not arrive over wss");
        QCOMPARE(g_unavailableLines.loadAcquire(), 0);
        return;
    }
    QVERIFY2(waitUntil([] { return g_certificateLines.loadAcquire() >= 1; }, 5000),
             "no word of the refused certificate");
    m_bob->send({{"cmd", "unpublish"}, {"type", 1}});
    QVERIFY2(m_recorder->waitFor("onUserUnpublishStream", 5000), "signalling stopped with the media");
    // Several retries go by meanwhile, each refused, said once.
    QTest::qWait(1500);
    QVERIFY2(m_x->showsNothing(m_aliceSeesBob, 1000), "a picture came through an untrusted media server");
    QCOMPARE(g_unavailableLines.loadAcquire(), 1);
    QCOMPARE(g_certificateLines.loadAcquire(), 1);
}

// Two media servers, two rooms: the service puts each room on its own
// server, and in each the two engines see each other's pictures, decoded on
// the receiving side.
void TestZentraMedia::roomsOnTwoMediaServersCarryTheirOwnMedia()
{
    QString why;
    m_secondMediaServer = std::make_unique<MediaServerProcess>(m_dir.filePath("janus_second"), m_mediaServer->secretsFile());
    QVERIFY2(m_secondMediaServer->start(&why), qPrintable(why));
    merisk::EngineServiceConfig config;
    config.signingKey = signingKey();
    QVERIFY2(merisk::MediaRoomsConfig::load({m_mediaServer->url(), m_secondMediaServer->url()},
                                            m_mediaServer->secretsFile(), &config.media, &why),
             qPrintable(why));
    m_secondService = std::make_unique<merisk::EngineService>(config);
    QVERIFY(m_secondService->listen(QHostAddress::LocalHost, 0));
    m_callServiceUrl = QStringLiteral("ws://127.0.0.1:%1").arg(m_secondService->port());
    setServiceUrl(m_callServiceUrl.toUtf8().constData());
    {
        QMutexLocker lock(&g_placementsMutex);
        g_placements.clear();
    }
    g_previousHandler = qInstallMessageHandler(notePlacement);
    struct Restore {
        ~Restore() { qInstallMessageHandler(g_previousHandler); }
    } restore;

    // Alice and Bob in one room, Carol and Dave in the other.
    startCall(QStringLiteral("call_41"));
    if (QTest::currentTestFailed())
        return;
    const QString otherRoom = QStringLiteral("call_42");
    const unsigned long carolSeesDave = m_x->makeWindow(0, 500, 640, 480, "carol sees dave");
    const unsigned long daveSeesCarol = m_x->makeWindow(640, 500, 640, 480, "dave sees carol");
    struct Windows {
        TestDisplay *x;
        std::vector<unsigned long> ids;
        ~Windows()
        {
            for (unsigned long w : ids)
                x->destroyWindow(w);
        }
    } windows{m_x.get(), {carolSeesDave, daveSeesCarol}};
    const QStringList names{QStringLiteral("carol"), QStringLiteral("dave")};
    for (int i = 0; i < 2; ++i) {
        auto peer = std::make_unique<PeerProcess>();
        QVERIFY(peer->start(m_callServiceUrl, QString::fromLatin1(kFastEngine)));
        peer->send({{"cmd", "capture"}, {"audio", true}, {"video", true}});
        peer->send({{"cmd", "remote_canvas"},
                    {"room", otherRoom},
                    {"uid", names[1 - i]},
                    {"index", 0},
                    {"window", static_cast<double>(windows.ids[static_cast<size_t>(i)])}});
        peer->join(otherRoom, names[i], extraOf(names[i], names[i]));
        m_others.push_back(std::move(peer));
    }

    QString firstUrl;
    QString secondUrl;
    QVERIFY(waitUntil([&] {
        QMutexLocker lock(&g_placementsMutex);
        firstUrl = g_placements.value(m_roomId);
        secondUrl = g_placements.value(otherRoom);
        return !firstUrl.isEmpty() && !secondUrl.isEmpty();
    }, kMediaTimeoutMs));
    QCOMPARE(QSet<QString>({firstUrl, secondUrl}), QSet<QString>({m_mediaServer->url(), m_secondMediaServer->url()}));

    // Decoded frames on every receiving side: the first one, then a steady
    // rate of them.
    QVERIFY(m_recorder->waitFor("onFirstRemoteVideoFrameDecoded", [](const QJsonObject &o) { return o["uid"] == "bob"; },
                                kMediaTimeoutMs));
    QVERIFY(remoteStats([](const QJsonObject &o) { return o["fps"].toInt() >= 5; }));
    auto decodes = [](PeerProcess &peer, const QString &from) {
        return peer.waitFor("onFirstRemoteVideoFrameDecoded", [&](const QJsonObject &o) { return o["uid"] == from; },
                            kMediaTimeoutMs)
            && peer.waitFor("onRemoteStreamStats", [&](const QJsonObject &o) {
                   return o["uid"] == from && o["fps"].toInt() >= 5;
               }, kMediaTimeoutMs);
    };
    QVERIFY2(decodes(*m_bob, QStringLiteral("alice")), "bob decodes nothing of alice");
    QVERIFY2(decodes(*m_others[0], QStringLiteral("dave")), "carol decodes nothing of dave");
    QVERIFY2(decodes(*m_others[1], QStringLiteral("carol")), "dave decodes nothing of carol");
    QVERIFY2(m_x->showsPicture(carolSeesDave), "dave's picture did not arrive");
    QVERIFY2(m_x->showsPicture(daveSeesCarol), "carol's picture did not arrive");
}

QTEST_GUILESS_MAIN(TestZentraMedia)
#include "tst_zentra_media.moc"

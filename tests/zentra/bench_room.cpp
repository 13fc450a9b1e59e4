// A full room, benchmarked by hand inside a network namespace of its own:
//
//   scripts/netns-run build/tests/zentra/bench_room [SECONDS]
//
// Eleven engines in processes of their own (zentra_peer, the engine that
// zentra-bot runs, without the app server's sign-in) join one room of an
// engine service in this process and publish their generated camera and
// tone through a Janus of its own; a twelfth participant, a receiving
// engine in this
// process, draws four of them in small tiles (320x180) and has the other
// seven bound to canvases whose windows are not shown (the rest of the
// grid). Printed side by side, once with each subscription asking for the
// picture size its canvas shows and once with every picture at full size:
// the video bitrate the receiver takes in, its CPU (this process's CPU
// time over SECONDS, default 15, after the room has settled), what its
// visible tiles decode, and which layers the subscriptions receive.

#include "zentra_test_support.h"

#include "media_backend.h"
#include "server/engine_service/engine_service.h"
#include "zentra/rtc_video.h"
#include "zentra/testing.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sys/resource.h>

#include "x_test_support.h"

using namespace zentra_test;

namespace {

constexpr int kBots = 11;
constexpr int kVisible = 4;
constexpr int kTileWidth = 320;
constexpr int kTileHeight = 180;
constexpr int kSettleMs = 5000;
const char *const kRoomId = "call_4242";

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QJsonArray remoteFigures()
{
    std::string buffer(1 << 18, '\0');
    const int n = getMediaQualityReport(&buffer[0], static_cast<int>(buffer.size()));
    return QJsonDocument::fromJson(QByteArray(buffer.c_str(), std::max(0, n)))
        .object()
        .value(QStringLiteral("remote"))
        .toArray();
}

struct Totals
{
    double videoBytes = 0;
    double visibleFrames = 0;
    int subscriptions = 0;
    int layers[4] = {0, 0, 0, 0}; // 0..2, and 3: sent in one size
    QString visibleSizes;
};

Totals totals(const std::map<QString, bool> &shown)
{
    Totals t;
    QStringList sizes;
    for (const QJsonValue &v : remoteFigures()) {
        const QJsonObject o = v.toObject();
        const auto it = shown.find(o["uid"].toString());
        if (o["index"].toInt() != 0 || it == shown.end())
            continue;
        ++t.subscriptions;
        t.videoBytes += o["video_bytes"].toDouble();
        const int layer = o.contains("layer") ? o["layer"].toInt() : 3;
        ++t.layers[std::clamp(layer, 0, 3)];
        if (it->second) {
            t.visibleFrames += o["video_frames"].toDouble();
            sizes << QStringLiteral("%1x%2").arg(o["width"].toInt()).arg(o["height"].toInt());
        }
    }
    sizes.sort();
    sizes.removeDuplicates();
    t.visibleSizes = sizes.join(QLatin1Char(' '));
    return t;
}

struct Figures
{
    bool ok = false;
    double kbps = 0;
    double cpu = 0;
    double visibleFps = 0;
    Totals end;
};

// One receiving engine in the room for `seconds` after it settled.
Figures receive(TestDisplay &x, const QString &uid, bool adapt, int seconds)
{
    Figures f;
    std::vector<unsigned long> windows;
    for (int i = 0; i < kBots; ++i) {
        // The visible tiles side by side; the rest where the grid's other
        // page would be, never mapped.
        windows.push_back(x.makeWindow((i % kVisible) * (kTileWidth + 4), 0, kTileWidth, kTileHeight, "tile"));
        if (i >= kVisible)
            XUnmapWindow(x.display(), windows.back());
    }
    XSync(x.display(), False);

    const QByteArray parameters = QStringLiteral(R"({"stats_interval_ms": 1000, "video_layers": %1})")
                                      .arg(adapt ? QStringLiteral("true") : QStringLiteral("false"))
                                      .toUtf8();
    Recorder recorder;
    zentra::IRTCVideo *engine = createRTCVideo(appId(), &recorder, parameters.constData());
    const QString roomId = QLatin1String(kRoomId);
    const QByteArray room8 = roomId.toUtf8();
    zentra::IRTCRoom *room = engine->createRTCRoom(room8.constData());
    room->setRTCRoomEventHandler(&recorder);
    zentra::UserInfo info;
    const QByteArray uid8 = uid.toUtf8();
    info.uid = uid8.constData();
    info.extra_info = "{}";
    zentra::RTCRoomConfig config;
    config.is_auto_publish = false; // receiving only
    room->joinRoom(rtcToken(uid, roomId).constData(), info, config);

    // Canvases as the publishers show up: the first four in the tiles.
    std::map<QString, bool> shown;
    const bool settled = waitUntil([&] {
        for (const Event &e : recorder.named("onUserPublishStream")) {
            const QString publisher = e.args["uid"].toString();
            if (shown.count(publisher) || static_cast<int>(shown.size()) >= kBots)
                continue;
            const size_t i = shown.size();
            shown[publisher] = static_cast<int>(i) < kVisible;
            zentra::RemoteStreamKey stream;
            const QByteArray publisher8 = publisher.toUtf8();
            stream.room_id = room8.constData();
            stream.user_id = publisher8.constData();
            stream.stream_index = zentra::kStreamIndexMain;
            zentra::VideoCanvas canvas;
            canvas.view = reinterpret_cast<void *>(windows[i]);
            canvas.render_mode = zentra::kRenderModeHidden;
            engine->setRemoteVideoCanvas(stream, canvas);
        }
        const Totals t = totals(shown);
        return t.subscriptions == kBots && t.visibleFrames > 0;
    }, 30000);
    if (!settled) {
        std::printf("  the room did not settle: %zu publishers, %d subscriptions\n", shown.size(),
                    totals(shown).subscriptions);
    } else {
        QTest::qWait(kSettleMs);
        const Totals before = totals(shown);
        const double cpuBefore = cpuSeconds();
        QElapsedTimer timer;
        timer.start();
        QTest::qWait(seconds * 1000);
        const double elapsed = timer.elapsed() / 1000.0;
        f.end = totals(shown);
        f.cpu = 100.0 * (cpuSeconds() - cpuBefore) / elapsed;
        f.kbps = (f.end.videoBytes - before.videoBytes) * 8.0 / 1000.0 / elapsed;
        f.visibleFps = (f.end.visibleFrames - before.visibleFrames) / elapsed / kVisible;
        f.ok = true;
    }
    room->leaveRoom();
    room->destroy();
    destroyRTCVideo();
    for (unsigned long w : windows)
        x.destroyWindow(w);
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("MERISK_NETNS")) {
        std::fprintf(stderr, "gathers ICE candidates: run it inside scripts/netns-run\n");
        return 2;
    }
    const int seconds = argc > 1 ? std::clamp(std::atoi(argv[1]), 2, 60) : 15;
    TestDisplay x;
    QTemporaryDir dir;
    QString why;
    if (!x.start(&why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    std::unique_ptr<MediaServerProcess> mediaServer;
    std::unique_ptr<merisk::EngineService> service;
    QString serviceUrl;
    if (!startMediaBackend(dir.path(), mediaServer, service, serviceUrl, &why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    setServiceUrl(serviceUrl.toUtf8().constData());

    // The publishers: engines of their own with the generated camera at
    // the engine's own default (640x480 at 15 fps) and the generated tone.
    std::vector<std::unique_ptr<PeerProcess>> publishers;
    for (int i = 0; i < kBots; ++i) {
        auto peer = std::make_unique<PeerProcess>();
        if (!peer->start(serviceUrl, QStringLiteral(R"({"stats_interval_ms": 2000})"))) {
            std::fprintf(stderr, "publisher %d did not start\n", i + 1);
            return 1;
        }
        peer->send({{"cmd", "capture"}, {"audio", true}, {"video", true}});
        peer->join(kRoomId, QStringLiteral("publisher%1").arg(i + 1), QStringLiteral("{}"));
        publishers.push_back(std::move(peer));
    }

    std::printf("12-person room: %d publishing engines (generated camera 640x480 at 15 fps and tone), one"
                " receiver with %d visible %dx%d tiles and %d hidden canvases; %d s windows\n",
                kBots, kVisible, kTileWidth, kTileHeight, kBots - kVisible, seconds);
    const Figures on = receive(x, QStringLiteral("viewer_adapting"), true, seconds);
    const Figures off = receive(x, QStringLiteral("viewer_full"), false, seconds);
    for (const auto &[name, f] : {std::pair<const char *, const Figures &>{"sized to the canvas", on},
                                  std::pair<const char *, const Figures &>{"full size throughout", off}}) {
        if (!f.ok) {
            std::printf("%-22s no figures\n", name);
            continue;
        }
        std::printf("%-22s video received %6.0f kbps, receiver CPU %5.1f %% of a core, visible tiles %4.1f fps"
                    " decoded at %s; layers received: %d full, %d half, %d quarter, %d one-size\n",
                    name, f.kbps, f.cpu, f.visibleFps, qPrintable(f.end.visibleSizes), f.end.layers[0],
                    f.end.layers[1], f.end.layers[2], f.end.layers[3]);
    }
    // What one publisher sent, all three sizes together, against the
    // ceiling its congestion control keeps its encoders' targets to.
    publishers[0]->send({{"cmd", "quality"}, {"seq", 1}});
    QJsonObject quality;
    publishers[0]->waitFor("quality", nullptr, 3000, &quality);
    const QJsonObject local = quality["report"].toObject()["local"].toArray().first().toObject();
    std::printf("a publisher, its three sizes together: %d kbps sent; rate control target %d kbps (ceiling %d),"
                " encoder targets at %.2f of it for what VP8 overshoots\n",
                local["sent_kbps"].toInt(), local["target_kbps"].toInt(), local["max_kbps"].toInt(),
                local["encoder_gain"].toDouble());
    publishers.clear();
    return on.ok && off.ok ? 0 : 1;
}

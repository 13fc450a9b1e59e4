// Media benchmark, run by hand inside a network namespace of its own:
//
//   scripts/netns-run build/tests/zentra/bench_media [JOINS]
//
// Prints, side by side in one run on this machine:
// - join to first decoded remote frame, the median of JOINS (default 10)
//   joins of an engine to a room where another engine publishes;
// - per 640x360 at 15 fps stream, the CPU of an engine that publishes and
//   of one that receives and renders, against a bare GStreamer pipeline
//   doing the same encode / RTP / decode / render (one sending process, one
//   receiving process, RTP over UDP straight between them);
// - glass to glass: how far the received picture lags behind the sender's
//   own local view, for both. The generated picture's bars move 2 pixels a
//   frame, so the horizontal offset between the two windows, looked at in
//   the same instant, is the lag in whole frames; looked at at many random
//   moments, the mean of those is the lag itself.
//
// The bare pipelines are this program again, with --bare-sender or
// --bare-receiver.

#include "zentra_test_support.h"

#include "media_server_process.h"
#include "server/engine_service/engine_service.h"
#include "zentra/rtc_video.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <gst/gst.h>
#include <gst/video/videooverlay.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "x_test_support.h"

using namespace zentra_test;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 15;
constexpr int kKbps = 345; // what the engine picks by itself for this size
constexpr int kCpuSeconds = 10;
constexpr int kLagSamples = 40;
constexpr int kRow = 200; // inside the moving bars, away from name and clock

const char *const kEngine = R"({"stats_interval_ms": 2000})";

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// utime + stime of a process seen in /proc, in seconds. Only for processes
// outside this one's PID namespace (Janus, found there by its command
// line); children tell their own.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!pid || !f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = f.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rusageSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A process's CPU time so far, however it is asked.
using CpuProbe = std::function<double()>;

double peerCpu(PeerProcess &peer)
{
    static int seq = 0;
    const int mine = ++seq;
    peer.send({{"cmd", "cpu"}, {"seq", mine}});
    QJsonObject found;
    peer.waitFor("cpu", [&](const QJsonObject &o) { return o["seq"].toInt() == mine; }, 3000, &found);
    return found["seconds"].toDouble();
}

// The bare pipelines print their CPU time every 200 ms.
double bareCpu(QProcess &process, QByteArray *buffer)
{
    QTest::qWait(250);
    *buffer += process.readAllStandardOutput();
    const QList<QByteArray> lines = buffer->trimmed().split('\n');
    return lines.isEmpty() ? 0 : lines.last().toDouble();
}

// Share of one core each process uses over the next few seconds.
std::vector<double> cpuOf(const std::vector<CpuProbe> &probes)
{
    std::vector<double> before;
    for (const CpuProbe &p : probes)
        before.push_back(p());
    QElapsedTimer timer;
    timer.start();
    QTest::qWait(kCpuSeconds * 1000);
    std::vector<double> after;
    for (const CpuProbe &p : probes)
        after.push_back(p());
    const double seconds = timer.elapsed() / 1000.0;
    std::vector<double> out;
    for (size_t i = 0; i < probes.size(); ++i)
        out.push_back(100.0 * (after[i] - before[i]) / seconds);
    return out;
}

double mean(const std::vector<double> &v)
{
    double sum = 0;
    for (double d : v)
        sum += d;
    return v.empty() ? -1 : sum / static_cast<double>(v.size());
}

// How many pixels the received row lags behind the sender's: the circular
// shift that matches them best.
int shiftBetween(const std::vector<unsigned long> &local, const std::vector<unsigned long> &remote)
{
    const int n = static_cast<int>(local.size());
    if (n == 0 || remote.size() != local.size())
        return 0;
    int best = 0;
    double bestCost = 1e18;
    for (int s = -n / 2; s < n / 2; ++s) {
        double cost = 0;
        for (int x = 0; x < n; x += 2) {
            const unsigned long a = local[static_cast<size_t>(((x + s) % n + n) % n)];
            const unsigned long b = remote[static_cast<size_t>(x)];
            for (int shift : {0, 8, 16})
                cost += std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff));
        }
        if (cost < bestCost) {
            bestCost = cost;
            best = s;
        }
    }
    return best;
}

std::vector<double> lagMs(TestDisplay &x, unsigned long local, unsigned long remote)
{
    std::vector<double> out;
    for (int i = 0; i < kLagSamples; ++i) {
        const auto a = x.pixels(local, 0, kRow, kWidth, 1);
        const auto b = x.pixels(remote, 0, kRow, kWidth, 1);
        // The bars move 2 pixels a frame; which way is fixed, so the sign of
        // the shift is the same for every sample.
        out.push_back(std::abs(shiftBetween(a, b)) / 2.0 * 1000.0 / kFps);
        QTest::qWait(97);
    }
    return out;
}

// ------------------------------------------------------------ bare pipelines

int runBare(bool sender, int port, unsigned long localWindow, unsigned long window)
{
    gst_init(nullptr, nullptr);
    char description[1536];
    if (sender)
        std::snprintf(description, sizeof description,
                      "videotestsrc is-live=true pattern=smpte horizontal-speed=2"
                      " ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1"
                      " ! textoverlay text=bare halignment=left valignment=top ! clockoverlay ! tee name=t"
                      " t. ! queue max-size-buffers=2 leaky=downstream ! vp8enc deadline=1 cpu-used=8 threads=1"
                      " end-usage=cbr lag-in-frames=0 keyframe-max-dist=60 error-resilient=partitions"
                      " target-bitrate=%d ! rtpvp8pay pt=96 picture-id-mode=15-bit mtu=1200"
                      " ! udpsink host=127.0.0.1 port=%d sync=false%s",
                      kWidth, kHeight, kFps, kKbps * 1000, port,
                      localWindow ? " t. ! queue max-size-buffers=2 leaky=downstream ! videoconvert"
                                    " ! ximagesink name=local sync=false"
                                  : "");
    else
        std::snprintf(description, sizeof description,
                      "udpsrc port=%d caps=\"application/x-rtp,media=video,encoding-name=VP8,payload=96,"
                      "clock-rate=90000\" ! rtpjitterbuffer latency=60 ! rtpvp8depay ! vp8dec ! videoconvert"
                      " ! videoscale ! video/x-raw,width=%d,height=%d ! ximagesink name=remote sync=false",
                      port, kWidth, kHeight);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description, &error);
    if (!pipeline) {
        std::fprintf(stderr, "bare pipeline: %s\n", error ? error->message : "?");
        return 1;
    }
    if (GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), sender ? "local" : "remote")) {
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), sender ? localWindow : window);
        gst_object_unref(sink);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Until the benchmark ends this process.
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(200, [](gpointer) -> gboolean {
        std::printf("%.3f\n", rusageSeconds());
        std::fflush(stdout);
        return TRUE;
    }, nullptr);
    g_main_loop_run(loop);
    return 0;
}

// ---------------------------------------------------------------- the engine

struct Setup
{
    TestDisplay x;
    QTemporaryDir dir;
    std::unique_ptr<MediaServerProcess> mediaServer;
    std::unique_ptr<merisk::EngineService> service;
    QString url;
};

bool setUp(Setup &s)
{
    QString why;
    if (!s.x.start(&why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return false;
    }
    s.mediaServer = std::make_unique<MediaServerProcess>(s.dir.filePath("janus"), s.dir.filePath("secrets"));
    if (!s.mediaServer->start(&why)) {
        std::fprintf(stderr, "media server: %s\n", qPrintable(why));
        return false;
    }
    merisk::EngineServiceConfig config;
    config.signingKey = signingKey();
    if (!merisk::MediaRoomsConfig::load({s.mediaServer->url()}, s.mediaServer->secretsFile(), &config.media, &why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return false;
    }
    s.service = std::make_unique<merisk::EngineService>(config);
    if (!s.service->listen(QHostAddress::LocalHost, 0))
        return false;
    s.url = QStringLiteral("ws://127.0.0.1:%1").arg(s.service->port());
    setServiceUrl(s.url.toUtf8().constData());
    return true;
}

qint64 janusPid(const Setup &s)
{
    // The janus that reads our folder's configuration.
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        if (!args.isEmpty() && args.first().endsWith("janus") && args.join(' ').contains(s.mediaServer->dir().toUtf8()))
            return entry.toLongLong();
    }
    return 0;
}

void firstFrames(Setup &s, int joins)
{
    PeerProcess publisher;
    if (!publisher.start(s.url, QString::fromLatin1(kEngine)))
        return;
    publisher.send({{"cmd", "encoder"}, {"width", kWidth}, {"height", kHeight}, {"fps", kFps}});
    publisher.send({{"cmd", "capture"}, {"audio", true}, {"video", true}});
    publisher.join("call_90", "pub", "{}");
    QTest::qWait(1500);

    const unsigned long window = s.x.makeWindow(0, 0, kWidth, kHeight, "first frame");
    Recorder recorder;
    zentra::IRTCVideo *engine = createRTCVideo(appId(), &recorder, kEngine);
    zentra::RemoteStreamKey key;
    key.room_id = "call_90";
    key.user_id = "pub";
    key.stream_index = zentra::kStreamIndexMain;
    zentra::VideoCanvas canvas;
    canvas.view = reinterpret_cast<void *>(window);
    engine->setRemoteVideoCanvas(key, canvas);
    std::vector<double> times;
    for (int i = 0; i < joins; ++i) {
        recorder.clear();
        zentra::IRTCRoom *room = engine->createRTCRoom("call_90");
        room->setRTCRoomEventHandler(&recorder);
        zentra::UserInfo info;
        info.uid = "viewer";
        info.extra_info = "{}";
        QElapsedTimer timer;
        timer.start();
        room->joinRoom(rtcToken("viewer", "call_90").constData(), info, zentra::RTCRoomConfig());
        if (recorder.waitFor("onFirstRemoteVideoFrameDecoded", 10000))
            times.push_back(static_cast<double>(timer.elapsed()));
        else
            std::printf("join %d: no frame within 10 s\n", i + 1);
        room->destroy();
        QTest::qWait(700);
    }
    destroyRTCVideo();
    s.x.destroyWindow(window);
    std::printf("join to first decoded remote frame, %zu joins:", times.size());
    for (double t : times)
        std::printf(" %.0f", t);
    std::printf(" ms\n  median %.0f ms, min %.0f ms, max %.0f ms\n", median(times),
                times.empty() ? -1 : *std::min_element(times.begin(), times.end()),
                times.empty() ? -1 : *std::max_element(times.begin(), times.end()));
}

void enginePair(Setup &s, const qint64 janus)
{
    const unsigned long local = s.x.makeWindow(0, 0, kWidth, kHeight, "engine local");
    const unsigned long remote = s.x.makeWindow(0, 400, kWidth, kHeight, "engine remote");
    PeerProcess sender;
    PeerProcess receiver;
    if (!sender.start(s.url, QString::fromLatin1(kEngine)) || !receiver.start(s.url, QString::fromLatin1(kEngine)))
        return;
    sender.send({{"cmd", "encoder"}, {"width", kWidth}, {"height", kHeight}, {"fps", kFps}});
    sender.send({{"cmd", "capture"}, {"audio", false}, {"video", true}});
    sender.join("call_91", "sender", "{}");
    receiver.send({{"cmd", "remote_canvas"}, {"room", "call_91"}, {"uid", "sender"}, {"index", 0},
                   {"window", static_cast<double>(remote)}});
    receiver.join("call_91", "receiver", "{}");
    // Receiving only: nothing of its own goes out.
    receiver.send({{"cmd", "unpublish"}, {"type", 3}});
    if (!receiver.waitFor("onFirstRemoteVideoFrameDecoded", nullptr, 10000)) {
        std::printf("engine: no picture arrived\n");
        return;
    }
    QTest::qWait(2000);
    const std::vector<double> cpu = cpuOf({[&] { return peerCpu(sender); }, [&] { return peerCpu(receiver); },
                                           [&] { return cpuSeconds(janus); }});
    // The sender's own view, for the lag only: it costs the sender a render.
    sender.send({{"cmd", "local_canvas"}, {"window", static_cast<double>(local)}});
    QTest::qWait(1500);
    const std::vector<double> lag = lagMs(s.x, local, remote);
    std::printf("engine (through Janus): publish %.1f %%, receive+render %.1f %%, Janus %.1f %% of a core;"
                " glass to glass mean %.0f ms (min %.0f, max %.0f)\n",
                cpu[0], cpu[1], cpu[2], mean(lag), *std::min_element(lag.begin(), lag.end()),
                *std::max_element(lag.begin(), lag.end()));
    s.x.destroyWindow(local);
    s.x.destroyWindow(remote);
}

void barePair(Setup &s, const QString &self)
{
    const unsigned long local = s.x.makeWindow(0, 0, kWidth, kHeight, "bare local");
    const unsigned long remote = s.x.makeWindow(0, 400, kWidth, kHeight, "bare remote");
    const QString port = QString::number(26000 + QCoreApplication::applicationPid() % 1000);
    QProcess receiver;
    receiver.start(self, {QStringLiteral("--bare-receiver"), port, QString::number(remote)});
    // As with the engine: the CPU without the sender's local view, the lag
    // with it.
    QProcess sender;
    sender.start(self, {QStringLiteral("--bare-sender"), port, QStringLiteral("0")});
    if (!sender.waitForStarted(3000) || !receiver.waitForStarted(3000))
        return;
    QTest::qWait(3000);
    QByteArray senderOut, receiverOut;
    const std::vector<double> cpu = cpuOf({[&] { return bareCpu(sender, &senderOut); },
                                           [&] { return bareCpu(receiver, &receiverOut); }});
    sender.kill();
    sender.waitForFinished(2000);
    sender.start(self, {QStringLiteral("--bare-sender"), port, QString::number(local)});
    QTest::qWait(2000);
    const std::vector<double> lag = lagMs(s.x, local, remote);
    std::printf("bare GStreamer (direct UDP): publish %.1f %%, receive+render %.1f %%;"
                " glass to glass mean %.0f ms (min %.0f, max %.0f)\n",
                cpu[0], cpu[1], mean(lag), *std::min_element(lag.begin(), lag.end()),
                *std::max_element(lag.begin(), lag.end()));
    sender.kill();
    receiver.kill();
    sender.waitForFinished(2000);
    receiver.waitForFinished(2000);
    s.x.destroyWindow(local);
    s.x.destroyWindow(remote);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && (std::strcmp(argv[1], "--bare-sender") == 0 || std::strcmp(argv[1], "--bare-receiver") == 0)) {
        const bool sender = std::strcmp(argv[1], "--bare-sender") == 0;
        const unsigned long window = std::strtoul(argv[3], nullptr, 10);
        return runBare(sender, std::atoi(argv[2]), window, window);
    }
    QCoreApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("MERISK_NETNS")) {
        std::fprintf(stderr, "gathers ICE candidates: run it inside scripts/netns-run\n");
        return 2;
    }
    const int joins = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    Setup s;
    if (!setUp(s))
        return 1;
    std::printf("640x360 at %d fps, VP8 at %d kbps\n", kFps, kKbps);
    firstFrames(s, joins);
    enginePair(s, janusPid(s));
    barePair(s, QCoreApplication::applicationFilePath());
    return 0;
}

// Media benchmark, run by hand inside a network namespace of its own:
//
//   scripts/netns-run build/tests/zentra/bench_media [JOINS [WINDOWS [TILE]]]
//
// Prints, side by side in one run on this machine:
// - join to first decoded remote frame, the median of JOINS (default 10)
//   joins of an engine to a room where another engine publishes;
// - per 640x360 at 15 fps stream, the CPU of an engine that publishes and
//   of one that receives and renders, against a bare GStreamer pipeline
//   doing the same encode / SRTP / decode / render (one sending process, one
//   receiving process, SRTP and SRTCP over UDP straight between them), each
//   measured in WINDOWS (default 5) windows of a few seconds, both pairs
//   in the same windows: every window, the engine's figure over the bare
//   one's window by window, the least and the median of those; and where
//   the receivers' time went, by thread. TILE (WIDTHxHEIGHT, default the
//   stream's own size) is the size of the receivers' windows: a tile of
//   another size scales the picture (and leaves out the glass to glass
//   figures, which compare windows of one size);
// - glass to glass: how far the received picture lags behind the sender's
//   own local view, for both. The generated picture's bars move 2 pixels a
//   frame, so the horizontal offset between the two windows, looked at in
//   the same instant, is the lag in whole frames; looked at at many random
//   moments, the mean of those is the lag itself.
//
// The bare pipelines are this program again, with --bare-sender or
// --bare-receiver.

#include "zentra_test_support.h"

#include "media_backend.h"
#include "server/engine_service/engine_service.h"
#include "zentra/rtc_video.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <gst/gst.h>
#include <gst/video/videooverlay.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "x_test_support.h"

using namespace zentra_test;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 15;
constexpr int kKbps = 345; // what the engine picks by itself for this size
constexpr int kCpuSeconds = 6;
constexpr int kLagSamples = 40;
constexpr int kRow = 200; // inside the moving bars, away from name and clock

const char *const kEngine = R"({"stats_interval_ms": 2000})";

// The receivers' windows.
int g_tileWidth = kWidth;
int g_tileHeight = kHeight;

bool defaultTile()
{
    return g_tileWidth == kWidth && g_tileHeight == kHeight;
}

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

// Time on a CPU so far of each thread of a process, by thread name, in
// seconds: from the scheduler's own nanosecond count, which, unlike the
// clock ticks of /proc/PID/stat, is fine enough for a thread that takes
// a fraction of a percent.
std::map<QByteArray, double> threadSeconds(qint64 pid)
{
    std::map<QByteArray, double> out;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        QFile sched(tasks + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
        if (!comm.open(QIODevice::ReadOnly) || !sched.open(QIODevice::ReadOnly))
            continue;
        out[comm.readAll().trimmed()] += sched.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return out;
}

// The /proc seen here is the machine's, while scripts/netns-run gives this
// process and its children a PID namespace of their own: a child's number
// in /proc is the one whose parent is this process and whose innermost
// number is the child's as QProcess knows it.
qint64 procPidOfChild(qint64 pid)
{
    const QByteArray self = QFile::symLinkTarget(QStringLiteral("/proc/self")).section(QLatin1Char('/'), -1).toLatin1();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile status(QStringLiteral("/proc/%1/status").arg(entry));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        QByteArray parent, inner;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("PPid:"))
                parent = line.mid(5).trimmed();
            else if (line.startsWith("NSpid:"))
                inner = line.mid(6).simplified().split(' ').last();
        }
        if (parent == self && inner.toLongLong() == pid)
            return entry.toLongLong();
    }
    return 0;
}

struct CpuFigures
{
    // Per process, share of one core in each window.
    std::vector<std::vector<double>> windows;
    // Per receiver, its threads over all windows, share of one core each.
    std::vector<std::map<QByteArray, double>> receiverThreads;
};

// Share of one core each process uses in each of the next few windows.
CpuFigures cpuOf(const std::vector<CpuProbe> &probes, int windows, std::vector<qint64> receiverPids)
{
    CpuFigures figures;
    figures.windows.resize(probes.size());
    std::vector<std::map<QByteArray, double>> threadsBefore;
    for (qint64 &pid : receiverPids) {
        pid = procPidOfChild(pid);
        threadsBefore.push_back(threadSeconds(pid));
    }
    QElapsedTimer total;
    total.start();
    for (int w = 0; w < windows; ++w) {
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
        for (size_t i = 0; i < probes.size(); ++i)
            figures.windows[i].push_back(100.0 * (after[i] - before[i]) / seconds);
    }
    const double seconds = total.elapsed() / 1000.0;
    for (size_t i = 0; i < receiverPids.size(); ++i) {
        std::map<QByteArray, double> share;
        for (const auto &t : threadSeconds(receiverPids[i])) {
            const auto was = threadsBefore[i].find(t.first);
            share[t.first] = 100.0 * (t.second - (was == threadsBefore[i].end() ? 0 : was->second)) / seconds;
        }
        figures.receiverThreads.push_back(share);
    }
    return figures;
}

double least(const std::vector<double> &v)
{
    return v.empty() ? -1 : *std::min_element(v.begin(), v.end());
}

QByteArray windowsText(const std::vector<double> &v)
{
    QByteArray out;
    for (double d : v)
        out += QByteArray::number(d, 'f', 2) + ' ';
    return out.trimmed();
}

QByteArray threadsText(const std::map<QByteArray, double> &threads)
{
    std::vector<std::pair<double, QByteArray>> sorted;
    for (const auto &t : threads)
        sorted.emplace_back(t.second, t.first);
    std::sort(sorted.rbegin(), sorted.rend());
    QByteArray out;
    for (const auto &t : sorted) {
        if (t.first >= 0.01)
            out += "    " + QByteArray::number(t.first, 'f', 2) + " %  " + t.second + '\n';
    }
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

// What any receiver of a WebRTC call does besides decoding, and no more:
// SRTP and SRTCP both ways under one fixed key (the DTLS handshake that
// would agree on it happens once, outside the figures), a session with
// receiver reports and the same jitter buffer as webrtcbin's (retransmission
// asked for, as the engine asks). ICE's consent checks, a few small packets
// a second, are left out.
constexpr char kSrtpKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
constexpr unsigned kBareSsrc = 0x5eed;

GstCaps *srtpCaps(const char *name, const char *more)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s%s,srtp-key=(buffer)%s,srtp-cipher=aes-128-icm,srtp-auth=hmac-sha1-80,"
                  "srtcp-cipher=aes-128-icm,srtcp-auth=hmac-sha1-80",
                  name, more, kSrtpKey);
    return gst_caps_from_string(text);
}

int runBare(bool sender, int port, unsigned long localWindow, unsigned long window, int tileWidth, int tileHeight)
{
    gst_init(nullptr, nullptr);
    std::string description;
    char launchLine[1536];
    if (sender) {
        // RTP to `port`, its SRTCP to port + 1; the receiver's SRTCP back on
        // port + 2.
        std::snprintf(launchLine, sizeof launchLine,
                      "rtpbin name=rtp"
                      " videotestsrc is-live=true pattern=smpte horizontal-speed=2"
                      " ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1"
                      " ! textoverlay text=bare halignment=left valignment=top ! clockoverlay ! tee name=t"
                      " t. ! queue max-size-buffers=2 leaky=downstream ! vp8enc deadline=1 cpu-used=8 threads=1"
                      " end-usage=cbr lag-in-frames=0 keyframe-max-dist=60 error-resilient=partitions"
                      " target-bitrate=%d ! rtpvp8pay pt=96 picture-id-mode=15-bit mtu=1200 ssrc=%u"
                      " ! rtp.send_rtp_sink_0"
                      " rtp.send_rtp_src_0 ! srtpenc name=enc key=%s ! udpsink host=127.0.0.1 port=%d sync=false"
                      " rtp.send_rtcp_src_0 ! enc.rtcp_sink_0 enc.rtcp_src_0"
                      " ! udpsink host=127.0.0.1 port=%d sync=false async=false"
                      " srtpdec name=dec udpsrc port=%d caps=application/x-srtcp ! dec.rtcp_sink dec.rtcp_src ! rtp.recv_rtcp_sink_0",
                      kWidth, kHeight, kFps, kKbps * 1000, kBareSsrc, kSrtpKey, port, port + 1, port + 2);
        description = launchLine;
        if (localWindow)
            description += " t. ! queue max-size-buffers=2 leaky=downstream ! videoconvert"
                           " ! ximagesink name=local sync=false";
    } else {
        // Converted at the smaller of the two sizes, as one would write it
        // for a window whose size is known.
        char scaling[256];
        if (qint64(tileWidth) * tileHeight > qint64(kWidth) * kHeight)
            std::snprintf(scaling, sizeof scaling, "videoconvert ! videoscale ! video/x-raw,width=%d,height=%d",
                          tileWidth, tileHeight);
        else
            std::snprintf(scaling, sizeof scaling, "videoscale ! video/x-raw,width=%d,height=%d ! videoconvert",
                          tileWidth, tileHeight);
        std::snprintf(launchLine, sizeof launchLine,
                      "rtpbin name=rtp latency=60 do-retransmission=true"
                      " udpsrc name=rtpin port=%d ! srtpdec name=dec ! rtp.recv_rtp_sink_0"
                      " udpsrc name=rtcpin port=%d ! dec.rtcp_sink dec.rtcp_src ! rtp.recv_rtcp_sink_0"
                      " rtp.send_rtcp_src_0 ! srtpenc name=enc key=%s ! udpsink host=127.0.0.1 port=%d"
                      " sync=false async=false"
                      " rtp. ! rtpvp8depay ! vp8dec ! %s ! ximagesink name=remote sync=false",
                      port, port + 1, kSrtpKey, port + 2, scaling);
        description = launchLine;
    }
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        std::fprintf(stderr, "bare pipeline: %s\n", error ? error->message : "?");
        return 1;
    }
    GstBin *bin = GST_BIN(pipeline);
    if (!sender) {
        char more[160];
        std::snprintf(more, sizeof more, ",media=video,encoding-name=VP8,payload=96,clock-rate=90000,ssrc=(uint)%u",
                      kBareSsrc);
        char ssrc[64];
        std::snprintf(ssrc, sizeof ssrc, ",ssrc=(uint)%u", kBareSsrc);
        const std::string media = std::string(",media=video,encoding-name=VP8,payload=96,clock-rate=90000") + ssrc;
        for (const auto &in : {std::make_pair("rtpin", srtpCaps("application/x-srtp", media.c_str())),
                               std::make_pair("rtcpin", srtpCaps("application/x-srtcp", ssrc))}) {
            GstElement *source = gst_bin_get_by_name(bin, in.first);
            g_object_set(source, "caps", in.second, nullptr);
            gst_caps_unref(in.second);
            gst_object_unref(source);
        }
    }
    // The other side's RTCP comes from an SSRC of its own choosing.
    GstElement *decoder = gst_bin_get_by_name(bin, "dec");
    g_signal_connect(decoder, "request-key", G_CALLBACK(+[](GstElement *, guint, gpointer) -> GstCaps * {
                         return srtpCaps("application/x-srtp", "");
                     }),
                     nullptr);
    gst_object_unref(decoder);
    if (GstElement *sink = gst_bin_get_by_name(bin, sender ? "local" : "remote")) {
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), sender ? localWindow : window);
        gst_object_unref(sink);
    }
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_add_watch(bus, [](GstBus *, GstMessage *message, gpointer) -> gboolean {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError *error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            std::fprintf(stderr, "bare pipeline: %s\n", error ? error->message : "?");
            g_clear_error(&error);
        }
        return TRUE;
    }, nullptr);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Until the benchmark ends this process.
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
    if (!startMediaBackend(s.dir.path(), s.mediaServer, s.service, s.url, &why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return false;
    }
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

struct PairFigures
{
    std::vector<double> publish;
    std::vector<double> receive;
    std::vector<double> janus;
    std::map<QByteArray, double> receiverThreads;
    std::vector<double> lag;
};

void printPair(const char *what, const PairFigures &f)
{
    std::printf("%s:\n  publish         %s %%\n  receive+render  %s %%\n", what, windowsText(f.publish).constData(),
                windowsText(f.receive).constData());
    if (!f.janus.empty())
        std::printf("  Janus           %s %%\n", windowsText(f.janus).constData());
    if (f.lag.empty())
        std::printf("  glass to glass: not measured in a tile of another size\n");
    else
        std::printf("  glass to glass mean %.0f ms (min %.0f, max %.0f)\n", mean(f.lag), least(f.lag),
                    *std::max_element(f.lag.begin(), f.lag.end()));
    std::printf("  receiver by thread:\n%s", threadsText(f.receiverThreads).constData());
}

std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return out;
}

// Both pairs run at once and are measured in the same windows: whatever
// else this machine does then weighs on both alike. The glass to glass
// figures come after, one pair at a time.
bool sideBySide(Setup &s, qint64 janus, const QString &self, int windows)
{
    PairFigures engine;
    PairFigures bare;
    // Engine pair on the left, bare pair on the right; a tile of another
    // size may overlap the other's, which changes nothing on the clients'
    // side.
    const unsigned long engineLocal = s.x.makeWindow(0, 0, kWidth, kHeight, "engine local");
    const unsigned long engineRemote =
        s.x.makeWindow(0, defaultTile() ? 400 : 0, g_tileWidth, g_tileHeight, "engine remote");
    const unsigned long bareLocal = s.x.makeWindow(640, 0, kWidth, kHeight, "bare local");
    const unsigned long bareRemote =
        s.x.makeWindow(640, defaultTile() ? 400 : 0, g_tileWidth, g_tileHeight, "bare remote");

    PeerProcess sender;
    PeerProcess receiver;
    if (!sender.start(s.url, QString::fromLatin1(kEngine)) || !receiver.start(s.url, QString::fromLatin1(kEngine)))
        return false;
    sender.send({{"cmd", "encoder"}, {"width", kWidth}, {"height", kHeight}, {"fps", kFps}});
    sender.send({{"cmd", "capture"}, {"audio", false}, {"video", true}});
    sender.join("call_91", "sender", "{}");
    receiver.send({{"cmd", "remote_canvas"}, {"room", "call_91"}, {"uid", "sender"}, {"index", 0},
                   {"window", static_cast<double>(engineRemote)}});
    receiver.join("call_91", "receiver", "{}");
    // Receiving only: nothing of its own goes out.
    receiver.send({{"cmd", "unpublish"}, {"type", 3}});
    if (!receiver.waitFor("onFirstRemoteVideoFrameDecoded", nullptr, 10000)) {
        std::printf("engine: no picture arrived\n");
        return false;
    }

    const QString port = QString::number(26000 + 3 * (QCoreApplication::applicationPid() % 1000));
    QProcess bareReceiver;
    QProcess bareSender;
    // The receiver's sockets first: a sender's packet to a port not yet
    // open comes back as an error that ends its stream.
    const auto startBare = [&](unsigned long localView) {
        bareReceiver.start(self, {QStringLiteral("--bare-receiver"), port, QString::number(bareRemote),
                                  QString::number(g_tileWidth), QString::number(g_tileHeight)});
        if (!bareReceiver.waitForStarted(3000) || !bareReceiver.waitForReadyRead(5000))
            return false;
        bareSender.start(self, {QStringLiteral("--bare-sender"), port, QString::number(localView)});
        return bareSender.waitForStarted(3000);
    };
    const auto stopBare = [&] {
        bareSender.kill();
        bareReceiver.kill();
        bareSender.waitForFinished(2000);
        bareReceiver.waitForFinished(2000);
    };
    // The CPU without the senders' local views, the lag with them.
    if (!startBare(0))
        return false;
    QTest::qWait(3000);
    QByteArray senderOut, receiverOut;
    const CpuFigures cpu = cpuOf({[&] { return peerCpu(sender); }, [&] { return peerCpu(receiver); },
                                  [&] { return cpuSeconds(janus); }, [&] { return bareCpu(bareSender, &senderOut); },
                                  [&] { return bareCpu(bareReceiver, &receiverOut); }},
                                 windows, {receiver.pid(), bareReceiver.processId()});
    engine.publish = cpu.windows[0];
    engine.receive = cpu.windows[1];
    engine.janus = cpu.windows[2];
    bare.publish = cpu.windows[3];
    bare.receive = cpu.windows[4];
    engine.receiverThreads = cpu.receiverThreads[0];
    bare.receiverThreads = cpu.receiverThreads[1];
    stopBare();

    if (defaultTile()) {
        // The sender's own view costs the sender a render.
        sender.send({{"cmd", "local_canvas"}, {"window", static_cast<double>(engineLocal)}});
        QTest::qWait(1500);
        engine.lag = lagMs(s.x, engineLocal, engineRemote);
        // Both anew: SRTP's replay protection turns away a sender that
        // starts its sequence numbers again.
        if (startBare(bareLocal)) {
            QTest::qWait(3000);
            bare.lag = lagMs(s.x, bareLocal, bareRemote);
        }
        stopBare();
    }
    for (unsigned long w : {engineLocal, engineRemote, bareLocal, bareRemote})
        s.x.destroyWindow(w);

    printPair("engine (through Janus)", engine);
    printPair("bare GStreamer (SRTP over UDP, direct)", bare);
    const std::vector<double> publishRatio = ratios(engine.publish, bare.publish);
    const std::vector<double> receiveRatio = ratios(engine.receive, bare.receive);
    std::printf("engine / bare, window by window:\n  publish         %s\n  receive+render  %s\n"
                "  least %.2fx and %.2fx, median %.2fx and %.2fx\n",
                windowsText(publishRatio).constData(), windowsText(receiveRatio).constData(), least(publishRatio),
                least(receiveRatio), median(publishRatio), median(receiveRatio));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 4 && (std::strcmp(argv[1], "--bare-sender") == 0 || std::strcmp(argv[1], "--bare-receiver") == 0)) {
        const bool sender = std::strcmp(argv[1], "--bare-sender") == 0;
        const unsigned long window = std::strtoul(argv[3], nullptr, 10);
        return runBare(sender, std::atoi(argv[2]), window, window, argc > 5 ? std::atoi(argv[4]) : kWidth,
                       argc > 5 ? std::atoi(argv[5]) : kHeight);
    }
    QCoreApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("MERISK_NETNS")) {
        std::fprintf(stderr, "gathers ICE candidates: run it inside scripts/netns-run\n");
        return 2;
    }
    const int joins = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int windows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (argc > 3 && std::sscanf(argv[3], "%dx%d", &g_tileWidth, &g_tileHeight) != 2) {
        std::fprintf(stderr, "TILE is WIDTHxHEIGHT\n");
        return 2;
    }
    g_tileWidth = std::clamp(g_tileWidth, 16, 1280) & ~1;
    g_tileHeight = std::clamp(g_tileHeight, 16, 1024) & ~1;
    Setup s;
    if (!setUp(s))
        return 1;
    std::printf("640x360 at %d fps, VP8 at %d kbps, shown in %dx%d; CPU in %% of a core, %d windows of %d s\n", kFps,
                kKbps, g_tileWidth, g_tileHeight, windows, kCpuSeconds);
    firstFrames(s, joins);
    return sideBySide(s, janusPid(s), QCoreApplication::applicationFilePath(), windows) ? 0 : 1;
}

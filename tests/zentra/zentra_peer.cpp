// zentra_peer: a second zentra engine for the integration tests (one engine
// per process), driven by one JSON object per line on standard input and
// telling its callbacks as one JSON object per line on standard output.
//
// Commands ("cmd"): create {app_id, url, params}, login {token, uid},
// logout, server_params {signature, url}, send_server {message},
// send_user {to, message}, echo {on} (answer every message with "echo:" +
// message, as the app server would), join {room, token, uid, extra},
// leave, publish / unpublish / publish_screen / unpublish_screen {type},
// capture {audio, video}, local_canvas {window, mode},
// remote_canvas {room, uid, index, window, mode} (window 0 unbinds),
// share_screen {on, window (shares that X window instead of the screen)}, list_sources {times} (lists
// the screen sources that often, then tells how long it took), audio_report {interval}, encoder {width,
// height, fps, kbps, preference}, cpu {seq} (tells the CPU time used so far), quality {seq} (tells
// getMediaQualityReport()), destroy, quit.
// Events ("ev") carry the callback's name and its arguments.

#include "zentra/rtc_video.h"
#include "zentra/testing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <sys/resource.h>

namespace {

// Held for a whole line, since handle() writes from the main thread and callbacks write from
// whichever thread the engine uses.
std::mutex g_outMutex;

// Compact JSON contains no line breaks, so one object is exactly one line. The flush is needed
// because stdout is fully buffered on a pipe, and the test at the other end would wait for an
// event that is still in the buffer.
void emitLine(const QJsonObject &o)
{
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Turns a null pointer into an empty string, so optional callback arguments can be passed on
// unchecked.
QString s(const char *t)
{
    return t ? QString::fromUtf8(t) : QString();
}

// One object serves as handler for both the engine and its room. The callbacks turn their
// arguments into a line and leave all judgement to the test; only onMessageReceived() may act on
// the engine. Enumerations go out as their integer values.
class Peer : public zentra::IRTCVideoEventHandler, public zentra::IRTCRoomEventHandler
{
public:
    // Null before a successful create and after destroy; handle() refuses engine commands
    // meanwhile.
    zentra::IRTCVideo *engine = nullptr;
    // Made by the first join and kept by leave, so a later join uses the same object again. It
    // ends with destroy or quit.
    zentra::IRTCRoom *room = nullptr;
    // Atomic because handle() sets it on the main thread while onMessageReceived() reads it on the
    // engine's callback thread.
    std::atomic<bool> echo{false};

    void onLoginResult(const char *uid, int error_code, int) override
    {
        emitLine({{"ev", "onLoginResult"}, {"uid", s(uid)}, {"code", error_code}});
    }
    void onLogout() override { emitLine({{"ev", "onLogout"}}); }
    void onServerParamsSetResult(int error) override { emitLine({{"ev", "onServerParamsSetResult"}, {"code", error}}); }
    // Reports the message first and then, with echo on, answers its sender: "hi" goes back as
    // "echo:hi". Such an answer produces no "sent" line, only its later send result.
    void onMessageReceived(const char *uid, const char *message) override
    {
        emitLine({{"ev", "onMessageReceived"}, {"uid", s(uid)}, {"message", s(message)}});
        if (echo && engine)
            engine->sendUserMessageOutsideRoom(uid, ("echo:" + std::string(message)).c_str());
    }
    // The id becomes a double because JSON numbers are doubles here; whole numbers up to 2^53 stay
    // exact. The acknowledgement is taken by its length, so it needs no terminating zero.
    void onServerMessageSendResult(int64_t msgid, int error, const zentra::ServerACKMsg &msg) override
    {
        emitLine({{"ev", "onServerMessageSendResult"},
                  {"id", static_cast<double>(msgid)},
                  {"error", error},
                  {"ack", QString::fromUtf8(msg.data, msg.length)}});
    }
    void onUserMessageSendResultOutsideRoom(int64_t msgid, int error) override
    {
        emitLine({{"ev", "onUserMessageSendResultOutsideRoom"}, {"id", static_cast<double>(msgid)}, {"error", error}});
    }
    // extra_info is passed on as the text it came as, not as a nested object.
    void onRoomStateChanged(const char *room_id, const char *uid, int state, const char *extra_info) override
    {
        emitLine({{"ev", "onRoomStateChanged"}, {"room", s(room_id)}, {"uid", s(uid)}, {"state", state},
                  {"extra", s(extra_info)}});
    }
    void onUserJoined(const zentra::UserInfo &info, int) override
    {
        emitLine({{"ev", "onUserJoined"}, {"uid", s(info.uid)}, {"extra", s(info.extra_info)}});
    }
    void onUserLeave(const char *uid, zentra::UserOfflineReason reason) override
    {
        emitLine({{"ev", "onUserLeave"}, {"uid", s(uid)}, {"reason", static_cast<int>(reason)}});
    }
    void onUserPublishStream(const char *uid, zentra::MediaStreamType type) override
    {
        emitLine({{"ev", "onUserPublishStream"}, {"uid", s(uid)}, {"type", static_cast<int>(type)}});
    }
    void onVideoDeviceStateChanged(const char *device_id, zentra::RTCVideoDeviceType type,
                                   zentra::MediaDeviceState state, zentra::MediaDeviceError error) override
    {
        emitLine({{"ev", "onVideoDeviceStateChanged"}, {"id", s(device_id)}, {"type", static_cast<int>(type)},
                  {"state", static_cast<int>(state)}, {"error", static_cast<int>(error)}});
    }
    void onUserStartVideoCapture(const char *room_id, const char *user_id) override
    {
        emitLine({{"ev", "onUserStartVideoCapture"}, {"room", s(room_id)}, {"uid", s(user_id)}});
    }
    void onUserStopVideoCapture(const char *room_id, const char *user_id) override
    {
        emitLine({{"ev", "onUserStopVideoCapture"}, {"room", s(room_id)}, {"uid", s(user_id)}});
    }
    // The reason for the removal is not passed on.
    void onUserUnpublishStream(const char *uid, zentra::MediaStreamType type, zentra::StreamRemoveReason) override
    {
        emitLine({{"ev", "onUserUnpublishStream"}, {"uid", s(uid)}, {"type", static_cast<int>(type)}});
    }
    void onUserPublishScreen(const char *uid, zentra::MediaStreamType type) override
    {
        emitLine({{"ev", "onUserPublishScreen"}, {"uid", s(uid)}, {"type", static_cast<int>(type)}});
    }
    void onFirstRemoteVideoFrameDecoded(const zentra::RemoteStreamKey &key, const zentra::VideoFrameInfo &info) override
    {
        emitLine({{"ev", "onFirstRemoteVideoFrameDecoded"},
                  {"uid", s(key.user_id)},
                  {"index", key.stream_index},
                  {"width", info.width},
                  {"height", info.height}});
    }
    // Flattens the video and audio parts into one level. is_screen tells the report on a user's
    // screen stream from the one on the main stream.
    void onRemoteStreamStats(const zentra::RemoteStreamStats &stats) override
    {
        emitLine({{"ev", "onRemoteStreamStats"},
                  {"uid", s(stats.uid)},
                  {"is_screen", stats.is_screen},
                  {"video_kbps", stats.video_stats.received_kbitrate},
                  {"audio_kbps", stats.audio_stats.receive_kbitrate},
                  {"fps", stats.video_stats.decoder_output_frame_rate},
                  {"video_loss", stats.video_stats.video_loss_rate},
                  {"audio_loss", stats.audio_stats.audio_loss_rate},
                  {"quality", stats.remote_rx_quality}});
    }
    // Uses the same keys as the remote report where both have a value, but carries the round trip
    // time in place of the losses.
    void onLocalStreamStats(const zentra::LocalStreamStats &stats) override
    {
        emitLine({{"ev", "onLocalStreamStats"},
                  {"is_screen", stats.is_screen},
                  {"video_kbps", stats.video_stats.sent_kbitrate},
                  {"audio_kbps", stats.audio_stats.send_kbitrate},
                  {"fps", stats.video_stats.sent_frame_rate},
                  {"rtt", stats.video_stats.rtt},
                  {"quality", stats.local_tx_quality}});
    }
    // Volumes are keyed by uid, so a test can look a speaker up directly; of two entries with the
    // same uid the later one stays. With a count of 0 the levels are an empty object.
    void onRemoteAudioPropertiesReport(const zentra::RemoteAudioPropertiesInfo *infos, int count, int total) override
    {
        QJsonObject levels;
        for (int i = 0; i < count; ++i)
            levels.insert(s(infos[i].stream_key.user_id), infos[i].audio_properties_info.linear_volume);
        emitLine({{"ev", "onRemoteAudioPropertiesReport"}, {"levels", levels}, {"total", total}});
    }
};

// Global, so that it outlives the engine and room, which hold plain pointers to it as their
// handler.
Peer g_peer;

// Carries out one command on the main thread. The order of the branches matters: create and quit
// must work without an engine, so they come before the check that turns everything else away.
// Calls with a later outcome print nothing here; that outcome arrives as a callback's event.
void handle(const QJsonObject &c)
{
    const QString cmd = c.value("cmd").toString();
    // A missing key, or one that is no string, gives empty bytes. The result is a temporary that
    // lasts to the end of the full expression: enough for a call's argument, but not for a pointer
    // stored in a struct.
    auto text = [&](const char *key) { return c.value(QLatin1String(key)).toString().toUtf8(); };
    zentra::IRTCVideo *e = g_peer.engine;
    if (cmd == "create") {
        // URL and CA file are set before the engine is created.
        setServiceUrl(text("url").constData());
        if (c.contains("ca_file"))
            setServiceCaFile(text("ca_file").constData());
        // Named, so the pointer chosen below stays valid during the call. Empty parameters are
        // passed as null.
        const QByteArray params = text("params");
        g_peer.engine = createRTCVideo(text("app_id").constData(), &g_peer, params.isEmpty() ? nullptr : params.constData());
        emitLine({{"ev", "created"}, {"ok", g_peer.engine != nullptr}});
    } else if (cmd == "quit") {
        // The room goes before the engine that created it, then the event loop is told to end.
        if (g_peer.room)
            g_peer.room->destroy();
        g_peer.room = nullptr;
        destroyRTCVideo();
        QCoreApplication::quit();
    } else if (!e) {
        emitLine({{"ev", "error"}, {"message", "no engine"}});
    } else if (cmd == "login") {
        e->login(text("token").constData(), text("uid").constData());
    } else if (cmd == "logout") {
        e->logout();
    } else if (cmd == "server_params") {
        e->setServerParams(text("signature").constData(), text("url").constData());
    } else if (cmd == "send_server") {
        // The id printed here is what the test matches against the later
        // onServerMessageSendResult.
        emitLine({{"ev", "sent"}, {"id", static_cast<double>(e->sendServerMessage(text("message").constData()))}});
    } else if (cmd == "send_user") {
        emitLine({{"ev", "sent"},
                  {"id", static_cast<double>(e->sendUserMessageOutsideRoom(text("to").constData(),
                                                                           text("message").constData()))}});
    } else if (cmd == "echo") {
        g_peer.echo = c.value("on").toBool();
    } else if (cmd == "join") {
        if (!g_peer.room) {
            // The handler is set once, when the room is made, and before joinRoom() so that the
            // first state is not missed.
            g_peer.room = e->createRTCRoom(text("room").constData());
            g_peer.room->setRTCRoomEventHandler(&g_peer);
        }
        // info keeps only pointers, so uid and extra need named owners until joinRoom() has
        // returned.
        const QByteArray uid = text("uid");
        const QByteArray extra = text("extra");
        zentra::UserInfo info;
        info.uid = uid.constData();
        info.extra_info = extra.constData();
        g_peer.room->joinRoom(text("token").constData(), info, zentra::RTCRoomConfig());
    } else if (cmd == "leave" && g_peer.room) {
        g_peer.room->leaveRoom();
    } else if (g_peer.room && (cmd == "publish" || cmd == "unpublish" || cmd == "publish_screen" || cmd == "unpublish_screen")) {
        // A command without a type uses 3.
        const auto type = static_cast<zentra::MediaStreamType>(c.value("type").toInt(3));
        if (cmd == "publish")
            g_peer.room->publishStream(type);
        else if (cmd == "unpublish")
            g_peer.room->unpublishStream(type);
        else if (cmd == "publish_screen")
            g_peer.room->publishScreen(type);
        else
            g_peer.room->unpublishScreen(type);
    } else if (cmd == "cpu") {
        // User and system time of the whole process, all its threads included: 1 s 500000 us and 0
        // s 250000 us give 1.75. It is a running total, so a test takes the difference of two
        // answers; seq comes back unchanged to tell them apart.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        emitLine({{"ev", "cpu"}, {"seconds", seconds}, {"seq", c.value("seq")}});
    } else if (cmd == "encoder") {
        // Keys left out take the defaults given here, not the values of an earlier encoder
        // command.
        zentra::VideoEncoderConfig config;
        config.width = c.value("width").toInt(640);
        config.height = c.value("height").toInt(480);
        config.frame_rate = c.value("fps").toInt(15);
        config.max_bitrate = c.value("kbps").toInt(-1);
        config.encoder_preference = c.value("preference").toInt(zentra::kVideoEncodePreferenceFramerate);
        e->setVideoEncoderConfig(&config, 1);
    } else if (cmd == "quality") {
        std::string buffer(1 << 16, '\0');
        const int n = getMediaQualityReport(&buffer[0], static_cast<int>(buffer.size()));
        // The length is limited to 0..65535, one less than the buffer: -1 becomes 0 and 70000
        // becomes 65535. Text that does not parse, such as an empty or cut-off one, gives an empty
        // report.
        const QJsonObject report = QJsonDocument::fromJson(QByteArray(buffer.c_str(), std::max(0, std::min(n, int(buffer.size()) - 1)))).object();
        emitLine({{"ev", "quality"}, {"report", report}, {"seq", c.value("seq")}});
    } else if (cmd == "audio_report") {
        zentra::AudioPropertiesConfig config;
        config.interval = c.value("interval").toInt();
        e->enableAudioPropertiesReport(config);
    } else if (cmd == "capture") {
        // Each command sets both devices, and a missing key counts as false: {"audio": true} alone
        // also stops the video.
        c.value("audio").toBool() ? e->startAudioCapture() : e->stopAudioCapture();
        c.value("video").toBool() ? e->startVideoCapture() : e->stopVideoCapture();
    } else if (cmd == "local_canvas" || cmd == "remote_canvas") {
        zentra::VideoCanvas canvas;
        // The window id travels as a JSON number and is turned into the pointer-sized handle the
        // canvas takes. X ids are small enough for a double to hold exactly.
        canvas.view = reinterpret_cast<void *>(static_cast<uintptr_t>(c.value("window").toDouble()));
        canvas.render_mode = c.value("mode").toInt(zentra::kRenderModeHidden);
        if (cmd == "local_canvas") {
            e->setLocalVideoCanvas(zentra::kStreamIndexMain, canvas);
        } else {
            // The key stores pointers, so both strings need owners that last until the call is
            // done.
            const QByteArray room = text("room");
            const QByteArray uid = text("uid");
            zentra::RemoteStreamKey key;
            key.room_id = room.constData();
            key.user_id = uid.constData();
            key.stream_index = static_cast<zentra::StreamIndex>(c.value("index").toInt());
            e->setRemoteVideoCanvas(key, canvas);
        }
    } else if (cmd == "share_screen") {
        if (c.value("on").toBool()) {
            zentra::ScreenCaptureSourceInfo screen;
            // A missing window reads as 0 and shares the screen; any other value is the id of the
            // window to share.
            const qint64 window = c.value("window").toVariant().toLongLong();
            screen.type = window ? zentra::kScreenCaptureSourceTypeWindow : zentra::kScreenCaptureSourceTypeScreen;
            screen.source_id = static_cast<intptr_t>(window);
            zentra::ScreenCaptureParameters params;
            // The code is what the start call itself returned.
            emitLine({{"ev", "share_started"}, {"code", e->startScreenVideoCapture(screen, params)}});
        } else {
            e->stopScreenVideoCapture();
        }
    } else if (cmd == "list_sources") {
        QElapsedTimer clock;
        clock.start();
        const int times = c.value("times").toInt(1);
        int found = 0;
        for (int i = 0; i < times; ++i) {
            // Each list is released within the timed loop, so ms covers fetching and releasing,
            // summed over all rounds and not averaged. count is from the last list obtained, or 0
            // if there was none.
            if (zentra::IScreenCaptureSourceList *list = e->getScreenCaptureSourceList()) {
                found = list->getCount();
                list->release();
            }
        }
        emitLine({{"ev", "sources_listed"}, {"count", found}, {"ms", static_cast<double>(clock.elapsed())}});
    } else if (cmd == "destroy") {
        // Same order as in quit, but the process stays and a new create may follow. "destroyed" is
        // printed only after destroyRTCVideo() has returned, so a test that reads it knows the
        // teardown is over.
        if (g_peer.room)
            g_peer.room->destroy();
        g_peer.room = nullptr;
        g_peer.engine = nullptr;
        destroyRTCVideo();
        emitLine({{"ev", "destroyed"}});
    } else {
        // Room commands sent before the first join end here as well, since their branches require
        // a room.
        emitLine({{"ev", "error"}, {"message", "unknown command " + cmd}});
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Lines are read on a thread of their own and handled on the main one;
    // the end of the input ends the peer, so it never outlives its test.
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // A line that is not a JSON object becomes an empty one, which handle() answers with
            // an error event.
            const QJsonObject command = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            // Queued calls run in the order the lines were read, one at a time, so handle() needs
            // no lock for the engine and room pointers it changes.
            QMetaObject::invokeMethod(qApp, [command] { handle(command); }, Qt::QueuedConnection);
        }
        // Queued behind the commands already read, so these are still carried out before the peer
        // quits.
        QMetaObject::invokeMethod(qApp, [] { handle(QJsonObject{{"cmd", "quit"}}); }, Qt::QueuedConnection);
    }).detach();
    // Commands may already be queued by now, but none runs before exec(), so "ready" is the first
    // line a test sees.
    emitLine({{"ev", "ready"}});
    return app.exec();
}

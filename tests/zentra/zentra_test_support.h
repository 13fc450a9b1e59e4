/*
 * Engine callbacks land on threads of the engine's choosing, so a recorder copies each one into a
 * mutex-guarded list, and the test polls that list from its own thread. The other side of a call
 * is a child process driven by JSON commands, one per line, on its stdin, and it reports back as
 * JSON events on its stdout. Both sides offer a wait that looks through everything gathered so
 * far, so a test that needs a fresh event has to clear the list first. A call is taken down in a
 * fixed order: peer, room, engine, and only then the flag that makes later callbacks count as
 * violations.
 */
#pragma once

// Shared by the engine tests: a handler that records every engine callback
// with the thread it came on, and the second peer process.

#include "test_tokens.h"
#include "zentra/rtc_video.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace zentra_test {

// How long a media test waits for a picture or a sound to arrive.
constexpr int kMediaTimeoutMs = 10000;

// A member's extra info as the client builds it.
inline QString extraOf(const QString &uid, const QString &name)
{
    // toJson() without an argument gives indented text, so the result spans several lines. That
    // matters wherever it is passed on through a line-based channel.
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"user_id", uid}, {"user_name", name}}).toJson());
}

// One callback as it was seen. Strings and numbers are copied into args, so an event stays usable
// after the engine's pointers are gone.
struct Event
{
    QString name;
    QJsonObject args;
    // Empty when the thread has no object name, as with a thread not started through Qt and never
    // named.
    QString thread; // the name of the thread it came on
};

// Lets a callback hand over a null pointer without a crash. Once stored in args, null and "" both
// read back as an empty string, so a test can't tell them apart.
inline QString text(const char *t)
{
    return t ? QString::fromUtf8(t) : QString();
}

// Records every callback, and counts the ones that break the engine's
// promises: on the test's own thread, or after the engine was destroyed.
class Recorder : public zentra::IRTCVideoEventHandler, public zentra::IRTCRoomEventHandler
{
public:
    // The default argument is evaluated where the recorder is constructed, so construct it on the
    // test's thread or pass that thread explicitly.
    explicit Recorder(QThread *testThread = QThread::currentThread())
        : m_testThread(testThread)
    {
    }

    // These counters and switches are atomic because callback threads and the test touch them
    // without the mutex.
    std::atomic<int> onTestThread{0};
    std::atomic<int> afterDestroy{0};
    // endCall() sets this once the engine is gone. A test that destroys the engine by itself has
    // to set it too, or afterDestroy stays at 0 whatever happens.
    std::atomic<bool> destroyed{false};
    // A value above 0 makes onRoomStats() block its calling thread for that many milliseconds,
    // which imitates a slow handler.
    std::atomic<int> sleepInRoomStatsMs{0};

    // Returns a copy taken under the lock, so the caller can walk it while callbacks go on
    // appending.
    QList<Event> events() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }
    // Works on one snapshot and keeps the order of arrival.
    QList<Event> named(const QString &name) const
    {
        QList<Event> out;
        for (const Event &e : events())
            if (e.name == name)
                out << e;
        return out;
    }
    int count(const QString &name) const { return named(name).size(); }
    // Drops the events only. onTestThread and afterDestroy keep counting over the recorder's whole
    // life.
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_events.clear();
    }
    // The first event of that name (recorded already or arriving in time)
    // for which `match` holds.
    bool waitFor(const QString &name, const std::function<bool(const QJsonObject &)> &match, int timeoutMs,
                 Event *found = nullptr) const
    {
        // Each pass scans a new snapshot from the start, so an event from before the call
        // satisfies the wait as well. The mutex is free while `match` runs, so `match` may itself
        // query the recorder. `found` is written only on success.
        return waitUntil(
            [&] {
                for (const Event &e : events()) {
                    // An empty std::function tests false, so a null `match` accepts any event of
                    // that name. The shorter overload relies on this.
                    if (e.name == name && (!match || match(e.args))) {
                        if (found)
                            *found = e;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }
    bool waitFor(const QString &name, int timeoutMs, Event *found = nullptr) const
    {
        return waitFor(name, nullptr, timeoutMs, found);
    }

    // IRTCVideoEventHandler
    void onLoginResult(const char *uid, int error_code, int elapsed) override
    {
        add("onLoginResult", {{"uid", text(uid)}, {"code", error_code}, {"elapsed", elapsed}});
    }
    void onLogout() override { add("onLogout", {}); }
    void onServerParamsSetResult(int error) override { add("onServerParamsSetResult", {{"code", error}}); }
    void onMessageReceived(const char *uid, const char *message) override
    {
        add("onMessageReceived", {{"uid", text(uid)}, {"message", text(message)}});
    }
    void onServerMessageSendResult(int64_t msgid, int error, const zentra::ServerACKMsg &msg) override
    {
        // JSON numbers are doubles here, so ids are exact up to 2^53: 9007199254740993 would be
        // stored as 9007199254740992. The cast also settles which QJsonValue constructor is used
        // where int64_t is a long. The ack is cut by its length, so its data needs no terminating
        // zero.
        add("onServerMessageSendResult", {{"id", static_cast<double>(msgid)},
                                          {"error", error},
                                          {"ack", QString::fromUtf8(msg.data, msg.length)}});
    }
    void onUserMessageSendResultOutsideRoom(int64_t msgid, int error) override
    {
        add("onUserMessageSendResultOutsideRoom", {{"id", static_cast<double>(msgid)}, {"error", error}});
    }
    void onAudioDeviceStateChanged(const char *device_id, zentra::RTCAudioDeviceType type,
                                   zentra::MediaDeviceState state, zentra::MediaDeviceError error) override
    {
        // Enum values are stored as plain numbers, here and in the other callbacks, so tests
        // compare them through toInt().
        add("onAudioDeviceStateChanged", {{"id", text(device_id)}, {"type", type}, {"state", state}, {"error", error}});
    }
    void onVideoDeviceStateChanged(const char *device_id, zentra::RTCVideoDeviceType type,
                                   zentra::MediaDeviceState state, zentra::MediaDeviceError error) override
    {
        add("onVideoDeviceStateChanged", {{"id", text(device_id)}, {"type", type}, {"state", state}, {"error", error}});
    }
    void onSysStats(const zentra::SysStats &stats) override
    {
        add("onSysStats", {{"cores", static_cast<int>(stats.cpu_cores)}, {"memory", stats.memory_usage}});
    }
    void onRemoteAudioPropertiesReport(const zentra::RemoteAudioPropertiesInfo *infos, int count, int total) override
    {
        // Keyed by user id: levels of 40 for a and 0 for b become {"a": 40, "b": 0}. If a user id
        // occurs twice in the report, the later entry replaces the earlier one, so the object can
        // hold fewer entries than `count`.
        QJsonObject levels;
        for (int i = 0; i < count; ++i)
            levels.insert(text(infos[i].stream_key.user_id), infos[i].audio_properties_info.linear_volume);
        add("onRemoteAudioPropertiesReport", {{"levels", levels}, {"total", total}});
    }
    void onLocalAudioPropertiesReport(const zentra::LocalAudioPropertiesInfo *infos, int count) override
    {
        // Only the first entry's level is kept. An empty report gives -1, which sets it apart from
        // a real level of 0, and infos is not read then.
        add("onLocalAudioPropertiesReport",
            {{"count", count}, {"level", count > 0 ? infos[0].audio_properties_info.linear_volume : -1}});
    }
    void onLocalAudioStateChanged(zentra::LocalAudioStreamState state, zentra::LocalAudioStreamError error) override
    {
        add("onLocalAudioStateChanged", {{"state", state}, {"error", error}});
    }
    void onLocalVideoStateChanged(zentra::StreamIndex index, zentra::LocalVideoStreamState state,
                                  zentra::LocalVideoStreamError error) override
    {
        add("onLocalVideoStateChanged", {{"index", index}, {"state", state}, {"error", error}});
    }
    void onUserStartVideoCapture(const char *room_id, const char *user_id) override
    {
        add("onUserStartVideoCapture", {{"room", text(room_id)}, {"uid", text(user_id)}});
    }
    void onUserStopVideoCapture(const char *room_id, const char *user_id) override
    {
        add("onUserStopVideoCapture", {{"room", text(room_id)}, {"uid", text(user_id)}});
    }
    void onUserStartAudioCapture(const char *room_id, const char *user_id) override
    {
        add("onUserStartAudioCapture", {{"room", text(room_id)}, {"uid", text(user_id)}});
    }
    void onUserStopAudioCapture(const char *room_id, const char *user_id) override
    {
        add("onUserStopAudioCapture", {{"room", text(room_id)}, {"uid", text(user_id)}});
    }
    void onFirstLocalVideoFrameCaptured(zentra::StreamIndex index, const zentra::VideoFrameInfo &info) override
    {
        add("onFirstLocalVideoFrameCaptured", {{"index", index}, {"width", info.width}, {"height", info.height}});
    }
    void onFirstRemoteVideoFrameDecoded(const zentra::RemoteStreamKey &key, const zentra::VideoFrameInfo &info) override
    {
        add("onFirstRemoteVideoFrameDecoded", {{"room", text(key.room_id)},
                                               {"uid", text(key.user_id)},
                                               {"index", key.stream_index},
                                               {"width", info.width},
                                               {"height", info.height}});
    }

    // IRTCRoomEventHandler
    void onRoomStateChanged(const char *room_id, const char *uid, int state, const char *extra_info) override
    {
        // The extra info is parsed here, so tests can look up its keys directly. Null or
        // unparsable text becomes an empty object. onUserJoined() differs: it keeps its extra info
        // as raw text.
        add("onRoomStateChanged", {{"room", text(room_id)},
                                   {"uid", text(uid)},
                                   {"state", state},
                                   {"extra", QJsonDocument::fromJson(QByteArray(extra_info ? extra_info : "")).object()}});
    }
    void onLeaveRoom(const zentra::RtcRoomStats &stats) override
    {
        add("onLeaveRoom", {{"tx_bytes", stats.tx_bytes}, {"rx_bytes", stats.rx_bytes}});
    }
    void onRoomStats(const zentra::RtcRoomStats &stats) override
    {
        add("onRoomStats", {{"tx_bytes", stats.tx_bytes},
                            {"rx_bytes", stats.rx_bytes},
                            {"rx_kbitrate", stats.rx_kbitrate},
                            {"user_count", static_cast<int>(stats.user_count)},
                            {"rtt", stats.rtt}});
        // The sleep comes after add() has returned and released the mutex, so the test can already
        // see this event while the callback thread is held up. The value is loaded once, so the
        // one tested is the one slept.
        if (const int ms = sleepInRoomStatsMs.load())
            QThread::msleep(static_cast<unsigned long>(ms));
    }
    void onLocalStreamStats(const zentra::LocalStreamStats &stats) override
    {
        // Local and remote stats share the keys video_kbps, audio_kbps, width and quality,
        // although the engine's fields are named differently, so a test can check both directions
        // alike.
        add("onLocalStreamStats", {{"is_screen", stats.is_screen},
                                   {"video_kbps", stats.video_stats.sent_kbitrate},
                                   {"audio_kbps", stats.audio_stats.send_kbitrate},
                                   {"input_fps", stats.video_stats.input_frame_rate},
                                   {"width", stats.video_stats.encoded_frame_width},
                                   {"quality", stats.local_tx_quality}});
    }
    void onRemoteStreamStats(const zentra::RemoteStreamStats &stats) override
    {
        add("onRemoteStreamStats", {{"uid", text(stats.uid)},
                                    {"is_screen", stats.is_screen},
                                    {"video_kbps", stats.video_stats.received_kbitrate},
                                    {"audio_kbps", stats.audio_stats.receive_kbitrate},
                                    {"fps", stats.video_stats.decoder_output_frame_rate},
                                    {"width", stats.video_stats.width},
                                    {"height", stats.video_stats.height},
                                    {"video_loss", stats.video_stats.video_loss_rate},
                                    {"quality", stats.remote_tx_quality}});
    }
    void onUserJoined(const zentra::UserInfo &info, int elapsed) override
    {
        add("onUserJoined", {{"uid", text(info.uid)}, {"extra", text(info.extra_info)}, {"elapsed", elapsed}});
    }
    void onUserLeave(const char *uid, zentra::UserOfflineReason reason) override
    {
        add("onUserLeave", {{"uid", text(uid)}, {"reason", reason}});
    }
    void onUserPublishStream(const char *uid, zentra::MediaStreamType type) override
    {
        add("onUserPublishStream", {{"uid", text(uid)}, {"type", type}});
    }
    void onUserUnpublishStream(const char *uid, zentra::MediaStreamType type, zentra::StreamRemoveReason reason) override
    {
        add("onUserUnpublishStream", {{"uid", text(uid)}, {"type", type}, {"reason", reason}});
    }
    void onUserPublishScreen(const char *uid, zentra::MediaStreamType type) override
    {
        add("onUserPublishScreen", {{"uid", text(uid)}, {"type", type}});
    }
    void onUserUnpublishScreen(const char *uid, zentra::MediaStreamType type, zentra::StreamRemoveReason reason) override
    {
        add("onUserUnpublishScreen", {{"uid", text(uid)}, {"type", type}, {"reason", reason}});
    }
    void onStreamPublishSuccess(const char *user_id, bool is_screen) override
    {
        add("onStreamPublishSuccess", {{"uid", text(user_id)}, {"is_screen", is_screen}});
    }

private:
    // Every callback ends here, on the thread the engine called it on. A call that breaks a
    // promise is counted and still recorded, so a failing test can show which event it was.
    void add(const char *name, const QJsonObject &args)
    {
        if (QThread::currentThread() == m_testThread)
            ++onTestThread;
        if (destroyed)
            ++afterDestroy;
        QMutexLocker lock(&m_mutex);
        // The thread's name is taken now because the thread may have ended by the time a test
        // reads the event.
        m_events << Event{QString::fromLatin1(name), args, QThread::currentThread()->objectName()};
    }

    // Compared by address only, neither owned nor dereferenced.
    QThread *m_testThread;
    // Guards m_events. It is mutable so that the const readers can lock it.
    mutable QMutex m_mutex;
    QList<Event> m_events;
};

// The second engine, in a process of its own (see zentra_peer.cpp).
class PeerProcess
{
public:
    // Can block for several seconds while the peer shuts down, and handles this thread's events
    // meanwhile.
    ~PeerProcess() { stop(); }

    // Before start(): what the peer's process sees instead of this one's.
    void setEnvironment(const QProcessEnvironment &environment) { m_process.setProcessEnvironment(environment); }
    // A runtime folder of its own (made here), so that the peer's engine
    // finds none of the sound and camera servers this process started.
    void useOwnRuntime(const QString &dir)
    {
        QDir().mkpath(dir);
        // The process environment replaces the inherited one as a whole, so it starts as a full
        // copy; with the two folders alone the peer would lose PATH and the rest. For the same
        // reason a later setEnvironment() would discard these two entries.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
        // PipeWire looks at this variable before XDG_RUNTIME_DIR, so an inherited value would
        // otherwise lead the peer back to this process's servers.
        env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), dir);
        setEnvironment(env);
    }

    // caFile: what its engine trusts for wss:// besides the system store.
    bool start(const QString &serviceUrl, const QString &params = QString(), const QString &caFile = QString())
    {
        m_process.setProgram(QStringLiteral(ZENTRA_PEER_PATH));
        // The peer's stderr goes straight to the test's own, which leaves stdout to the JSON
        // events.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        // Two steps: the system has started the program, then the peer itself says it takes
        // commands. Nothing is sent before that. With the wait for "created", start() can take up
        // to about 15 seconds to fail.
        if (!m_process.waitForStarted(5000) || !waitFor("ready", nullptr, 5000))
            return false;
        QJsonObject create{{"cmd", "create"}, {"app_id", appId()}, {"url", serviceUrl}, {"params", params}};
        if (!caFile.isEmpty())
            create.insert("ca_file", caFile);
        send(create);
        // A "created" event without a true "ok" does not match, so a refused engine shows up as a
        // timeout after 5 seconds, not as an immediate false.
        return waitFor("created", [](const QJsonObject &o) { return o.value("ok").toBool(); }, 5000);
    }
    void send(const QJsonObject &command)
    {
        // The newline ends the command, so the JSON must not contain one. Compact form adds none,
        // and line breaks inside strings, as in the extra info, are escaped.
        m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    }
    void login(const QString &uid)
    {
        // The token is made here for the same uid that is sent along, so the peer gets it ready to
        // use.
        send({{"cmd", "login"}, {"token", QString::fromLatin1(rtmToken(uid))}, {"uid", uid}});
    }
    void join(const QString &roomId, const QString &uid, const QString &extra)
    {
        send({{"cmd", "join"},
              {"room", roomId},
              {"token", QString::fromLatin1(rtcToken(uid, roomId))},
              {"uid", uid},
              {"extra", extra}});
    }
    bool waitFor(const QString &ev, const std::function<bool(const QJsonObject &)> &match, int timeoutMs,
                 QJsonObject *found = nullptr)
    {
        // Takes in new output on each pass, then scans all events since the start or the last
        // clear(). `match` runs while m_events is being walked, so it must not call waitFor() or
        // clear() on this peer.
        return waitUntil(
            [&] {
                read();
                for (const QJsonObject &o : qAsConst(m_events)) {
                    if (o.value("ev").toString() == ev && (!match || match(o))) {
                        if (found)
                            *found = o;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }
    // Forgets the events so far; waitFor() sees only later ones.
    void clear()
    {
        // Reading first means that lines already received but not yet parsed are forgotten too. A
        // half-received line stays in the buffer and counts as a later event.
        read();
        m_events.clear();
    }
    qint64 pid() const { return m_process.processId(); }
    void kill()
    {
        // Ends the peer without a quit command, so its engine gets no chance to say goodbye to the
        // service.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    void stop()
    {
        // Makes a second stop harmless, such as the destructor's after kill().
        if (m_process.state() == QProcess::NotRunning)
            return;
        send({{"cmd", "quit"}});
        // The channel closes only after the queued quit command has been written.
        m_process.closeWriteChannel();
        // The peer's engine waits, bounded, for the service to answer its
        // goodbye; a service in this process answers only while this
        // thread runs its events.
        QElapsedTimer waited;
        waited.start();
        while (!m_process.waitForFinished(5) && waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The last resort for a peer that has not left within the time allowed.
        if (m_process.state() != QProcess::NotRunning)
            kill();
    }

private:
    void read()
    {
        // Output arrives in chunks that ignore line ends. {"ev":"rea waits in the buffer until
        // dy"} and its newline follow, and one chunk may also complete several lines.
        m_buffer += m_process.readAllStandardOutput();
        int newline;
        while ((newline = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(newline);
            m_buffer.remove(0, newline + 1);
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            // Lines that are not a JSON object are dropped, so other text on the peer's stdout
            // does no harm.
            if (doc.isObject())
                m_events << doc.object();
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    QList<QJsonObject> m_events;
};

// Makes `roomId` on `engine`, its events going to `recorder`, and asks to
// join it as `uid` named `name` with a valid token; the caller waits for
// the answer.
inline zentra::IRTCRoom *joinRoomAs(zentra::IRTCVideo *engine, Recorder *recorder, const QString &roomId,
                                    const QString &uid, const QString &name)
{
    zentra::IRTCRoom *room = engine->createRTCRoom(roomId.toUtf8().constData());
    // Set before joining, so that the join's own callbacks reach the recorder.
    room->setRTCRoomEventHandler(recorder);
    // info only points into these two arrays, so they need names that live until joinRoom() has
    // returned. A temporary would leave its pointer dangling.
    const QByteArray id = uid.toUtf8();
    const QByteArray extra = extraOf(uid, name).toUtf8();
    zentra::UserInfo info;
    info.uid = id.constData();
    info.extra_info = extra.constData();
    room->joinRoom(rtcToken(uid, roomId).constData(), info, zentra::RTCRoomConfig());
    return room;
}

// Ends a call of this process's engine with a peer: the peer leaves first,
// while the room and the engine here still run, then the room and the engine.
inline void endCall(std::unique_ptr<PeerProcess> &peer, zentra::IRTCRoom *&room, zentra::IRTCVideo *&engine,
                    Recorder &recorder)
{
    // Runs the peer's stop(), which keeps handling this thread's events, so the room here can
    // still see the peer leave.
    peer.reset();
    if (room)
        room->destroy();
    // Room, engine and peer are all cleared through references, so calling this again, or after a
    // partly failed setup, skips whatever is not there.
    room = nullptr;
    if (engine)
        ::destroyRTCVideo();
    engine = nullptr;
    // Set last: callbacks that arrive during the teardown are legitimate and must not count in
    // afterDestroy.
    recorder.destroyed = true;
}

} // namespace zentra_test

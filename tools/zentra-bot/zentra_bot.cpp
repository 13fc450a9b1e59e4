/*
 * Takes the bot through one call: HTTP sign-in and joinRTS, engine login and server parameters,
 * the app server's room requests, the engine room, a timed stay and the way out. The answer to one
 * step starts the next, and a single watchdog is re-armed for the messaging and room steps in
 * turn. Engine callbacks only copy their arguments and post the work to the bot's thread, which
 * alone reads or changes the members. m_leaving marks the way out and m_finished the end; finish()
 * closes the engine before it emits finished().
 */
#include "zentra_bot.h"

#include "json/untrusted_json.h"

#include "net/app_server.h"
#include "net/http_reply.h"
#include "net/tls_trust.h"

#include <zentra/testing.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QTextStream>

#include <cstdio>
#include <utility>

namespace zentrabot {

namespace {

// Two success codes are in play: the app server's answers and the server-parameters result use
// 200, while direct engine calls, the login result and send results use 0. Comparing with the
// wrong one turns a success into a failure.
constexpr int kOk = 200;
constexpr int kEngineOk = 0;
constexpr int kStepTimeoutMs = 15000;
// Leaving is best effort: the room is left even without the server's answer.
constexpr int kLeaveTimeoutMs = 5000;
constexpr int kAudioReportMs = 1000;

const char kScene[] = "videocall";
const char kCloseRoom[] = "videocallOnCloseRoom";

// Copies the characters, so the result stays usable after an engine callback has returned and its
// pointer may be gone. Null becomes an empty string.
QString text(const char *value)
{
    return value ? QString::fromUtf8(value) : QString();
}

// Status 0 stands for a request that got no HTTP answer at all. Otherwise the text reads like
// "HTTP 502 Bad Gateway"; trimmed() drops the space left over when the reason phrase is empty.
QString httpFailure(const HttpReply &reply)
{
    if (reply.statusCode() == 0)
        return QStringLiteral("no answer from the app server");
    return QStringLiteral("HTTP %1 %2").arg(reply.statusCode()).arg(reply.reasonPhrase()).trimmed();
}

} // namespace

ZentraBot::ZentraBot(BotOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    // One timer serves whichever step is awaited, so running out has two meanings. Before leaving
    // it fails the run; once m_leaving is set it only reports the silence and goes on to
    // leaveEngineRoom(), which still ends with kExitOk.
    m_watchdog.setSingleShot(true);
    connect(&m_watchdog, &QTimer::timeout, this, [this] {
        if (!m_leaving)
            return fail(m_waitingFor + QStringLiteral(" timed out"));
        complain(m_waitingFor + QStringLiteral(" got no answer"));
        leaveEngineRoom();
    });
    m_stay.setSingleShot(true);
    connect(&m_stay, &QTimer::timeout, this, [this] {
        say(QStringLiteral("%1 s are over").arg(m_options.durationSeconds));
        leave();
    });
}

// After finish() the engine is already closed and this does nothing. It matters when the bot is
// destroyed in the middle of a run.
ZentraBot::~ZentraBot()
{
    closeEngine();
}

void ZentraBot::start()
{
    if (!m_options.caFile.isEmpty()) {
        // The same authorities for both halves: HTTPS here, WSS in the engine.
        setExtraCaFile(m_options.caFile);
        setServiceCaFile(QFile::encodeName(m_options.caFile).constData());
    }
    signIn();
}

// ---- HTTP: sign-in and messaging credentials -------------------------------

void ZentraBot::signIn()
{
    say(QStringLiteral("signing in as %1").arg(m_options.name));
    HttpReply *reply = postRequestEnvelope(loginEndpoint(m_options.appServer),
                                           passwordFreeLoginEnvelope(m_options.name));
    connect(reply, &HttpReply::finished, this, &ZentraBot::onSignedIn);
}

// Failures come in two layers: the HTTP request itself, then the code inside the body. A message
// "refused, code 0" means the body was no JSON object, and "code 200" that a needed field was
// missing or empty. onRtsJoined() follows the same pattern.
void ZentraBot::onSignedIn(const HttpReply &reply)
{
    if (!reply.isSuccess())
        return fail(QStringLiteral("sign-in failed: %1").arg(httpFailure(reply)));
    int code = 0;
    if (!readSignIn(reply.data(), &m_signIn, &code))
        return fail(QStringLiteral("sign-in refused, code %1").arg(code));
    say(QStringLiteral("signed in as user %1").arg(m_signIn.userId));

    const QJsonObject content{{QStringLiteral("scenes_name"), QString::fromLatin1(kScene)},
                              {QStringLiteral("login_token"), m_signIn.loginToken}};
    HttpReply *next = postRequestEnvelope(
        loginEndpoint(m_options.appServer),
        makeRequestEnvelope(AppServerEndpoint::Login, QStringLiteral("joinRTS"), content));
    connect(next, &HttpReply::finished, this, &ZentraBot::onRtsJoined);
}

void ZentraBot::onRtsJoined(const HttpReply &reply)
{
    if (!reply.isSuccess())
        return fail(QStringLiteral("joinRTS failed: %1").arg(httpFailure(reply)));
    int code = 0;
    if (!readRtsCredentials(reply.data(), &m_credentials, &code))
        return fail(QStringLiteral("joinRTS refused, code %1").arg(code));
    m_identity.appId = m_credentials.appId;
    m_identity.userId = m_signIn.userId;
    m_identity.deviceId = deviceId();
    startEngine();
}

// ---- Messaging -----------------------------------------------------------------

void ZentraBot::startEngine()
{
    setEnv(0);
    setServiceUrl(m_options.serviceUrl.toUtf8().constData());
    // The bot is its own event handler, so callbacks may arrive on engine threads from here on.
    // What they post runs only after this method has returned to the event loop.
    m_engine = createRTCVideo(m_credentials.appId.toUtf8().constData(), this, nullptr);
    if (!m_engine)
        return fail(QStringLiteral("the engine could not be created"));
    if (!m_credentials.businessId.isEmpty())
        m_engine->setBusinessId(m_credentials.businessId.toUtf8().constData());

    // The wait is armed before the call; if the engine refuses at once, fail() ends the run and
    // stops the timer again. A result of 0 only means that the login is under way, and the verdict
    // comes through handleLogin(). handleLogin() treats setServerParams() the same way.
    expectWithin(kStepTimeoutMs, QStringLiteral("messaging login"));
    const int result = m_engine->login(m_credentials.rtmToken.toUtf8().constData(), m_signIn.userId.toUtf8().constData());
    if (result != kEngineOk)
        fail(QStringLiteral("messaging login refused by the engine: %1").arg(result));
}

void ZentraBot::handleLogin(int error)
{
    if (m_finished)
        return;
    if (error != kEngineOk)
        return fail(QStringLiteral("messaging login failed: %1").arg(error));
    stepDone();
    expectWithin(kStepTimeoutMs, QStringLiteral("server parameters"));
    const int result = m_engine->setServerParams(m_credentials.serverSignature.toUtf8().constData(),
                                                 m_credentials.serverUrl.toUtf8().constData());
    if (result != kEngineOk)
        fail(QStringLiteral("server parameters refused by the engine: %1").arg(result));
}

void ZentraBot::handleServerParams(int error)
{
    // A repeated result is ignored once the first was accepted; otherwise it would start
    // clearUser() and a second join in the middle of the call.
    if (m_finished || m_serverParamsAccepted)
        return;
    if (error != kOk)
        return fail(QStringLiteral("server parameters not accepted: %1").arg(error));
    m_serverParamsAccepted = true;
    stepDone();
    say(QStringLiteral("messaging ready"));
    clearUser();
}

// Sends one event under a fresh request id and files onAnswer under that id, where onServerText()
// finds it when the matching Return arrives. No timer is armed here: a caller that must not wait
// forever calls expectWithin() first. An event that cannot be sent ends the run.
void ZentraBot::request(const QString &eventName, const QJsonObject &content, AnswerHandler onAnswer)
{
    if (!m_engine)
        return fail(eventName + QStringLiteral(" without an engine"));
    const QString requestId = newRequestId();
    const QByteArray envelope = rtsEnvelope(m_identity, eventName, content, m_signIn.loginToken, requestId);
    const int64_t msgid = m_engine->sendServerMessage(envelope.constData());
    if (msgid < 1)
        return fail(QStringLiteral("%1 could not be sent").arg(eventName));
    // Filing after the send loses no answer: both the server's text and the send result reach the
    // bot as queued steps, which cannot run before this method returns. The two maps have
    // different keys, the request id for answers and the engine's message id for delivery reports.
    m_pending.insert(requestId, std::move(onAnswer));
    m_sentEvents.insert(msgid, eventName);
}

// A failed delivery is only reported. The step that waits for the answer is ended by the watchdog
// if one was armed, and an undelivered leave request therefore still leads out of the room.
void ZentraBot::onSendResult(int64_t msgid, int error)
{
    if (m_finished)
        return;
    const QString eventName = m_sentEvents.take(msgid);
    if (error != kEngineOk)
        complain(QStringLiteral("%1 was not delivered: %2").arg(eventName).arg(error));
}

void ZentraBot::onServerText(const QString &from, const QByteArray &text)
{
    if (m_finished)
        return;
    // Only the app server answers; anybody else's text is not ours to believe.
    if (from != m_credentials.serverUrl)
        return;
    const ServerMessage message = parseServerMessage(text);
    if (message.kind == ServerMessage::Return) {
        // Taking the handler out means that it runs at most once: a duplicate answer, or one with
        // an unknown id, yields an empty handler and is dropped. It also leaves the map free for
        // the handler to file a new request.
        const AnswerHandler handler = m_pending.take(message.requestId);
        if (handler)
            handler(message);
    } else if (message.kind == ServerMessage::Inform && message.event == QLatin1String(kCloseRoom)) {
        if (m_inRoom && message.data.value(QStringLiteral("room_id")).toString() == m_identity.roomId) {
            say(QStringLiteral("the app server closed the room"));
            // The server has ended the room itself; there is nothing to leave there.
            m_stay.stop();
            // Set here without going through leave(), so no videocallLeaveRoom is sent, while
            // onRoomState() still ignores the state changes that the departure sets off.
            m_leaving = true;
            stopSharing();
            leaveEngineRoom();
        }
    }
}

// ---- The call --------------------------------------------------------------------

void ZentraBot::clearUser()
{
    expectWithin(kStepTimeoutMs, QStringLiteral("videocallClearUser"));
    request(QStringLiteral("videocallClearUser"), userContent(m_signIn.loginToken, m_signIn.userId),
            [this](const ServerMessage &answer) {
                // Must come before joinCallRoom(), which arms the watchdog for its own step; the
                // other way round this would cancel the new wait.
                stepDone();
                // A user without a stale membership is refused here; the join follows anyway.
                if (answer.code != kOk)
                    say(QStringLiteral("videocallClearUser answered %1").arg(answer.code));
                joinCallRoom();
            });
}

void ZentraBot::joinCallRoom()
{
    const QString roomId = engineRoomId(m_options.roomDigits);
    expectWithin(kStepTimeoutMs, QStringLiteral("videocallJoinRoom"));
    request(QStringLiteral("videocallJoinRoom"), roomContent(m_signIn.loginToken, m_signIn.userId, roomId),
            [this, roomId](const ServerMessage &answer) {
                stepDone();
                if (answer.code != kOk)
                    return fail(QStringLiteral("videocallJoinRoom refused, code %1: %2").arg(answer.code).arg(answer.message));
                // The code alone is not enough, since the engine room cannot be joined without
                // this token.
                m_rtcToken = answer.response.value(QStringLiteral("rtc_token")).toString();
                if (m_rtcToken.isEmpty())
                    return fail(QStringLiteral("videocallJoinRoom gave no rtc token"));
                const qint64 age = static_cast<qint64>(answer.response.value(QStringLiteral("duration")).toDouble());
                // Filled only now because leave() reads an empty roomId as "never let in" and then
                // skips the leave request. From here on the envelopes also carry the room.
                m_identity.roomId = roomId;
                say(QStringLiteral("the app server let us into %1 (open for %2 s)").arg(roomId).arg(age));
                joinEngineRoom();
            });
}

void ZentraBot::joinEngineRoom()
{
    zentra::AudioPropertiesConfig levels;
    levels.interval = kAudioReportMs;
    // Makes the engine report volumes once a second, which feeds onRemoteAudioPropertiesReport()
    // and its "hearing" lines.
    m_engine->enableAudioPropertiesReport(levels);
    m_engine->startAudioCapture();
    m_engine->startVideoCapture();

    m_room = m_engine->createRTCRoom(m_identity.roomId.toUtf8().constData());
    if (!m_room)
        return fail(QStringLiteral("the engine gave no room"));
    // Attached before joinRoom(), so that the state change telling of success or failure finds its
    // handler.
    m_room->setRTCRoomEventHandler(this);

    // UserInfo is given bare pointers into these two arrays, so they need names and must live
    // until joinRoom() has returned; a temporary would be gone by the next statement.
    const QByteArray uid = m_signIn.userId.toUtf8();
    const QByteArray extra = joinExtraInfo(m_signIn.userId, m_options.name);
    zentra::UserInfo user;
    user.uid = uid.constData();
    user.extra_info = extra.constData();
    zentra::RTCRoomConfig config;
    expectWithin(kStepTimeoutMs, QStringLiteral("joining the engine room"));
    const int result = m_room->joinRoom(m_rtcToken.toUtf8().constData(), user, config);
    if (result != kEngineOk)
        fail(QStringLiteral("the engine refused to join: %1").arg(result));
}

// The same state means different things before and after the first join, and m_inRoom tells them
// apart. Any state but joined ends the run before it and is only reported after it. A second
// joined is a reconnection: it does not publish again, restart the stay or ask for sharing again.
void ZentraBot::onRoomState(const QString &roomId, int state)
{
    // Once leaving, the leave's own steps end the run.
    if (m_finished || m_leaving || roomId != m_identity.roomId)
        return;
    if (state != zentra::kRoomStateJoined) {
        if (!m_inRoom)
            return fail(QStringLiteral("joining the engine room failed: %1").arg(state));
        complain(QStringLiteral("room state %1").arg(state));
        return;
    }
    if (m_inRoom) {
        say(QStringLiteral("back in %1 after a lost connection").arg(roomId));
        return;
    }
    m_inRoom = true;
    stepDone();
    m_room->publishStream(zentra::kMediaStreamTypeBoth);
    say(QStringLiteral("joined %1 as %2 (%3), publishing audio and video")
            .arg(roomId, m_signIn.userId, m_options.name));
    // Counted from the first join, so a reconnection does not lengthen the stay. With a duration
    // of 0 the timer fires on the next pass of the event loop, and the bot leaves right after
    // publishing.
    m_stay.start(m_options.durationSeconds * 1000);
    if (m_options.share)
        startSharing();
}

// Sharing is an extra: no watchdog is armed, and a refusal or a missing answer leaves the audio
// and video call running.
void ZentraBot::startSharing()
{
    request(QStringLiteral("videocallStartShareScreen"),
            roomContent(m_signIn.loginToken, m_signIn.userId, m_identity.roomId), [this](const ServerMessage &answer) {
                // The answer can come after leaving has begun, for instance with a duration of 0.
                // Starting the capture then would undo the stopSharing() that leave() has already
                // done.
                if (m_leaving || m_finished)
                    return;
                if (answer.code != kOk) {
                    say(QStringLiteral("sharing refused, code %1").arg(answer.code));
                    return;
                }
                shareScreen();
            });
}

// Shares the first source that is a whole screen, passing over windows. Problems found here are
// only reported, and m_sharing stays false so that stopSharing() has nothing to undo.
void ZentraBot::shareScreen()
{
    zentra::IScreenCaptureSourceList *list = m_engine->getScreenCaptureSourceList();
    zentra::ScreenCaptureSourceInfo screen;
    QString name;
    if (list) {
        for (int32_t i = 0; i < list->getCount(); ++i) {
            const zentra::ScreenCaptureSourceInfo info = list->getSourceInfo(i);
            // The type is copied only on a match, so after the loop it also tells whether a screen
            // was found.
            if (info.type == zentra::kScreenCaptureSourceTypeScreen) {
                screen.type = info.type;
                screen.source_id = info.source_id;
                // Turned into a QString while the list is still held, because the name is printed
                // after the list has been released.
                name = text(info.source_name);
                break;
            }
        }
        list->release();
    }
    if (screen.type != zentra::kScreenCaptureSourceTypeScreen) {
        complain(QStringLiteral("no screen to share"));
        return;
    }
    zentra::ScreenCaptureParameters params;
    params.window_mode = 0;
    const int result = m_engine->startScreenVideoCapture(screen, params);
    if (result != kEngineOk) {
        complain(QStringLiteral("screen capture refused: %1").arg(result));
        return;
    }
    m_room->publishScreen(zentra::kMediaStreamTypeBoth);
    m_engine->startScreenAudioCapture();
    // Set only once the capture has started and the screen is published, the state that
    // stopSharing() takes apart.
    m_sharing = true;
    say(QStringLiteral("sharing %1").arg(name));
}

// Can be called at any time, also twice, as when the shared screen disappears and the bot leaves
// later: the flag is cleared first and the second call returns at once.
void ZentraBot::stopSharing()
{
    if (!m_sharing || !m_engine)
        return;
    m_sharing = false;
    m_engine->stopScreenAudioCapture();
    m_engine->stopScreenVideoCapture();
    if (m_room)
        m_room->unpublishScreen(zentra::kMediaStreamTypeBoth);
}

// Called by the stay timer and by the signal notifier in main(); a second call while the first is
// under way does nothing. The app server is told first, and the engine room is left when it
// answers or after five seconds without an answer. Being stopped before the app server let the bot
// in counts as success.
void ZentraBot::leave()
{
    if (m_finished || m_leaving)
        return;
    m_leaving = true;
    m_stay.stop();
    say(QStringLiteral("leaving"));
    // Before the app server let us in there is no membership to give back.
    if (m_identity.roomId.isEmpty()) {
        say(QStringLiteral("stopped before joining"));
        return finish(kExitOk);
    }
    stopSharing();
    expectWithin(kLeaveTimeoutMs, QStringLiteral("videocallLeaveRoom"));
    request(QStringLiteral("videocallLeaveRoom"),
            roomContent(m_signIn.loginToken, m_signIn.userId, m_identity.roomId), [this](const ServerMessage &answer) {
                if (answer.code != kOk)
                    say(QStringLiteral("videocallLeaveRoom answered %1").arg(answer.code));
                leaveEngineRoom();
            });
}

// Reached from the answer to the leave request, from the watchdog and from the server's closing
// notice. leaveRoom() has to come before finish(), which destroys the room.
void ZentraBot::leaveEngineRoom()
{
    if (m_finished)
        return;
    stepDone();
    if (m_room)
        m_room->leaveRoom();
    say(QStringLiteral("left %1").arg(m_identity.roomId));
    finish(kExitOk);
}

// Takes down the room before the engine that created it. The pointers are cleared on the way, so
// the calls from finish() and from the destructor can follow each other. Since callbacks only
// post, the engine is not destroyed from inside one of its own callbacks.
void ZentraBot::closeEngine()
{
    if (m_room) {
        m_room->destroy();
        m_room = nullptr;
    }
    if (m_engine) {
        if (m_serverParamsAccepted)
            m_engine->logout();
        m_engine = nullptr;
        destroyRTCVideo();
    }
}

// ---- Plumbing --------------------------------------------------------------------

void ZentraBot::post(std::function<void()> step)
{
    // Queued even when called on the bot's own thread, so a step never runs in the middle of
    // another. With the bot as context object, steps still waiting when it is destroyed are
    // discarded.
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

// Replaces any earlier wait, both its text and its remaining time, so only one step can be awaited
// at once.
void ZentraBot::expectWithin(int ms, const QString &what)
{
    m_waitingFor = what;
    m_watchdog.start(ms);
}

void ZentraBot::stepDone()
{
    m_watchdog.stop();
}

void ZentraBot::fail(const QString &why)
{
    if (m_finished)
        return;
    complain(why);
    finish(kExitFailed);
}

// The first exit code wins, and later calls return at once. The flag goes up before anything is
// torn down, so that steps already queued find it and do not touch the closed engine; the signal
// goes out last, when everything is closed.
void ZentraBot::finish(int exitCode)
{
    if (m_finished)
        return;
    m_finished = true;
    m_watchdog.stop();
    m_stay.stop();
    closeEngine();
    emit finished(exitCode);
}

// Flushed line by line so that a reader on a pipe sees the progress as it happens.
void ZentraBot::say(const QString &line) const
{
    QTextStream out(stdout);
    out << "zentra-bot: " << line << '\n';
    out.flush();
}

void ZentraBot::complain(const QString &line) const
{
    QTextStream err(stderr);
    err << "zentra-bot: " << line << '\n';
    err.flush();
}

// ---- Engine handlers (engine threads): copy, then post ------------------------

void ZentraBot::onLoginResult(const char *, int error_code, int)
{
    post([this, error_code] { handleLogin(error_code); });
}

void ZentraBot::onServerParamsSetResult(int error)
{
    post([this, error] { handleServerParams(error); });
}

// The body stays raw bytes for the JSON parser. It is copied here because the engine's buffer need
// not outlive the callback; null becomes an empty body.
void ZentraBot::onMessageReceived(const char *uid, const char *message)
{
    post([this, from = text(uid), body = QByteArray(message ? message : "")] { onServerText(from, body); });
}

void ZentraBot::onServerMessageSendResult(int64_t msgid, int error, const zentra::ServerACKMsg &)
{
    post([this, msgid, error] { onSendResult(msgid, error); });
}

// Runs on an engine thread, so it only collects who has a volume above 0. Whether a user is new is
// decided in the posted step, where m_heard can be used without a lock. A user is announced once
// per run, even after leaving and coming back.
void ZentraBot::onRemoteAudioPropertiesReport(const zentra::RemoteAudioPropertiesInfo *infos, int count, int)
{
    QStringList speaking;
    for (int i = 0; infos && i < count; ++i) {
        if (infos[i].audio_properties_info.linear_volume > 0)
            speaking << text(infos[i].stream_key.user_id);
    }
    if (speaking.isEmpty())
        return;
    post([this, speaking] {
        for (const QString &uid : speaking) {
            if (!m_heard.contains(uid)) {
                m_heard.insert(uid);
                say(QStringLiteral("hearing %1").arg(uid));
            }
        }
    });
}

void ZentraBot::onFirstRemoteVideoFrameDecoded(const zentra::RemoteStreamKey &key, const zentra::VideoFrameInfo &info)
{
    const QString uid = text(key.user_id);
    // A user's camera and screen count as separate pictures: user 42 is remembered as "42" and
    // "screen of 42", and each is announced once.
    const bool screen = key.stream_index == zentra::kStreamIndexScreen;
    post([this, uid, screen, w = info.width, h = info.height] {
        const QString what = (screen ? QStringLiteral("screen of ") : QString()) + uid;
        if (!m_seen.contains(what)) {
            m_seen.insert(what);
            say(QStringLiteral("seeing %1 at %2x%3").arg(what).arg(w).arg(h));
        }
    });
}

void ZentraBot::onVideoDeviceStateChanged(const char *, zentra::RTCVideoDeviceType device_type,
                                          zentra::MediaDeviceState, zentra::MediaDeviceError device_error)
{
    // Other devices and other errors are passed over. The capture is stopped in a posted step
    // because stopSharing() changes members and calls back into the engine.
    if (device_type == zentra::kRTCVideoDeviceTypeScreenCaptureDevice
        && device_error == zentra::kMediaDeviceErrorDeviceDisconnected) {
        post([this] {
            complain(QStringLiteral("the shared screen went away"));
            stopSharing();
        });
    }
}

void ZentraBot::onRoomStateChanged(const char *room_id, const char *, int state, const char *)
{
    post([this, roomId = text(room_id), state] { onRoomState(roomId, state); });
}

void ZentraBot::onUserJoined(const zentra::UserInfo &user_info, int)
{
    const QString uid = text(user_info.uid);
    // Parsed on the engine thread, which is fine as no member is involved. Missing or malformed
    // extra info gives an empty object, and the user is then printed with an empty name.
    const QJsonObject extra = merisk::parseUntrustedDocument(QByteArray(user_info.extra_info ? user_info.extra_info : ""))
                                  .object();
    const QString name = extra.value(QStringLiteral("user_name")).toString();
    post([this, uid, name] { say(QStringLiteral("user joined: %1 (%2)").arg(uid, name)); });
}

void ZentraBot::onUserLeave(const char *uid, zentra::UserOfflineReason reason)
{
    post([this, who = text(uid), reason] {
        say(QStringLiteral("user left: %1 (reason %2)").arg(who).arg(static_cast<int>(reason)));
    });
}

void ZentraBot::onUserPublishScreen(const char *uid, zentra::MediaStreamType)
{
    post([this, who = text(uid)] { say(QStringLiteral("%1 started sharing").arg(who)); });
}

void ZentraBot::onUserUnpublishScreen(const char *uid, zentra::MediaStreamType, zentra::StreamRemoveReason)
{
    post([this, who = text(uid)] { say(QStringLiteral("%1 stopped sharing").arg(who)); });
}

void ZentraBot::onRemoteStreamStats(const zentra::RemoteStreamStats &stats)
{
    // Statistics with neither data nor a picture size are skipped, so that a stream is announced
    // only once something arrives.
    if (stats.video_stats.received_kbitrate <= 0 && stats.video_stats.width <= 0)
        return;
    const QString uid = text(stats.uid);
    const bool screen = stats.is_screen;
    post([this, uid, screen, w = stats.video_stats.width, h = stats.video_stats.height,
          kbps = stats.video_stats.received_kbitrate] {
        // The prefix keeps these entries apart from those of onFirstRemoteVideoFrameDecoded() in
        // the same set: "video of screen of 42" does not suppress "screen of 42". Later reports
        // for the same stream are silent.
        const QString what = QStringLiteral("video of ") + (screen ? QStringLiteral("screen of ") : QString()) + uid;
        if (!m_seen.contains(what)) {
            m_seen.insert(what);
            // Without a window the pictures are received, not decoded: no
            // size to tell.
            if (w > 0)
                say(QStringLiteral("receiving %1 at %2x%3").arg(what).arg(w).arg(h));
            else
                say(QStringLiteral("receiving %1 at %2 kbit/s").arg(what).arg(kbps));
        }
    });
}

} // namespace zentrabot

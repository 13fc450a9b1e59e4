/*
 * Runs the client side of a call on the engine thread: it turns requests into JSON frames for the
 * service, orders for the media layer and callbacks to the client's handlers. Each request is
 * stored as a wanted state first and sent when the link is open, so onOpened() can replay logins,
 * queued messages and joins after a loss. Answers enter through onFrame() and are matched to
 * requests by sequence number or message id. Captures, encoder settings and device changes meet in
 * applyCaptures(), which updates the media layer and the joined rooms. start() has to run before
 * the rest, as it creates the link, the media and the timers.
 */
#include "engine_core.h"

#include "log.h"
#include "screen_sources.h"
#include "service_link.h"
#include "x11.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zentra::internal {

namespace {

// Send results of messages, beyond what the service reports.
constexpr int kSendNotLoggedIn = 1;
// Also stands in for a send result that carries no error field, see onSendResult().
constexpr int kSendNoConnection = 4;

// Server parameters that never reached the service.
constexpr int kParamsNotLoggedIn = 403;
// Reported by onFailed() when parameters were still waiting for their first answer.
constexpr int kParamsNoConnection = 408;

// How long a failed capture's device has to be reported gone before the
// failure counts as the device's own.
constexpr int kGoneGraceMs = 400;

// Bits of the mask kept in publishAcks: a frame that newly publishes both the main and the screen
// stream stores 1 | 2 = 3, and its answer then raises two callbacks.
constexpr int kStreamStateMain = 1;
constexpr int kStreamStateScreen = 2;

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Text that is not a JSON object parses to an empty object, so broken or missing extra info ends
// in the fallback just like an empty name. {"user_name":"Ann"} gives Ann.
QString userNameOf(const QString &extraInfo, const QString &fallback)
{
    const QJsonObject o = QJsonDocument::fromJson(extraInfo.toUtf8()).object();
    const QString name = o.value(QStringLiteral("user_name")).toString();
    return name.isEmpty() ? fallback : name;
}

// 1 excellent .. 5 very bad from the round trip, the loss and the stalls
// that were measured; 0 while nothing was measured yet.
NetworkQuality qualityOf(int rttMs, double loss, int stalls = 0)
{
    // A negative round trip means not measured, and then loss and stalls are not looked at either.
    if (rttMs < 0)
        return kNetworkQualityUnknown;
    // The tests run from mild to severe and each may overwrite the last, so the worst matching
    // grade wins and their order matters. A round trip of 250 ms with 2% loss becomes good by the
    // first test, poor by the second, and stays poor.
    int q = kNetworkQualityExcellent;
    if (rttMs > 100 || loss > 0.01)
        q = kNetworkQualityGood;
    if (rttMs > 200 || loss > 0.03 || stalls > 0)
        q = kNetworkQualityPoor;
    if (rttMs > 400 || loss > 0.08 || stalls > 2)
        q = kNetworkQualityBad;
    if (rttMs > 800 || loss > 0.15)
        q = kNetworkQualityVbad;
    return static_cast<NetworkQuality>(q);
}

// Bits per millisecond equal kilobits per second: 25000 bytes in 2000 ms give 200000 / 2000 = 100.
// An interval of 0, as leaveRoom() uses, gives 0 instead of a division by zero, and the cap keeps
// the result within an unsigned short.
unsigned short kbps(qint64 bytes, int intervalMs)
{
    if (intervalMs <= 0 || bytes <= 0)
        return 0;
    return static_cast<unsigned short>(std::min<qint64>(65535, bytes * 8 / intervalMs));
}

} // namespace

// The first four flags say what is published, the last three what is being captured; a stream can
// be published while its capture is off. The keys must match those in fromJson().
QJsonObject EngineCore::Streams::toJson() const
{
    return QJsonObject{{QStringLiteral("audio"), audio},
                       {QStringLiteral("video"), video},
                       {QStringLiteral("screen_audio"), screenAudio},
                       {QStringLiteral("screen_video"), screenVideo},
                       {QStringLiteral("audio_capture"), audioCapture},
                       {QStringLiteral("video_capture"), videoCapture},
                       {QStringLiteral("screen_capture"), screenCapture}};
}

// A missing or non-boolean key reads as false, so an empty object means that nothing is published
// or captured.
EngineCore::Streams EngineCore::Streams::fromJson(const QJsonObject &o)
{
    Streams s;
    s.audio = o.value(QStringLiteral("audio")).toBool();
    s.video = o.value(QStringLiteral("video")).toBool();
    s.screenAudio = o.value(QStringLiteral("screen_audio")).toBool();
    s.screenVideo = o.value(QStringLiteral("screen_video")).toBool();
    s.audioCapture = o.value(QStringLiteral("audio_capture")).toBool();
    s.videoCapture = o.value(QStringLiteral("video_capture")).toBool();
    s.screenCapture = o.value(QStringLiteral("screen_capture")).toBool();
    return s;
}

// sendStreamStateIfChanged() relies on this to decide whether a frame is due. A new flag has to be
// added here as well as to the two JSON methods, or a change of it would never be sent.
bool EngineCore::Streams::operator==(const Streams &o) const
{
    return audio == o.audio && video == o.video && screenAudio == o.screenAudio && screenVideo == o.screenVideo
        && audioCapture == o.audioCapture && videoCapture == o.videoCapture && screenCapture == o.screenCapture;
}

// Only stores its arguments. The timers and the link become children of this object in start(),
// and Qt wants children created in the thread their parent lives in.
EngineCore::EngineCore(const QString &appId, IRTCVideoEventHandler *handler, const EngineOptions &options,
                       std::function<QUrl()> serviceUrl)
    : m_appId(appId)
    , m_handler(handler)
    , m_options(options)
    , m_serviceUrl(std::move(serviceUrl))
{
}

EngineCore::~EngineCore()
{
    // Set before the media goes down, so that link signals and frames still to come are ignored by
    // the checks on this flag.
    m_stopped = true;
    // The media exists only once start() has run. After a regular stop() this is the second
    // shutdown() call, which the media layer has to accept.
    if (m_media)
        m_media->shutdown();
}

void EngineCore::start()
{
    // The media layer and the timers follow in the same call; other methods use m_link and m_media
    // without a null check.
    m_link = new ServiceLink(m_options, m_serviceUrl, this);
    connect(m_link, &ServiceLink::opened, this, &EngineCore::onOpened);
    connect(m_link, &ServiceLink::lost, this, &EngineCore::onLost);
    connect(m_link, &ServiceLink::failed, this, &EngineCore::onFailed);
    connect(m_link, &ServiceLink::frameReceived, this, &EngineCore::onFrame);
    // The core passes itself as the host, through which the media layer reports back by way of the
    // media... methods.
    m_media = createWebRtcMedia(m_options, this);

    m_statsTimer = new QTimer(this);
    m_statsTimer->setInterval(m_options.statsIntervalMs);
    connect(m_statsTimer, &QTimer::timeout, this, &EngineCore::reportStats);
    m_statsTimer->start();
    // Started with the timer, so the first reportStats() measures the real time since here.
    m_statsClock.start();

    // Gets no interval here and stays idle until setAudioReport() starts it.
    m_audioTimer = new QTimer(this);
    connect(m_audioTimer, &QTimer::timeout, this, &EngineCore::reportAudioLevels);

    m_screenWatch = new QTimer(this);
    // The check never runs more often than every 200 ms: a poll setting of 50 becomes 200, one of
    // 500 stays.
    m_screenWatch->setInterval(std::max(200, m_options.canvasPollMs));
    connect(m_screenWatch, &QTimer::timeout, this, &EngineCore::watchScreenSource);
}

// A second call does nothing. The flag is raised before the goodbyes are sent, so that onLost(),
// onFailed() and onFrame() stay quiet while the link is being closed and no reconnect work starts.
void EngineCore::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_statsTimer->stop();
    m_audioTimer->stop();
    m_screenWatch->stop();
    // Tell the service now instead of leaving it to wait out the grace
    // period of a dropped connection.
    for (auto &entry : m_rooms) {
        RoomRecord &r = entry.second;
        // A leave makes sense only for a room whose join frame went out on this connection;
        // joinSent is cleared by onLost().
        if (r.phase != Phase::Idle && r.joinSent && m_link->isOpen())
            m_link->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("leave")},
                                     {QStringLiteral("room_id"), r.roomId}});
        r.phase = Phase::Idle;
        // The gate is shared with whoever passed it to addRoom(). It is released wherever a room
        // turns idle, here without going through endRoom().
        if (r.gate)
            r.gate->busy = false;
    }
    if (m_msg.wanted && m_link->isOpen())
        m_link->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("logout")}});
    m_media->shutdown();
    // Has to come last: the leave and logout frames above need the connection.
    m_link->closeAndWait(1000);
}

// ---------------------------------------------------------------- connection

void EngineCore::updateWanted()
{
    bool wanted = m_msg.wanted;
    for (const auto &entry : m_rooms)
        wanted = wanted || entry.second.phase != Phase::Idle;
    m_link->setWanted(wanted);
}

// Replays the stored state in a fixed order: login, server parameters, queued messages, joins. It
// does the same for a first connection and a renewed one, which is why resumed is unused.
void EngineCore::onOpened(bool resumed)
{
    if (m_stopped)
        return;
    Q_UNUSED(resumed)
    if (m_msg.wanted) {
        sendLogin();
        if (m_msg.paramsWanted)
            sendParams();
    }
    // The list is copied and emptied first because sendOutgoing() puts a message back into
    // m_outbox when sending fails; walking the member itself would change it under the loop.
    const QList<Outgoing> outbox = m_outbox;
    m_outbox.clear();
    for (const Outgoing &o : outbox)
        sendOutgoing(o);
    for (auto &entry : m_rooms) {
        RoomRecord &r = entry.second;
        // No room is Joined at this point after a loss, since onLost() turned those into
        // Rejoining. Idle rooms stay out.
        if (r.phase == Phase::Joining || r.phase == Phase::Rejoining)
            sendJoin(r);
    }
}

// Prepares a silent recovery: accepted states are remembered as silent, joined rooms become
// Rejoining, and the work itself is left to onOpened(). If the connection can't be regained,
// onFailed() reports the end.
void EngineCore::onLost()
{
    if (m_stopped)
        return;
    // What was logged in is logged in again without telling the client; it
    // hears of it only if that fails.
    m_msg.silent = m_msg.loggedIn;
    // Cleared after it was copied into silent; the other way round the client would hear of a
    // login it never asked for again.
    m_msg.loggedIn = false;
    m_msg.paramsSilent = m_msg.paramsAccepted;
    m_msg.paramsAccepted = false;
    // Messages already sent may or may not have arrived, so they are reported as failed and not
    // repeated, which could deliver them twice. Those in m_outbox were never sent and wait for the
    // next opening. The copy keeps the loop independent of what a handler may set off.
    const QMap<qint64, bool> inflight = m_inflight;
    m_inflight.clear();
    for (auto it = inflight.begin(); it != inflight.end(); ++it)
        failMessage(it.key(), it.value(), kSendNoConnection);
    for (auto &entry : m_rooms) {
        RoomRecord &r = entry.second;
        r.joinSent = false;
        // Answers to frames of the old connection can no longer come; the rejoin carries the full
        // stream state instead.
        r.publishAcks.clear();
        // A room still Joining keeps its phase, so its result counts as a first join. The remotes
        // are kept too, because applySnapshot() compares them with the service's list after the
        // rejoin.
        if (r.phase == Phase::Joined) {
            r.phase = Phase::Rejoining;
            r.joinClock.restart();
        }
    }
}

// Gives up everything that waits for the service: messaging, queued and sent messages, and each
// room that is not idle. Nothing stays wanted, so a later opening would not bring any of it back
// by itself.
void EngineCore::onFailed(bool resumed)
{
    if (m_stopped)
        return;
    Q_UNUSED(resumed)
    if (m_msg.wanted) {
        // onLost() has already cleared loggedIn, so silent is what tells a lost login from one
        // that never succeeded. The first ends in onLogout(), the second in a failed login result.
        const bool wasLoggedIn = m_msg.silent || m_msg.loggedIn;
        // Parameters count as pending only if the client never got an answer: paramsSilent means
        // they had been accepted before the loss.
        const bool paramsPending = m_msg.paramsWanted && !m_msg.paramsSilent && !m_msg.paramsAccepted;
        m_msg.wanted = false;
        m_msg.loggedIn = false;
        m_msg.paramsWanted = false;
        m_msg.paramsAccepted = false;
        const QByteArray uid = m_msg.userId.toUtf8();
        if (wasLoggedIn)
            video([&](IRTCVideoEventHandler *h) { h->onLogout(); });
        else
            video([&](IRTCVideoEventHandler *h) {
                h->onLoginResult(uid.constData(), kLoginErrorCodeServerError, static_cast<int>(m_msg.since.elapsed()));
            });
        if (paramsPending)
            video([&](IRTCVideoEventHandler *h) { h->onServerParamsSetResult(kParamsNoConnection); });
    }
    const QList<Outgoing> outbox = m_outbox;
    m_outbox.clear();
    for (const Outgoing &o : outbox)
        failMessage(o.id, o.toServer, kSendNoConnection);
    const QMap<qint64, bool> inflight = m_inflight;
    m_inflight.clear();
    for (auto it = inflight.begin(); it != inflight.end(); ++it)
        failMessage(it.key(), it.value(), kSendNoConnection);
    for (auto &entry : m_rooms) {
        RoomRecord &r = entry.second;
        if (r.phase == Phase::Idle)
            continue;
        // Read before endRoom(), which resets the phase and with it the difference between a
        // failed join and a failed rejoin.
        const bool rejoin = r.phase == Phase::Rejoining;
        endRoom(r);
        reportRoomState(r, kRoomStateNoConnection, rejoin);
    }
}

// Sorts frames in three stages: those that concern the whole connection, those that need a room
// which is not idle, and those that need a joined room. The checks between the stages are what
// lets the later branches use r without testing it again.
void EngineCore::onFrame(const QJsonObject &frame, qint64 wireBytes)
{
    if (m_stopped)
        return;
    const QString type = frame.value(QStringLiteral("type")).toString();
    const QString roomId = frame.value(QStringLiteral("room_id")).toString();
    // Idle rooms are not found, so frames still arriving after a leave are dropped below. The
    // bytes are counted before the type is known, so ignored frames count as well.
    RoomRecord *r = roomId.isEmpty() ? nullptr : activeRoom(roomId);
    if (r)
        r->rxBytes += wireBytes;

    if (type == QLatin1String("login_result"))
        return onLoginResult(frame);
    if (type == QLatin1String("server_params_result"))
        return onParamsResult(frame);
    if (type == QLatin1String("send_result"))
        return onSendResult(frame);
    if (type == QLatin1String("message")) {
        const QByteArray from = frame.value(QStringLiteral("from")).toString().toUtf8();
        const QByteArray text = frame.value(QStringLiteral("message")).toString().toUtf8();
        if (from.isEmpty())
            return;
        video([&](IRTCVideoEventHandler *h) { h->onMessageReceived(from.constData(), text.constData()); });
        return;
    }
    if (type == QLatin1String("logged_out")) {
        qCWarning(lcZentra) << "zentra: logged out by the service:" << frame.value(QStringLiteral("reason")).toString();
        // Replacing the whole record also clears wanted, so onOpened() will not log in again after
        // the service ended the login.
        m_msg = Messaging();
        video([](IRTCVideoEventHandler *h) { h->onLogout(); });
        updateWanted();
        return;
    }
    // Nothing to do: logout() and leaveRoom() told the client when the request was made.
    if (type == QLatin1String("logout_result") || type == QLatin1String("leave_result"))
        return;
    if (type == QLatin1String("error")) {
        qCWarning(lcZentra).noquote() << QStringLiteral("zentra: the service refused a frame: %1 %2")
                                             .arg(frame.value(QStringLiteral("code")).toString(),
                                                  frame.value(QStringLiteral("about")).toString());
        return;
    }

    if (!r) {
        qCDebug(lcZentra) << "zentra: dropped a" << type << "frame of a room the engine is not in";
        return;
    }
    const QString userId = frame.value(QStringLiteral("user_id")).toString();
    // Comes before the test for Joined, since a room waiting for this answer is still Joining or
    // Rejoining.
    if (type == QLatin1String("join_result"))
        return onJoinResult(*r, frame);
    if (type == QLatin1String("stream_state_result")) {
        // take() removes the entry and returns 0 for an unknown number, so a repeated answer, or
        // one to a frame that only switched streams off, raises no callback. The number travels as
        // a JSON double, which is exact up to 2^53.
        const int newly = r->publishAcks.take(static_cast<qint64>(frame.value(QStringLiteral("seq")).toDouble()));
        // A missing code reads as -1 and counts as a refusal. The entry is gone by then in either
        // case.
        if (frame.value(QStringLiteral("code")).toInt(-1) != 0 || r->phase != Phase::Joined)
            return;
        const QByteArray uid = r->userId.toUtf8();
        if (newly & kStreamStateMain)
            room(*r, [&](IRTCRoomEventHandler *h) { h->onStreamPublishSuccess(uid.constData(), false); });
        if (newly & kStreamStateScreen)
            room(*r, [&](IRTCRoomEventHandler *h) { h->onStreamPublishSuccess(uid.constData(), true); });
        return;
    }
    // Until the join is answered, changes of members can be skipped: the join result brings the
    // full list, and applySnapshot() works from that.
    if (r->phase != Phase::Joined)
        return;
    if (type == QLatin1String("user_joined")) {
        const Streams streams = Streams::fromJson(frame.value(QStringLiteral("streams")).toObject());
        const QString extraInfo = frame.value(QStringLiteral("extra_info")).toString();
        if (userId.isEmpty() || userId == r->userId)
            return;
        // A user who is already known is updated rather than announced again: applyStreams()
        // reports just the differences, and onUserJoined() is not repeated.
        const auto known = r->remotes.find(userId);
        if (known != r->remotes.end()) {
            // Copied before the record is overwritten, as the comparison needs both states.
            const Streams was = known->second.streams;
            known->second.streams = streams;
            known->second.extraInfo = extraInfo;
            applyStreams(*r, userId, was, streams);
        } else {
            addRemote(*r, userId, extraInfo, streams);
        }
        return;
    }
    if (type == QLatin1String("user_left")) {
        const auto known = r->remotes.find(userId);
        if (known == r->remotes.end())
            return;
        // The user is removed before the handler hears of it, so the core's state is settled when
        // client code runs.
        r->remotes.erase(known);
        m_media->removeRemote(r->roomId, userId);
        const int reason = frame.value(QStringLiteral("reason")).toInt(kUserOfflineReasonQuit);
        const QByteArray uid = userId.toUtf8();
        room(*r, [&](IRTCRoomEventHandler *h) {
            // Keeps an unexpected number from the service within the known reasons; -1 becomes 0,
            // and one above the last reason becomes the last.
            h->onUserLeave(uid.constData(), static_cast<UserOfflineReason>(
                                                std::clamp(reason, 0, static_cast<int>(kUserOfflineReasonKickedByAdmin))));
        });
        return;
    }
    if (type == QLatin1String("stream_state")) {
        const auto known = r->remotes.find(userId);
        if (known == r->remotes.end())
            return;
        const Streams was = known->second.streams;
        known->second.streams = Streams::fromJson(frame.value(QStringLiteral("streams")).toObject());
        applyStreams(*r, userId, was, known->second.streams);
        return;
    }
    if (type == QLatin1String("room_removed")) {
        // Another connection of the same user took the seat.
        qCWarning(lcZentra) << "zentra: removed from room" << r->roomId << "by the service:"
                            << frame.value(QStringLiteral("reason")).toString();
        // No leave is sent, since the service has already removed the room. endRoom() keeps the
        // user id and the clock, which the report after it needs.
        endRoom(*r);
        reportRoomState(*r, kRoomStateJoinFailed, false, frame.value(QStringLiteral("reason")).toString());
        updateWanted();
        return;
    }
    qCDebug(lcZentra) << "zentra: ignored a frame of type" << type;
}

// ----------------------------------------------------------------- messaging

void EngineCore::login(const QString &token, const QString &userId)
{
    m_msg.wanted = true;
    m_msg.token = token;
    m_msg.userId = userId;
    m_msg.loggedIn = false;
    m_msg.silent = false;
    m_msg.paramsAccepted = false;
    m_msg.paramsWanted = false;
    m_msg.since.start();
    m_media->setLocalUser(userId, userId);
    updateWanted();
    if (m_link->isOpen())
        sendLogin();
}

void EngineCore::sendLogin()
{
    // Each attempt gets a new number, and onLoginResult() accepts just the latest. If logins went
    // out as 7 and 9, the answer to 7 is dropped.
    m_msg.loginSeq = nextSeq();
    m_link->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("login")},
                             {QStringLiteral("seq"), static_cast<double>(m_msg.loginSeq)},
                             {QStringLiteral("app_id"), m_appId},
                             {QStringLiteral("user_id"), m_msg.userId},
                             {QStringLiteral("token"), m_msg.token}});
}

// Ends a login attempt. Success after a reconnect stays silent, a refusal is reported in both
// cases.
void EngineCore::onLoginResult(const QJsonObject &frame)
{
    if (!m_msg.wanted || static_cast<qint64>(frame.value(QStringLiteral("seq")).toDouble()) != m_msg.loginSeq)
        return;
    // An answer without a code is taken as a server error, not as success.
    const int code = frame.value(QStringLiteral("code")).toInt(kLoginErrorCodeServerError);
    const QByteArray uid = m_msg.userId.toUtf8();
    const int elapsed = static_cast<int>(m_msg.since.elapsed());
    if (code == kLoginErrorCodeSuccess) {
        m_msg.loggedIn = true;
        const bool silent = m_msg.silent;
        m_msg.silent = false;
        if (!silent)
            video([&](IRTCVideoEventHandler *h) { h->onLoginResult(uid.constData(), code, elapsed); });
        return;
    }
    qCWarning(lcZentra) << "zentra: messaging login refused with" << code;
    // Without this onOpened() would repeat a refused login at each new connection. updateWanted()
    // below can then let go of the link if no room needs it.
    m_msg.wanted = false;
    m_msg.loggedIn = false;
    m_msg.silent = false;
    m_msg.paramsWanted = false;
    video([&](IRTCVideoEventHandler *h) { h->onLoginResult(uid.constData(), code, elapsed); });
    updateWanted();
}

// Tells the client at once instead of waiting for the service's answer, which onFrame() ignores.
// Messages already sent stay in m_inflight and still get their result, or fail in onLost().
void EngineCore::logout()
{
    const bool wasWanted = m_msg.wanted;
    if (wasWanted && m_link->isOpen())
        m_link->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("logout")},
                                 {QStringLiteral("seq"), static_cast<double>(nextSeq())}});
    // The logout frame goes out before this, because the test for sending it reads the record that
    // is wiped here.
    m_msg = Messaging();
    const QList<Outgoing> outbox = m_outbox;
    m_outbox.clear();
    for (const Outgoing &o : outbox)
        failMessage(o.id, o.toServer, kSendNotLoggedIn);
    video([](IRTCVideoEventHandler *h) { h->onLogout(); });
    updateWanted();
}

// Asks for a wanted login, not a finished one, so parameters may be set while the login is still
// on its way. On a closed link they are kept and onOpened() sends them after the login.
void EngineCore::setServerParams(const QString &signature, const QString &url)
{
    if (!m_msg.wanted) {
        video([](IRTCVideoEventHandler *h) { h->onServerParamsSetResult(kParamsNotLoggedIn); });
        return;
    }
    m_msg.signature = signature;
    m_msg.url = url;
    m_msg.paramsWanted = true;
    // A fresh call always gets an answer, even if earlier parameters were being renewed silently.
    m_msg.paramsSilent = false;
    if (m_link->isOpen())
        sendParams();
}

void EngineCore::sendParams()
{
    m_msg.paramsSeq = nextSeq();
    m_link->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("server_params")},
                             {QStringLiteral("seq"), static_cast<double>(m_msg.paramsSeq)},
                             {QStringLiteral("signature"), m_msg.signature},
                             {QStringLiteral("url"), m_msg.url}});
}

// Code 200 means accepted; a missing code reads as 0 and counts as refused. A renewal after a
// reconnect is reported only when it was refused, since the client already heard of the first
// success.
void EngineCore::onParamsResult(const QJsonObject &frame)
{
    if (static_cast<qint64>(frame.value(QStringLiteral("seq")).toDouble()) != m_msg.paramsSeq)
        return;
    const int code = frame.value(QStringLiteral("code")).toInt(0);
    const bool silent = m_msg.paramsSilent;
    m_msg.paramsSilent = false;
    if (code == 200)
        m_msg.paramsAccepted = true;
    else
        qCWarning(lcZentra) << "zentra: server parameters refused with" << code;
    if (!silent || code != 200)
        video([&](IRTCVideoEventHandler *h) { h->onServerParamsSetResult(code); });
}

// Each message ends in one result: failed at once without a login, otherwise after it went through
// m_outbox or m_inflight.
void EngineCore::sendMessage(qint64 id, const QString &to, const QString &message, bool toServer)
{
    if (!m_msg.wanted) {
        failMessage(id, toServer, kSendNotLoggedIn);
        return;
    }
    const Outgoing o{id, to, message, toServer};
    if (m_link->isOpen())
        sendOutgoing(o);
    else
        m_outbox << o;
}

// Sends one message and moves it to the in-flight map, where onSendResult() finds it by id. The
// map keeps only the kind of message, so the text can't be sent again from there.
void EngineCore::sendOutgoing(const Outgoing &o)
{
    QJsonObject frame{{QStringLiteral("msg_id"), static_cast<double>(o.id)}, {QStringLiteral("message"), o.message}};
    if (o.toServer) {
        frame.insert(QStringLiteral("type"), QStringLiteral("server_message"));
    } else {
        frame.insert(QStringLiteral("type"), QStringLiteral("user_message"));
        frame.insert(QStringLiteral("to"), o.to);
    }
    // Zero bytes written means the link did not take the frame. The message goes back to the queue
    // for the next onOpened() and is not reported as failed.
    if (m_link->send(frame) == 0) {
        m_outbox << o;
        return;
    }
    m_inflight.insert(o.id, o.toServer);
}

// Delivers the final result of a message whatever it is: onSendResult() passes on the service's
// own error value here, and the other callers pass a local one. The kind of message picks the
// callback, and only server messages carry an acknowledgement text.
void EngineCore::failMessage(qint64 id, bool toServer, int error, const QString &ack)
{
    if (toServer) {
        ServerACKMsg msg;
        // The acknowledgement is cut to one byte less than the buffer, so a buffer of 512 bytes
        // would take at most 511. The length is set to the bytes copied.
        const QByteArray bytes = ack.toUtf8().left(static_cast<int>(sizeof msg.data) - 1);
        std::memcpy(msg.data, bytes.constData(), static_cast<size_t>(bytes.size()));
        msg.length = bytes.size();
        video([&](IRTCVideoEventHandler *h) { h->onServerMessageSendResult(id, error, msg); });
    } else {
        video([&](IRTCVideoEventHandler *h) { h->onUserMessageSendResultOutsideRoom(id, error); });
    }
}

void EngineCore::onSendResult(const QJsonObject &frame)
{
    const qint64 id = static_cast<qint64>(frame.value(QStringLiteral("msg_id")).toDouble());
    const auto it = m_inflight.find(id);
    // An unknown id belongs to a message that was already reported, for instance by onLost().
    // Ignoring it keeps the client from getting two results for one message.
    if (it == m_inflight.end())
        return;
    const bool toServer = it.value();
    m_inflight.erase(it);
    failMessage(id, toServer, frame.value(QStringLiteral("error")).toInt(kSendNoConnection),
                frame.value(QStringLiteral("ack")).toString());
}

// --------------------------------------------------------------------- rooms

EngineCore::RoomRecord *EngineCore::roomByHandle(int handle)
{
    // The pointer refers to the record inside the map and is good until removeRoom() erases that
    // handle. An unknown handle gives null, which the callers test for.
    const auto it = m_rooms.find(handle);
    return it == m_rooms.end() ? nullptr : &it->second;
}

// Looks rooms up by id for frames and media events, which don't know handles. Several records may
// share an id, but joinRoom() lets just one of them be active, so the first match is the right
// one.
EngineCore::RoomRecord *EngineCore::activeRoom(const QString &roomId)
{
    for (auto &entry : m_rooms) {
        if (entry.second.roomId == roomId && entry.second.phase != Phase::Idle)
            return &entry.second;
    }
    return nullptr;
}

void EngineCore::addRoom(int handle, const QString &roomId, std::shared_ptr<RoomGate> gate)
{
    RoomRecord r;
    r.handle = handle;
    r.roomId = roomId;
    r.gate = std::move(gate);
    // emplace() leaves an existing record alone, so each handle has to be new.
    m_rooms.emplace(handle, std::move(r));
}

// Ends a room whose object is going away. Unlike leaveRoom() it raises no callback.
void EngineCore::removeRoom(int handle)
{
    RoomRecord *r = roomByHandle(handle);
    if (!r)
        return;
    if (r->phase != Phase::Idle) {
        if (r->joinSent)
            sendRoomFrame(*r, QJsonObject{{QStringLiteral("type"), QStringLiteral("leave")},
                                          {QStringLiteral("room_id"), r->roomId}});
        // Has to run before the record is erased, as it releases the gate and takes the room out
        // of the media layer.
        endRoom(*r);
    }
    m_rooms.erase(handle);
    updateWanted();
}

// Only an idle room can start a join. All data of the stay is reset here and then kept for the
// whole stay, so that sendJoin() can repeat the join after a loss without asking the client.
void EngineCore::joinRoom(int handle, const QString &token, const QString &userId, const QString &extraInfo,
                          const RTCRoomConfig &config)
{
    RoomRecord *r = roomByHandle(handle);
    if (!r || r->phase != Phase::Idle)
        return;
    if (activeRoom(r->roomId)) {
        // Two rooms of one id would receive each other's frames.
        r->userId = userId;
        // This attempt ends before a phase was entered, so endRoom() is not used; it would also
        // remove the media room of that id, which belongs to the other record.
        if (r->gate)
            r->gate->busy = false;
        reportRoomState(*r, kRoomStateJoinFailed, false, QStringLiteral("already in this room"));
        return;
    }
    r->token = token;
    r->userId = userId;
    r->extraInfo = extraInfo;
    r->config = config;
    // Auto publishing covers camera and microphone; the screen streams start unpublished. Whatever
    // setRoomPublished() stored while the room was idle is replaced here.
    r->published = Streams();
    r->published.audio = config.is_auto_publish;
    r->published.video = config.is_auto_publish;
    r->sent = Streams();
    r->joinSent = false;
    r->phase = Phase::Joining;
    r->remotes.clear();
    r->txBytes = r->rxBytes = r->reportedTx = r->reportedRx = 0;
    // Started before the connection is known to be open, so the elapsed time the client sees
    // includes the wait for it.
    r->joinClock.start();
    m_media->setLocalUser(userId, userNameOf(extraInfo, userId));
    updateWanted();
    if (m_link->isOpen())
        sendJoin(*r);
}

// Joins what is kept per room, the published flags, with what the engine has once for all rooms,
// the captures. A change of a capture therefore shows up in each joined room.
EngineCore::Streams EngineCore::currentStreams(const RoomRecord &r) const
{
    Streams s = r.published;
    s.audioCapture = m_audioEffective;
    s.videoCapture = m_videoEffective;
    s.screenCapture = m_screenVideo;
    return s;
}

// Adds the bytes written to the room's traffic, which roomStats() turns into rates. A frame that
// could not be sent adds 0.
qint64 EngineCore::sendRoomFrame(RoomRecord &r, const QJsonObject &frame)
{
    const qint64 bytes = m_link->send(frame);
    r.txBytes += bytes;
    return bytes;
}

void EngineCore::sendJoin(RoomRecord &r)
{
    r.joinSeq = nextSeq();
    // Remembers what the join frame announces, so onJoinResult() can tell which streams it
    // published and whether something changed in the meantime.
    r.sent = currentStreams(r);
    r.joinSent = sendRoomFrame(r, QJsonObject{{QStringLiteral("type"), QStringLiteral("join")},
                                              {QStringLiteral("seq"), static_cast<double>(r.joinSeq)},
                                              {QStringLiteral("room_id"), r.roomId},
                                              {QStringLiteral("user_id"), r.userId},
                                              {QStringLiteral("app_id"), m_appId},
                                              {QStringLiteral("token"), r.token},
                                              {QStringLiteral("extra_info"), r.extraInfo},
                                              {QStringLiteral("streams"), r.sent.toJson()}})
        > 0;
}

// Compares the wanted state with the one last sent and sends the whole new state if they differ.
// Callers may call it freely: it does nothing for unchanged rooms and for those not joined.
void EngineCore::sendStreamStateIfChanged(RoomRecord &r)
{
    if (r.phase != Phase::Joined)
        return;
    const Streams now = currentStreams(r);
    if (now == r.sent)
        return;
    // Only streams being switched on need a success callback later. With audio already on, adding
    // video gives the main bit; switching audio off sends a frame but leaves the mask at 0, and
    // nothing is stored for its answer.
    int newly = 0;
    if ((now.audio && !r.sent.audio) || (now.video && !r.sent.video))
        newly |= kStreamStateMain;
    if ((now.screenAudio && !r.sent.screenAudio) || (now.screenVideo && !r.sent.screenVideo))
        newly |= kStreamStateScreen;
    const qint64 seq = nextSeq();
    if (newly)
        r.publishAcks.insert(seq, newly);
    // Set without looking at the send result. If the connection is gone, the room will rejoin, and
    // the join frame carries the full state anyway.
    r.sent = now;
    sendRoomFrame(r, QJsonObject{{QStringLiteral("type"), QStringLiteral("stream_state")},
                                 {QStringLiteral("seq"), static_cast<double>(seq)},
                                 {QStringLiteral("room_id"), r.roomId},
                                 {QStringLiteral("streams"), now.toJson()}});
}

void EngineCore::reportRoomState(RoomRecord &r, int state, bool rejoin, const QString &reason)
{
    // The clock may never have been started, as when joinRoom() refuses a second room of one id;
    // the time is then 0. A first join after 120 ms gives {"elapsed":120,"join_type":0}, a rejoin
    // has join_type 1.
    QJsonObject extra{{QStringLiteral("elapsed"), static_cast<double>(r.joinClock.isValid() ? r.joinClock.elapsed() : 0)},
                      {QStringLiteral("join_type"), rejoin ? 1 : 0}};
    if (!reason.isEmpty())
        extra.insert(QStringLiteral("reason"), reason);
    // The byte arrays own the text behind the raw pointers and have to live until the handler
    // returns.
    const QByteArray roomId = r.roomId.toUtf8();
    const QByteArray uid = r.userId.toUtf8();
    const QByteArray text = compact(extra);
    room(r, [&](IRTCRoomEventHandler *h) { h->onRoomStateChanged(roomId.constData(), uid.constData(), state, text.constData()); });
}

// The common end of a stay. It neither sends a leave nor tells the client, both of which are up to
// the caller. User id, clocks and byte counts survive, so a report can still be made afterwards,
// but the remotes are gone.
void EngineCore::endRoom(RoomRecord &r)
{
    r.phase = Phase::Idle;
    if (r.gate)
        r.gate->busy = false;
    r.joinSent = false;
    r.publishAcks.clear();
    r.remotes.clear();
    r.mediaDown = false;
    m_media->removeRoom(r.roomId);
}

// Gives the media layer the full publishing state of both streams. Everything is off unless the
// room is Joined, so the phase has to be set before this is called.
void EngineCore::updateMediaPublishing(RoomRecord &r)
{
    const bool joined = r.phase == Phase::Joined;
    m_media->setPublished(r.roomId, kStreamIndexMain, joined && r.published.audio, joined && r.published.video);
    m_media->setPublished(r.roomId, kStreamIndexScreen, joined && r.published.screenAudio,
                          joined && r.published.screenVideo);
}

// A join without usable media details is no failure; the room goes on without media.
void EngineCore::joinMedia(RoomRecord &r, const QJsonValue &media)
{
    MediaAccess access;
    if (!MediaAccess::fromJson(media.toObject(), &access)) {
        // Logged once, not at each rejoin. The flag is cleared when usable details arrive, so a
        // later absence is logged again.
        if (!r.mediaAbsenceLogged)
            qCInfo(lcZentra) << "zentra: room" << r.roomId
                             << (media.isUndefined() ? "has no media server" : "came with unusable media details")
                             << "- the call runs on signalling only";
        r.mediaAbsenceLogged = true;
        return;
    }
    r.mediaAbsenceLogged = false;
    m_media->joinMediaRoom(r.roomId, r.userId, access);
}

// Completes a join or rejoin. The client hears of the room first, then of its members, then of its
// own published streams, and the phase is tested again after callbacks because a handler may have
// left.
void EngineCore::onJoinResult(RoomRecord &r, const QJsonObject &frame)
{
    // An answer counts only while one is awaited and only for the latest join frame, so an answer
    // to a join from an earlier stay can't complete the present one.
    if ((r.phase != Phase::Joining && r.phase != Phase::Rejoining)
        || static_cast<qint64>(frame.value(QStringLiteral("seq")).toDouble()) != r.joinSeq)
        return;
    // Kept now, because the phase that shows it is overwritten in both branches below.
    const bool rejoin = r.phase == Phase::Rejoining;
    const int code = frame.value(QStringLiteral("code")).toInt(kRoomStateJoinFailed);
    if (code != kRoomStateJoined) {
        qCWarning(lcZentra) << "zentra: joining room" << r.roomId << "refused with" << code;
        endRoom(r);
        reportRoomState(r, code, rejoin);
        updateWanted();
        return;
    }
    r.phase = Phase::Joined;
    // Not restarted on a rejoin, so the duration in the statistics spans the interruptions.
    if (!rejoin)
        r.inRoom.start();
    joinMedia(r, frame.value(QStringLiteral("media")));
    // Works only after the phase was set to Joined above; before that it would switch the streams
    // off.
    updateMediaPublishing(r);
    reportRoomState(r, kRoomStateJoined, rejoin);
    if (r.phase != Phase::Joined)
        return; // the handler left the room
    applySnapshot(r, frame.value(QStringLiteral("members")).toArray());
    if (r.phase != Phase::Joined)
        return;
    const QByteArray uid = r.userId.toUtf8();
    // The join frame itself announced these streams, so its acceptance is their publishing
    // success. After a rejoin the client has heard this already.
    if (!rejoin && (r.sent.audio || r.sent.video))
        room(r, [&](IRTCRoomEventHandler *h) { h->onStreamPublishSuccess(uid.constData(), false); });
    if (!rejoin && (r.sent.screenAudio || r.sent.screenVideo))
        room(r, [&](IRTCRoomEventHandler *h) { h->onStreamPublishSuccess(uid.constData(), true); });
    // Publishing changed while the join was on its way.
    sendStreamStateIfChanged(r);
}

// Brings the remotes in line with the service's member list: first those who left, then new ones,
// then changes of known ones. After a first join there are no remotes yet, so each member is
// simply added.
void EngineCore::applySnapshot(RoomRecord &r, const QJsonArray &members)
{
    std::map<QString, std::pair<QString, Streams>> now;
    for (const QJsonValue &v : members) {
        const QJsonObject m = v.toObject();
        const QString userId = m.value(QStringLiteral("user_id")).toString();
        if (userId.isEmpty() || userId == r.userId)
            continue;
        // Assigning by key means that a user listed twice counts once, with the last entry.
        now[userId] = {m.value(QStringLiteral("extra_info")).toString(),
                       Streams::fromJson(m.value(QStringLiteral("streams")).toObject())};
    }
    // After a rejoin the service's list is the truth: whoever it no longer
    // has was dropped while this engine was away.
    std::vector<QString> gone;
    // The ids are collected before anything is erased, since erasing inside this loop would
    // invalidate its iterator.
    for (const auto &entry : r.remotes) {
        if (!now.count(entry.first))
            gone.push_back(entry.first);
    }
    for (const QString &userId : gone) {
        r.remotes.erase(userId);
        m_media->removeRemote(r.roomId, userId);
        const QByteArray uid = userId.toUtf8();
        room(r, [&](IRTCRoomEventHandler *h) { h->onUserLeave(uid.constData(), kUserOfflineReasonDropped); });
    }
    for (const auto &entry : now) {
        const auto known = r.remotes.find(entry.first);
        if (known == r.remotes.end()) {
            addRemote(r, entry.first, entry.second.first, entry.second.second);
            continue;
        }
        // Going through applyStreams() with old and new state announces only what changed during
        // the absence; an unchanged user causes no callback.
        const Streams was = known->second.streams;
        known->second.streams = entry.second.second;
        known->second.extraInfo = entry.second.first;
        applyStreams(r, entry.first, was, entry.second.second);
    }
}

void EngineCore::addRemote(RoomRecord &r, const QString &userId, const QString &extraInfo, const Streams &streams)
{
    // Stored without streams at first, so the comparison with an empty state below announces each
    // one after onUserJoined(). While the media connection is down the user starts as stalled,
    // which holds back the report of a running camera until video arrives.
    r.remotes[userId] = RemoteUser{extraInfo, Streams(), r.mediaDown};
    const QByteArray uid = userId.toUtf8();
    const QByteArray extra = extraInfo.toUtf8();
    const int elapsed = static_cast<int>(r.joinClock.elapsed());
    room(r, [&](IRTCRoomEventHandler *h) {
        UserInfo info;
        info.uid = uid.constData();
        info.extra_info = extra.constData();
        h->onUserJoined(info, elapsed);
    });
    // Looked up again because the handler may have left the room, which empties the remotes and
    // would leave an older iterator dangling.
    const auto it = r.remotes.find(userId);
    if (it == r.remotes.end())
        return;
    it->second.streams = streams;
    applyStreams(r, userId, Streams(), streams);
}

// Turns the difference between two stream states into callbacks: removals first, then additions
// with their subscriptions, then captures. The caller has already stored the new state in the
// record.
void EngineCore::applyStreams(RoomRecord &r, const QString &userId, const Streams &was, const Streams &now)
{
    const QByteArray uid = userId.toUtf8();
    const QByteArray roomId = r.roomId.toUtf8();
    auto bits = [](bool audio, bool video) { return (audio ? kMediaStreamTypeAudio : 0) | (video ? kMediaStreamTypeVideo : 0); };

    // A user who goes from audio only to video only gives mainAdded = video and mainRemoved =
    // audio, so the client sees the audio unpublished and then the video published. Equal states
    // give 0 everywhere.
    const int mainAdded = bits(now.audio && !was.audio, now.video && !was.video);
    const int mainRemoved = bits(!now.audio && was.audio, !now.video && was.video);
    const int screenAdded = bits(now.screenAudio && !was.screenAudio, now.screenVideo && !was.screenVideo);
    const int screenRemoved = bits(!now.screenAudio && was.screenAudio, !now.screenVideo && was.screenVideo);
    const RTCRoomConfig &config = r.config;
    // The media layer gets the full state, not the difference, and gets it before the client hears
    // anything.
    m_media->setRemotePublished(StreamKey{r.roomId, userId, kStreamIndexMain}, now.audio, now.video);
    m_media->setRemotePublished(StreamKey{r.roomId, userId, kStreamIndexScreen}, now.screenAudio, now.screenVideo);

    if (mainRemoved)
        room(r, [&](IRTCRoomEventHandler *h) {
            h->onUserUnpublishStream(uid.constData(), static_cast<MediaStreamType>(mainRemoved), kStreamRemoveReasonUnpublish);
        });
    if (screenRemoved)
        room(r, [&](IRTCRoomEventHandler *h) {
            h->onUserUnpublishScreen(uid.constData(), static_cast<MediaStreamType>(screenRemoved), kStreamRemoveReasonUnpublish);
        });
    if (mainAdded) {
        room(r, [&](IRTCRoomEventHandler *h) { h->onUserPublishStream(uid.constData(), static_cast<MediaStreamType>(mainAdded)); });
        if (config.is_auto_subscribe_audio || config.is_auto_subscribe_video) {
            SubscribeConfig sub;
            sub.is_screen = false;
            // Describes the whole subscription, not just what was added: if audio was on and video
            // joins it, both flags are true as long as both kinds are subscribed automatically.
            sub.sub_audio = config.is_auto_subscribe_audio && now.audio;
            sub.sub_video = config.is_auto_subscribe_video && now.video;
            room(r, [&](IRTCRoomEventHandler *h) { h->onStreamSubscribed(kSubscribeStateSuccess, uid.constData(), sub); });
        }
    }
    if (screenAdded) {
        room(r, [&](IRTCRoomEventHandler *h) { h->onUserPublishScreen(uid.constData(), static_cast<MediaStreamType>(screenAdded)); });
        if (config.is_auto_subscribe_audio || config.is_auto_subscribe_video) {
            SubscribeConfig sub;
            sub.is_screen = true;
            sub.sub_audio = config.is_auto_subscribe_audio && now.screenAudio;
            sub.sub_video = config.is_auto_subscribe_video && now.screenVideo;
            room(r, [&](IRTCRoomEventHandler *h) { h->onStreamSubscribed(kSubscribeStateSuccess, uid.constData(), sub); });
        }
    }
    // Found anew because the callbacks above may have emptied the remotes. While a user counts as
    // stalled, a change of the camera is not reported here; unstallVideo() reads the stored state
    // later and reports a running camera then.
    const auto user = r.remotes.find(userId);
    const bool stalled = user != r.remotes.end() && user->second.videoStalled;
    if (now.videoCapture != was.videoCapture && !stalled)
        reportVideoCapture(r, userId, now.videoCapture);
    // Audio capture has no stalled state, so its changes are reported directly.
    if (now.audioCapture != was.audioCapture)
        video([&](IRTCVideoEventHandler *h) {
            if (now.audioCapture)
                h->onUserStartAudioCapture(roomId.constData(), uid.constData());
            else
                h->onUserStopAudioCapture(roomId.constData(), uid.constData());
        });
}

void EngineCore::leaveRoom(int handle)
{
    RoomRecord *r = roomByHandle(handle);
    if (!r || r->phase == Phase::Idle)
        return;
    if (r->joinSent)
        sendRoomFrame(*r, QJsonObject{{QStringLiteral("type"), QStringLiteral("leave")},
                                      {QStringLiteral("seq"), static_cast<double>(nextSeq())},
                                      {QStringLiteral("room_id"), r->roomId}});
    // Taken before endRoom(), which clears the remotes and would bring the user count down to 1.
    // The interval of 0 makes the service rates 0, while the totals stay valid.
    const RtcRoomStats stats = roomStats(*r, 0);
    endRoom(*r);
    // The room is already idle and its gate released when the handler runs.
    room(*r, [&](IRTCRoomEventHandler *h) { h->onLeaveRoom(stats); });
    updateWanted();
}

// Changes the flags named by the type bits and leaves the others alone; both bits may be set at
// once. Any index other than the main one means the screen.
void EngineCore::setRoomPublished(int handle, int index, int typeBits, bool publish)
{
    RoomRecord *r = roomByHandle(handle);
    if (!r)
        return;
    if (index == kStreamIndexMain) {
        if (typeBits & kMediaStreamTypeAudio)
            r->published.audio = publish;
        if (typeBits & kMediaStreamTypeVideo)
            r->published.video = publish;
    } else {
        if (typeBits & kMediaStreamTypeAudio)
            r->published.screenAudio = publish;
        if (typeBits & kMediaStreamTypeVideo)
            r->published.screenVideo = publish;
    }
    // During a join the flags are just stored. They reach the service with sendJoin() if it is
    // still to come, or with the comparison at the end of onJoinResult().
    if (r->phase == Phase::Joined) {
        updateMediaPublishing(*r);
        sendStreamStateIfChanged(*r);
    }
}

// ------------------------------------------------------------------ captures

void EngineCore::setCapture(Capture which, bool on)
{
    switch (which) {
    case Capture::Audio:
        m_audioRequested = on;
        break;
    case Capture::Video:
        m_videoRequested = on;
        break;
    case Capture::ScreenAudio:
        m_screenAudioRequested = on;
        break;
    }
    // Read before applyCaptures() overwrites them.
    const bool audioWas = m_audioEffective;
    const bool videoWas = m_videoEffective;
    applyCaptures();
    // A start that finds no device fails; one that is already running says
    // nothing again.
    if (which == Capture::Audio) {
        // Starting without a microphone leaves the effective state false before and after, so
        // applyCaptures() sees no change and the failure has to be told here.
        if (on && !m_audioEffective)
            video([](IRTCVideoEventHandler *h) {
                h->onLocalAudioStateChanged(kLocalAudioStreamStateFailed, kLocalAudioStreamErrorRecordFailure);
            });
        else if (!on && !audioWas)
            video([](IRTCVideoEventHandler *h) {
                h->onLocalAudioStateChanged(kLocalAudioStreamStateStopped, kLocalAudioStreamErrorOk);
            });
    }
    if (which == Capture::Video) {
        if (on && !m_videoEffective)
            video([](IRTCVideoEventHandler *h) {
                h->onLocalVideoStateChanged(kStreamIndexMain, kLocalVideoStreamStateFailed,
                                            kLocalVideoStreamErrorDeviceNotFound);
            });
        else if (!on && !videoWas)
            video([](IRTCVideoEventHandler *h) {
                h->onLocalVideoStateChanged(kStreamIndexMain, kLocalVideoStreamStateStopped, kLocalVideoStreamErrorOk);
            });
    }
}

// The one place that turns requests, devices and settings into running captures. It rebuilds both
// sources from the members, hands them over whole, reports captures that started or ended, and
// finally updates the rooms. Members have to be set before it is called.
void EngineCore::applyCaptures()
{
    DeviceRegistry &devices = DeviceRegistry::instance();
    // A capture runs only if it is asked for and a device is there. The request stays set without
    // a device, so a capture starts by itself when devicesChanged() brings one.
    const bool audio = m_audioRequested && !devices.current(DeviceKind::Microphone).empty();
    const bool video = m_videoRequested && !devices.current(DeviceKind::Camera).empty();
    const bool audioChanged = audio != m_audioEffective;
    const bool videoChanged = video != m_videoEffective;
    m_audioEffective = audio;
    m_videoEffective = video;

    LocalSource main;
    main.audio = audio;
    main.video = video;
    main.width = m_encoder.width;
    main.height = m_encoder.height;
    main.frameRate = m_encoder.frame_rate;
    // Negative bitrates are passed on as 0.
    main.maxKbps = std::max(0, m_encoder.max_bitrate);
    main.minKbps = std::max(0, m_encoder.min_bitrate);
    main.preference = m_encoder.encoder_preference;
    main.audioKbps = m_audioKbps;
    main.camera = devices.current(DeviceKind::Camera);
    main.microphone = devices.current(DeviceKind::Microphone);
    main.beauty = m_beauty;
    main.audioProfile = m_audioProfile;
    m_media->setLocalSource(kStreamIndexMain, main);
    m_media->setAudioOutput(devices.current(DeviceKind::Speaker));
    LocalSource screen;
    // Sound of the screen is tied to its picture: a request for it waits until a screen capture
    // runs.
    screen.audio = m_screenAudioRequested && m_screenVideo;
    screen.video = m_screenVideo;
    screen.width = m_screenEncoder.width;
    screen.height = m_screenEncoder.height;
    screen.frameRate = m_screenEncoder.frame_rate;
    screen.maxKbps = std::max(0, m_screenEncoder.max_bitrate);
    screen.minKbps = std::max(0, m_screenEncoder.min_bitrate);
    screen.preference = m_screenEncoder.encoder_preference;
    screen.audioProfile = m_audioProfile;
    screen.screenType = m_screenType;
    screen.screenId = m_screenId;
    screen.audioKbps = m_audioKbps;
    m_media->setLocalSource(kStreamIndexScreen, screen);

    // A capture still asked for whose device went away has failed; one
    // that was asked to stop has stopped.
    const bool audioLost = !audio && m_audioRequested;
    const bool videoLost = !video && m_videoRequested;
    // Only a change is reported, so calls for a new encoder setting stay silent. The local
    // variables audio and video hide the method of the same name, hence this->video.
    if (audioChanged)
        this->video([audio, audioLost](IRTCVideoEventHandler *h) {
            h->onLocalAudioStateChanged(audio       ? kLocalAudioStreamStateRecording
                                            : audioLost ? kLocalAudioStreamStateFailed
                                                        : kLocalAudioStreamStateStopped,
                                        audioLost ? kLocalAudioStreamErrorRecordFailure : kLocalAudioStreamErrorOk);
        });
    if (videoChanged)
        this->video([video, videoLost](IRTCVideoEventHandler *h) {
            h->onLocalVideoStateChanged(kStreamIndexMain,
                                        video       ? kLocalVideoStreamStateRecording
                                            : videoLost ? kLocalVideoStreamStateFailed
                                                        : kLocalVideoStreamStateStopped,
                                        videoLost ? kLocalVideoStreamErrorDeviceNotFound : kLocalVideoStreamErrorOk);
        });
    // Rooms whose state is the same as the one last sent are skipped inside, so a pure settings
    // change sends no frames.
    for (auto &entry : m_rooms)
        sendStreamStateIfChanged(entry.second);
}

// Called during a running capture it switches to the new source; the client then gets no second
// recording state.
void EngineCore::startScreenCapture(ScreenCaptureSourceType type, intptr_t id)
{
    const bool was = m_screenVideo;
    m_screenVideo = true;
    m_screenType = type;
    m_screenId = id;
    applyCaptures();
    if (!was)
        video([](IRTCVideoEventHandler *h) {
            h->onLocalVideoStateChanged(kStreamIndexScreen, kLocalVideoStreamStateRecording, kLocalVideoStreamErrorOk);
        });
    // Starting a running timer restarts it, so a new source gets a full interval before its first
    // check.
    m_screenWatch->start();
}

// The request for screen audio is left set, so the next screen capture has sound again without a
// new call.
void EngineCore::stopScreenCapture()
{
    m_screenWatch->stop();
    if (!m_screenVideo)
        return;
    // Cleared before applyCaptures(), which derives both the screen picture and its sound from it.
    m_screenVideo = false;
    applyCaptures();
    video([](IRTCVideoEventHandler *h) {
        h->onLocalVideoStateChanged(kStreamIndexScreen, kLocalVideoStreamStateStopped, kLocalVideoStreamErrorOk);
    });
}

// Runs on the timer while the screen is shared and ends the capture once its window or screen no
// longer exists.
void EngineCore::watchScreenSource()
{
    if (!m_screenVideo) {
        m_screenWatch->stop();
        return;
    }
    // The X connection is opened at the first check and then kept. Without X11 the pointer stays
    // null and is passed on as such.
    if (!m_x && x11Available())
        m_x = std::make_unique<XConnection>();
    if (sourceExists(m_x.get(), m_screenType, m_screenId))
        return;
    qCInfo(lcZentra) << "zentra: the shared source went away";
    const QByteArray id = QByteArray::number(static_cast<qlonglong>(m_screenId));
    // The client first learns that the source is gone, and then, from stopScreenCapture(), that
    // the stream has stopped. The id is passed as decimal text.
    video([&](IRTCVideoEventHandler *h) {
        h->onVideoDeviceStateChanged(id.constData(), kRTCVideoDeviceTypeScreenCaptureDevice, kMediaDeviceStateStopped,
                                     kMediaDeviceErrorDeviceDisconnected);
    });
    stopScreenCapture();
}

void EngineCore::setVideoEncoder(const VideoEncoderConfig &config)
{
    // Stored even while no capture runs, so it applies to the next start as well.
    m_encoder = config;
    applyCaptures();
}

void EngineCore::setScreenEncoder(const ScreenVideoEncoderConfig &config)
{
    m_screenEncoder = config;
    applyCaptures();
}

void EngineCore::setAudioProfile(int profile)
{
    // Opus at what each profile promises: speech, speech on a weak line,
    // music-grade sound.
    static constexpr int kKbps[] = {32, 24, 64};
    // Clamping keeps the index inside the table: profile 5 becomes 2 and gives 64 kbit/s, -1
    // becomes 0 and gives 32.
    m_audioProfile = std::clamp(profile, 0, 2);
    m_audioKbps = kKbps[m_audioProfile];
    applyCaptures();
}

void EngineCore::setCanvas(const StreamKey &key, const VideoCanvas &canvas)
{
    m_media->setCanvas(key, canvas);
}

void EngineCore::setMirror(bool mirrored, bool sent)
{
    m_media->setMirror(mirrored, sent);
}

void EngineCore::setBeauty(const BeautyLevels &levels)
{
    // Unchanged levels would only hand the same sources to the media layer again.
    if (levels == m_beauty)
        return;
    m_beauty = levels;
    applyCaptures();
}

void EngineCore::mediaCaptureFailed(bool isVideo, const std::string &device, MediaDeviceError error)
{
    // A device that is going away often fails before the system says it
    // went; its removal is the news then, and the capture moves on with it.
    QTimer::singleShot(kGoneGraceMs, this, [this, isVideo, device, error] {
        DeviceRegistry &devices = DeviceRegistry::instance();
        const DeviceKind kind = isVideo ? DeviceKind::Camera : DeviceKind::Microphone;
        // After 400 ms the failure is still news only if the device is listed and still the chosen
        // one. Otherwise it was removed or replaced, and devicesChanged() has dealt with it.
        if (!devices.contains(kind, device) || devices.current(kind) != device)
            return;
        qCWarning(lcZentra).noquote() << "zentra:" << (isVideo ? "the camera" : "the microphone")
                                      << QString::fromStdString(device) << "failed, error" << error;
        if (isVideo) {
            // Translates the device error into the stream error; what has no counterpart becomes a
            // general capture failure. The client gets both, one for the device and one for the
            // stream.
            const LocalVideoStreamError local = error == kMediaDeviceErrorDeviceNoPermission ? kLocalVideoStreamErrorDeviceNoPermission
                : error == kMediaDeviceErrorDeviceBusy     ? kLocalVideoStreamErrorDeviceBusy
                : error == kMediaDeviceErrorDeviceNotFound ? kLocalVideoStreamErrorDeviceNotFound
                                                           : kLocalVideoStreamErrorCaptureFailure;
            video([&](IRTCVideoEventHandler *h) {
                h->onVideoDeviceStateChanged(device.c_str(), kRTCVideoDeviceTypeCaptureDevice,
                                             kMediaDeviceStateRuntimeError, error);
                h->onLocalVideoStateChanged(kStreamIndexMain, kLocalVideoStreamStateFailed, local);
            });
        } else {
            // For audio a missing device also ends up as a record failure, as it is not told apart
            // here.
            const LocalAudioStreamError local = error == kMediaDeviceErrorDeviceNoPermission ? kLocalAudioStreamErrorDeviceNoPermission
                : error == kMediaDeviceErrorDeviceBusy ? kLocalAudioStreamErrorDeviceBusy
                                                       : kLocalAudioStreamErrorRecordFailure;
            video([&](IRTCVideoEventHandler *h) {
                h->onAudioDeviceStateChanged(device.c_str(), kRTCAudioDeviceTypeCaptureDevice,
                                             kMediaDeviceStateRuntimeError, error);
                h->onLocalAudioStateChanged(kLocalAudioStreamStateFailed, local);
            });
        }
    });
}

// Reports each removed and added device and then lets the captures follow the new choice. If one
// camera goes and another takes over, the capture counts as unchanged and the client sees only the
// device events, while the media layer gets the new device.
void EngineCore::devicesChanged(DeviceKind kind, const DeviceChange &change)
{
    auto tell = [&](const std::string &id, MediaDeviceState state) {
        video([&](IRTCVideoEventHandler *h) {
            if (kind == DeviceKind::Camera)
                h->onVideoDeviceStateChanged(id.c_str(), kRTCVideoDeviceTypeCaptureDevice, state, kMediaDeviceErrorOK);
            else
                h->onAudioDeviceStateChanged(id.c_str(),
                                             kind == DeviceKind::Speaker ? kRTCAudioDeviceTypeRenderDevice
                                                                         : kRTCAudioDeviceTypeCaptureDevice,
                                             state, kMediaDeviceErrorOK);
        });
    };
    // Removals are told before additions, and both before applyCaptures() reports what became of
    // the captures.
    for (const std::string &id : change.removed)
        tell(id, kMediaDeviceStateRemoved);
    for (const std::string &id : change.added)
        tell(id, kMediaDeviceStateAdded);
    applyCaptures();
}

// ---------------------------------------------------------------- reporting

void EngineCore::setAudioReport(int intervalMs)
{
    if (intervalMs <= 0) {
        m_audioTimer->stop();
        return;
    }
    // Starts the timer or changes the interval of a running one, with 10 ms as the shortest: a
    // request for 5 becomes 10.
    m_audioTimer->start(std::max(10, intervalMs));
}

// Covers the traffic of the service connection; reportStats() adds the media. Each call moves the
// marks for the next one, so a second call right after it would find almost no new bytes and
// report rates near 0.
RtcRoomStats EngineCore::roomStats(RoomRecord &r, int intervalMs)
{
    RtcRoomStats s;
    // Whole seconds since the first successful join, so 61500 ms give 61; 0 if the room was never
    // joined.
    s.duration = r.inRoom.isValid() ? static_cast<unsigned int>(r.inRoom.elapsed() / 1000) : 0;
    s.tx_bytes = static_cast<double>(r.txBytes);
    s.rx_bytes = static_cast<double>(r.rxBytes);
    s.tx_kbitrate = kbps(r.txBytes - r.reportedTx, intervalMs);
    s.rx_kbitrate = kbps(r.rxBytes - r.reportedRx, intervalMs);
    // The local user is not among the remotes, hence the one added.
    s.user_count = static_cast<unsigned int>(r.remotes.size() + 1);
    s.cpu_app_usage = m_lastSysStats.cpu_app_usage;
    s.cpu_total_usage = m_lastSysStats.cpu_total_usage;
    s.rtt = std::max(0, m_link->rttMs());
    r.reportedTx = r.txBytes;
    r.reportedRx = r.rxBytes;
    return s;
}

void EngineCore::reportStats()
{
    // The measured time is used instead of the timer's interval, since a late timer would
    // otherwise inflate the rates. At least 1 ms keeps later divisions valid.
    const int interval = static_cast<int>(std::max<qint64>(1, m_statsClock.restart()));
    m_lastSysStats = m_sysStats.sample();
    video([&](IRTCVideoEventHandler *h) { h->onSysStats(m_lastSysStats); });
    const int serviceRtt = m_link->rttMs();
    for (auto &entry : m_rooms) {
        RoomRecord &r = entry.second;
        if (r.phase != Phase::Joined)
            continue;
        const QVector<LocalStreamReport> local = m_media->takeLocalReport(r.roomId, interval);
        const QVector<RemoteStreamReport> remote = m_media->takeRemoteReport(r.roomId, interval);

        // The local name hides the method, hence this->.
        RtcRoomStats roomStats = this->roomStats(r, interval);
        double txAudio = 0, txVideo = 0, rxAudio = 0, rxVideo = 0, lossSum = 0;
        for (const LocalStreamReport &l : local) {
            txAudio += l.audioKbps;
            txVideo += l.videoKbps;
        }
        for (const RemoteStreamReport &rr : remote) {
            rxAudio += rr.audioKbps;
            rxVideo += rr.videoKbps;
            // Each stream counts with the worse of its two losses, and the average is taken over
            // the streams: losses of 2%/5% and 1%/0% give (0.05 + 0.01) / 2 = 0.03.
            lossSum += std::max(rr.audioLoss, rr.videoLoss);
        }
        const double rxLoss = remote.isEmpty() ? 0.0 : lossSum / remote.size();
        // The media travels beside the service connection.
        roomStats.tx_kbitrate += static_cast<unsigned short>(std::lround(std::min(65535.0, txAudio + txVideo)));
        roomStats.rx_kbitrate += static_cast<unsigned short>(std::lround(std::min(65535.0, rxAudio + rxVideo)));
        // Capped before rounding and casting, because a larger value would not fit an unsigned
        // short.
        roomStats.tx_audio_kbitrate = static_cast<unsigned short>(std::lround(std::min(65535.0, txAudio)));
        roomStats.tx_video_kbitrate = static_cast<unsigned short>(std::lround(std::min(65535.0, txVideo)));
        roomStats.rx_audio_kbitrate = static_cast<unsigned short>(std::lround(std::min(65535.0, rxAudio)));
        roomStats.rx_video_kbitrate = static_cast<unsigned short>(std::lround(std::min(65535.0, rxVideo)));
        roomStats.rx_lostrate = static_cast<float>(rxLoss);
        room(r, [&](IRTCRoomEventHandler *h) { h->onRoomStats(roomStats); });

        for (const LocalStreamReport &l : local) {
            LocalStreamStats s;
            // The media path's own round trip where it has one.
            const int rtt = l.rttMs >= 0 ? l.rttMs : serviceRtt;
            s.is_screen = l.index == kStreamIndexScreen;
            s.audio_stats.send_kbitrate = static_cast<int>(std::lround(l.audioKbps));
            // These are fixed figures shown while audio is being sent, not measurements; 0 means
            // that none is.
            s.audio_stats.record_sample_rate = l.audioSending ? 48000 : 0;
            s.audio_stats.sent_sample_rate = l.audioSending ? 48000 : 0;
            s.audio_stats.num_channels = l.audioSending ? 1 : 0;
            s.audio_stats.stats_interval = interval;
            s.audio_stats.rtt = std::max(0, rtt);
            s.video_stats.sent_kbitrate = static_cast<float>(l.videoKbps);
            s.video_stats.input_frame_rate = l.inputFrameRate;
            s.video_stats.sent_frame_rate = l.sentFrameRate;
            s.video_stats.encoder_output_frame_rate = l.sentFrameRate;
            s.video_stats.renderer_output_frame_rate = l.renderFrameRate;
            s.video_stats.stats_interval = interval;
            s.video_stats.rtt = std::max(0, rtt);
            s.video_stats.encoded_bitrate = static_cast<int>(std::lround(l.videoKbps));
            s.video_stats.encoded_frame_width = l.width;
            s.video_stats.encoded_frame_height = l.height;
            s.video_stats.encoded_frame_count = l.encodedFrames;
            s.video_stats.is_screen = s.is_screen;
            // Gets the raw round trip, not the one raised to 0 above: a negative value has to
            // reach qualityOf() to come out as unknown.
            s.local_tx_quality = qualityOf(rtt, l.loss);
            // Judged by the loss averaged over all received streams of the room, as a local stream
            // has no receiving side of its own.
            s.local_rx_quality = qualityOf(rtt, rxLoss);
            room(r, [&](IRTCRoomEventHandler *h) { h->onLocalStreamStats(s); });
        }
        for (const RemoteStreamReport &rr : remote) {
            const QByteArray uid = rr.userId.toUtf8();
            RemoteStreamStats s;
            const int rtt = rr.rttMs >= 0 ? rr.rttMs : serviceRtt;
            // Points into uid, which therefore lives as long as the handler call at the end of the
            // loop.
            s.uid = uid.constData();
            s.is_screen = rr.index == kStreamIndexScreen;
            s.audio_stats.audio_loss_rate = rr.audioLoss;
            s.audio_stats.receive_kbitrate = static_cast<int>(std::lround(rr.audioKbps));
            s.audio_stats.e2e_delay = rr.e2eDelayMs;
            s.audio_stats.playout_sample_rate = rr.receivingAudio ? 48000 : 0;
            s.audio_stats.received_sample_rate = rr.receivingAudio ? 48000 : 0;
            s.audio_stats.num_channels = rr.receivingAudio ? 1 : 0;
            s.audio_stats.stats_interval = interval;
            s.audio_stats.rtt = std::max(0, rtt);
            s.audio_stats.total_rtt = std::max(0, rtt);
            s.audio_stats.quality = qualityOf(rtt, rr.audioLoss);
            s.video_stats.width = rr.width;
            s.video_stats.height = rr.height;
            s.video_stats.video_loss_rate = rr.videoLoss;
            s.video_stats.received_kbitrate = static_cast<int>(std::lround(rr.videoKbps));
            s.video_stats.decoder_output_frame_rate = rr.frameRate;
            s.video_stats.renderer_output_frame_rate = rr.frameRate;
            s.video_stats.stall_count = rr.stallCount;
            s.video_stats.stall_duration = rr.stallMs;
            s.video_stats.e2e_delay = rr.e2eDelayMs;
            s.video_stats.is_screen = s.is_screen;
            s.video_stats.stats_interval = interval;
            s.video_stats.rtt = std::max(0, rtt);
            const double loss = std::max(rr.audioLoss, rr.videoLoss);
            s.remote_rx_quality = qualityOf(rtt, loss, rr.stallCount);
            // The sender's side as this engine sees it: what its packets
            // took to arrive, and what was lost or stalled on the way.
            s.remote_tx_quality = qualityOf(static_cast<int>(std::max<long>(rr.e2eDelayMs * 2, std::max(0, rtt))), loss,
                                            rr.stallCount);
            room(r, [&](IRTCRoomEventHandler *h) { h->onRemoteStreamStats(s); });
        }
    }
}

// Reports local levels on each tick and remote ones only while at least one room is joined.
void EngineCore::reportAudioLevels()
{
    std::vector<LocalAudioPropertiesInfo> local;
    {
        LocalAudioPropertiesInfo info;
        info.stream_index = kStreamIndexMain;
        int nonlinear = 0;
        // The call returns the linear level and writes the other one through the pointer, so
        // nonlinear may only be read after it.
        info.audio_properties_info.linear_volume = m_media->localAudioLevel(kStreamIndexMain, &nonlinear);
        info.audio_properties_info.nonlinear_volume = nonlinear;
        // Counts as voice above a linear level of 10; remote levels below use the same limit.
        info.audio_properties_info.vad = info.audio_properties_info.linear_volume > 10 ? 1 : 0;
        local.push_back(info);
    }
    // The same condition under which applyCaptures() lets the screen's sound run.
    if (m_screenAudioRequested && m_screenVideo) {
        LocalAudioPropertiesInfo info;
        info.stream_index = kStreamIndexScreen;
        int nonlinear = 0;
        info.audio_properties_info.linear_volume = m_media->localAudioLevel(kStreamIndexScreen, &nonlinear);
        info.audio_properties_info.nonlinear_volume = nonlinear;
        local.push_back(info);
    }
    video([&](IRTCVideoEventHandler *h) {
        h->onLocalAudioPropertiesReport(local.data(), static_cast<int>(local.size()));
    });

    bool inRoom = false;
    for (const auto &entry : m_rooms)
        inRoom = inRoom || entry.second.phase == Phase::Joined;
    if (!inRoom)
        return;
    const QVector<RemoteLevel> levels = m_media->remoteAudioLevels();
    // The texts have to outlive the call; they live here until it returns.
    std::vector<QByteArray> texts;
    // Two texts per level are reserved, so push_back() never has to move the elements whose text
    // the infos point to.
    texts.reserve(static_cast<size_t>(levels.size()) * 2);
    std::vector<RemoteAudioPropertiesInfo> remote;
    int total = 0;
    for (const RemoteLevel &l : levels) {
        RemoteAudioPropertiesInfo info;
        texts.push_back(l.key.roomId.toUtf8());
        info.stream_key.room_id = texts.back().constData();
        texts.push_back(l.key.userId.toUtf8());
        info.stream_key.user_id = texts.back().constData();
        info.stream_key.stream_index = static_cast<StreamIndex>(l.key.index);
        info.audio_properties_info.linear_volume = l.linear;
        info.audio_properties_info.nonlinear_volume = l.nonlinear;
        info.audio_properties_info.vad = l.linear > 10 ? 1 : 0;
        remote.push_back(info);
        // A plain sum of the linear levels, capped at 255 in the report: levels of 200 and 100 are
        // reported as 255.
        total += l.linear;
    }
    video([&](IRTCVideoEventHandler *h) {
        // An empty list is still reported, with a null pointer and a count of 0, so the client
        // notices that nobody is heard any more.
        h->onRemoteAudioPropertiesReport(remote.empty() ? nullptr : remote.data(), static_cast<int>(remote.size()),
                                         std::min(255, total));
    });
}

// ---------------------------------------------------------------- MediaHost

void EngineCore::mediaFirstLocalVideoFrame(int index, int width, int height)
{
    VideoFrameInfo info;
    info.width = width;
    info.height = height;
    video([&](IRTCVideoEventHandler *h) { h->onFirstLocalVideoFrameCaptured(static_cast<StreamIndex>(index), info); });
}

void EngineCore::mediaFirstLocalAudioFrame(int index)
{
    video([&](IRTCVideoEventHandler *h) { h->onFirstLocalAudioFrame(static_cast<StreamIndex>(index)); });
}

void EngineCore::mediaFirstRemoteVideoFrame(const StreamKey &key, int width, int height)
{
    const QByteArray roomId = key.roomId.toUtf8();
    const QByteArray userId = key.userId.toUtf8();
    // Holds bare pointers into the two byte arrays above, which have to stay alive until the
    // handler returns.
    RemoteStreamKey k;
    k.room_id = roomId.constData();
    k.user_id = userId.constData();
    k.stream_index = static_cast<StreamIndex>(key.index);
    VideoFrameInfo info;
    info.width = width;
    info.height = height;
    video([&](IRTCVideoEventHandler *h) { h->onFirstRemoteVideoFrameDecoded(k, info); });
}

// Used for real changes of a remote camera as well as for stalls, so to the client a lost media
// connection looks like a camera that stopped.
void EngineCore::reportVideoCapture(const RoomRecord &r, const QString &userId, bool on)
{
    const QByteArray roomId = r.roomId.toUtf8();
    const QByteArray uid = userId.toUtf8();
    video([&](IRTCVideoEventHandler *h) {
        if (on)
            h->onUserStartVideoCapture(roomId.constData(), uid.constData());
        else
            h->onUserStopVideoCapture(roomId.constData(), uid.constData());
    });
}

// Ends a stall and reports the camera as started again if it is on. For a user who is unknown or
// not stalled it does nothing, so it can be called for each arrival of video.
void EngineCore::unstallVideo(RoomRecord &r, const QString &userId)
{
    const auto user = r.remotes.find(userId);
    if (user == r.remotes.end() || !user->second.videoStalled)
        return;
    user->second.videoStalled = false;
    // The stored state was kept current during the stall, so a camera switched off meanwhile is
    // not reported as started.
    if (user->second.streams.videoCapture)
        reportVideoCapture(r, userId, true);
}

// Marks all remotes of a room as stalled when its media connection is lost, and reports the
// running cameras as stopped. The membership is not touched, as the service connection is a
// separate one. A repeated call does nothing until mediaRoomUp().
void EngineCore::mediaRoomDown(const QString &roomId)
{
    RoomRecord *r = activeRoom(roomId);
    if (!r || r->mediaDown)
        return;
    r->mediaDown = true;
    // Collected first and reported after the loop, because a handler may change the remotes.
    std::vector<QString> stopped;
    for (auto &entry : r->remotes) {
        // Still stalled from an earlier outage: the client already believes that this camera is
        // off.
        if (entry.second.videoStalled)
            continue;
        entry.second.videoStalled = true;
        if (entry.second.streams.videoCapture)
            stopped.push_back(entry.first);
    }
    for (const QString &userId : stopped)
        reportVideoCapture(*r, userId, false);
}

// The connection being back does not mean that pictures flow. Users who publish video stay stalled
// until mediaRemoteVideoArrives(); those who publish none are released here, since no video would
// ever come to release them.
void EngineCore::mediaRoomUp(const QString &roomId)
{
    RoomRecord *r = activeRoom(roomId);
    if (!r)
        return;
    r->mediaDown = false;
    std::vector<QString> idle;
    for (const auto &entry : r->remotes) {
        if (entry.second.videoStalled && !entry.second.streams.video)
            idle.push_back(entry.first);
    }
    for (const QString &userId : idle)
        unstallVideo(*r, userId);
}

void EngineCore::mediaRemoteVideoArrives(const StreamKey &key)
{
    // Stalls concern the camera, so arriving screen video is no sign that the camera picture is
    // back.
    if (key.index != kStreamIndexMain)
        return;
    if (RoomRecord *r = activeRoom(key.roomId))
        unstallVideo(*r, key.userId);
}

} // namespace zentra::internal

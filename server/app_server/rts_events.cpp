/*
 * Turns a user's message into answers and notices for the caller to send; nothing here sends or
 * sets a timer. handleMessage() parses the envelope, dispatch() picks the handler by event name,
 * and authenticate() ties the message to the token's user before the handler runs. Handlers change
 * only the shared VideoCallRooms and report through a Reply, which handleMessage() wraps as the
 * "return" message. Rooms over their limit are closed when closeExpiredRooms() runs: after each
 * message, after memberLeft() with valid ids, or when the caller asks.
 */
#include "server/app_server/rts_events.h"

#include "server/app_server/app_handlers.h"
#include "server/app_server/app_store.h"
#include "server/app_server/videocall_rooms.h"
#include "server/common/server_config.h"
#include "server/common/signed_token.h"
#include "json/untrusted_json.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLoggingCategory>

#include <utility>

Q_LOGGING_CATEGORY(lcRts, "merisk.app_server.rts")

namespace merisk {

// Filled by authenticate() and complete only when that returns Ok. Handlers take the user from
// userId, not from the content.
struct RtsEvents::Request {
    QString userId; // the login token's own user, once authenticated
    QJsonObject content;
};

// Ties an event name to the member function that handles it, so a new event needs a row in
// findRoute() and a handler of this signature.
struct RtsEvents::Route {
    const char *event;
    Reply (RtsEvents::*handler)(const Request &);
};

namespace {

const QString kCloseRoomEvent = QStringLiteral("videocallOnCloseRoom");

QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Wording for the codes the rooms return. A code without a case here still gets a text, "failed",
// so an answer is never left without one.
QString roomMessage(int code)
{
    switch (code) {
    case VideoCallCode::Ok:
        return QStringLiteral("ok");
    case VideoCallCode::BadRequest:
        return QStringLiteral("room_id must be \"call_\" followed by 1 to 18 digits");
    case VideoCallCode::NoSuchRoom:
        return QStringLiteral("no such room");
    case VideoCallCode::RoomFull:
        return QStringLiteral("the room is full");
    case VideoCallCode::ShareTaken:
        return QStringLiteral("someone else is sharing the screen");
    case VideoCallCode::NotInRoom:
        return QStringLiteral("you are no longer in this room");
    case VideoCallCode::RoomClosed:
        return QStringLiteral("the room has been closed");
    }
    return QStringLiteral("failed");
}

} // namespace

// Takes only the key and the app id from the configuration; the token lifetime keeps its default
// of 120 seconds.
RtsSettings RtsSettings::fromConfig(const ServerConfig &config)
{
    RtsSettings s;
    s.signingKey = config.signingKey;
    s.appId = config.appId;
    return s;
}

// The store and the rooms are held by reference and must outlive this object. An empty clock is
// replaced by the system time, so m_clock can be called without a test.
RtsEvents::RtsEvents(AppStore &store, VideoCallRooms &rooms, RtsSettings settings, Clock clock)
    : m_store(store)
    , m_rooms(rooms)
    , m_settings(std::move(settings))
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentSecsSinceEpoch(); }))
{
}

// The request id is handed back so that the sender can match the answer to its request. On a
// failure the response is an empty object, but the field is still there.
QJsonObject RtsEvents::returnMessage(
    const QString &requestId, int code, const QString &message, const QJsonObject &response)
{
    return QJsonObject{{QStringLiteral("message_type"), QStringLiteral("return")},
        {QStringLiteral("request_id"), requestId}, {QStringLiteral("code"), code},
        {QStringLiteral("message"), message}, {QStringLiteral("response"), response}};
}

// Carries no request_id, since it answers no request.
QJsonObject RtsEvents::informMessage(const QString &event, const QJsonObject &data)
{
    return QJsonObject{{QStringLiteral("message_type"), QStringLiteral("inform")},
        {QStringLiteral("event"), event}, {QStringLiteral("data"), data}};
}

// Names must match exactly, case included. The table is static, so the returned pointer stays
// valid after the call; null means that the event is unknown.
const RtsEvents::Route *RtsEvents::findRoute(const QString &event)
{
    static const Route routes[] = {
        {"videocallClearUser", &RtsEvents::clearUser},
        {"videocallJoinRoom", &RtsEvents::joinRoom},
        {"videocallLeaveRoom", &RtsEvents::leaveRoom},
        {"videocallStartShareScreen", &RtsEvents::startShareScreen},
        {"videocallEndShareScreen", &RtsEvents::endShareScreen},
        {"videocallReconnect", &RtsEvents::reconnect},
    };
    for (const Route &route : routes) {
        if (event == QLatin1String(route.event))
            return &route;
    }
    return nullptr;
}

QString RtsEvents::loggableEvent(const QString &event)
{
    // As on the HTTP side: a name we do not know is not echoed, since that
    // field could hold anything, a pasted token included.
    if (findRoute(event))
        return event;
    return QStringLiteral("(unknown event of %1 characters)").arg(event.size());
}

// Always gives the sender exactly one answer, as the first element, even when the text cannot be
// parsed.
std::vector<RtsOutgoing> RtsEvents::handleMessage(const QString &from, const QString &text)
{
    // Unparsable text becomes an empty envelope, so the code below needs no second path: the
    // request id is then empty and the answer goes out with it empty.
    const std::optional<QJsonObject> parsed = parseUntrustedObject(text.toUtf8());
    const QJsonObject envelope = parsed.value_or(QJsonObject());
    const QJsonValue requestIdValue = envelope.value(QStringLiteral("request_id"));
    const QString requestId = requestIdValue.toString();

    // Stays like this when the message is refused before dispatch() has read a usable event name.
    QString shownEvent = QStringLiteral("(no event)");
    Reply reply;
    if (!parsed)
        reply = Reply::failure(AppCode::BadRequest, QStringLiteral("the message is not a JSON object"));
    else if (!requestIdValue.isString() || requestId.isEmpty())
        reply = Reply::failure(AppCode::BadRequest, QStringLiteral("request_id must be a non-empty string"));
    else
        reply = dispatch(from, envelope, &shownEvent);

    // Masking and formatting the whole message costs about as much as
    // handling it: only when the line is wanted.
    if (lcRts().isDebugEnabled()) {
        // The envelope still holds the event name as the sender wrote it, so it is replaced by the
        // form that loggableEvent() allows. It is not added when the message had none.
        QJsonObject shown = maskCredentials(envelope);
        if (shown.contains(QStringLiteral("event_name")))
            shown.insert(QStringLiteral("event_name"), shownEvent);
        qCDebug(lcRts).noquote() << "message from" << from << compact(shown);
    }
    if (reply.code == AppCode::Ok)
        qCInfo(lcRts).noquote() << QStringLiteral("%1 from %2: %3").arg(shownEvent, from).arg(reply.code);
    else
        qCWarning(lcRts).noquote()
            << QStringLiteral("%1 from %2: %3 %4").arg(shownEvent, from).arg(reply.code).arg(reply.message);

    std::vector<RtsOutgoing> out;
    out.push_back(RtsOutgoing{from, returnMessage(requestId, reply.code, reply.message, reply.response)});
    // The request may have been the first to notice that a room is over.
    for (RtsOutgoing &inform : closeExpiredRooms())
        out.push_back(std::move(inform));
    return out;
}

// The checks run from cheap to costly: the event name, then the route, then the login token in the
// store. An unknown event is therefore refused without a store lookup, whoever sent it.
RtsEvents::Reply RtsEvents::dispatch(const QString &from, const QJsonObject &envelope, QString *shownEvent)
{
    const QJsonValue event = envelope.value(QStringLiteral("event_name"));
    if (!event.isString() || event.toString().isEmpty())
        return Reply::failure(AppCode::BadRequest, QStringLiteral("event_name must be a non-empty string"));
    *shownEvent = loggableEvent(event.toString());
    const Route *route = findRoute(event.toString());
    if (!route)
        return Reply::failure(AppCode::BadRequest, QStringLiteral("unknown event_name"));

    Request request;
    // An Ok here says only that the message may go on; the sender gets the handler's own reply.
    const Reply refused = authenticate(from, envelope, &request);
    if (refused.code != AppCode::Ok)
        return refused;
    return (this->*route->handler)(request);
}

// Checks the form of the message first, then the token, then that all the named users agree. The
// content is stored in the request before the token is checked, so the request must not be used
// unless the result is Ok.
RtsEvents::Reply RtsEvents::authenticate(const QString &from, const QJsonObject &envelope, Request *request)
{
    // The content is a string that holds JSON, not a nested object, so it needs parsing of its
    // own.
    const QJsonValue content = envelope.value(QStringLiteral("content"));
    if (!content.isString())
        return Reply::failure(AppCode::BadRequest, QStringLiteral("content must be a JSON object as text"));
    const auto parsed = AppHandlers::parseBody(content.toString().toUtf8());
    if (!parsed)
        return Reply::failure(AppCode::BadRequest, QStringLiteral("content is not a JSON object"));
    request->content = *parsed;

    const QJsonValue envelopeUser = envelope.value(QStringLiteral("user_id"));
    const QJsonValue contentUser = request->content.value(QStringLiteral("user_id"));
    const QJsonValue token = request->content.value(QStringLiteral("login_token"));
    if (!envelopeUser.isString() || !contentUser.isString())
        return Reply::failure(AppCode::BadRequest, QStringLiteral("user_id must be a string"));
    // A missing token passes here and ends as LoginExpired below, the same as an empty one. A null
    // or a number is a malformed message and ends as BadRequest.
    if (!token.isUndefined() && !token.isString())
        return Reply::failure(AppCode::BadRequest, QStringLiteral("login_token must be a string"));

    std::optional<StoredUser> user;
    // The store is asked by the token's hash, not by the token itself. The clock is passed along
    // so that the lookup can judge expiry.
    if (!token.toString().isEmpty())
        user = m_store.userForToken(AppHandlers::hashLoginToken(token.toString()), m_clock());
    if (!user)
        return Reply::failure(AppCode::LoginExpired, QStringLiteral("login token unknown or expired"));
    // A valid token alone is not enough. With a token of user "7", a message sent by "7" whose
    // content names "8" gets WrongUser. Without this, one user's token could be used in another
    // user's name.
    if (from != user->userId || envelopeUser.toString() != user->userId || contentUser.toString() != user->userId)
        return Reply::failure(RtsCode::WrongUser, QStringLiteral("the message speaks for another user"));
    request->userId = user->userId;
    return Reply();
}

// On false, the failure is filled in and roomId is left alone; on true it is the other way round.
// Handlers call this first, so a malformed id never reaches the rooms.
bool RtsEvents::roomOf(const Request &request, QString *roomId, Reply *failure) const
{
    const QJsonValue value = request.content.value(QStringLiteral("room_id"));
    if (!value.isString() || !isValidCallRoomId(value.toString())) {
        *failure = Reply::failure(VideoCallCode::BadRequest, roomMessage(VideoCallCode::BadRequest));
        return false;
    }
    *roomId = value.toString();
    return true;
}

// The token names one user, one room and this app. With the default lifetime and the clock at 1000
// it expires at 1120. Callers take an empty result to mean that signing failed.
QByteArray RtsEvents::rtcToken(const QString &userId, const QString &roomId) const
{
    TokenClaims claims;
    claims.kind = TokenKind::Rtc;
    claims.appId = m_settings.appId;
    claims.userId = userId;
    claims.roomId = roomId;
    claims.expiresAt = m_clock() + m_settings.rtcTokenLifetimeSecs;
    return signToken(m_settings.signingKey, claims);
}

// The only handler that needs no room_id: it acts on the user alone and always answers Ok.
RtsEvents::Reply RtsEvents::clearUser(const Request &request)
{
    m_rooms.clearUser(request.userId);
    return Reply();
}

RtsEvents::Reply RtsEvents::joinRoom(const Request &request)
{
    Reply reply;
    QString roomId;
    if (!roomOf(request, &roomId, &reply))
        return reply;
    // Signed before the seat is taken, so a signing failure leaves the room
    // as it was.
    const QByteArray token = rtcToken(request.userId, roomId);
    if (token.isEmpty())
        return Reply::failure(AppCode::TokenFailed, QStringLiteral("could not sign the room token"));
    // When the rooms refuse the join, the token signed above is dropped and never leaves the
    // server.
    const VideoCallRooms::JoinResult joined = m_rooms.join(request.userId, roomId);
    if (joined.code != VideoCallCode::Ok)
        return Reply::failure(joined.code, roomMessage(joined.code));
    // The duration is cast to double, the type of a JSON number, which holds whole seconds exactly
    // up to 2^53.
    reply.response = QJsonObject{{QStringLiteral("rtc_token"), QString::fromLatin1(token)},
        {QStringLiteral("duration"), static_cast<double>(joined.durationSecs)}};
    return reply;
}

RtsEvents::Reply RtsEvents::leaveRoom(const Request &request)
{
    Reply reply;
    QString roomId;
    if (!roomOf(request, &roomId, &reply))
        return reply;
    const int code = m_rooms.leave(request.userId, roomId);
    // The reply is still as roomOf() left it, so it serves as the plain Ok answer with an empty
    // response.
    return code == VideoCallCode::Ok ? reply : Reply::failure(code, roomMessage(code));
}

RtsEvents::Reply RtsEvents::startShareScreen(const Request &request)
{
    Reply reply;
    QString roomId;
    if (!roomOf(request, &roomId, &reply))
        return reply;
    // The user comes from the login token, so nobody can start a share in another member's name. A
    // refusal, such as ShareTaken, is passed on with its text.
    const int code = m_rooms.startShare(request.userId, roomId);
    return code == VideoCallCode::Ok ? reply : Reply::failure(code, roomMessage(code));
}

RtsEvents::Reply RtsEvents::endShareScreen(const Request &request)
{
    Reply reply;
    QString roomId;
    if (!roomOf(request, &roomId, &reply))
        return reply;
    // As with starting, the rooms decide whether this user may end the share; their code goes back
    // unchanged.
    const int code = m_rooms.endShare(request.userId, roomId);
    return code == VideoCallCode::Ok ? reply : Reply::failure(code, roomMessage(code));
}

RtsEvents::Reply RtsEvents::reconnect(const Request &request)
{
    Reply reply;
    QString roomId;
    if (!roomOf(request, &roomId, &reply))
        return reply;
    // The other way round from joinRoom(): the rooms are asked first, and a token is signed only
    // for a user they accept. The answer has no duration.
    const int code = m_rooms.reconnect(request.userId, roomId);
    if (code != VideoCallCode::Ok)
        return Reply::failure(code, roomMessage(code));
    const QByteArray token = rtcToken(request.userId, roomId);
    if (token.isEmpty())
        return Reply::failure(AppCode::TokenFailed, QStringLiteral("could not sign the room token"));
    reply.response = QJsonObject{{QStringLiteral("rtc_token"), QString::fromLatin1(token)}};
    return reply;
}

// Gives one notice for each member of each room closed, so two rooms with 3 and 2 members give
// five messages. A room that closes with nobody in it is logged but gives none.
std::vector<RtsOutgoing> RtsEvents::closeExpiredRooms()
{
    std::vector<RtsOutgoing> out;
    for (const VideoCallRooms::ClosedRoom &room : m_rooms.closeExpired()) {
        qCInfo(lcRts).noquote()
            << QStringLiteral("room %1 reached its time limit with %2 in it").arg(room.roomId).arg(room.members.size());
        const QJsonObject inform
            = informMessage(kCloseRoomEvent, QJsonObject{{QStringLiteral("room_id"), room.roomId}});
        for (const QString &member : room.members)
            out.push_back(RtsOutgoing{member, inform});
    }
    return out;
}

// Lets the caller plan its next closeExpiredRooms(); without that call, a room on a quiet link
// would stay open past its limit until the next message or departure.
std::optional<qint64> RtsEvents::msUntilNextClose() const
{
    return m_rooms.msUntilNextClose();
}

// The result holds notices for rooms that ran out of time, not news of this departure. A malformed
// room id or an empty user returns early and closes nothing. The reason changes only the wording
// of the log line.
std::vector<RtsOutgoing> RtsEvents::memberLeft(const QString &roomId, const QString &userId, int reason)
{
    if (!isValidCallRoomId(roomId) || userId.isEmpty())
        return {};
    // Both are read before leave(), which frees the seat and the screen; afterwards the log could
    // no longer tell what the user had held.
    const bool seated = m_rooms.members(roomId).contains(userId);
    const bool sharer = seated && m_rooms.sharer(roomId) == userId;
    // The result is ignored on purpose: the user may have left by message already, and then there
    // is nothing more to free.
    m_rooms.leave(userId, roomId);
    if (seated)
        qCInfo(lcRts).noquote() << QStringLiteral("%1 %2 room %3; seat%4 freed")
                                       .arg(userId, reason == 1 ? QStringLiteral("dropped from") : QStringLiteral("left"),
                                            roomId, sharer ? QStringLiteral(" and screen") : QString());
    return closeExpiredRooms();
}

// Handlers return only messages for users. Seat changes they cause reach the engine service
// through this call, so the link has to make it after handling messages.
std::vector<VideoCallSeatChange> RtsEvents::takeSeatChanges()
{
    return m_rooms.takeSeatChanges();
}

std::vector<std::pair<QString, QStringList>> RtsEvents::openRooms() const
{
    return m_rooms.openRooms();
}

} // namespace merisk

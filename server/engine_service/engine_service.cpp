/*
 * Serves WebSocket clients that send JSON text frames: it logs users in by signed token, relays
 * their messages and keeps track of who is in which room. A frame passes the limits in
 * onTextFrame(), goes through dispatch() to a handler, and answers leave through sendText().
 * m_peers owns the connections, while m_users and the members in m_rooms point into it and must be
 * updated when a connection ends. m_seats holds what the app server permits; it is filled by
 * room_sync and seat frames, and joins can be held back until the first sync.
 */
#include "server/engine_service/engine_service.h"

#include "server/common/server_tls.h"
#include "server/common/signed_token.h"
#include "server/engine_service/mask_check.h"
#include "json/untrusted_json.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcEngineService, "merisk.engine_service")

namespace merisk {

namespace {

// Login results; the engine passes them on unchanged.
constexpr int kLoginOk = 0;
constexpr int kLoginInvalidToken = -1000;
constexpr int kLoginFailed = -1001;
constexpr int kLoginInvalidUserId = -1002;

// Join results, reported as the room state.
constexpr int kJoinOk = 0;
constexpr int kJoinInvalidToken = -1000;
constexpr int kJoinFailed = -1001;

constexpr int kParamsAccepted = 200;
constexpr int kParamsBadRequest = 400;
constexpr int kParamsRefused = 401;
constexpr int kParamsNotLoggedIn = 403;

constexpr int kSendOk = 0;
constexpr int kSendNotLoggedIn = 1;
constexpr int kSendNoServerParams = 2;
constexpr int kSendPeerOffline = 3;

// Sent as plain numbers in user_left and member_left, so the other side depends on the values.
constexpr int kReasonQuit = 0;
constexpr int kReasonDropped = 1;

// Frames of up to this many characters are exempt from the inbound budget in onTextFrame().
constexpr int kAlwaysReadFrameChars = 1024;

const char *const kStreamKeys[] = {"audio",         "video",         "screen_audio", "screen_video",
                                   "audio_capture", "video_capture", "screen_capture"};

// Returns an object with exactly the keys of kStreamKeys, each true or false. A missing or
// non-boolean value becomes false and unknown keys are dropped, so {"audio":true,"x":1} gives
// audio true and the rest false. Two states can therefore be compared with != and differ only when
// a flag differs.
QJsonObject normalisedStreams(const QJsonValue &value)
{
    const QJsonObject in = value.toObject();
    QJsonObject out;
    for (const char *key : kStreamKeys)
        out.insert(QLatin1String(key), in.value(QLatin1String(key)).toBool(false));
    return out;
}

// A missing field and one of another type both give an empty string, so handlers need to test only
// for empty.
QString stringField(const QJsonObject &frame, const char *key)
{
    const QJsonValue v = frame.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// Copies the request's "seq", so the engine can pair answers with requests.
QJsonObject answer(const char *type, const QJsonObject &request)
{
    QJsonObject frame{{QStringLiteral("type"), QLatin1String(type)}};
    const QJsonValue seq = request.value(QStringLiteral("seq"));
    if (seq.isDouble())
        frame.insert(QStringLiteral("seq"), seq);
    return frame;
}

} // namespace

// State of one connection. A shared pointer in m_peers or m_detached owns it, while m_users and
// Member::peer hold bare pointers that have to be cleared or replaced before it is freed.
struct EngineService::Peer {
    quint64 id = 0;
    QWebSocket *socket = nullptr;
    QString appId;
    QString loggedInAs; // messaging identity, empty when not logged in
    // The one user this connection speaks for, fixed by its first successful
    // login or join, so a connection cannot act for two users.
    QString identity;
    bool paramsAccepted = false;
    // Rooms in which the member for this identity points back to this connection. Whoever changes
    // Member::peer or removes the member has to change this set too.
    QSet<QString> rooms;
    QElapsedTimer lastSeen;
    int badFrames = 0;
    bool overrun = false; // queued more than allowed; being closed
    bool throttled = false; // over its inbound budget; large frames dropped
    double inboundBudget = 0; // bytes it may still send now
    QElapsedTimer budgetClock;
};

// One user's place in a room. It outlives its connection during the grace period, so that a rejoin
// finds the place and the others see no departure.
struct EngineService::Member {
    Peer *peer = nullptr; // null while the grace period runs
    QString extraInfo;
    QJsonObject streams;
    // Zero while a connection holds the place, otherwise the number of the current absence.
    // endGrace() acts only when its own number still matches.
    quint64 graceGeneration = 0;
};

// Exists only while it has members: handleJoin() creates it together with its first one and
// removeMember() erases it with the last.
struct EngineService::Room {
    QString id;
    std::map<QString, std::unique_ptr<Member>> members;
};

EngineService::EngineService(const EngineServiceConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
    // Connections reach the WebSocket server through handleConnection(), so
    // TLS is the listener's: with it, what the server gets is already
    // decrypted.
    m_server = new QWebSocketServer(QStringLiteral("merisk-engine-service"), QWebSocketServer::NonSecureMode, this);
    connect(m_server, &QWebSocketServer::newConnection, this, &EngineService::onNewConnection);
    // The TLS handshake gets the same time limit as a silent connection.
    m_listener = m_config.useTls ? new TlsTcpServer(m_config.tls, m_config.idleTimeoutMs, this) : new QTcpServer(this);
    connect(m_listener, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting sockets, and with TLS it can also come while
        // none is ready, so the loop runs until the queue gives null.
        while (QTcpSocket *tcp = m_listener->nextPendingConnection()) {
            // Answers are small frames that often follow another write on the
            // same connection (a send result, then the message); with Nagle
            // on, each such frame waits for the peer's delayed ACK (~40 ms).
            tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            // QWebSocket does not hand out the TCP socket under it. Address and port are the key
            // by which onNewConnection() finds that socket again after the upgrade.
            const QPair<QHostAddress, quint16> peer(tcp->peerAddress(), tcp->peerPort());
            m_upgrading.insert(peer, tcp);
            // Cleans up after connections that end before their upgrade. The entry is erased only
            // when its pointer has become null, because a newer connection from the same address
            // and port may already have taken it over.
            connect(tcp, &QObject::destroyed, this, [this, peer] {
                const auto it = m_upgrading.find(peer);
                if (it != m_upgrading.end() && it->isNull())
                    m_upgrading.erase(it);
            });
            m_server->handleConnection(tcp);
        }
    });
    m_sweepTimer = new QTimer(this);
    // A quarter of the timeout, kept between 50 and 1000 ms: a timeout of 2000 gives a sweep each
    // 500 ms, one of 60000 gives 1000 and one of 100 gives 50. A silent connection thus lasts
    // about one interval longer than the timeout at most.
    m_sweepTimer->setInterval(std::clamp(m_config.idleTimeoutMs / 4, 50, 1000));
    connect(m_sweepTimer, &QTimer::timeout, this, &EngineService::sweepIdle);
    if (m_config.media.enabled())
        m_media = new MediaRooms(m_config.media, this);
}

EngineService::~EngineService()
{
    close();
}

bool EngineService::listen(const QHostAddress &address, quint16 port)
{
    // Checked before the port opens, since every login and join depends on this key.
    if (m_config.signingKey.size() < kMinSigningKeyBytes) {
        qCWarning(lcEngineService) << "engine service: refusing to start without a signing key of at least"
                                   << kMinSigningKeyBytes << "bytes";
        return false;
    }
    if (!m_listener->listen(address, port)) {
        qCWarning(lcEngineService) << "engine service: cannot listen:" << m_listener->errorString();
        return false;
    }
    m_sweepTimer->start();
    if (m_media)
        m_media->connectAll();
    // Joins that arrive before the app server has sent its rooms are held by holdJoinForSync().
    // This timer bounds the wait; if room_sync comes first, it has released them already and the
    // timer does nothing.
    if (m_config.roomSyncWaitMs > 0 && !m_appRoomsKnown) {
        QTimer::singleShot(m_config.roomSyncWaitMs, this, [this] {
            if (m_appRoomsKnown)
                return;
            qCWarning(lcEngineService) << "engine service: no rooms from the app server yet; joins are judged by"
                                          " their tokens alone";
            // Set before the release: handleJoin() asks holdJoinForSync() again, which would
            // otherwise put the same joins back on hold.
            m_syncWaitOver = true;
            releaseHeldJoins();
        });
    }
    qCInfo(lcEngineService).noquote()
        << QStringLiteral("engine service: listening on %1:%2").arg(address.toString()).arg(m_listener->serverPort());
    return true;
}

quint16 EngineService::port() const
{
    return m_listener->serverPort();
}

QString EngineService::errorString() const
{
    return m_listener->errorString();
}

// Drops all connections at once, without grace periods, user_left frames or a word to the app
// server. The destructor calls it again, so it has to work on an already closed service.
void EngineService::close()
{
    m_sweepTimer->stop();
    if (m_listener->isListening())
        m_listener->close();
    // The copy keeps the peers alive while the tables that point to them are emptied.
    const auto peers = m_peers;
    m_peers.clear();
    m_users.clear();
    m_rooms.clear();
    m_heldJoins.clear();
    for (auto it = peers.begin(); it != peers.end(); ++it) {
        QWebSocket *socket = it.key();
        // Comes before abort(), which emits disconnected; onDisconnected() would otherwise run for
        // each socket during the shutdown.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    closeMediaRooms();
}

int EngineService::connectionCount() const
{
    return m_peers.size();
}

bool EngineService::isOnline(const QString &userId) const
{
    return m_users.contains(userId);
}

// Members in their grace period are included. The ids come out sorted, as the map keeps them in
// key order.
QStringList EngineService::roomMembers(const QString &roomId) const
{
    QStringList out;
    const auto it = m_rooms.find(roomId);
    if (it == m_rooms.end())
        return out;
    for (const auto &entry : it->second->members)
        out << entry.first;
    return out;
}

// Adds a peer without a socket, whose frames run through the same handlers as those of a real
// connection. sendText() discards what is addressed to it, and the inbound budget does not apply.
// The returned index stays valid because entries are only appended here.
int EngineService::addDetachedPeer()
{
    auto peer = std::make_shared<Peer>();
    peer->id = m_nextPeerId++;
    peer->lastSeen.start();
    m_detached.push_back(std::move(peer));
    return static_cast<int>(m_detached.size()) - 1;
}

void EngineService::feedDetachedPeer(int index, const QString &text)
{
    if (index >= 0 && index < static_cast<int>(m_detached.size()))
        onTextFrame(m_detached[static_cast<size_t>(index)].get(), text);
}

// The configured clock, when there is one, replaces the system time in the token checks. Idle and
// grace times do not follow it.
qint64 EngineService::now() const
{
    return m_config.nowSecs ? m_config.nowSecs() : QDateTime::currentSecsSinceEpoch();
}

void EngineService::onNewConnection()
{
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        auto peer = std::make_shared<Peer>();
        peer->id = m_nextPeerId++;
        peer->socket = socket;
        peer->lastSeen.start();
        // Until a login or join succeeds, a connection may send only small frames;
        // trustConnection() raises both limits afterwards. The smaller value is taken so that a
        // low general limit also holds at the start.
        const qint64 firstFrames = std::min(m_config.maxFrameBytesBeforeLogin, m_config.maxFrameBytes);
        socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(firstFrames));
        socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(firstFrames));
        peer->inboundBudget = static_cast<double>(std::min(m_config.initialInboundBytes, m_config.maxInboundBurstBytes));
        peer->budgetClock.start();
        // Qt takes everything the kernel holds into the socket's buffer and
        // handles all of it in one go; a connection that floods would then
        // keep every other one waiting. With this much buffered at most,
        // each connection gets about one largest frame per turn.
        socket->setReadBufferSize(m_config.maxFrameBytes + 64 * 1024);
        // The handlers below capture this bare pointer. It stays valid because onDisconnected()
        // removes those handlers before it lets go of the last reference.
        Peer *raw = peer.get();
        m_peers.insert(socket, peer);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, raw](const QString &text) { onTextFrame(raw, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this, raw](const QByteArray &) {
            // A binary frame is refused but still shows that the client is alive, so it resets the
            // idle time.
            raw->lastSeen.restart();
            sendError(raw, QStringLiteral("binary_not_supported"), QString());
        });
        connect(socket, &QWebSocket::disconnected, this, [this, raw] { onDisconnected(raw); });
        // Taking the entry out also ends its bookkeeping: from here on the WebSocket stands for
        // the connection. Without an entry the connection is served but not watched for unmasked
        // frames.
        if (QTcpSocket *tcp = m_upgrading.take({socket->peerAddress(), socket->peerPort()})) {
            MaskCheck::watch(tcp, socket, [raw, socket] {
                qCWarning(lcEngineService).noquote()
                    << QStringLiteral("engine service: connection %1 sent a frame without a mask; closing it").arg(raw->id);
                socket->close(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("frame without a mask"));
            });
        }
        qCDebug(lcEngineService) << "engine service: connection" << raw->id << "from"
                                 << socket->peerAddress().toString();
    }
}

// The single path by which a lost connection leaves the tables, reached from the socket's signal
// and from sweepIdle(). Its room places are not removed but go into their grace period. A second
// call for the same peer finds no entry in m_peers and returns.
void EngineService::onDisconnected(Peer *peer)
{
    QWebSocket *socket = peer->socket;
    const auto it = m_peers.find(socket);
    if (it == m_peers.end())
        return;
    // Erasing the entry may drop the last owner, so this reference keeps the peer alive until the
    // function ends.
    const std::shared_ptr<Peer> keep = it.value();
    m_peers.erase(it);
    qCInfo(lcEngineService).noquote() << QStringLiteral("engine service: connection %1 of %2 closed")
                                             .arg(peer->id)
                                             .arg(peer->identity.isEmpty() ? QStringLiteral("-") : peer->identity);
    // Has to come before unregisterUser() and the clearing of the rooms, because it reads both to
    // tell an orderly goodbye from a lost connection.
    reportLostGoodbyes(peer);
    // Done before the grace periods start: with a grace time of 0 members are removed within the
    // loop below, and the notice to the app server must not find this dead connection in m_users.
    unregisterUser(peer);
    const QSet<QString> rooms = peer->rooms;
    peer->rooms.clear();
    for (const QString &roomId : rooms) {
        const auto room = m_rooms.find(roomId);
        if (room == m_rooms.end())
            continue;
        const auto member = room->second->members.find(peer->identity);
        // The place may belong to a newer connection of the same user by now, and that one must
        // keep it.
        if (member != room->second->members.end() && member->second->peer == peer)
            startGrace(roomId, peer->identity);
    }
    socket->disconnect(this);
    socket->deleteLater();
}

// A budget that refills with time. With 100000 bytes per second, 250 ms since the last call add
// 25000, and the sum is capped at the burst size. A refused frame costs nothing, so the budget
// goes on growing until a frame of that size fits. The caller passes the text's length in
// characters, not its UTF-8 size.
bool EngineService::withinInboundBudget(Peer *peer, qint64 bytes)
{
    const double refill = peer->budgetClock.isValid()
        ? static_cast<double>(peer->budgetClock.restart()) * static_cast<double>(m_config.maxInboundBytesPerSec) / 1000.0
        : 0.0;
    peer->inboundBudget = std::min(static_cast<double>(m_config.maxInboundBurstBytes), peer->inboundBudget + refill);
    if (peer->inboundBudget < static_cast<double>(bytes))
        return false;
    peer->inboundBudget -= static_cast<double>(bytes);
    return true;
}

// Called after a successful login or join to lift the frame limits set in onNewConnection().
void EngineService::trustConnection(Peer *peer)
{
    if (!peer->socket)
        return;
    peer->socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(m_config.maxFrameBytes));
    peer->socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(m_config.maxFrameBytes));
}

void EngineService::onTextFrame(Peer *peer, const QString &text)
{
    // Restarted before all checks, so a dropped or malformed frame still counts as a sign of life.
    peer->lastSeen.restart();
    // Over its budget a connection's larger frames are dropped unread. Small
    // ones (login, leave, logout, ping) still count, so that a client that
    // sent too much can still leave cleanly; each spell of dropping is
    // reported once and counts as a bad frame.
    if (peer->socket && peer->loggedInAs != m_config.appServerUid && text.size() > kAlwaysReadFrameChars
        && !withinInboundBudget(peer, text.size())) {
        // Only the first dropped frame of a spell is answered. Otherwise one burst would use up
        // the allowance of bad frames in sendError() and close the connection.
        if (!peer->throttled) {
            peer->throttled = true;
            sendError(peer, QStringLiteral("rate_limited"), QString());
        }
        return;
    }
    // The next frame that gets through ends the spell, a small one included, so a later drop is
    // reported again.
    peer->throttled = false;
    // The limit is in bytes while QString counts UTF-16 units: "é" has length 1 but takes 2 bytes.
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() > m_config.maxFrameBytes) {
        // Qt's own limit closes such connections first; this guards the text
        // a limit of the socket did not catch.
        sendError(peer, QStringLiteral("frame_too_large"), QString());
        return;
    }
    const std::optional<QJsonObject> parsed = parseUntrustedObject(bytes);
    if (!parsed) {
        sendError(peer, QStringLiteral("bad_json"), QString());
        return;
    }
    const QJsonObject &frame = *parsed;
    const QString type = stringField(frame, "type");
    dispatch(peer, type, frame);
}

// Finds the handler for a frame type in a table built on first use. Handlers check login and
// rights themselves, since nothing is checked here. seat_add and seat_remove share one handler,
// which reads the type again.
void EngineService::dispatch(Peer *peer, const QString &type, const QJsonObject &frame)
{
    using Handler = void (EngineService::*)(Peer *, const QJsonObject &);
    static const QHash<QString, Handler> handlers{
        {QStringLiteral("login"), &EngineService::handleLogin},
        {QStringLiteral("logout"), &EngineService::handleLogout},
        {QStringLiteral("server_params"), &EngineService::handleServerParams},
        {QStringLiteral("server_message"), &EngineService::handleServerMessage},
        {QStringLiteral("user_message"), &EngineService::handleUserMessage},
        {QStringLiteral("join"), &EngineService::handleJoin},
        {QStringLiteral("leave"), &EngineService::handleLeave},
        {QStringLiteral("stream_state"), &EngineService::handleStreamState},
        {QStringLiteral("seat_add"), &EngineService::handleRoomSeat},
        {QStringLiteral("seat_remove"), &EngineService::handleRoomSeat},
        {QStringLiteral("room_close"), &EngineService::handleRoomClose},
        {QStringLiteral("room_sync"), &EngineService::handleRoomSync},
    };
    if (type == QLatin1String("ping")) {
        // Only a number comes back: an echo of whatever the client put
        // there would let one small frame ask for any amount of output.
        QJsonObject pong{{QStringLiteral("type"), QStringLiteral("pong")}};
        const QJsonValue t = frame.value(QStringLiteral("t"));
        if (t.isDouble())
            pong.insert(QStringLiteral("t"), t);
        send(peer, pong);
        return;
    }
    const auto it = handlers.constFind(type);
    if (it == handlers.constEnd()) {
        // The type is the client's own text, so at most 64 characters of it go into the answer and
        // the log.
        sendError(peer, QStringLiteral("unknown_type"), type.left(64));
        return;
    }
    (this->*(it.value()))(peer, frame);
}

// Registers the connection as the messaging endpoint of a user. The checks come first and change
// nothing, so a refused login leaves an earlier one on the same connection in force. On success
// m_users points here and messages for the user arrive on this connection.
void EngineService::handleLogin(Peer *peer, const QJsonObject &frame)
{
    const QString userId = stringField(frame, "user_id");
    const QString appId = stringField(frame, "app_id");
    const QByteArray token = stringField(frame, "token").toUtf8();
    QJsonObject result = answer("login_result", frame);
    result.insert(QStringLiteral("user_id"), userId);
    auto refuse = [&](int code, const QString &why) {
        qCInfo(lcEngineService).noquote()
            << QStringLiteral("engine service: login of %1 refused: %2").arg(userId.left(128), why);
        result.insert(QStringLiteral("code"), code);
        send(peer, result);
    };

    if (userId.isEmpty())
        return refuse(kLoginInvalidUserId, QStringLiteral("no user id"));
    if (token.isEmpty())
        return refuse(kLoginInvalidToken, QStringLiteral("no token"));
    const TokenCheck check = verifyToken(m_config.signingKey, token, TokenKind::Rtm, now());
    if (!check.ok())
        return refuse(kLoginInvalidToken, tokenStatusName(check.status));
    if (check.claims.userId != userId)
        return refuse(kLoginInvalidUserId, QStringLiteral("token of another user"));
    // The token's app has to equal the one in the frame and also the configured one, if that is
    // set. With no configured app, the frame and the token only have to agree.
    if (check.claims.appId != appId || (!m_config.appId.isEmpty() && check.claims.appId != m_config.appId))
        return refuse(kLoginInvalidToken, QStringLiteral("token of another app"));
    if (!peer->identity.isEmpty() && peer->identity != userId)
        return refuse(kLoginFailed, QStringLiteral("connection speaks for another user"));

    // The newest login of a user wins: an engine that reconnects may get here
    // before the service has noticed its old connection is gone.
    Peer *previous = m_users.value(userId, nullptr);
    if (previous && previous != peer) {
        // Cleared before the table entry changes hands, so that a later logout or disconnect of
        // the old connection finds nothing to unregister.
        previous->loggedInAs.clear();
        previous->paramsAccepted = false;
        QJsonObject kicked{{QStringLiteral("type"), QStringLiteral("logged_out")},
                           {QStringLiteral("reason"), QStringLiteral("replaced")}};
        send(previous, kicked);
    }
    peer->identity = userId;
    peer->appId = appId;
    peer->loggedInAs = userId;
    m_users.insert(userId, peer);
    trustConnection(peer);
    qCInfo(lcEngineService).noquote()
        << QStringLiteral("engine service: %1 logged in on connection %2").arg(userId).arg(peer->id);
    result.insert(QStringLiteral("code"), kLoginOk);
    send(peer, result);
}

// Ends messaging only; rooms are left through handleLeave(). Without rooms the identity is freed
// too, and another user may log in on the connection. A logout without a login is answered the
// same way.
void EngineService::handleLogout(Peer *peer, const QJsonObject &frame)
{
    unregisterUser(peer);
    if (peer->rooms.isEmpty())
        peer->identity.clear();
    send(peer, answer("logout_result", frame));
}

void EngineService::unregisterUser(Peer *peer)
{
    if (peer->loggedInAs.isEmpty())
        return;
    // The entry is removed only if it still names this connection, so a newer login of the same
    // user is not thrown out.
    if (m_users.value(peer->loggedInAs) == peer)
        m_users.remove(peer->loggedInAs);
    qCInfo(lcEngineService).noquote() << QStringLiteral("engine service: %1 logged out").arg(peer->loggedInAs);
    peer->loggedInAs.clear();
    peer->paramsAccepted = false;
}

// Accepts the user's permission to write to the app server. The signature is a token of kind Srv
// that has to name the logged-in user, the app of that login and exactly the url in the frame.
void EngineService::handleServerParams(Peer *peer, const QJsonObject &frame)
{
    QJsonObject result = answer("server_params_result", frame);
    const QByteArray signature = stringField(frame, "signature").toUtf8();
    const QString url = stringField(frame, "url");
    int code = kParamsAccepted;
    QString why;
    if (peer->loggedInAs.isEmpty()) {
        code = kParamsNotLoggedIn;
        why = QStringLiteral("not logged in");
    } else if (signature.isEmpty() || url.isEmpty()) {
        code = kParamsBadRequest;
        why = QStringLiteral("no signature or url");
    } else {
        const TokenCheck check = verifyToken(m_config.signingKey, signature, TokenKind::Srv, now());
        if (!check.ok()) {
            code = kParamsRefused;
            why = tokenStatusName(check.status);
        } else if (check.claims.userId != peer->loggedInAs || check.claims.server != url
                   || check.claims.appId != peer->appId) {
            code = kParamsRefused;
            why = QStringLiteral("signature for another user, server or app");
        }
    }
    // One accepted signature counts until logout, replacement or disconnect; a refused later one
    // does not take it back.
    peer->paramsAccepted = peer->paramsAccepted || code == kParamsAccepted;
    if (code != kParamsAccepted)
        qCInfo(lcEngineService).noquote() << QStringLiteral("engine service: server params of %1 refused: %2")
                                                 .arg(peer->identity.isEmpty() ? QStringLiteral("-") : peer->identity,
                                                      why);
    result.insert(QStringLiteral("code"), code);
    send(peer, result);
}

// Relays a message to the connection logged in as the app server and tells the sender the outcome
// under the same msg_id. The checks on the sender come before the one on the target, so a client
// that is not logged in does not learn whether the app server is online.
void EngineService::handleServerMessage(Peer *peer, const QJsonObject &frame)
{
    const QJsonValue msgId = frame.value(QStringLiteral("msg_id"));
    const QJsonValue message = frame.value(QStringLiteral("message"));
    // Without a usable msg_id a send_result could not be matched to its message, so such a frame
    // gets a general error instead.
    if (!msgId.isDouble() || msgId.toDouble() < 1 || !message.isString()) {
        sendError(peer, QStringLiteral("bad_field"), QStringLiteral("server_message"));
        return;
    }
    QJsonObject result{{QStringLiteral("type"), QStringLiteral("send_result")}, {QStringLiteral("msg_id"), msgId}};
    int error = kSendOk;
    Peer *target = m_users.value(m_config.appServerUid, nullptr);
    if (peer->loggedInAs.isEmpty())
        error = kSendNotLoggedIn;
    else if (!peer->paramsAccepted)
        error = kSendNoServerParams;
    else if (!target)
        error = kSendPeerOffline;
    if (error == kSendOk) {
        // The sender's name comes from the login and not from the frame, so a client cannot write
        // under another name.
        send(target, QJsonObject{{QStringLiteral("type"), QStringLiteral("message")},
                                 {QStringLiteral("from"), peer->loggedInAs},
                                 {QStringLiteral("message"), message}});
        // The ack is JSON inside a JSON string, for example the text
        // {"msg_id":7,"status":"delivered"}, which the receiver has to parse a second time. It
        // says that the message was passed to the app server's connection, not that it was
        // handled.
        const QJsonObject ack{{QStringLiteral("msg_id"), msgId}, {QStringLiteral("status"), QStringLiteral("delivered")}};
        result.insert(QStringLiteral("ack"), QString::fromUtf8(QJsonDocument(ack).toJson(QJsonDocument::Compact)));
    }
    result.insert(QStringLiteral("error"), error);
    send(peer, result);
}

// The same relay as handleServerMessage() with a free choice of target and no ack in the result. A
// user without a connection in m_users counts as offline, as messages are not stored.
void EngineService::handleUserMessage(Peer *peer, const QJsonObject &frame)
{
    const QJsonValue msgId = frame.value(QStringLiteral("msg_id"));
    const QJsonValue message = frame.value(QStringLiteral("message"));
    const QString to = stringField(frame, "to");
    if (!msgId.isDouble() || msgId.toDouble() < 1 || !message.isString() || to.isEmpty()) {
        sendError(peer, QStringLiteral("bad_field"), QStringLiteral("user_message"));
        return;
    }
    QJsonObject result{{QStringLiteral("type"), QStringLiteral("send_result")}, {QStringLiteral("msg_id"), msgId}};
    int error = kSendOk;
    Peer *target = m_users.value(to, nullptr);
    if (peer->loggedInAs.isEmpty())
        error = kSendNotLoggedIn;
    else if (to == m_config.appServerUid && !peer->paramsAccepted)
        // The same rule as server messages: the app server hears only from
        // users whose server parameters it signed, whichever frame they use.
        error = kSendNoServerParams;
    else if (!target)
        error = kSendPeerOffline;
    if (error == kSendOk)
        send(target, QJsonObject{{QStringLiteral("type"), QStringLiteral("message")},
                                 {QStringLiteral("from"), peer->loggedInAs},
                                 {QStringLiteral("message"), message}});
    result.insert(QStringLiteral("error"), error);
    send(peer, result);
}

// Puts a user into a room, as a new member or back into a place that is still held. It runs in two
// halves: the checks, which change neither peer nor room, and from the setting of the identity on
// the changes, which can no longer be refused. Held joins come back through here from the start
// with their original frame.
void EngineService::handleJoin(Peer *peer, const QJsonObject &frame)
{
    const QString roomId = stringField(frame, "room_id");
    const QString userId = stringField(frame, "user_id");
    const QString appId = stringField(frame, "app_id");
    const QByteArray token = stringField(frame, "token").toUtf8();
    const QString extraInfo = stringField(frame, "extra_info");
    QJsonObject result = answer("join_result", frame);
    result.insert(QStringLiteral("room_id"), roomId);
    // Comes before the checks, because the verdict may depend on seats that are not known yet. The
    // join is then answered when releaseHeldJoins() runs it again.
    if (holdJoinForSync(peer, frame))
        return;
    auto refuse = [&](int code, const QString &why) {
        qCInfo(lcEngineService).noquote() << QStringLiteral("engine service: join of %1 to room %2 refused: %3")
                                                 .arg(userId.left(128), roomId.left(128), why);
        result.insert(QStringLiteral("code"), code);
        send(peer, result);
    };

    if (roomId.isEmpty() || userId.isEmpty())
        return refuse(kJoinFailed, QStringLiteral("no room or user id"));
    if (token.isEmpty())
        return refuse(kJoinInvalidToken, QStringLiteral("no token"));
    TokenClaims claims;
    QString why;
    if (!checkRoomToken(token, roomId, userId, &claims, &why))
        return refuse(kJoinInvalidToken, why);
    // A logged-in connection is bound to the app of its login, whatever the frame says. Without a
    // login the app named in the frame has to match the token.
    const QString expectedApp = peer->loggedInAs.isEmpty() ? appId : peer->appId;
    if (claims.appId != expectedApp || (!m_config.appId.isEmpty() && claims.appId != m_config.appId))
        return refuse(kJoinInvalidToken, QStringLiteral("token of another app"));
    if (!peer->identity.isEmpty() && peer->identity != userId)
        return refuse(kJoinFailed, QStringLiteral("connection speaks for another user"));
    if (extraInfo.toUtf8().size() > m_config.maxExtraInfoBytes)
        return refuse(kJoinFailed, QStringLiteral("extra info too large"));
    // Once the app server has sent its rooms, a valid token is not enough and the user also needs
    // a seat. Before that, the token alone decides.
    if (m_appRoomsKnown && !hasSeat(roomId, userId))
        return refuse(kJoinFailed, QStringLiteral("the app server gave no seat"));
    // Placed after the refusals and before the first change, so a join put off here leaves no
    // trace in the tables.
    if (deferJoinForMedia(peer->socket, peer->id, frame, roomId))
        return;

    peer->identity = userId;
    if (peer->appId.isEmpty())
        peer->appId = appId;
    trustConnection(peer);
    // This creates the entry if it is missing. The refusals are all behind us, so no room can be
    // left over without members.
    auto &slot = m_rooms[roomId];
    if (!slot) {
        slot = std::make_unique<Room>();
        slot->id = roomId;
    }
    Room &room = *slot;
    const QJsonObject streams = normalisedStreams(frame.value(QStringLiteral("streams")));

    auto existing = room.members.find(userId);
    const bool known = existing != room.members.end();
    if (known) {
        Member &member = *existing->second;
        // Either the grace period of a dropped connection, or a second
        // connection of the same user: the newest one takes the seat.
        if (member.peer && member.peer != peer) {
            // The old connection must forget the room, or its own leave or disconnect would later
            // act on a place it no longer holds.
            member.peer->rooms.remove(roomId);
            send(member.peer, QJsonObject{{QStringLiteral("type"), QStringLiteral("room_removed")},
                                          {QStringLiteral("room_id"), roomId},
                                          {QStringLiteral("reason"), QStringLiteral("replaced")}});
        }
        member.peer = peer;
        // Together with the connection set above this cancels a running grace period: endGrace()
        // sees a connection and does nothing.
        member.graceGeneration = 0;
        member.extraInfo = extraInfo;
        const bool changed = member.streams != streams;
        member.streams = streams;
        // To the others a rejoin is not an arrival. They hear of it only if the stream flags
        // changed while the user was away.
        if (changed)
            broadcast(room, userId, QJsonObject{{QStringLiteral("type"), QStringLiteral("stream_state")},
                                                {QStringLiteral("room_id"), roomId},
                                                {QStringLiteral("user_id"), userId},
                                                {QStringLiteral("streams"), streams}});
    } else {
        auto member = std::make_unique<Member>();
        member->peer = peer;
        member->extraInfo = extraInfo;
        member->streams = streams;
        room.members.emplace(userId, std::move(member));
        // Sent to the others only; the newcomer learns who is there from the list in its own
        // answer.
        broadcast(room, userId, QJsonObject{{QStringLiteral("type"), QStringLiteral("user_joined")},
                                            {QStringLiteral("room_id"), roomId},
                                            {QStringLiteral("user_id"), userId},
                                            {QStringLiteral("extra_info"), extraInfo},
                                            {QStringLiteral("streams"), streams}});
    }
    peer->rooms.insert(roomId);
    // Marks the seat as taken up, so that its arrival timer does not give it back.
    seatArrived(roomId, userId);

    QJsonArray members;
    // Members in their grace period are listed too, since for the others they have not left.
    for (const auto &entry : room.members) {
        if (entry.first == userId)
            continue;
        members.append(QJsonObject{{QStringLiteral("user_id"), entry.first},
                                   {QStringLiteral("extra_info"), entry.second->extraInfo},
                                   {QStringLiteral("streams"), entry.second->streams}});
    }
    qCInfo(lcEngineService).noquote() << QStringLiteral("engine service: %1 %2 room %3 (%4 in the room)")
                                             .arg(userId, known ? QStringLiteral("rejoined") : QStringLiteral("joined"),
                                                  roomId)
                                             .arg(room.members.size());
    result.insert(QStringLiteral("code"), kJoinOk);
    result.insert(QStringLiteral("members"), members);
    addMediaToJoinAnswer(result, roomId);
    send(peer, result);
}

// Answers with code 0 even when the user is not in the room, so a client may repeat a leave
// without harm.
void EngineService::handleLeave(Peer *peer, const QJsonObject &frame)
{
    const QString roomId = stringField(frame, "room_id");
    QJsonObject result = answer("leave_result", frame);
    result.insert(QStringLiteral("room_id"), roomId);
    // Comes first, so that a join still waiting for its media room does not complete after the
    // client has left.
    cancelDeferredJoin(peer->id, roomId);
    if (peer->rooms.contains(roomId)) {
        peer->rooms.remove(roomId);
        removeMember(roomId, peer->identity, kReasonQuit);
        // Checked after removeMember(), which needs the identity. With no room and no login left,
        // the connection may speak for another user.
        if (peer->rooms.isEmpty() && peer->loggedInAs.isEmpty())
            peer->identity.clear();
    }
    result.insert(QStringLiteral("code"), 0);
    send(peer, result);
}

// Stores a member's new stream flags and passes them to the rest of the room. A repeated state is
// acknowledged but not broadcast.
void EngineService::handleStreamState(Peer *peer, const QJsonObject &frame)
{
    const QString roomId = stringField(frame, "room_id");
    QJsonObject result = answer("stream_state_result", frame);
    result.insert(QStringLiteral("room_id"), roomId);
    const auto room = m_rooms.find(roomId);
    // When the room is unknown this is only a default iterator that must not be compared. The
    // condition below therefore tests the room before it looks at the seat.
    const auto seat = room == m_rooms.end() ? decltype(room->second->members.end())()
                                            : room->second->members.find(peer->identity);
    if (!peer->rooms.contains(roomId) || room == m_rooms.end() || seat == room->second->members.end()) {
        result.insert(QStringLiteral("code"), kJoinFailed);
        send(peer, result);
        return;
    }
    Member &member = *seat->second;
    const QJsonObject streams = normalisedStreams(frame.value(QStringLiteral("streams")));
    if (member.streams != streams) {
        member.streams = streams;
        broadcast(*room->second, peer->identity, QJsonObject{{QStringLiteral("type"), QStringLiteral("stream_state")},
                                                             {QStringLiteral("room_id"), roomId},
                                                             {QStringLiteral("user_id"), peer->identity},
                                                             {QStringLiteral("streams"), streams}});
    }
    result.insert(QStringLiteral("code"), 0);
    send(peer, result);
}

// The common end of leaving, dropping and being removed. It does nothing for an unknown room or
// member, so user_left goes out once per departure. It does not touch Peer::rooms; a caller whose
// member still has a connection takes the room out there first.
void EngineService::removeMember(const QString &roomId, const QString &userId, int reason, bool tellAppServer)
{
    const auto room = m_rooms.find(roomId);
    if (room == m_rooms.end())
        return;
    if (room->second->members.erase(userId) == 0)
        return;
    qCInfo(lcEngineService).noquote()
        << QStringLiteral("engine service: %1 left room %2 (%3)")
               .arg(userId, roomId, reason == kReasonDropped ? QStringLiteral("dropped") : QStringLiteral("quit"));
    broadcast(*room->second, userId, QJsonObject{{QStringLiteral("type"), QStringLiteral("user_left")},
                                                 {QStringLiteral("room_id"), roomId},
                                                 {QStringLiteral("user_id"), userId},
                                                 {QStringLiteral("reason"), reason}});
    // An empty room goes at once together with its media room. The iterator is invalid after the
    // erase, so the lines below use the ids only.
    if (room->second->members.empty()) {
        m_rooms.erase(room);
        releaseMediaRoom(roomId);
    }
    if (tellAppServer)
        tellAppServerLeft(roomId, userId, reason);
}

// Keeps the place of a lost connection for graceMs. The room and the member must exist, as at()
// throws otherwise; onDisconnected() has checked both.
void EngineService::startGrace(const QString &roomId, const QString &userId)
{
    Member &member = *m_rooms.at(roomId)->members.at(userId);
    member.peer = nullptr;
    // Each absence gets its own number. If a user drops with number 7, rejoins and drops again
    // with number 9, the first timer finds 9 instead of 7 and does nothing, so the second absence
    // gets its full time.
    member.graceGeneration = m_nextGeneration++;
    const quint64 generation = member.graceGeneration;
    // Without a grace time the member goes right here rather than in a later turn of the event
    // loop.
    if (m_config.graceMs <= 0) {
        endGrace(roomId, userId, generation);
        return;
    }
    QTimer::singleShot(m_config.graceMs, this,
                       [this, roomId, userId, generation] { endGrace(roomId, userId, generation); });
}

void EngineService::endGrace(const QString &roomId, const QString &userId, quint64 generation)
{
    const auto room = m_rooms.find(roomId);
    if (room == m_rooms.end())
        return;
    const auto member = room->second->members.find(userId);
    // A rejoin in time reset the generation; only the same absence counts.
    if (member == room->second->members.end() || member->second->peer
        || member->second->graceGeneration != generation)
        return;
    removeMember(roomId, userId, kReasonDropped);
}

// Builds the text once for all receivers. Members in their grace period are skipped, and they get
// no copy later. The loop can rely on an unchanged member list because sendText() closes a slow
// connection only later.
void EngineService::broadcast(const Room &room, const QString &exceptUser, const QJsonObject &frame)
{
    const QString text = QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact));
    for (const auto &entry : room.members) {
        if (entry.first == exceptUser || !entry.second->peer)
            continue;
        sendText(entry.second->peer, text);
    }
}

void EngineService::send(Peer *peer, const QJsonObject &frame)
{
    sendText(peer, QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

// Every outgoing frame passes through here. Frames for detached, closing or overrun peers are
// dropped silently, so callers need not check whether a peer can still receive.
void EngineService::sendText(Peer *peer, const QString &text)
{
    QWebSocket *socket = peer->socket;
    if (!socket || peer->overrun || socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Every frame to this peer is checked: answers, broadcasts and relayed
    // messages all queue up behind a peer that never reads.
    if (socket->bytesToWrite() + text.size() > m_config.maxQueuedBytes) {
        dropNonReader(peer);
        return;
    }
    socket->sendTextMessage(text);
}

void EngineService::dropNonReader(Peer *peer)
{
    qCInfo(lcEngineService) << "engine service: connection" << peer->id << "does not read; closing it";
    // Set at once although the socket closes later: until then no further frame is queued and no
    // second close is scheduled.
    peer->overrun = true;
    // Not at once: aborting emits disconnected, which frees the peer while a
    // caller (a broadcast, a handler) still holds it.
    QWebSocket *socket = peer->socket;
    // The socket is the timer's context, so the call is dropped if the socket is deleted first.
    QTimer::singleShot(0, socket, [socket] { socket->abort(); });
}

// Answers a frame that could not be handled and counts it. The count is not reset, so it covers
// the whole life of the connection. The error is sent before the close, so the client is told the
// reason for the last one too.
void EngineService::sendError(Peer *peer, const QString &code, const QString &about)
{
    ++peer->badFrames;
    qCInfo(lcEngineService).noquote()
        << QStringLiteral("engine service: bad frame on connection %1: %2 %3").arg(peer->id).arg(code, about);
    send(peer, QJsonObject{{QStringLiteral("type"), QStringLiteral("error")},
                           {QStringLiteral("code"), code},
                           {QStringLiteral("about"), about}});
    if (peer->badFrames >= m_config.maxBadFrames && peer->socket)
        peer->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many bad frames"));
}

// Closes connections that have sent no text or binary frame for the idle timeout. WebSocket pings
// do not restart lastSeen, so clients have to send the JSON ping.
void EngineService::sweepIdle()
{
    // Collected first, because onDisconnected() erases from the table this loop walks over.
    QList<Peer *> idle;
    for (const auto &peer : qAsConst(m_peers)) {
        // Qt answers WebSocket pings by itself, past sendText's cap; a peer
        // that pings and never reads is caught here.
        if (!peer->overrun && peer->socket->bytesToWrite() > m_config.maxQueuedBytes)
            dropNonReader(peer.get());
        if (peer->lastSeen.elapsed() > m_config.idleTimeoutMs)
            idle << peer.get();
    }
    for (Peer *peer : idle) {
        qCInfo(lcEngineService) << "engine service: connection" << peer->id << "silent too long";
        // Fetched beforehand, as onDisconnected() may free the peer. The socket itself is only
        // marked for later deletion there and can still be aborted. By then its signals are
        // disconnected, so the abort does not lead back here.
        QWebSocket *socket = peer->socket;
        onDisconnected(peer);
        socket->abort();
    }
}

void EngineService::reportLostGoodbyes(const Peer *peer) const
{
    // An engine that quits leaves its rooms and logs out before it closes;
    // a connection that ends without is a crash, a lost network, or frames
    // lost on the way out.
    if (!peer->rooms.isEmpty())
        qCWarning(lcEngineService).noquote()
            << QStringLiteral("engine service: connection %1 of %2 dropped without leaving %3 room(s)")
                   .arg(peer->id)
                   .arg(peer->identity)
                   .arg(peer->rooms.size());
    else if (!peer->loggedInAs.isEmpty() && peer->loggedInAs != m_config.appServerUid)
        qCWarning(lcEngineService).noquote()
            << QStringLiteral("engine service: connection %1 of %2 dropped without logging out")
                   .arg(peer->id)
                   .arg(peer->loggedInAs);
}

// ------------------------------------------------------------ app server seats

bool EngineService::checkRoomToken(const QByteArray &token, const QString &roomId, const QString &userId,
                                   TokenClaims *claims, QString *why) const
{
    // The retry below passes 0 as the time. A complete token expires after 0, so only the expiry
    // is left out while signature and kind are checked again. A token that expired at 1000 is thus
    // accepted at 1500 if the user has a seat, and refused as expired without one.
    TokenCheck check = verifyToken(m_config.signingKey, token, TokenKind::Rtc, now());
    // Room tokens are short-lived, but an engine rejoins by itself with the
    // one it holds (after a dropped connection, or a restart of the
    // server): while the app server keeps that user's seat, the seat is the
    // authority and the token only proves who asks.
    if (check.status == TokenStatus::Expired && m_appRoomsKnown && hasSeat(roomId, userId))
        check = verifyToken(m_config.signingKey, token, TokenKind::Rtc, 0);
    if (!check.ok()) {
        *why = tokenStatusName(check.status);
        return false;
    }
    if (check.claims.userId != userId || check.claims.roomId != roomId) {
        *why = QStringLiteral("token for another user or room");
        return false;
    }
    *claims = check.claims;
    return true;
}

// Both conditions are needed: the connection is logged in as the app server and is the one m_users
// names for it, which shuts out a replaced login.
bool EngineService::isAppServer(const Peer *peer) const
{
    return !peer->loggedInAs.isEmpty() && peer->loggedInAs == m_config.appServerUid
        && m_users.value(m_config.appServerUid) == peer;
}

// Asks what the app server allows, which is separate from who is in the room: a seat may still
// wait for its engine.
bool EngineService::hasSeat(const QString &roomId, const QString &userId) const
{
    const auto room = m_seats.find(roomId);
    return room != m_seats.end() && room->second.count(userId) != 0;
}

// Records a seat and, if the user is not in the room yet, starts the time in which the engine has
// to come. The stored value is 0 once the user is there and otherwise the number of the running
// wait.
void EngineService::giveSeat(const QString &roomId, const QString &userId)
{
    auto &seats = m_seats[roomId];
    // A repeated seat_add changes nothing and does not extend a running wait.
    if (seats.count(userId))
        return;
    const auto room = m_rooms.find(roomId);
    const bool present = room != m_rooms.end() && room->second->members.count(userId);
    if (present) {
        seats[userId] = 0;
        return;
    }
    const quint64 generation = m_nextGeneration++;
    seats[userId] = generation;
    // A negative time counts as 0. Even then arrivalOver() runs from the event loop and not inside
    // this call, so callers may go on using the seat tables.
    QTimer::singleShot(std::max(0, m_config.arrivalMs), this,
                       [this, roomId, userId, generation] { arrivalOver(roomId, userId, generation); });
}

void EngineService::seatArrived(const QString &roomId, const QString &userId)
{
    const auto room = m_seats.find(roomId);
    if (room == m_seats.end())
        return;
    const auto seat = room->second.find(userId);
    if (seat != room->second.end())
        seat->second = 0;
}

// Gives an unused seat back and reports the user as dropped. The number no longer matches when the
// user has arrived, which sets it to 0, or when the seat was taken away and given again with a new
// wait.
void EngineService::arrivalOver(const QString &roomId, const QString &userId, quint64 generation)
{
    const auto room = m_seats.find(roomId);
    if (room == m_seats.end())
        return;
    const auto seat = room->second.find(userId);
    if (seat == room->second.end() || seat->second != generation)
        return;
    qCInfo(lcEngineService).noquote()
        << QStringLiteral("engine service: %1 never came to room %2; its seat is given back").arg(userId, roomId);
    room->second.erase(seat);
    if (room->second.empty())
        m_seats.erase(room);
    tellAppServerLeft(roomId, userId, kReasonDropped);
}

// Removes a user on the app server's order, both the permission and the place in the room. Either
// may be missing: the seat of an engine that never came has no member, and handleRoomClose() has
// erased the seats beforehand.
void EngineService::takeSeat(const QString &roomId, const QString &userId, const QString &reason)
{
    const auto seats = m_seats.find(roomId);
    if (seats != m_seats.end()) {
        seats->second.erase(userId);
        if (seats->second.empty())
            m_seats.erase(seats);
    }
    const auto room = m_rooms.find(roomId);
    if (room == m_rooms.end())
        return;
    const auto member = room->second->members.find(userId);
    if (member == room->second->members.end())
        return;
    // In a grace period there is no connection to tell. Otherwise the holder gets room_removed
    // with the reason, since the user_left that follows goes to the others only.
    if (Peer *holder = member->second->peer) {
        holder->rooms.remove(roomId);
        send(holder, QJsonObject{{QStringLiteral("type"), QStringLiteral("room_removed")},
                                 {QStringLiteral("room_id"), roomId},
                                 {QStringLiteral("reason"), reason}});
    }
    // The app server asked for it, so it is not told again.
    removeMember(roomId, userId, kReasonQuit, false);
}

void EngineService::tellAppServerLeft(const QString &roomId, const QString &userId, int reason)
{
    // The app server's own account is not reported back to it.
    if (userId == m_config.appServerUid)
        return;
    Peer *appServer = m_users.value(m_config.appServerUid, nullptr);
    if (!appServer) {
        // Its next room_sync lists the seat again, and the seat's arrival
        // time then runs out.
        qCInfo(lcEngineService).noquote()
            << QStringLiteral("engine service: app server offline; %1 leaving %2 is not told").arg(userId, roomId);
        return;
    }
    send(appServer, QJsonObject{{QStringLiteral("type"), QStringLiteral("member_left")},
                                {QStringLiteral("room_id"), roomId},
                                {QStringLiteral("user_id"), userId},
                                {QStringLiteral("reason"), reason}});
}

void EngineService::handleRoomSeat(Peer *peer, const QJsonObject &frame)
{
    const QString type = stringField(frame, "type");
    if (!isAppServer(peer)) {
        sendError(peer, QStringLiteral("not_allowed"), type);
        return;
    }
    const QString roomId = stringField(frame, "room_id");
    const QString userId = stringField(frame, "user_id");
    if (roomId.isEmpty() || userId.isEmpty()) {
        sendError(peer, QStringLiteral("bad_field"), type);
        return;
    }
    // dispatch() sends only seat_add and seat_remove here, so the other branch is a removal.
    if (type == QLatin1String("seat_add"))
        giveSeat(roomId, userId);
    else
        takeSeat(roomId, userId, QStringLiteral("removed"));
}

// Takes all seats of a room and sends everyone out with the reason "closed". A room that no engine
// has joined yet is done once its seats are gone; their arrival timers then find nothing.
void EngineService::handleRoomClose(Peer *peer, const QJsonObject &frame)
{
    if (!isAppServer(peer)) {
        sendError(peer, QStringLiteral("not_allowed"), QStringLiteral("room_close"));
        return;
    }
    const QString roomId = stringField(frame, "room_id");
    if (roomId.isEmpty()) {
        sendError(peer, QStringLiteral("bad_field"), QStringLiteral("room_close"));
        return;
    }
    m_seats.erase(roomId);
    const auto room = m_rooms.find(roomId);
    if (room == m_rooms.end())
        return;
    // The ids are copied because takeSeat() erases members, and with the last one the room itself.
    QStringList members;
    for (const auto &entry : room->second->members)
        members << entry.first;
    qCInfo(lcEngineService).noquote()
        << QStringLiteral("engine service: room %1 closed by the app server with %2 in it").arg(roomId).arg(members.size());
    for (const QString &userId : qAsConst(members))
        takeSeat(roomId, userId, QStringLiteral("closed"));
}

// Replaces all seats with the app server's full list. With A and B in a room and a list of B and
// C, A is removed, B keeps its seat and C gets a new one with time to arrive. An empty list
// removes everyone.
void EngineService::handleRoomSync(Peer *peer, const QJsonObject &frame)
{
    if (!isAppServer(peer)) {
        sendError(peer, QStringLiteral("not_allowed"), QStringLiteral("room_sync"));
        return;
    }
    std::map<QString, QSet<QString>> wanted;
    for (const QJsonValue &r : frame.value(QStringLiteral("rooms")).toArray()) {
        const QJsonObject room = r.toObject();
        const QString roomId = stringField(room, "room_id");
        if (roomId.isEmpty())
            continue;
        auto &users = wanted[roomId];
        for (const QJsonValue &u : room.value(QStringLiteral("members")).toArray()) {
            if (u.isString() && !u.toString().isEmpty())
                users.insert(u.toString());
        }
    }
    // Members the app server no longer seats go; seats it gives that nobody
    // holds yet wait for their engines as new seats do.
    std::vector<std::pair<QString, QString>> gone;
    // Only noted here and removed further down, because takeSeat() changes the maps this loop
    // walks over.
    for (const auto &room : m_rooms) {
        const auto keep = wanted.find(room.first);
        for (const auto &member : room.second->members) {
            if (keep == wanted.end() || !keep->second.contains(member.first))
                gone.emplace_back(room.first, member.first);
        }
    }
    // The old seats are needed for their numbers. A seat that stays keeps its number, so its
    // running arrival timer still matches and a sync does not extend the wait. The clear() gives
    // the moved-from map a defined state.
    auto oldSeats = std::move(m_seats);
    m_seats.clear();
    m_appRoomsKnown = true;
    for (const auto &room : wanted) {
        for (const QString &userId : room.second) {
            const auto old = oldSeats.find(room.first);
            if (old != oldSeats.end() && old->second.count(userId))
                m_seats[room.first][userId] = old->second.at(userId);
            else
                giveSeat(room.first, userId);
        }
    }
    // Their seats are already missing from the new table, so takeSeat() only has to notify the
    // holder and remove the member.
    for (const auto &member : gone)
        takeSeat(member.first, member.second, QStringLiteral("removed"));
    qCInfo(lcEngineService).noquote() << QStringLiteral("engine service: the app server seats %1 rooms (%2 removed)")
                                             .arg(wanted.size())
                                             .arg(gone.size());
    QJsonObject result = answer("room_sync_result", frame);
    result.insert(QStringLiteral("code"), 0);
    send(peer, result);
    // Last, when the new seats and m_appRoomsKnown are in place, so the held joins are judged by
    // this list.
    releaseHeldJoins();
}

// True means that the join has been stored and the caller must not answer it now. Joins are held
// only between the start and the first room_sync or the end of the wait.
bool EngineService::holdJoinForSync(Peer *peer, const QJsonObject &frame)
{
    constexpr size_t kMaxHeldJoins = 1024;
    if (m_config.roomSyncWaitMs <= 0 || m_appRoomsKnown || m_syncWaitOver)
        return false;
    // With the store full, further joins are not refused but judged at once by their token.
    if (m_heldJoins.size() >= kMaxHeldJoins)
        return false;
    // Finds the owning pointer that goes with the bare one. Detached peers have no entry there, so
    // their joins are handled at once.
    const auto it = m_peers.constFind(peer->socket);
    if (it == m_peers.constEnd())
        return false;
    m_heldJoins.push_back(HeldJoin{it.value(), frame});
    return true;
}

void EngineService::releaseHeldJoins()
{
    std::vector<HeldJoin> held;
    // Emptied first, so the loop runs over a list that handleJoin() cannot change.
    held.swap(m_heldJoins);
    for (const HeldJoin &join : held) {
        const std::shared_ptr<Peer> peer = join.peer.lock();
        // The client may have gone while its join waited; joining it then would give a place to a
        // connection that no longer exists.
        if (peer && m_peers.contains(peer->socket))
            handleJoin(peer.get(), join.frame);
    }
}

} // namespace merisk

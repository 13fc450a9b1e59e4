/*
 * Holds a WebSocket link to the engine service and turns what arrives on it into calls on
 * RtsEvents, whose answers go back out as frames. connectNow() opens a socket, onConnected() sends
 * a signed login, and onLoginResult() marks the link usable and sends the full room state before
 * anything else. Failures of a connection meet in dropLink(), which clears the link's state and
 * schedules the next attempt. Room closing runs on its own timer and needs no link. Calls that may
 * change rooms are followed by sendSeatChanges() and armCloseTimer(), so the service and the timer
 * keep up with RtsEvents.
 */
#include "server/app_server/app_messaging.h"

#include "server/app_server/rts_events.h"
#include "server/app_server/videocall_rooms.h"
#include "server/common/server_config.h"
#include "server/common/signed_token.h"
#include "json/untrusted_json.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QTimer>
#include <QAbstractSocket>
#include <QSslError>
#include <QWebSocket>

#include <algorithm>
#include <optional>
#include <utility>

Q_LOGGING_CATEGORY(lcMessaging, "merisk.app_server.messaging")

namespace merisk {
namespace {

constexpr int kLoginOk = 0;
// QTimer takes an int; rooms close far sooner than this anyway.
constexpr qint64 kMaxTimerMs = 24LL * 3600 * 1000;

// Used twice for a user message: once for the message itself, which travels as a JSON string, and
// again for the frame around it.
QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString loopbackFor(const QString &bindAddress)
{
    const QHostAddress address(bindAddress);
    if (address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::Any))
        return QStringLiteral("127.0.0.1");
    if (address == QHostAddress(QHostAddress::AnyIPv6))
        return QStringLiteral("::1");
    return bindAddress;
}

} // namespace

AppMessagingOptions AppMessagingOptions::fromConfig(const ServerConfig &config, quint16 servicePort)
{
    AppMessagingOptions o;
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(loopbackFor(config.bindAddress));
    url.setPort(servicePort);
    url.setPath(QStringLiteral("/"));
    o.serviceUrl = url;
    o.appServerUid = config.appServerUid;
    o.appId = config.appId;
    o.signingKey = config.signingKey;
    o.tokenLifetimeSecs = config.rtsTokenLifetimeSecs;
    return o;
}

// Scheme and certificate change together: wss without the pinned certificate would have no way
// past the name mismatch on loopback. Call this before the options go to AppMessaging, which keeps
// its own const copy.
void AppMessagingOptions::useTls(const QSslCertificate &certificate)
{
    serviceCertificate = certificate;
    serviceUrl.setScheme(QStringLiteral("wss"));
}

// Only creates and wires the timers, as children of this object; nothing runs until start().
AppMessaging::AppMessaging(RtsEvents &events, AppMessagingOptions options, QObject *parent)
    : QObject(parent)
    , m_events(events)
    , m_options(std::move(options))
{
    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, &AppMessaging::connectNow);

    m_connectTimer = new QTimer(this);
    m_connectTimer->setSingleShot(true);
    m_connectTimer->setInterval(m_options.connectTimeoutMs);
    connect(m_connectTimer, &QTimer::timeout, this, [this] { dropLink(QStringLiteral("connection timed out")); });

    m_pingTimer = new QTimer(this);
    m_pingTimer->setInterval(m_options.pingIntervalMs);
    connect(m_pingTimer, &QTimer::timeout, this, &AppMessaging::checkAlive);

    // Precise, so that a room is not closed noticeably later than its limit;
    // a coarse timer may also fire early, which would only re-arm it.
    m_closeTimer = new QTimer(this);
    m_closeTimer->setSingleShot(true);
    m_closeTimer->setTimerType(Qt::PreciseTimer);
    connect(m_closeTimer, &QTimer::timeout, this, &AppMessaging::closeExpiredRooms);
}

// Detaches the socket's signals while the members still exist, so that none of them reaches a
// half-destroyed object.
AppMessaging::~AppMessaging()
{
    stop();
}

void AppMessaging::start()
{
    // A second start() must not replace a working link or reset its backoff.
    if (m_running)
        return;
    m_running = true;
    m_backoffMs = 0;
    // Armed before there is a link, since rooms have to close on time even if the service is never
    // reached.
    armCloseTimer();
    connectNow();
}

void AppMessaging::stop()
{
    // Cleared first: connectNow(), scheduleReconnect() and armCloseTimer() all check it, so
    // nothing stopped below is armed again. start() may be called later to resume.
    m_running = false;
    m_reconnectTimer->stop();
    m_connectTimer->stop();
    m_pingTimer->stop();
    m_closeTimer->stop();
    m_loggedIn = false;
    m_unconfirmed.clear();
    // deleteLater() rather than delete, because onConnected() can get here from inside the
    // socket's own signal. linkLost() is not emitted for a deliberate stop.
    if (QWebSocket *socket = std::exchange(m_socket, nullptr)) {
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
    }
}

void AppMessaging::connectNow()
{
    if (!m_running)
        return;
    // A leftover socket is detached before it is aborted; otherwise its disconnected signal would
    // run dropLink() against the new socket.
    if (QWebSocket *old = std::exchange(m_socket, nullptr)) {
        old->disconnect(this);
        old->abort();
        old->deleteLater();
    }
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    connect(socket, &QWebSocket::connected, this, &AppMessaging::onConnected);
    // A failing connection may report both an error and a disconnect. Whichever comes first wins,
    // as dropLink() detaches the socket from this object.
    connect(socket, &QWebSocket::disconnected, this, [this] { dropLink(QStringLiteral("connection closed")); });
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        [this, socket](QAbstractSocket::SocketError) { dropLink(socket->errorString()); });
    connect(socket, &QWebSocket::textMessageReceived, this, &AppMessaging::onTextFrame);
    connect(socket, &QWebSocket::sslErrors, this, [this, socket](const QList<QSslError> &errors) {
        // Only the pinned certificate gets past its errors (no name matches
        // a loopback address, its CA may be private); anything else fails.
        if (!m_options.serviceCertificate.isNull()
            && socket->sslConfiguration().peerCertificate() == m_options.serviceCertificate) {
            // Has to be called while the signal is being handled. Returning without it, as below,
            // makes the handshake fail, and the failure then arrives through the handlers above.
            socket->ignoreSslErrors();
            return;
        }
        QStringList reasons;
        for (const QSslError &error : errors)
            reasons << error.errorString();
        qCWarning(lcMessaging).noquote()
            << QStringLiteral("engine service certificate refused: %1").arg(reasons.join(QStringLiteral("; ")));
    });
    // Covers the time until onConnected(); after that checkAlive() watches for silence.
    m_connectTimer->start();
    socket->open(m_options.serviceUrl);
}

// Connected is not yet logged in: m_loggedIn stays false until the service accepts the login sent
// here, and user messages are refused until then.
void AppMessaging::onConnected()
{
    m_connectTimer->stop();
    // Answers to users are small frames, often several in a row; with Nagle
    // on, each waits for the service's delayed ACK (~40 ms). QWebSocket does
    // not expose its TCP socket, but owns it as a child.
    if (m_socket) {
        if (auto *tcp = m_socket->findChild<QAbstractSocket *>())
            tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    // Started now, so that a service which accepts the connection but never sends a frame is also
    // found dead.
    m_lastHeard.start();
    m_pingTimer->start();

    TokenClaims claims;
    claims.kind = TokenKind::Rtm;
    claims.appId = m_options.appId;
    claims.userId = m_options.appServerUid;
    const qint64 now = m_options.nowSecs ? m_options.nowSecs() : QDateTime::currentSecsSinceEpoch();
    // The token is signed anew for each connection, so a reconnect after days does not present an
    // expired one. With the default lifetime it runs out 86400 seconds after now.
    claims.expiresAt = now + m_options.tokenLifetimeSecs;
    const QByteArray token = signToken(m_options.signingKey, claims);
    if (token.isEmpty()) {
        // Without a key nothing will ever work; retrying only fills the log.
        qCCritical(lcMessaging) << "app server messaging: cannot sign the login token; giving up";
        stop();
        return;
    }
    // Remembered so that onLoginResult() can tell the answer to this login from any other. JSON
    // numbers are doubles, which hold such counters exactly up to 2^53.
    m_loginSeq = m_nextSeq++;
    sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("login")},
        {QStringLiteral("seq"), static_cast<double>(m_loginSeq)}, {QStringLiteral("app_id"), m_options.appId},
        {QStringLiteral("user_id"), m_options.appServerUid}, {QStringLiteral("token"), QString::fromLatin1(token)}});
}

// Safe to reach more than once for one failure: the first call takes the socket out of m_socket,
// and later ones find null and return.
void AppMessaging::dropLink(const QString &why)
{
    QWebSocket *socket = std::exchange(m_socket, nullptr);
    if (!socket)
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    m_connectTimer->stop();
    m_pingTimer->stop();
    const bool wasLoggedIn = std::exchange(m_loggedIn, false);
    if (!m_unconfirmed.isEmpty())
        qCWarning(lcMessaging) << "app server messaging:" << m_unconfirmed.size()
                               << "messages may not have been delivered";
    m_unconfirmed.clear();
    // One warning per outage; the attempts that follow only go to the debug log.
    if (m_running) {
        // The counter moves only when a connection ends before login. The first such failure finds
        // 0 and warns; the next finds 1, raises it to 2 and is logged as attempt 2.
        if (wasLoggedIn)
            qCWarning(lcMessaging).noquote()
                << QStringLiteral("app server messaging: link to the engine service lost: %1").arg(why);
        else if (m_failedAttempts++ == 0)
            qCWarning(lcMessaging).noquote()
                << QStringLiteral("app server messaging: cannot reach the engine service at %1: %2; retrying")
                       .arg(m_options.serviceUrl.toString(), why);
        else
            qCDebug(lcMessaging).noquote()
                << QStringLiteral("app server messaging: attempt %1 failed: %2").arg(m_failedAttempts).arg(why);
    }
    // Emitted after the state is cleared, so a slot sees isLoggedIn() as false. If the slot calls
    // stop(), scheduleReconnect() notices and does nothing.
    if (wasLoggedIn)
        emit linkLost();
    scheduleReconnect();
}

void AppMessaging::scheduleReconnect()
{
    if (!m_running || m_reconnectTimer->isActive())
        return;
    // With the defaults the waits are 200, 400, 800, 1600, 3200 and then 5000 ms for every further
    // attempt, until a login sets m_backoffMs back to 0.
    const int delay = m_backoffMs > 0 ? m_backoffMs : m_options.reconnectInitialMs;
    m_backoffMs = std::min(delay * 2, m_options.reconnectMaxMs);
    m_reconnectTimer->start(delay);
}

void AppMessaging::checkAlive()
{
    if (!m_socket)
        return;
    // Checked only on ping ticks, so with the defaults of 5 and 15 seconds a silent link is
    // dropped at the tick after the limit, about 20 seconds at the latest.
    if (m_lastHeard.isValid() && m_lastHeard.elapsed() > m_options.deadAfterMs) {
        dropLink(QStringLiteral("the engine service went silent"));
        return;
    }
    sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("ping")},
        {QStringLiteral("t"), static_cast<double>(QDateTime::currentMSecsSinceEpoch())}});
}

void AppMessaging::onTextFrame(const QString &text)
{
    // Any text frame proves the link alive, even one that does not parse. Such a frame becomes an
    // empty object, matches no type below and is ignored, as are unknown types.
    m_lastHeard.restart();
    const QJsonObject frame = parseUntrustedObject(text.toUtf8()).value_or(QJsonObject());
    const QString type = frame.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("login_result")) {
        onLoginResult(frame);
    } else if (type == QLatin1String("message")) {
        const QJsonValue from = frame.value(QStringLiteral("from"));
        const QJsonValue message = frame.value(QStringLiteral("message"));
        if (m_loggedIn && from.isString() && message.isString())
            onUserMessage(from.toString(), message.toString());
    } else if (type == QLatin1String("send_result")) {
        onSendResult(frame);
    } else if (type == QLatin1String("member_left")) {
        if (m_loggedIn)
            onMemberLeft(frame);
    } else if (type == QLatin1String("logged_out")) {
        // Another process logged in as the app server; what it was sent is
        // its own now. Coming back after the usual pause lets a restarted
        // server win over a dying one.
        qCWarning(lcMessaging) << "app server messaging: another login of"
                               << m_options.appServerUid << "took over";
        dropLink(QStringLiteral("logged out"));
    } else if (type == QLatin1String("error")) {
        qCWarning(lcMessaging).noquote()
            << QStringLiteral("app server messaging: the engine service refused a frame: %1 %2")
                   .arg(frame.value(QStringLiteral("code")).toString(),
                       frame.value(QStringLiteral("about")).toString());
    }
}

void AppMessaging::onLoginResult(const QJsonObject &frame)
{
    // Sequence numbers start at 1, so a frame without one reads as 0 and never matches.
    if (frame.value(QStringLiteral("seq")).toDouble() != static_cast<double>(m_loginSeq))
        return;
    // A missing or non-numeric code reads as -1 and counts as a refusal.
    const int code = frame.value(QStringLiteral("code")).toInt(-1);
    if (code != kLoginOk) {
        qCWarning(lcMessaging).noquote()
            << QStringLiteral("app server messaging: login as %1 refused: %2").arg(m_options.appServerUid).arg(code);
        // A refused login is retried like a failed connection, and the waits keep growing because
        // only a successful login resets them.
        dropLink(QStringLiteral("login refused"));
        return;
    }
    m_loggedIn = true;
    m_backoffMs = 0;
    m_failedAttempts = 0;
    qCInfo(lcMessaging).noquote() << QStringLiteral("app server messaging: logged in as %1 at %2")
                                         .arg(m_options.appServerUid, m_options.serviceUrl.toString());
    // Sent before loggedIn() is emitted, so whatever a slot sends reaches the service after the
    // room state it may depend on.
    sendRoomSync();
    emit loggedIn();
}

void AppMessaging::onUserMessage(const QString &from, const QString &text)
{
    const std::vector<RtsOutgoing> answers = m_events.handleMessage(from, text);
    // The seat goes out before the answer that lets its user join, on the
    // same link, so the service has it when the join comes.
    sendSeatChanges();
    for (const RtsOutgoing &out : answers)
        sendToUser(out.to, out.message);
    // The message may have opened or ended a room, which can move the next deadline either way.
    armCloseTimer();
}

void AppMessaging::onSendResult(const QJsonObject &frame)
{
    const qint64 id = static_cast<qint64>(frame.value(QStringLiteral("msg_id")).toDouble());
    // take() gives an empty string for an id that is not pending, which the log shows as "-".
    const QString to = m_unconfirmed.take(id);
    const int error = frame.value(QStringLiteral("error")).toInt(-1);
    if (error != 0)
        qCWarning(lcMessaging).noquote()
            << QStringLiteral("app server messaging: message %1 to %2 not delivered (error %3)")
                   .arg(id)
                   .arg(to.isEmpty() ? QStringLiteral("-") : to)
                   .arg(error);
}

// True means the notice was handed to the socket, not that the user got it; a failed delivery only
// shows up later in onSendResult().
bool AppMessaging::sendInform(const QString &to, const QString &event, const QJsonObject &data)
{
    return sendToUser(to, RtsEvents::informMessage(event, data));
}

bool AppMessaging::sendToUser(const QString &to, const QJsonObject &message)
{
    // Nothing is queued for a later link: a message that cannot go out now is dropped, and the
    // caller has to cope with that.
    if (!m_socket || !m_loggedIn) {
        qCWarning(lcMessaging).noquote()
            << QStringLiteral("app server messaging: no link; a %1 for %2 is lost")
                   .arg(message.value(QStringLiteral("message_type")).toString(), to);
        return false;
    }
    const qint64 id = m_nextMsgId++;
    m_unconfirmed.insert(id, to);
    sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("user_message")},
        {QStringLiteral("msg_id"), static_cast<double>(id)}, {QStringLiteral("to"), to},
        {QStringLiteral("message"), compact(message)}});
    return true;
}

// Checks only for a socket, not for a login, because the login frame and the pings pass through
// here too.
void AppMessaging::sendFrame(const QJsonObject &frame)
{
    if (m_socket)
        m_socket->sendTextMessage(compact(frame));
}

void AppMessaging::armCloseTimer()
{
    const std::optional<qint64> due = m_events.msUntilNextClose();
    if (!m_running || !due) {
        m_closeTimer->stop();
        return;
    }
    // The cap keeps the value within an int. A room due in 30 hours gets a 24 hour timer, whose
    // handler then arms the remaining 6. Starting a running timer replaces its deadline.
    m_closeTimer->start(static_cast<int>(std::min(*due, kMaxTimerMs)));
}

void AppMessaging::closeExpiredRooms()
{
    // The notices first: members hear why before their engines are put
    // out of the room.
    for (const RtsOutgoing &out : m_events.closeExpiredRooms())
        sendToUser(out.to, out.message);
    // With the link down the rooms have still been closed in m_events; the notices are lost, but
    // the service learns of the closing from the next room_sync.
    sendSeatChanges();
    armCloseTimer();
}

void AppMessaging::onMemberLeft(const QJsonObject &frame)
{
    const std::vector<RtsOutgoing> notices
        = m_events.memberLeft(frame.value(QStringLiteral("room_id")).toString(),
                              frame.value(QStringLiteral("user_id")).toString(),
                              frame.value(QStringLiteral("reason")).toInt(0));
    sendSeatChanges();
    for (const RtsOutgoing &out : notices)
        sendToUser(out.to, out.message);
    armCloseTimer();
}

void AppMessaging::sendSeatChanges()
{
    // Taken even when they cannot be sent, so that old changes do not pile up and get replayed on
    // top of a newer room_sync.
    const std::vector<VideoCallSeatChange> changes = m_events.takeSeatChanges();
    // While the link is down they are covered by the room_sync that follows
    // the next login.
    if (!m_socket || !m_loggedIn)
        return;
    for (const VideoCallSeatChange &change : changes) {
        switch (change.kind) {
        case VideoCallSeatChange::Kind::Seated:
        case VideoCallSeatChange::Kind::Unseated:
            sendFrame(QJsonObject{{QStringLiteral("type"), change.kind == VideoCallSeatChange::Kind::Seated
                                                               ? QStringLiteral("seat_add")
                                                               : QStringLiteral("seat_remove")},
                                  {QStringLiteral("room_id"), change.roomId},
                                  {QStringLiteral("user_id"), change.userId}});
            break;
        case VideoCallSeatChange::Kind::Closed:
            // Closing needs only the room; no user is named.
            sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("room_close")},
                                  {QStringLiteral("room_id"), change.roomId}});
            break;
        }
    }
}

void AppMessaging::sendRoomSync()
{
    // Pending changes are thrown away because openRooms() already includes them; sending them
    // after the sync would apply them twice.
    m_events.takeSeatChanges();
    QJsonArray rooms;
    for (const auto &room : m_events.openRooms())
        rooms.append(QJsonObject{{QStringLiteral("room_id"), room.first},
                                 {QStringLiteral("members"), QJsonArray::fromStringList(room.second)}});
    // Sent even with no open rooms, as an empty list, so the service is told that none remain.
    sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("room_sync")},
                          {QStringLiteral("seq"), static_cast<double>(m_nextSeq++)},
                          {QStringLiteral("rooms"), rooms}});
}

} // namespace merisk

/*
 * Speaks JSON over one WebSocket to a Janus server. open() connects, sends "create" and emits
 * opened() once a session id arrives; from then on the keep-alive timer runs. send() files a
 * request's callback under its transaction, onText() matches answers to it or hands events to the
 * handler of the sending handle, and a watch timer fails the session when a filed request waits
 * too long. Failures go through fail() and the owner's tear-down through close(); both set m_dead,
 * after which requests are dropped.
 */
#include "janus_session.h"

#include "log.h"
#include "tls_trust.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QTimer>
#include <QWebSocket>

namespace zentra::internal {

namespace {

// Janus drops a session that has been quiet for 60 s.
constexpr int kKeepAliveMs = 25000;

QString text(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

// JSON numbers are read as doubles, so ids are exact up to 2^53. A missing field gives 0, which
// open() takes for no session.
qint64 number(const QJsonObject &o, const char *key)
{
    return static_cast<qint64>(o.value(QLatin1String(key)).toDouble());
}

} // namespace

JanusSession::JanusSession(const QUrl &url, const QString &token, int timeoutMs, QObject *parent)
    : QObject(parent)
    , m_url(url)
    , m_token(token)
    , m_timeoutMs(timeoutMs)
{
}

JanusSession::~JanusSession()
{
    close();
}

void JanusSession::open()
{
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_keepAlive = new QTimer(this);
    m_keepAlive->setInterval(kKeepAliveMs);
    connect(m_keepAlive, &QTimer::timeout, this, [this] {
        send(QJsonObject{{QStringLiteral("janus"), QStringLiteral("keepalive")}}, nullptr, false);
    });
    m_watch = new QTimer(this);
    // Four looks per time-out, but no more often than every 50 ms: with 10000 ms it checks every
    // 2500 ms, so a missing answer is noticed after 10 to 12.5 s.
    m_watch->setInterval(std::max(50, m_timeoutMs / 4));
    connect(m_watch, &QTimer::timeout, this, &JanusSession::checkTimeouts);
    m_watch->start();

    connect(m_socket, &QWebSocket::connected, this, [this] {
        send(QJsonObject{{QStringLiteral("janus"), QStringLiteral("create")}}, [this](const QJsonObject &answer) {
            m_sessionId = number(answer.value(QStringLiteral("data")).toObject(), "id");
            if (!m_sessionId) {
                fail(QStringLiteral("no session id in the answer"));
                return;
            }
            m_keepAlive->start();
            emit opened();
        }, false);
    });
    connect(m_socket, &QWebSocket::disconnected, this, [this] {
        // A refused certificate ends in a disconnect as well; the reason noted in the sslErrors
        // handler comes before the socket's own.
        if (!m_sslError.isEmpty()) {
            fail(m_sslError);
            return;
        }
        fail(QStringLiteral("connection closed: %1").arg(m_socket->closeReason().isEmpty()
                                                             ? m_socket->errorString()
                                                             : m_socket->closeReason()));
    });
    // Never ignored: the handshake then fails, and the failure says why.
    connect(m_socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        if (m_sslError.isEmpty() && !errors.isEmpty())
            m_sslError = QStringLiteral("media server certificate refused: %1").arg(errors.first().errorString());
    });
    connect(m_socket, &QWebSocket::textMessageReceived, this, &JanusSession::onText);
    // The media server is trusted as the engine service is.
    if (m_url.scheme() == QLatin1String("wss"))
        m_socket->setSslConfiguration(serviceTlsConfiguration());
    QNetworkRequest request(m_url);
    // Janus accepts only its own subprotocol.
    request.setRawHeader("Sec-WebSocket-Protocol", "janus-protocol");
    m_socket->open(request);
    // The connect itself counts as a pending request for the time-out.
    m_pending.insert(QStringLiteral("connect"), Pending{nullptr, false, QDateTime::currentMSecsSinceEpoch()});
}

void JanusSession::close()
{
    if (m_dead)
        return;
    // Once dead, send() drops everything, so the farewell below is written to the socket directly.
    // die() leaves m_sessionId alone because the farewell still needs it.
    die();
    if (m_socket) {
        // Cuts the handlers off, so that the disconnect abort() causes does not reach them.
        m_socket->disconnect(this);
        if (m_sessionId && m_socket->state() == QAbstractSocket::ConnectedState) {
            m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{
                {QStringLiteral("janus"), QStringLiteral("destroy")},
                {QStringLiteral("session_id"), static_cast<double>(m_sessionId)},
                {QStringLiteral("transaction"), QStringLiteral("bye")},
                {QStringLiteral("token"), m_token}}).toJson(QJsonDocument::Compact)));
            // abort() discards what is still buffered, so the farewell is pushed out first.
            m_socket->flush();
        }
        m_socket->abort();
    }
    m_sessionId = 0;
}

void JanusSession::attach(const QString &plugin, Reply done)
{
    send(QJsonObject{{QStringLiteral("janus"), QStringLiteral("attach")}, {QStringLiteral("plugin"), plugin}},
         std::move(done), false);
}

void JanusSession::detach(qint64 handle)
{
    m_handlers.remove(handle);
    if (m_dead || !ready())
        return;
    // The empty callback differs from nullptr: it makes a pending entry, so an unanswered detach
    // times out and fails the session.
    send(QJsonObject{{QStringLiteral("janus"), QStringLiteral("detach")},
                     {QStringLiteral("handle_id"), static_cast<double>(handle)}},
         [](const QJsonObject &) {}, false);
}

void JanusSession::message(qint64 handle, const QJsonObject &body, const QJsonObject &jsep, Reply done)
{
    QJsonObject request{{QStringLiteral("janus"), QStringLiteral("message")},
                        {QStringLiteral("handle_id"), static_cast<double>(handle)},
                        {QStringLiteral("body"), body}};
    if (!jsep.isEmpty())
        request.insert(QStringLiteral("jsep"), jsep);
    send(request, std::move(done), true);
}

void JanusSession::trickleCompleted(qint64 handle)
{
    // Without a callback there is no pending entry, so the time-out does not cover this request.
    send(QJsonObject{{QStringLiteral("janus"), QStringLiteral("trickle")},
                     {QStringLiteral("handle_id"), static_cast<double>(handle)},
                     {QStringLiteral("candidate"), QJsonObject{{QStringLiteral("completed"), true}}}},
         nullptr, false);
}

// Before open() and after the end the request is dropped and `done` is never called. Only requests
// with a callback are watched for an answer.
void JanusSession::send(QJsonObject request, Reply done, bool wantsEvent)
{
    if (m_dead || !m_socket)
        return;
    const QString transaction = QString::number(++m_nextTransaction);
    request.insert(QStringLiteral("transaction"), transaction);
    request.insert(QStringLiteral("token"), m_token);
    if (m_sessionId)
        request.insert(QStringLiteral("session_id"), static_cast<double>(m_sessionId));
    if (done)
        m_pending.insert(transaction, Pending{std::move(done), wantsEvent, QDateTime::currentMSecsSinceEpoch()});
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
}

void JanusSession::onText(const QString &message)
{
    // Whatever arrives shows that the connection stands. The key cannot clash with a transaction,
    // as those are plain numbers.
    m_pending.remove(QStringLiteral("connect"));
    const QJsonObject o = QJsonDocument::fromJson(message.toUtf8()).object();
    const QString kind = text(o, "janus");
    const QString transaction = text(o, "transaction");
    const auto pending = m_pending.find(transaction);
    // An ack leaves the pending entry and its sentAt as they are, so the time-out keeps counting
    // from the sending until the real answer.
    if (kind == QLatin1String("ack") || kind == QLatin1String("keepalive"))
        return;
    // An error ends the whole session, even when it concerns a single handle, and the callback of
    // the refused request is not called.
    if (kind == QLatin1String("error")) {
        const QJsonObject error = o.value(QStringLiteral("error")).toObject();
        fail(QStringLiteral("refused (%1): %2").arg(number(error, "code")).arg(text(error, "reason")));
        return;
    }
    if (pending != m_pending.end() && (kind == QLatin1String("success") || kind == QLatin1String("event"))) {
        // A plugin message is answered with "success" when the plugin
        // answers at once, else with an "event" later.
        if (!pending->wantsEvent || o.contains(QStringLiteral("plugindata"))) {
            // Copied and erased before the call: the callback may send another request or close
            // the session, and both change m_pending.
            const Reply done = pending->done;
            m_pending.erase(pending);
            if (done)
                done(o);
            return;
        }
    }
    if (kind == QLatin1String("timeout")) {
        fail(QStringLiteral("session timed out"));
        return;
    }
    const qint64 handle = number(o, "sender");
    const auto handler = m_handlers.constFind(handle);
    if (handler != m_handlers.constEnd()) {
        // A copy, since the handler may detach its own handle and so remove the stored function
        // while it runs.
        const Reply h = handler.value();
        h(o);
    }
}

void JanusSession::checkTimeouts()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const Pending &p : qAsConst(m_pending)) {
        if (now - p.sentAt > m_timeoutMs) {
            // fail() empties the map being walked, so the loop has to end right after it.
            fail(QStringLiteral("no answer within %1 ms").arg(m_timeoutMs));
            return;
        }
    }
}

void JanusSession::fail(const QString &reason)
{
    if (m_dead)
        return;
    // Dead and without an id before the signal goes out: slots of failed() see ready() as false,
    // and a close() from them does nothing.
    die();
    m_sessionId = 0;
    emit failed(reason);
}

void JanusSession::die()
{
    m_dead = true;
    m_pending.clear();
    m_handlers.clear();
    if (m_keepAlive)
        m_keepAlive->stop();
    if (m_watch)
        m_watch->stop();
}

} // namespace zentra::internal

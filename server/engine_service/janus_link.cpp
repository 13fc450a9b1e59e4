/*
 * Keeps one WebSocket to a Janus server in a four-state cycle and matches its JSON answers to
 * callbacks by transaction number. A first request or probe moves Idle to Connecting, the open
 * socket to Opening, and the answers to create and then attach to Ready, when the waiting requests
 * are sent. Each sent message leaves an entry in m_pending that its answer, or a failure, takes
 * out. Errors of the socket, the session or a deadline meet in fail(), which returns to Idle and
 * answers what is outstanding; the next request or probe has to start a new connection.
 */
#include "server/engine_service/janus_link.h"

#include "server/engine_service/janus_token.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>
#include <QWebSocket>

#include <utility>

namespace merisk {

namespace {

const char kPlugin[] = "janus.plugin.videoroom";

constexpr quint64 kMaxAnswerBytes = 1024 * 1024;
// The service's own tokens only need to outlive one request.
constexpr qint64 kOwnTokenSecs = 120;

// Code 0 is the link's own failure, already worded.
QString janusError(const QJsonObject &answer)
{
    // Missing fields read as 0 and empty text. The reason is the peer's text, so it is cut to 200
    // characters to keep log lines bounded. Code 458 with reason "No such session" gives "Janus
    // error 458 No such session".
    const QJsonObject error = answer.value(QStringLiteral("error")).toObject();
    const int code = error.value(QStringLiteral("code")).toInt();
    const QString reason = error.value(QStringLiteral("reason")).toString().left(200);
    return code == 0 ? reason : QStringLiteral("Janus error %1 %2").arg(code).arg(reason);
}

qint64 idOf(const QJsonObject &answer)
{
    // Goes through QVariant because toInt() gives 0 for an id outside the 32-bit range. A missing
    // id reads as 0 too.
    return answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("id")).toVariant().toLongLong();
}

} // namespace

JanusLink::JanusLink(const QUrl &url, const QByteArray &tokenSecret, int timeoutMs, int keepaliveMs,
                     std::function<qint64()> nowSecs, QObject *parent)
    : QObject(parent)
    , m_url(url)
    , m_tokenSecret(tokenSecret)
    , m_timeoutMs(timeoutMs)
    , m_nowSecs(std::move(nowSecs))
{
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // The answers to the service's requests are small; anything far larger
    // is not Janus speaking.
    m_socket->setMaxAllowedIncomingFrameSize(kMaxAnswerBytes);
    m_socket->setMaxAllowedIncomingMessageSize(kMaxAnswerBytes);
    connect(m_socket, &QWebSocket::connected, this, &JanusLink::onConnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &JanusLink::onFrame);
    // Either may come first, or alone, depending on how the connection
    // ends; fail() does its work once.
    connect(m_socket, &QWebSocket::disconnected, this, [this] {
        // A refused certificate names the cause better than the socket's general error text, so it
        // takes precedence.
        fail(m_sslError.isEmpty() ? QStringLiteral("connection closed: %1").arg(m_socket->errorString()) : m_sslError);
    });
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) { fail(m_sslError.isEmpty() ? m_socket->errorString() : m_sslError); });
    // Never ignored: the handshake then fails, and the failure says why.
    connect(m_socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        if (m_sslError.isEmpty() && !errors.isEmpty())
            m_sslError = QStringLiteral("certificate of %1 refused: %2")
                             .arg(m_url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery), errors.first().errorString());
    });
    m_keepalive = new QTimer(this);
    m_keepalive->setInterval(keepaliveMs);
    connect(m_keepalive, &QTimer::timeout, this, [this] {
        // Sent as an ordinary request with its own deadline, so an unanswered keepalive also
        // brings the link down.
        if (m_state == State::Ready)
            send(
                QJsonObject{{QStringLiteral("janus"), QStringLiteral("keepalive")}},
                [this](const QJsonObject &a) {
                    if (a.value(QStringLiteral("janus")).toString() == QLatin1String("error"))
                        fail(janusError(a));
                },
                true);
    });
}

JanusLink::~JanusLink()
{
    // Disconnected first, because abort() can emit disconnected and would run fail() on an object
    // being destroyed. Requests still outstanding get no reply.
    m_socket->disconnect(this);
    m_socket->abort();
}

QString JanusLink::signedToken() const
{
    // Signed afresh for every message, so a long-lived session does not outlast its token. With
    // the clock at 1000 the token expires at 1120.
    const qint64 now = m_nowSecs ? m_nowSecs() : QDateTime::currentSecsSinceEpoch();
    return QString::fromLatin1(signJanusToken(m_tokenSecret, now + kOwnTokenSecs, {QLatin1String(kPlugin)}));
}

void JanusLink::pluginRequest(const QJsonObject &body, Reply reply)
{
    if (m_state == State::Ready) {
        sendPluginRequest(body, std::move(reply));
        return;
    }
    // Queued before connecting, so that a failure of this very attempt answers the request too.
    m_queued.push_back({body, std::move(reply)});
    probe();
}

void JanusLink::probe()
{
    if (m_state == State::Idle)
        connectNow();
}

void JanusLink::connectNow()
{
    m_state = State::Connecting;
    // This deadline covers the whole way to Ready: socket, TLS, create and attach together. The
    // epoch is captured by value, so a timer left from a failed attempt does not end the attempt
    // that followed it.
    const quint64 epoch = m_epoch;
    QTimer::singleShot(m_timeoutMs, this, [this, epoch] {
        if (epoch == m_epoch && (m_state == State::Connecting || m_state == State::Opening))
            fail(QStringLiteral("no answer within %1 ms").arg(m_timeoutMs));
    });
    m_sslError.clear();
    if (m_url.scheme() == QLatin1String("wss")) {
        QSslConfiguration tls = m_tls.isNull() ? QSslConfiguration::defaultConfiguration() : m_tls;
        // Set on top of whatever configuration was given, so one that turns peer verification off
        // does not get its way.
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_socket->setSslConfiguration(tls);
    }
    QNetworkRequest request(m_url);
    // Janus's WebSocket transport speaks its API only under this subprotocol.
    request.setRawHeader("Sec-WebSocket-Protocol", "janus-protocol");
    m_socket->open(request);
}

void JanusLink::onConnected()
{
    m_state = State::Opening;
    // The attach is sent from inside the create answer because it needs the session id that answer
    // brings.
    send(QJsonObject{{QStringLiteral("janus"), QStringLiteral("create")}}, [this](const QJsonObject &created) {
        if (created.value(QStringLiteral("janus")).toString() != QLatin1String("success"))
            return fail(janusError(created));
        m_session = idOf(created);
        send(QJsonObject{{QStringLiteral("janus"), QStringLiteral("attach")},
                         {QStringLiteral("plugin"), QLatin1String(kPlugin)}},
             [this](const QJsonObject &attached) {
                 if (attached.value(QStringLiteral("janus")).toString() != QLatin1String("success"))
                     return fail(janusError(attached));
                 m_handle = idOf(attached);
                 // Set only once both ids are known, since from here on pluginRequest() bypasses
                 // the queue and uses m_handle at once.
                 m_state = State::Ready;
                 m_keepalive->start();
                 emit ready();
                 // Requests queued meanwhile go out in order; a failure
                 // while sending them empties the queue itself.
                 while (m_state == State::Ready && !m_queued.empty()) {
                     Queued next = std::move(m_queued.front());
                     m_queued.pop_front();
                     sendPluginRequest(next.body, std::move(next.reply));
                 }
             });
    });
}

void JanusLink::sendPluginRequest(const QJsonObject &body, Reply reply)
{
    send(QJsonObject{{QStringLiteral("janus"), QStringLiteral("message")},
                     {QStringLiteral("handle_id"), m_handle},
                     {QStringLiteral("body"), body}},
         [reply](const QJsonObject &answer) {
             // A request can be refused at two levels: by Janus itself, with a kind other than
             // "success", or by the plugin, whose error_code sits inside a "success" answer. Both
             // give ok = false, but neither brings the link down.
             if (answer.value(QStringLiteral("janus")).toString() != QLatin1String("success"))
                 return reply(false, {}, janusError(answer));
             const QJsonObject data =
                 answer.value(QStringLiteral("plugindata")).toObject().value(QStringLiteral("data")).toObject();
             if (data.contains(QStringLiteral("error_code")))
                 return reply(false, data,
                              QStringLiteral("VideoRoom error %1 %2")
                                  .arg(data.value(QStringLiteral("error_code")).toInt())
                                  .arg(data.value(QStringLiteral("error")).toString().left(200)));
             reply(true, data, QString());
         });
}

void JanusLink::send(QJsonObject message, std::function<void(const QJsonObject &)> onAnswer, bool ackAnswers)
{
    // The counter is not reset by a failure, so an answer from an earlier connection cannot match
    // a newer request.
    const QString transaction = QString::number(m_nextTransaction++);
    message.insert(QStringLiteral("transaction"), transaction);
    message.insert(QStringLiteral("token"), signedToken());
    // A create has no session to name yet; later messages must carry the one it returned.
    if (m_session != 0 && message.value(QStringLiteral("janus")).toString() != QLatin1String("create"))
        message.insert(QStringLiteral("session_id"), m_session);
    m_pending.insert(transaction, Pending{std::move(onAnswer), ackAnswers});
    const quint64 epoch = m_epoch;
    QTimer::singleShot(m_timeoutMs, this, [this, epoch, transaction] {
        if (epoch == m_epoch && m_pending.contains(transaction))
            fail(QStringLiteral("no answer within %1 ms").arg(m_timeoutMs));
    });
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void JanusLink::onFrame(const QString &text)
{
    const QJsonObject answer = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString kind = answer.value(QStringLiteral("janus")).toString();
    if (kind == QLatin1String("timeout") || kind == QLatin1String("detached")) {
        // These events come unasked and carry no transaction to look up. The session id is
        // compared so that news of another session leaves this one alone.
        if (answer.value(QStringLiteral("session_id")).toVariant().toLongLong() == m_session)
            fail(QStringLiteral("Janus ended the session (%1)").arg(kind));
        return;
    }
    // Text that is not a JSON object parses to an empty one, whose empty transaction matches no
    // entry, so it is dropped here.
    const auto it = m_pending.find(answer.value(QStringLiteral("transaction")).toString());
    if (it == m_pending.end())
        return;
    // An "ack" is all a keepalive gets; for anything else it only says that
    // an asynchronous answer follows.
    if (kind == QLatin1String("ack") && !it->ackAnswers)
        return;
    // Moved out and erased before the call, because the callback may send again or fail the link,
    // and both change m_pending under the iterator.
    const auto onAnswer = std::move(it->onAnswer);
    m_pending.erase(it);
    onAnswer(answer);
}

void JanusLink::fail(const QString &why)
{
    if (m_state == State::Idle)
        return;
    // The state is reset before abort(), whose disconnected signal can come straight back into
    // this method and must then find Idle.
    ++m_epoch;
    m_state = State::Idle;
    m_session = 0;
    m_handle = 0;
    m_keepalive->stop();
    // Both collections are emptied before any callback runs, so a reply that makes a new request
    // adds to the fresh queue and not to the one being walked.
    const QHash<QString, Pending> pending = std::exchange(m_pending, {});
    std::list<Queued> queued;
    queued.swap(m_queued);
    m_socket->abort();
    emit failed(why);
    // Requests already sent learn it as an error answer of their own.
    const QJsonObject lost{{QStringLiteral("janus"), QStringLiteral("error")},
                           {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), 0},
                                                                 {QStringLiteral("reason"), why}}}};
    // These come from a hash, so their replies follow no particular order; the queued ones below
    // are answered in the order they were made.
    for (const Pending &p : pending)
        p.onAnswer(lost);
    for (Queued &q : queued)
        q.reply(false, {}, why);
}

} // namespace merisk

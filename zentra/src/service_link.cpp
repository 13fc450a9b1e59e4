#include "service_link.h"

#include "log.h"
#include "tls_trust.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QSslError>
#include <QTimer>
#include <QAbstractSocket>
#include <QWebSocket>

#include <algorithm>

namespace zentra::internal {

namespace {

constexpr quint64 kMaxIncomingBytes = 4 * 1024 * 1024;
constexpr int kGoodbyeAnswerMs = 2000;
constexpr int kGoodbyeBaseMs = 200;
// Bounds how long an engine being destroyed waits for its last frames.
constexpr int kGoodbyeMaxMs = 5000;

} // namespace

ServiceLink::ServiceLink(const EngineOptions &options, std::function<QUrl()> url, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_url(std::move(url))
{
    m_clock.start();
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &ServiceLink::connectNow);
    m_pingTimer = new QTimer(this);
    m_pingTimer->setInterval(m_options.pingIntervalMs);
    connect(m_pingTimer, &QTimer::timeout, this, &ServiceLink::ping);
    m_connectTimer = new QTimer(this);
    m_connectTimer->setSingleShot(true);
    connect(m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_state != State::Connecting)
            return;
        if (m_socket)
            m_socket->abort();
        // abort() on a socket that never got going may stay silent.
        if (m_state == State::Connecting)
            onDown(QStringLiteral("timed out"));
    });
}

ServiceLink::~ServiceLink()
{
    m_wanted = false;
    dropSocket();
}

void ServiceLink::setWanted(bool wanted)
{
    if (wanted == m_wanted)
        return;
    m_wanted = wanted;
    if (wanted) {
        m_wasOpen = false;
        m_nextPauseMs = m_options.reconnectInitialMs;
        if (m_state == State::Idle)
            connectNow();
        return;
    }
    m_retryTimer->stop();
    m_pingTimer->stop();
    m_connectTimer->stop();
    if (m_socket && m_state == State::Open) {
        // A clean close: frames sent just before it (a leave, a logout)
        // reach the service first.
        QWebSocket *socket = m_socket;
        m_socket = nullptr;
        socket->disconnect(this);
        sayGoodbye(socket);
    } else {
        dropSocket();
    }
    m_state = State::Idle;
}

void ServiceLink::closeAndWait(int waitMs)
{
    m_wanted = false;
    m_retryTimer->stop();
    m_pingTimer->stop();
    m_connectTimer->stop();
    if (m_socket && m_state == State::Open) {
        QWebSocket *socket = m_socket;
        m_socket = nullptr;
        socket->disconnect(this);
        sayGoodbye(socket);
    }
    dropSocket();
    m_state = State::Idle;
    // Logging out begins the goodbye without waiting; an engine destroyed
    // right after must still let it finish.
    QWebSocket *closing = m_closing.data();
    m_closing = nullptr;
    if (!closing)
        return;
    // A service that answers at all answers within a few round trips; one
    // that does not (gone, or stuck) is not waited for the whole bound. A
    // backlog is waited for as long as it keeps going: our bytes leaving,
    // or the service's answers to it coming in; a service seen working
    // through it may pause for the whole bound (a busy machine) before it
    // counts as stuck.
    const int rtt = std::max(0, m_rttMs);
    const int quiet = std::min(waitMs, kGoodbyeBaseMs + 4 * rtt);
    if (closing->state() != QAbstractSocket::UnconnectedState && quiet > 0) {
        QElapsedTimer waited;
        waited.start();
        qint64 queued = closing->bytesToWrite();
        qint64 progressAtMs = 0;
        bool working = false;
        bool heldBack = false;
        bool gone = false;
        QEventLoop loop;
        connect(closing, &QWebSocket::disconnected, &loop, [&] {
            gone = true;
            loop.quit();
        });
        connect(closing, &QWebSocket::textMessageReceived, &loop, [&] {
            progressAtMs = waited.elapsed();
            working = true;
        });
        QTimer slice;
        slice.setSingleShot(true);
        connect(&slice, &QTimer::timeout, &loop, &QEventLoop::quit);
        while (!gone && waited.elapsed() < kGoodbyeMaxMs) {
            slice.start(std::min(quiet, 50));
            loop.exec(QEventLoop::ExcludeUserInputEvents);
            // Bytes leaving tell of the service reading only once the kernel
            // has stopped taking them at once: a goodbye smaller than its
            // buffer leaves in the first slice whether anyone reads it or
            // not, and counting that would wait out the whole bound on a
            // service that never answers.
            const qint64 now = closing->bytesToWrite();
            if (now < queued && heldBack) {
                progressAtMs = waited.elapsed();
                working = true;
            }
            heldBack = now > 0;
            queued = now;
            if (waited.elapsed() - progressAtMs >= (working ? waitMs : quiet))
                break;
        }
    }
    closing->abort();
    delete closing;
}

void ServiceLink::sayGoodbye(QWebSocket *socket)
{
    // Closing at once is not enough: the service's answers still arriving
    // make the kernel reset a connection closed with unread data, and a
    // reset throws away what the service had not read yet, the last leave
    // and logout among it. So the service is asked for a pong after them
    // first; it answers in order, so the pong means it has read them.
    if (m_closing && m_closing != socket)
        m_closing->abort();
    m_closing = socket;
    const double mark = -static_cast<double>(++m_goodbyes);
    connect(socket, &QWebSocket::textMessageReceived, socket, [socket, mark](const QString &text) {
        if (!text.contains(QLatin1String("pong")))
            return;
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        if (frame.value(QStringLiteral("type")).toString() == QLatin1String("pong")
            && frame.value(QStringLiteral("t")).toDouble() == mark)
            socket->close();
    });
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->sendTextMessage(QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("ping")}, {QStringLiteral("t"), mark}})
            .toJson(QJsonDocument::Compact)));
    // A service that does not answer is not waited for long.
    QTimer::singleShot(kGoodbyeAnswerMs, socket, [socket] { socket->close(); });
    QTimer::singleShot(2 * kGoodbyeAnswerMs, socket, [socket] { socket->abort(); });
}

qint64 ServiceLink::send(const QJsonObject &frame)
{
    if (m_state != State::Open || !m_socket)
        return 0;
    const QByteArray bytes = QJsonDocument(frame).toJson(QJsonDocument::Compact);
    m_socket->sendTextMessage(QString::fromUtf8(bytes));
    return bytes.size();
}

void ServiceLink::connectNow()
{
    if (!m_wanted)
        return;
    dropSocket();
    m_state = State::Connecting;
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    m_socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
    connect(m_socket, &QWebSocket::stateChanged, this, &ServiceLink::onStateChanged);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &ServiceLink::onText);
    // Never ignored: the handshake then fails and the attempt is down.
    connect(m_socket, &QWebSocket::sslErrors, this, [](const QList<QSslError> &errors) {
        for (const QSslError &error : errors)
            qCWarning(lcZentra).noquote() << QStringLiteral("zentra: service certificate: %1").arg(error.errorString());
    });
    connect(m_socket, &QWebSocket::binaryMessageReceived, this,
            [] { qCWarning(lcZentra) << "zentra: dropped a binary frame from the service"; });
    m_connectTimer->start(m_options.connectTimeoutMs);
    const QUrl url = m_url();
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss"))) {
        QTimer::singleShot(0, this, [this] {
            if (m_state == State::Connecting)
                onDown(QStringLiteral("not a WebSocket URL"));
        });
        return;
    }
    if (scheme == QLatin1String("wss"))
        m_socket->setSslConfiguration(serviceTlsConfiguration());
    m_socket->open(url);
}

void ServiceLink::onStateChanged()
{
    if (!m_socket)
        return;
    const QAbstractSocket::SocketState state = m_socket->state();
    if (state == QAbstractSocket::ConnectedState && m_state == State::Connecting) {
        m_connectTimer->stop();
        // Requests are small frames that expect an answer; with Nagle on, one
        // written while the previous is unacknowledged waits for the service's
        // delayed ACK (~40 ms). QWebSocket does not expose its TCP socket, but
        // owns it as a child.
        if (auto *tcp = m_socket->findChild<QAbstractSocket *>())
            tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_state = State::Open;
        const bool resumed = m_wasOpen;
        m_wasOpen = true;
        m_nextPauseMs = m_options.reconnectInitialMs;
        m_lastReceived.start();
        m_pingTimer->start();
        qCInfo(lcZentra) << "zentra: connected to the engine service" << (resumed ? "again" : "");
        emit opened(resumed);
        ping();
        return;
    }
    if (state != QAbstractSocket::UnconnectedState)
        return;
    onDown(m_socket->errorString());
}

void ServiceLink::onDown(const QString &reason)
{
    m_connectTimer->stop();
    m_pingTimer->stop();
    const State was = m_state;
    dropSocket();
    if (!m_wanted) {
        m_state = State::Idle;
        return;
    }
    if (was == State::Open) {
        qCWarning(lcZentra).noquote() << QStringLiteral("zentra: lost the engine service (%1); reconnecting").arg(reason);
        m_lostSince.start();
        m_state = State::Waiting;
        emit lost();
        scheduleRetry();
        return;
    }
    if (!m_wasOpen) {
        qCWarning(lcZentra).noquote() << QStringLiteral("zentra: cannot reach the engine service (%1)").arg(reason);
        m_state = State::Idle;
        m_wanted = false;
        emit failed(false);
        return;
    }
    scheduleRetry();
}

void ServiceLink::scheduleRetry()
{
    if (m_lostSince.isValid() && m_lostSince.elapsed() >= m_options.reconnectGiveUpMs) {
        qCWarning(lcZentra) << "zentra: giving up reconnecting to the engine service";
        m_state = State::Idle;
        m_wanted = false;
        emit failed(true);
        return;
    }
    m_state = State::Waiting;
    const int pause = m_nextPauseMs;
    m_nextPauseMs = std::min(m_options.reconnectMaxMs, m_nextPauseMs * 2);
    m_retryTimer->start(pause);
}

void ServiceLink::onText(const QString &text)
{
    m_lastReceived.restart();
    const QByteArray bytes = text.toUtf8();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qCWarning(lcZentra) << "zentra: dropped a frame from the service that is not a JSON object";
        return;
    }
    const QJsonObject frame = doc.object();
    if (frame.value(QStringLiteral("type")).toString() == QLatin1String("pong")) {
        const qint64 sentAt = static_cast<qint64>(frame.value(QStringLiteral("t")).toDouble(-1));
        const qint64 now = m_clock.elapsed();
        if (sentAt >= 0 && sentAt <= now) {
            const int sample = static_cast<int>(now - sentAt);
            m_rttMs = m_rttMs < 0 ? sample : (m_rttMs * 7 + sample) / 8;
        }
        return;
    }
    emit frameReceived(frame, bytes.size());
}

void ServiceLink::ping()
{
    if (m_state != State::Open)
        return;
    if (m_lastReceived.elapsed() > m_options.deadAfterMs) {
        qCWarning(lcZentra) << "zentra: the engine service stopped answering";
        m_socket->abort();
        return;
    }
    send(QJsonObject{{QStringLiteral("type"), QStringLiteral("ping")},
                     {QStringLiteral("t"), static_cast<double>(m_clock.elapsed())}});
}

void ServiceLink::dropSocket()
{
    if (!m_socket)
        return;
    QWebSocket *socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

} // namespace zentra::internal

#include "net/http_reply.h"

#include "net/credential_mask.h"
#include "net/tls_trust.h"

#include <QDebug>
#include <QMetaEnum>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>
#include <QVariant>

namespace {

// Errors the toolkit derives from an error status of an answer it read in
// full; every other error (connection, proxy, protocol, cancel) means the
// answer, if one had begun, did not arrive whole.
bool isErrorStatusAnswer(QNetworkReply::NetworkError code)
{
    return (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError)
           || (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError)
           || code == QNetworkReply::ProtocolInvalidOperationError
           || code == QNetworkReply::ProxyAuthenticationRequiredError;
}

int statusOf(const QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

} // namespace

const HttpOptions *HttpOptions::defaults()
{
    static const HttpOptions options;
    return &options;
}

HttpReply *HttpReply::get(const HttpOptions *options, const QUrl &url)
{
    HttpRequest request;
    request.url = url;
    request.operation = QNetworkAccessManager::GetOperation;
    return new HttpReply(options, request);
}

HttpReply *HttpReply::post(const HttpOptions *options, const QUrl &url, const QByteArray &body,
                           const QByteArray &contentType)
{
    HttpRequest request;
    request.url = url;
    request.body = body;
    request.operation = QNetworkAccessManager::PostOperation;
    request.headers.insert(QByteArrayLiteral("Content-Type"),
                           contentType.isEmpty() ? QByteArrayLiteral("application/x-www-form-urlencoded")
                                                 : contentType);
    return new HttpReply(options, request);
}

HttpReply::HttpReply(const HttpOptions *options, const HttpRequest &request)
    : m_request(request), m_options(options ? options : HttpOptions::defaults())
{
    if (m_request.url.isEmpty())
        qWarning() << "URL is empty";

    adoptAttempt(startAttempt());

    m_timer = new QTimer(this);
    m_timer->setInterval(m_options->timeoutMs);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &HttpReply::readTimeout);
    m_timer->start();
}

bool HttpReply::isSuccess() const
{
    const int status = statusCode();
    return status >= 200 && status < 300;
}

int HttpReply::statusCode() const
{
    return m_cutShort ? 0 : statusOf(m_reply);
}

QString HttpReply::reasonPhrase() const
{
    return m_reply && !m_cutShort
               ? m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()
               : QString();
}

QByteArray HttpReply::data() const
{
    return m_data;
}

QNetworkReply *HttpReply::startAttempt() const
{
    QNetworkRequest request(m_request.url);
    if (m_request.headers.isEmpty()) {
        request.setRawHeader(QByteArrayLiteral("Accept-Charset"), QByteArrayLiteral("utf-8"));
        request.setRawHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("Keep-Alive"));
    } else {
        for (auto it = m_request.headers.cbegin(); it != m_request.headers.cend(); ++it)
            request.setRawHeader(it.key(), it.value());
    }

    if (m_request.url.scheme() == QLatin1String("https"))
        request.setSslConfiguration(clientTlsConfiguration());

    // A manager per attempt, so that a retry never reuses a connection that
    // just failed. It owns its reply, so it is released once the reply is.
    auto *manager = new QNetworkAccessManager;
    manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    // Bearer management can report a working loopback or VPN link as down;
    // the request itself finds out soon enough.
    if (manager->networkAccessible() == QNetworkAccessManager::NotAccessible)
        manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
    QT_WARNING_POP

    QNetworkReply *reply = m_request.operation == QNetworkAccessManager::PostOperation
                               ? manager->post(request, m_request.body)
                               : manager->get(request);
    connect(reply, &QObject::destroyed, manager, &QObject::deleteLater);
    // Nothing ignores these: the attempt then ends as a failed handshake.
    connect(reply, &QNetworkReply::sslErrors, reply, [url = m_request.url](const QList<QSslError> &errors) {
        for (const QSslError &error : errors)
            qWarning().noquote() << QStringLiteral("TLS: %1: %2")
                                        .arg(url.toDisplayString(),
                                             error.errorString());
    });
    return reply;
}

void HttpReply::adoptAttempt(QNetworkReply *reply)
{
    m_reply = reply;
    // Re-parented before the previous reply goes, so this object survives it.
    setParent(reply);
    connect(reply, &QNetworkReply::finished, this, &HttpReply::replyFinished, Qt::UniqueConnection);
    connect(reply, &QNetworkReply::errorOccurred, this, &HttpReply::replyError,
            Qt::UniqueConnection);
}

void HttpReply::releaseAttempt(bool cancel)
{
    if (!m_reply)
        return;
    // Only our own connections: the one that releases the manager must stay.
    disconnect(m_reply, nullptr, this, nullptr);
    if (cancel)
        m_reply->abort();
    m_reply->deleteLater();
}

void HttpReply::replyFinished()
{
    if (isSuccess())
        m_data = m_reply->readAll();
    finish();
}

void HttpReply::replyError(QNetworkReply::NetworkError code)
{
    if (m_request.operation != QNetworkAccessManager::GetOperation) {
        const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
        qDebug().noquote() << QStringLiteral("QNetworkReply::NetworkError::%1")
                                  .arg(name ? QString::fromLatin1(name) : QString::number(code));
    }

    const int status = statusOf(m_reply);
    const QNetworkAccessManager::Operation operation = m_reply->operation();
    const bool idempotent = operation == QNetworkAccessManager::GetOperation
                            || operation == QNetworkAccessManager::HeadOperation;
    if (m_retries <= m_options->retryCount && status >= 500 && status < 600 && idempotent) {
        qDebug().noquote() << "Retrying" << status << QString::number(static_cast<int>(operation))
                           << m_request.url.toDisplayString();
        qDebug().noquote() << m_reply->errorString();
        // Not aborted: the answer is complete, only this object stops listening.
        releaseAttempt(false);
        adoptAttempt(startAttempt());
        ++m_retries;
        m_timer->start();
        return;
    }
    // A status line followed by a broken connection reads as that status;
    // the body it announced never came.
    m_cutShort = !isErrorStatusAnswer(code);
    fail();
}

void HttpReply::readTimeout()
{
    qDebug().noquote() << "Timeout" << m_request.url.toDisplayString();
    if (!m_reply)
        return;
    releaseAttempt(true);
    if (m_retries < m_options->retryCount) {
        ++m_retries;
        adoptAttempt(startAttempt());
        m_timer->start();
        return;
    }
    // The cancelled attempt may have had its status line already.
    m_cutShort = true;
    fail();
}

void HttpReply::fail()
{
    if (m_request.operation != QNetworkAccessManager::GetOperation) {
        // One arg() call: a URL holding "%2" must not swallow the status.
        // The display form drops any password in the URL.
        const QUrl url = m_reply ? m_reply->url() : m_request.url;
        const QString message = QStringLiteral("%1 %2 %3")
                                    .arg(url.toDisplayString(), QString::number(statusCode()),
                                         reasonPhrase());
        qWarning().noquote() << "Http:" << message;
        if (!m_request.body.isEmpty())
            qWarning().noquote() << "Http:" << QString::fromUtf8(maskLoginTokens(m_request.body));
        emit error(message);
    }
    finish();
}

void HttpReply::finish()
{
    m_timer->stop();
    QNetworkReply *reply = m_reply;
    if (reply)
        disconnect(reply, nullptr, this, nullptr);
    emit finished(*this);
    if (reply)
        reply->deleteLater();
}

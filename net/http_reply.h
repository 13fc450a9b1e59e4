#pragma once

#include <QByteArray>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtGlobal>

class QTimer;

// How long one attempt may take and how often a failed attempt is repeated.
// Callers pass a pointer and keep the options alive for the whole request.
struct HttpOptions
{
    qint32 timeoutMs = 10000;
    qint32 retryCount = 3;

    // The process-wide defaults every request of the client uses.
    static const HttpOptions *defaults();
};

// Everything needed to send one attempt again, kept for the retries.
struct HttpRequest
{
    QUrl url;
    QByteArray body;
    QNetworkAccessManager::Operation operation = QNetworkAccessManager::GetOperation;
    // Replaces the default header pair entirely when not empty.
    QMap<QByteArray, QByteArray> headers;
};

// One HTTP request with a time-out per attempt and retries, reported once
// through `finished`. The object belongs to its current network reply and is
// deleted with it after `finished`: callers never delete it and must not keep
// the pointer beyond their `finished` handler.
class HttpReply : public QObject
{
    Q_OBJECT
public:
    static HttpReply *get(const HttpOptions *options, const QUrl &url);
    // An empty content type is sent as "application/x-www-form-urlencoded".
    static HttpReply *post(const HttpOptions *options, const QUrl &url, const QByteArray &body,
                           const QByteArray &contentType);

    bool isSuccess() const;
    // 0 when the last attempt did not get a whole answer: none at all, or
    // one cut short by a time-out or a network error after its status line.
    int statusCode() const;
    QString reasonPhrase() const;
    QByteArray data() const;

signals:
    // Only for a failed request that is not a GET: "<url> <status> <reason>".
    void error(const QString &message);
    void finished(const HttpReply &reply);

private slots:
    void replyFinished();
    void replyError(QNetworkReply::NetworkError code);
    void readTimeout();

private:
    HttpReply(const HttpOptions *options, const HttpRequest &request);

    QNetworkReply *startAttempt() const;
    void adoptAttempt(QNetworkReply *reply);
    void releaseAttempt(bool cancel);
    void fail();
    void finish();

    HttpRequest m_request;
    QPointer<QNetworkReply> m_reply;
    QByteArray m_data;
    const HttpOptions *m_options = nullptr;
    QTimer *m_timer = nullptr;
    qint32 m_retries = 0;
    // The request ended on an answer that never came in whole; what the
    // network reply says of its status line must not pass for a result.
    bool m_cutShort = false;
};

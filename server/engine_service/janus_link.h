#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>
#include <list>

class QTimer;
class QWebSocket;

namespace merisk {

// The engine service's own connection to one Janus media server over its
// WebSocket transport (subprotocol "janus-protocol"): one Janus session with
// one VideoRoom handle, kept alive, through which the service sends the
// plugin's synchronous requests (create, destroy). It connects on the first
// request and again on the first request after a failure; a request that
// gets no answer in time fails the whole link, since a server that does not
// answer one request will not answer the next either.
class JanusLink : public QObject
{
    Q_OBJECT
public:
    // ok: Janus and the plugin accepted the request; data: the plugin's
    // answer ("plugindata.data"); error: why not, for the log.
    using Reply = std::function<void(bool ok, const QJsonObject &data, const QString &error)>;

    // keepaliveMs: Janus ends a session silent for its session_timeout
    // (60 s by default), so the link speaks more often than that.
    JanusLink(const QUrl &url, const QByteArray &tokenSecret, int timeoutMs, int keepaliveMs,
              std::function<qint64()> nowSecs, QObject *parent = nullptr);
    ~JanusLink() override;

    // For wss:// URLs: what the server's certificate must verify against
    // (a null configuration: the system's store). A certificate that does
    // not verify fails the connection like a refused one.
    void setTlsConfiguration(const QSslConfiguration &tls) { m_tls = tls; }
    QUrl url() const { return m_url; }
    bool isReady() const { return m_state == State::Ready; }

    void pluginRequest(const QJsonObject &body, Reply reply);
    // Connects (if not connected or connecting) without a request, e.g. to
    // find out whether a server that failed is back.
    void probe();

signals:
    void ready();
    void failed(const QString &why);

private:
    enum class State { Idle, Connecting, Opening, Ready };
    struct Pending {
        std::function<void(const QJsonObject &)> onAnswer;
        bool ackAnswers = false; // a keepalive's answer is its "ack"
    };
    struct Queued {
        QJsonObject body;
        Reply reply;
    };

    void connectNow();
    void onConnected();
    void onFrame(const QString &text);
    void send(QJsonObject message, std::function<void(const QJsonObject &)> onAnswer, bool ackAnswers = false);
    void sendPluginRequest(const QJsonObject &body, Reply reply);
    void fail(const QString &why);
    QString signedToken() const;

    QUrl m_url;
    QByteArray m_tokenSecret;
    int m_timeoutMs;
    std::function<qint64()> m_nowSecs;
    QSslConfiguration m_tls;
    QString m_sslError; // of the attempt under way, for its failure
    QWebSocket *m_socket = nullptr;
    QTimer *m_keepalive = nullptr;
    State m_state = State::Idle;
    qint64 m_session = 0;
    qint64 m_handle = 0;
    quint64 m_nextTransaction = 1;
    quint64 m_epoch = 1; // bumped on every failure, so late timers of an old connection do nothing
    QHash<QString, Pending> m_pending;
    std::list<Queued> m_queued; // requests waiting for the session and handle
};

} // namespace merisk

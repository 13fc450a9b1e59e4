#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>

class QJsonObject;
class QTimer;
class QWebSocket;

namespace merisk {

class RtsEvents;
struct ServerConfig;

// How the app server reaches the engine service as a peer.
struct AppMessagingOptions {
    QUrl serviceUrl;
    QString appServerUid;
    QString appId;
    QByteArray signingKey; // signs the app server's own "rtm" token
    qint64 tokenLifetimeSecs = 24LL * 3600;
    int pingIntervalMs = 5000;        // the service drops peers silent for 20 s
    int deadAfterMs = 15000;          // no frame at all for this long: the link is gone
    int connectTimeoutMs = 5000;
    int reconnectInitialMs = 200;     // doubles after every failed attempt ...
    int reconnectMaxMs = 5000;        // ... up to this
    std::function<qint64()> nowSecs;  // unix seconds, for the token's expiry
    // Set for a service on WSS: the certificate it presents, which is this
    // server's own. The link is made over loopback, where no name in the
    // certificate can match, so it trusts exactly that certificate.
    QSslCertificate serviceCertificate;

    void useTls(const QSslCertificate &certificate);

    // The service of `config` as seen from this process: a wildcard bind
    // address is reached over loopback.
    static AppMessagingOptions fromConfig(const ServerConfig &config, quint16 servicePort);
};

// The app server's messaging side: one WebSocket link to the engine service,
// speaking its wire protocol like any engine, logged in under the app
// server's identity. Users' server messages go to RtsEvents; its answers and
// notices go back as user messages. The link comes back by itself with a
// bounded backoff, and rooms close on time whether or not it is up.
class AppMessaging : public QObject
{
    Q_OBJECT
public:
    AppMessaging(RtsEvents &events, AppMessagingOptions options, QObject *parent = nullptr);
    ~AppMessaging() override;

    AppMessaging(const AppMessaging &) = delete;
    AppMessaging &operator=(const AppMessaging &) = delete;

    void start();
    void stop();
    bool isLoggedIn() const { return m_loggedIn; }

    // A notice to one user; false when the link is down.
    bool sendInform(const QString &to, const QString &event, const QJsonObject &data);

signals:
    void loggedIn();
    void linkLost();

private:
    void connectNow();
    void onConnected();
    void dropLink(const QString &why);
    void onTextFrame(const QString &text);
    void onLoginResult(const QJsonObject &frame);
    void onUserMessage(const QString &from, const QString &text);
    void onSendResult(const QJsonObject &frame);
    void scheduleReconnect();
    void checkAlive();
    void armCloseTimer();
    void closeExpiredRooms();
    bool sendToUser(const QString &to, const QJsonObject &message);
    // The rooms' decisions, passed on so that they bind the engine rooms.
    void sendSeatChanges();
    void sendRoomSync();
    void onMemberLeft(const QJsonObject &frame);
    void sendFrame(const QJsonObject &frame);

    RtsEvents &m_events;
    const AppMessagingOptions m_options;
    QWebSocket *m_socket = nullptr;
    QTimer *m_reconnectTimer = nullptr;
    QTimer *m_connectTimer = nullptr;
    QTimer *m_pingTimer = nullptr;
    QTimer *m_closeTimer = nullptr;
    QElapsedTimer m_lastHeard;
    bool m_running = false;
    bool m_loggedIn = false;
    int m_backoffMs = 0;
    int m_failedAttempts = 0; // since the last login
    qint64 m_loginSeq = 0;
    qint64 m_nextSeq = 1;
    qint64 m_nextMsgId = 1;
    // Messages sent and not yet confirmed, so a failed delivery can be told
    // with its receiver.
    QHash<qint64, QString> m_unconfirmed;
};

} // namespace merisk

#pragma once

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QTimer;
class QWebSocket;

namespace zentra::internal {

// One session on a Janus server through its WebSocket transport: the
// "create", the keep-alives, plugin handles, requests matched to their
// answers by transaction, and the events each handle receives. The token
// goes into every request and never into the log. Lives on the engine
// thread. Once it fails (connection lost, session refused, an answer that
// does not come) it says so once through failed() and stays dead.
class JanusSession : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject &answer)>;

    JanusSession(const QUrl &url, const QString &token, int timeoutMs, QObject *parent = nullptr);
    ~JanusSession() override;

    void open();
    // Ends the session without a word through failed(); for its owner's
    // tear-down.
    void close();
    bool ready() const { return m_sessionId != 0; }

    // `done` gets the "success" answer with the new handle's id in
    // answer["data"]["id"]; on an error the session fails.
    void attach(const QString &plugin, Reply done);
    void detach(qint64 handle);
    // A plugin message; `done` gets the plugin's answer (the "event" or
    // "success" that carries plugindata), including the jsep of it.
    void message(qint64 handle, const QJsonObject &body, const QJsonObject &jsep, Reply done);
    void trickleCompleted(qint64 handle);
    // Events for the handle that are not answers to a request of ours.
    void onHandleEvent(qint64 handle, Reply handler) { m_handlers.insert(handle, std::move(handler)); }

signals:
    void opened();
    void failed(const QString &reason);

private:
    struct Pending
    {
        Reply done;
        bool wantsEvent = false;
        qint64 sentAt = 0;
    };

    void send(QJsonObject request, Reply done, bool wantsEvent);
    void onText(const QString &text);
    void fail(const QString &reason);
    // No more requests, answers or events.
    void die();
    void checkTimeouts();

    QUrl m_url;
    QString m_token;
    int m_timeoutMs;
    QWebSocket *m_socket = nullptr;
    QTimer *m_keepAlive = nullptr;
    QTimer *m_watch = nullptr;
    qint64 m_sessionId = 0;
    qint64 m_nextTransaction = 0;
    bool m_dead = false;
    QString m_sslError;
    QMap<QString, Pending> m_pending;
    QMap<qint64, Reply> m_handlers;
};

} // namespace zentra::internal

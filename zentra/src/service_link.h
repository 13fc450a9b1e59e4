#pragma once

#include "options.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

class QTimer;
class QWebSocket;

namespace zentra::internal {

// The engine's one WebSocket connection to the engine service, on the
// engine thread. It is wanted while the engine is logged in or in a room.
// A connection that drops after it was open is made again with growing
// pauses until it comes back or the give-up time has passed; a first
// attempt that fails is reported at once, since nothing was lost yet.
class ServiceLink : public QObject
{
    Q_OBJECT
public:
    // `url` is asked at every attempt, so a changed service address counts
    // from the next connection on.
    ServiceLink(const EngineOptions &options, std::function<QUrl()> url, QObject *parent = nullptr);
    ~ServiceLink() override;

    void setWanted(bool wanted);
    // Closes an open connection once the service has read what was sent
    // before, and waits for that, at most `waitMs`, so that frames sent just
    // before (leaving rooms, logging out) are not lost with the connection.
    // A close that setWanted(false) began is waited for the same way.
    void closeAndWait(int waitMs);
    bool isOpen() const { return m_state == State::Open; }
    bool isWanted() const { return m_wanted; }
    // Bytes of the frame sent, 0 when the connection is not open.
    qint64 send(const QJsonObject &frame);
    // Round trip to the service, -1 before the first answer.
    int rttMs() const { return m_rttMs; }

signals:
    // `resumed`: the connection had been open before and was lost.
    void opened(bool resumed);
    void lost();
    // No connection could be made; `resumed` as above.
    void failed(bool resumed);
    void frameReceived(const QJsonObject &frame, qint64 wireBytes);

private:
    enum class State { Idle, Connecting, Open, Waiting };

    void connectNow();
    void onStateChanged();
    void onDown(const QString &reason);
    void onText(const QString &text);
    void ping();
    void dropSocket();
    void scheduleRetry();
    void sayGoodbye(QWebSocket *socket);

    EngineOptions m_options;
    std::function<QUrl()> m_url;
    State m_state = State::Idle;
    bool m_wanted = false;
    bool m_wasOpen = false; // in this session of being wanted
    int m_nextPauseMs = 0;
    int m_rttMs = -1;
    QWebSocket *m_socket = nullptr;
    // A connection closed while no longer wanted, until the service has
    // answered its close frame: deleting it sooner loses what it still had
    // to send.
    QPointer<QWebSocket> m_closing;
    quint64 m_goodbyes = 0;
    QTimer *m_retryTimer = nullptr;
    QTimer *m_pingTimer = nullptr;
    QTimer *m_connectTimer = nullptr;
    QElapsedTimer m_lastReceived;
    QElapsedTimer m_lostSince;
    QElapsedTimer m_clock;
};

} // namespace zentra::internal

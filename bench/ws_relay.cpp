// The yardstick for the messaging round trip: a bare two-hop Qt WebSocket
// relay. A user's frame goes to the relay, on to a responder, and the
// answer comes back the same way, each part on a thread of its own with
// Qt's default socket options. Prints the median round trip and the rate.
// Measures only; run by bench/run.sh.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

class Relay : public QObject
{
public:
    Relay()
    {
        m_server = new QWebSocketServer(QStringLiteral("relay"), QWebSocketServer::NonSecureMode, this);
        connect(m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *s = m_server->nextPendingConnection()) {
                // The first frame of a connection says which end it is.
                connect(s, &QWebSocket::textMessageReceived, this, [this, s](const QString &text) {
                    if (text == QLatin1String("hello responder")) {
                        m_responder = s;
                    } else if (text == QLatin1String("hello user")) {
                        m_user = s;
                    } else if (s == m_responder && m_user) {
                        m_user->sendTextMessage(text);
                    } else if (s == m_user && m_responder) {
                        m_responder->sendTextMessage(text);
                    }
                });
            }
        });
        m_server->listen(QHostAddress::LocalHost, 0);
        port = m_server->serverPort();
    }
    std::atomic<quint16> port{0};

private:
    QWebSocketServer *m_server;
    QWebSocket *m_responder = nullptr;
    QWebSocket *m_user = nullptr;
};

class Responder : public QObject
{
public:
    explicit Responder(quint16 port)
    {
        connect(&m_socket, &QWebSocket::connected, this, [this] { m_socket.sendTextMessage("hello responder"); });
        connect(&m_socket, &QWebSocket::textMessageReceived, this,
                [this](const QString &text) { m_socket.sendTextMessage(text); });
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    }

private:
    QWebSocket m_socket;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;

    QThread relayThread, responderThread;
    relayThread.start();
    responderThread.start();
    Relay *relay = nullptr;
    // Objects are created on their threads so their sockets live there.
    QObject relayHome, responderHome;
    relayHome.moveToThread(&relayThread);
    responderHome.moveToThread(&responderThread);
    QMetaObject::invokeMethod(&relayHome, [&] { relay = new Relay; }, Qt::BlockingQueuedConnection);
    const quint16 port = relay->port;
    Responder *responder = nullptr;
    QMetaObject::invokeMethod(&responderHome, [&] { responder = new Responder(port); },
                              Qt::BlockingQueuedConnection);

    QWebSocket user;
    bool open = false;
    QObject::connect(&user, &QWebSocket::connected, [&] {
        user.sendTextMessage("hello user");
        open = true;
    });
    user.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    QElapsedTimer wait;
    wait.start();
    while (!open && wait.elapsed() < 5000)
        app.processEvents(QEventLoop::WaitForMoreEvents, 5);
    // Both ends announce themselves before the first timed frame.
    QThread::msleep(100);

    // A frame about the size of a server message with its envelope.
    const QString frame = QStringLiteral("{\"type\":\"server_message\",\"msgid\":%1,\"message\":\"%2\"}")
                              .arg(0)
                              .arg(QString(300, QLatin1Char('x')));
    std::vector<double> trips;
    bool answered = false;
    QObject::connect(&user, &QWebSocket::textMessageReceived, [&](const QString &) { answered = true; });
    QElapsedTimer all;
    all.start();
    for (int i = 0; i < count + 20; ++i) {
        if (i == 20)
            all.restart();
        answered = false;
        QElapsedTimer t;
        t.start();
        user.sendTextMessage(frame);
        while (!answered && t.elapsed() < 3000)
            app.processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (!answered) {
            std::fprintf(stderr, "ws_relay: no answer\n");
            return 1;
        }
        if (i >= 20)
            trips.push_back(t.nsecsElapsed() / 1000.0);
    }
    const double seconds = all.nsecsElapsed() / 1e9;
    std::sort(trips.begin(), trips.end());
    std::printf("relay_p50_us %.1f\n", trips[trips.size() / 2]);
    std::printf("relay_msgs_per_s %.0f\n", count / seconds);
    std::fflush(stdout);
    user.close();
    QMetaObject::invokeMethod(&responderHome, [&] { delete responder; }, Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(&relayHome, [&] { delete relay; }, Qt::BlockingQueuedConnection);
    relayThread.quit();
    responderThread.quit();
    relayThread.wait();
    responderThread.wait();
    return 0;
}

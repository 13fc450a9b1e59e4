/*
 * Serves canned HTTP answers from a QTcpServer on a free loopback port. Incoming bytes gather in a
 * buffer per socket until one request is complete; it is then recorded and answered from the
 * answer fields as they stand at that moment, so a test sets the answer before it sends. listen()
 * has to come before url(), which reads the port the system gave out. Everything runs on signals
 * in the creating thread's event loop, so a test has to keep that loop turning while it waits.
 */
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// Just enough HTTP/1.1 on 127.0.0.1 for the client's tests: records every
// request and either answers each with one fixed answer or never answers.
class LocalHttpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
    };

    LocalHttpServer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { onReadyRead(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    m_buffers.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }

    ~LocalHttpServer()
    {
        // Before the members go: a socket closing on destruction still
        // signals, and its handlers reach into them.
        const QList<QTcpSocket *> sockets = m_server.findChildren<QTcpSocket *>();
        // The sockets are children of m_server, which is destroyed after m_buffers because it is
        // declared before it.
        for (QTcpSocket *socket : sockets) {
            socket->disconnect();
            delete socket;
        }
    }
    LocalHttpServer(const LocalHttpServer &) = delete;
    LocalHttpServer &operator=(const LocalHttpServer &) = delete;

    // Port 0 lets the system pick a free port, so servers in tests that run side by side do not
    // clash.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QUrl url(const QString &path = QStringLiteral("/")) const
    {
        const QString port = QString::number(m_server.serverPort());
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port, path));
    }

    void answerNever() { m_silent = true; }
    void answerWith(int status, const QByteArray &reason, const QByteArray &body = QByteArray())
    {
        m_silent = false;
        m_cut = false;
        m_status = status;
        m_reason = reason;
        m_body = body;
    }
    // The status line and headers announce all of `body`, but only its first
    // `sentBytes` follow; then the connection is closed, or left open and
    // silent.
    void answerCutShort(int status, const QByteArray &reason, const QByteArray &body, int sentBytes,
                        bool thenClose)
    {
        answerWith(status, reason, body);
        m_cut = true;
        m_sentBytes = sentBytes;
        m_closeAfterCut = thenClose;
    }

    const QList<Request> &requests() const { return m_requests; }

private:
    void onReadyRead(QTcpSocket *socket)
    {
        // A reference into the hash: the disconnected handler removes this entry, so it is not
        // used once the answer is sent.
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;

        Request request;
        // Splitting at '\n' leaves a '\r' on the lines, which the trimmed() calls remove.
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> startLine = lines.value(0).trimmed().split(' ');
        request.method = startLine.value(0);
        request.path = startLine.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon > 0)
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                       lines.at(i).mid(colon + 1).trimmed());
        }
        const int length = request.headers.value("content-length", "0").toInt();
        // The body may arrive in later packets. With the blank line at offset 120 and a length of
        // 2, nothing happens until 126 bytes are there; without a Content-Length header the body
        // counts as empty.
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.clear();
        m_requests.append(request);

        if (m_silent)
            return;
        QByteArray answer = "HTTP/1.1 " + QByteArray::number(m_status) + ' ' + m_reason + "\r\n";
        answer += "Content-Type: text/plain\r\nConnection: close\r\n";
        answer += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n\r\n";
        answer += m_cut ? m_body.left(m_sentBytes) : m_body;
        socket->write(answer);
        // disconnectFromHost() still sends what is waiting to be written. A cut answer without the
        // close keeps the socket open, so the client waits for the missing bytes.
        if (!m_cut || m_closeAfterCut)
            socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<Request> m_requests;
    bool m_silent = false;
    bool m_cut = false;
    bool m_closeAfterCut = false;
    int m_sentBytes = 0;
    int m_status = 200;
    QByteArray m_reason = "OK";
    QByteArray m_body;
};

// A loopback port with nothing listening on it, so a connection is refused.
inline quint16 closedLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), after which serverPort() gives 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

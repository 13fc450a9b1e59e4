/*
 * Accepts loopback connections, gathers each socket's bytes until one whole request is there,
 * records it, writes the canned answer for its method and hangs up. The work runs in slots of the
 * owning thread, so a test must let the event loop run before bodies, GET count or answers move
 * on. An answer is looked up when the request completes, so it has to be set before that.
 */
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// Enough HTTP/1.1 on 127.0.0.1 for the session's tests: GETs (the
// connectivity probe) and POSTs (the requests) each get their own canned
// answer, and every POST body is kept.
class CannedHttpServer
{
public:
    struct Answer
    {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray body;
    };

    CannedHttpServer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onReadyRead(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    m_buffers.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }

    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    void close() { m_server.close(); }
    // 0 while the server is not listening, so url() has to be read before close().
    quint16 port() const { return m_server.serverPort(); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/merisk_demo/login").arg(port())); }

    void answerPosts(const Answer &answer) { m_post = answer; }
    // The next `count` POSTs get no answer at all; the connection stays open.
    void leavePostsUnanswered(int count) { m_unansweredPosts = count; }
    void answerGets(const Answer &answer) { m_get = answer; }

    const QList<QByteArray> &postBodies() const { return m_postBodies; }
    int gets() const { return m_gets; }

private:
    void onReadyRead(QTcpSocket *socket)
    {
        // A request may arrive in several pieces; operator[] starts a new socket with an empty
        // buffer.
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        // Header names are case-insensitive, so only this copy of the head is lowered and the body
        // keeps its bytes.
        const QByteArray head = buffer.left(headEnd).toLower();
        int length = 0;
        const int lengthAt = head.indexOf("content-length:");
        // 15 is the length of "content-length:". From "content-length: 12\r" this cuts " 12",
        // which gives 12; as the last header it has no '\r' behind it, and the negative length
        // takes the rest.
        if (lengthAt >= 0)
            length = head.mid(lengthAt + 15, head.indexOf('\r', lengthAt) - lengthAt - 15).trimmed().toInt();
        if (buffer.size() < headEnd + 4 + length)
            return;

        const bool isPost = buffer.startsWith("POST");
        if (isPost)
            m_postBodies.append(buffer.mid(headEnd + 4, length));
        else
            ++m_gets;
        buffer.clear();
        if (isPost && m_unansweredPosts > 0) {
            --m_unansweredPosts;
            return;
        }

        const Answer &answer = isPost ? m_post : m_get;
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + answer.reason + "\r\n";
        reply += "Content-Type: application/json\r\nConnection: close\r\n";
        reply += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body;
        socket->write(reply);
        // Closes only after the pending reply bytes are written.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    Answer m_post;
    Answer m_get;
    QList<QByteArray> m_postBodies;
    int m_gets = 0;
    int m_unansweredPosts = 0;
};

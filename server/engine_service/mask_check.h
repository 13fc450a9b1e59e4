#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <functional>

class QTcpSocket;
class QWebSocket;

namespace merisk {

// A client must mask every frame it sends, and a server must close the
// connection when one is not masked (RFC 6455, 5.1) with status 1002; Qt
// WebSockets 5.15 takes unmasked frames as they come. MaskCheck reads the
// frame headers (only those: opcode byte, mask bit, payload length) of one
// upgraded connection from its socket's read buffer before QWebSocket
// parses them, and calls `unmasked` once, before the frame is delivered,
// when a frame has no mask.
//
// QWebSocket reads its socket in a slot queued on readyRead; MaskCheck looks
// at new bytes directly on readyRead, and queues its own slot after
// QWebSocket's, where it learns how much QWebSocket took from the buffer.
// Between the two nothing else reads the socket, so the headers' places in
// the buffer are exact; payloads are skipped without being copied.
class MaskCheck : public QObject
{
    Q_OBJECT
public:
    // Right after the handshake, while the bytes behind it are still unread:
    // from QWebSocketServer::newConnection. Lives as long as `socket`.
    static void watch(QTcpSocket *tcp, QWebSocket *socket, std::function<void()> unmasked);

private:
    MaskCheck(QTcpSocket *tcp, QWebSocket *socket, std::function<void()> unmasked);
    void onArrival();
    void afterRead();
    void stop();

    QPointer<QTcpSocket> m_tcp;
    std::function<void()> m_unmasked;
    // Offsets in the stream after the handshake: how far QWebSocket has
    // read, and how far this has looked.
    quint64 m_read = 0;
    quint64 m_seen = 0;
    quint64 m_skip = 0; // mask key and payload before the next header
    unsigned char m_header[10] = {};
    int m_headerBytes = 0;
    QByteArray m_peek;
    bool m_stopped = false;
};

} // namespace merisk

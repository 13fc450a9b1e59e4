#include "server/engine_service/mask_check.h"

#include <QLoggingCategory>
#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>

namespace merisk {

MaskCheck::MaskCheck(QTcpSocket *tcp, QWebSocket *socket, std::function<void()> unmasked)
    : QObject(socket)
    , m_tcp(tcp)
    , m_unmasked(std::move(unmasked))
{
}

void MaskCheck::watch(QTcpSocket *tcp, QWebSocket *socket, std::function<void()> unmasked)
{
    auto *check = new MaskCheck(tcp, socket, std::move(unmasked));
    connect(tcp, &QIODevice::readyRead, check, &MaskCheck::onArrival, Qt::DirectConnection);
    // QWebSocket connected its queued reader while upgrading; this one comes
    // after it for every readyRead.
    connect(tcp, &QIODevice::readyRead, check, &MaskCheck::afterRead, Qt::QueuedConnection);
    connect(socket, &QWebSocket::disconnected, check, &MaskCheck::stop);
    // Bytes that came with the handshake: QWebSocket has queued a read of
    // them already.
    check->onArrival();
    QMetaObject::invokeMethod(check, &MaskCheck::afterRead, Qt::QueuedConnection);
}

void MaskCheck::stop()
{
    m_stopped = true;
    m_peek = QByteArray();
    if (m_tcp)
        m_tcp->disconnect(this);
}

void MaskCheck::onArrival()
{
    if (m_stopped || !m_tcp)
        return;
    const qint64 buffered = m_tcp->bytesAvailable();
    const quint64 end = m_read + quint64(std::max<qint64>(buffered, 0));
    if (end <= m_seen)
        return;
    quint64 at = m_seen;
    bool peeked = false;
    while (at < end) {
        if (m_skip > 0) {
            const quint64 step = std::min(m_skip, end - at);
            m_skip -= step;
            at += step;
            continue;
        }
        if (!peeked) {
            // One copy of what is buffered, only when a header lies in it.
            m_peek.resize(int(buffered));
            m_tcp->peek(m_peek.data(), buffered);
            peeked = true;
        }
        m_header[m_headerBytes++] = static_cast<unsigned char>(m_peek.at(int(at - m_read)));
        ++at;
        if (m_headerBytes < 2)
            continue;
        if (m_headerBytes == 2 && (m_header[1] & 0x80) == 0) {
            stop();
            m_unmasked();
            return;
        }
        const int lengthBytes = (m_header[1] & 0x7f) == 126 ? 2 : (m_header[1] & 0x7f) == 127 ? 8 : 0;
        if (m_headerBytes < 2 + lengthBytes)
            continue;
        quint64 length = m_header[1] & 0x7f;
        if (lengthBytes > 0) {
            length = 0;
            for (int i = 0; i < lengthBytes; ++i)
                length = (length << 8) | m_header[2 + i];
        }
        // QWebSocket refuses what is too long for it; its mask key and
        // payload are not looked at in any case.
        m_skip = 4 + std::min<quint64>(length, quint64(1) << 62);
        m_headerBytes = 0;
    }
    m_seen = end;
    if (m_peek.size() > 64 * 1024)
        m_peek = QByteArray();
}

void MaskCheck::afterRead()
{
    if (m_stopped || !m_tcp || !m_tcp->isOpen())
        return;
    const quint64 buffered = quint64(std::max<qint64>(m_tcp->bytesAvailable(), 0));
    // Everything buffered was seen on its way in, so the buffer ends at m_seen.
    if (buffered > m_seen - m_read) {
        qWarning("engine service: lost track of a connection's frames; no longer checking its masks");
        stop();
        return;
    }
    m_read = m_seen - buffered;
}

} // namespace merisk

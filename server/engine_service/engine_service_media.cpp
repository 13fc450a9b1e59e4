// The engine service's side of the media rooms: joins wait for their room's
// media room, join answers carry the "media" object, an emptied room gives
// its media room back. Kept apart from the signalling in engine_service.cpp.

#include "server/engine_service/engine_service.h"

#include <QJsonObject>
#include <QWebSocket>

namespace merisk {

bool EngineService::deferJoinForMedia(QWebSocket *socket, quint64 peerId, const QJsonObject &frame,
                                      const QString &roomId)
{
    if (!m_media || m_resumingJoin)
        return false;
    const auto found = m_peers.constFind(socket);
    if (found == m_peers.constEnd())
        return false;
    const std::weak_ptr<Peer> weak = found.value();
    const std::pair<quint64, QString> key{peerId, roomId};
    m_joinsWaitingForMedia.insert(key);
    m_media->prepare(roomId, [this, weak, socket, key, frame] {
        // A leave, or the connection's end, while the media room was being
        // made cancels the join; the service answered or forgot that peer.
        const bool wanted = m_joinsWaitingForMedia.erase(key) > 0;
        const std::shared_ptr<Peer> peer = weak.lock();
        if (wanted && peer && m_peers.value(socket) == peer) {
            m_resumingJoin = true;
            handleJoin(peer.get(), frame);
            m_resumingJoin = false;
        }
        // Nobody came after all (cancelled, or refused on the second look).
        if (m_rooms.find(key.second) == m_rooms.end())
            m_media->release(key.second);
    });
    return true;
}

void EngineService::cancelDeferredJoin(quint64 peerId, const QString &roomId)
{
    m_joinsWaitingForMedia.erase(std::make_pair(peerId, roomId));
}

void EngineService::addMediaToJoinAnswer(QJsonObject &result, const QString &roomId) const
{
    if (!m_media)
        return;
    if (const std::optional<QJsonObject> media = m_media->mediaFor(roomId))
        result.insert(QStringLiteral("media"), *media);
}

void EngineService::releaseMediaRoom(const QString &roomId)
{
    if (m_media)
        m_media->release(roomId);
}

// Last in close(): no connection is left to be served from the local event
// loop that waiting for the media servers runs.
void EngineService::closeMediaRooms()
{
    m_joinsWaitingForMedia.clear();
    if (m_media)
        m_media->releaseAll();
}

} // namespace merisk

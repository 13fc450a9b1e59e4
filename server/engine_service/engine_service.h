#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include "server/engine_service/media_rooms.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

class QJsonObject;
class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace merisk {

struct TokenClaims;

// The engine service that every zentra engine connects to: messaging
// (login, server parameters, server messages to the app server's identity
// and its messages back), rooms (membership, stream state) and the media
// rooms on Janus media servers that carry the calls' pictures and sound. The
// wire protocol is in PROTOCOL.md beside this file.
struct EngineServiceConfig {
    QByteArray signingKey; // shared with the app server; required
    QString appServerUid = QStringLiteral("merisk_app_server");
    QString appId;              // when set, tokens must name this app id
    int graceMs = 10000;        // how long a dropped member stays in its rooms
    int idleTimeoutMs = 20000;  // a connection silent for this long is dropped
    qint64 maxFrameBytes = 1024 * 1024;
    int maxExtraInfoBytes = 4096;
    int maxBadFrames = 20;      // then the connection is closed
    // WSS with this configuration's certificate and key (see ServerTls).
    bool useTls = false;
    QSslConfiguration tls;
    // What one connection may have waiting to be written; a peer that sends
    // but does not read is closed beyond it instead of growing the service.
    qint64 maxQueuedBytes = 4 * 1024 * 1024;
    // Until a connection has logged in or joined, frames are small: a login
    // or join fits easily, and a stranger cannot make the service decode
    // megabytes. Qt refuses a larger frame from its header alone.
    qint64 maxFrameBytesBeforeLogin = 64 * 1024;
    // What one connection may send, on average and in one burst; beyond it
    // its frames over 1 KiB are dropped. An engine sends a few kilobytes a
    // second; the app server's identity, which answers everyone, is not
    // limited.
    qint64 maxInboundBytesPerSec = 256 * 1024;
    qint64 maxInboundBurstBytes = 1024 * 1024 + 64 * 1024;
    // A new connection starts with this much of its burst, so that opening
    // connections over and over buys no more than a login's worth each.
    qint64 initialInboundBytes = 128 * 1024;
    // When set, joins that come before the app server has told its rooms
    // (room_sync) wait for that for at most this long, then are judged by
    // their token alone. A restarted server's members come back before its
    // app server has logged in; refusing them would end their calls.
    int roomSyncWaitMs = 0;
    // How long a seat the app server gave waits for its user's engine to
    // join before the service gives it back as dropped.
    int arrivalMs = 30000;
    // Unix seconds, for the tokens' expiry; tests move it.
    std::function<qint64()> nowSecs;
    // Media servers for real media; without any, calls run on signalling only.
    MediaRoomsConfig media;
};

class EngineService : public QObject
{
    Q_OBJECT
public:
    explicit EngineService(const EngineServiceConfig &config, QObject *parent = nullptr);
    ~EngineService() override;

    EngineService(const EngineService &) = delete;
    EngineService &operator=(const EngineService &) = delete;

    // Port 0 picks a free port; port() tells which.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const;
    QString errorString() const;
    // Stops listening and drops every connection and room.
    void close();

    // What the service holds right now.
    int connectionCount() const;
    bool isOnline(const QString &userId) const;
    QStringList roomMembers(const QString &roomId) const;
    // Whether the app server's seats decide who joins (after its first
    // room_sync).
    bool followsAppServerRooms() const { return m_appRoomsKnown; }

    // A connection without a socket whose frames are handed in directly and
    // whose output is dropped: the fuzz harness drives the frame handling
    // this way. Detached peers live until the service is destroyed.
    int addDetachedPeer();
    void feedDetachedPeer(int index, const QString &text);

private:
    struct Peer;
    struct Member;
    struct Room;

    void onNewConnection();
    void onTextFrame(Peer *peer, const QString &text);
    void onDisconnected(Peer *peer);
    void dispatch(Peer *peer, const QString &type, const QJsonObject &frame);

    void handleLogin(Peer *peer, const QJsonObject &frame);
    void handleLogout(Peer *peer, const QJsonObject &frame);
    void handleServerParams(Peer *peer, const QJsonObject &frame);
    void handleServerMessage(Peer *peer, const QJsonObject &frame);
    void handleUserMessage(Peer *peer, const QJsonObject &frame);
    void handleJoin(Peer *peer, const QJsonObject &frame);
    void handleLeave(Peer *peer, const QJsonObject &frame);
    void handleStreamState(Peer *peer, const QJsonObject &frame);

    // Media rooms (engine_service_media.cpp): a join waits until its room's
    // media room exists, so that its answer can carry the "media" object.
    bool deferJoinForMedia(QWebSocket *socket, quint64 peerId, const QJsonObject &frame, const QString &roomId);
    void cancelDeferredJoin(quint64 peerId, const QString &roomId);
    void addMediaToJoinAnswer(QJsonObject &result, const QString &roomId) const;
    void releaseMediaRoom(const QString &roomId);
    void closeMediaRooms();

    // The app server's seats: what it tells, and what the service tells it.
    bool isAppServer(const Peer *peer) const;
    void handleRoomSeat(Peer *peer, const QJsonObject &frame);
    void handleRoomClose(Peer *peer, const QJsonObject &frame);
    void handleRoomSync(Peer *peer, const QJsonObject &frame);
    bool hasSeat(const QString &roomId, const QString &userId) const;
    void giveSeat(const QString &roomId, const QString &userId);
    void takeSeat(const QString &roomId, const QString &userId, const QString &reason);
    void seatArrived(const QString &roomId, const QString &userId);
    void arrivalOver(const QString &roomId, const QString &userId, quint64 generation);
    void tellAppServerLeft(const QString &roomId, const QString &userId, int reason);
    bool holdJoinForSync(Peer *peer, const QJsonObject &frame);
    void releaseHeldJoins();
    bool checkRoomToken(const QByteArray &token, const QString &roomId, const QString &userId, TokenClaims *claims,
                        QString *why) const;

    void reportLostGoodbyes(const Peer *peer) const;
    void unregisterUser(Peer *peer);
    void removeMember(const QString &roomId, const QString &userId, int reason, bool tellAppServer = true);
    void startGrace(const QString &roomId, const QString &userId);
    void endGrace(const QString &roomId, const QString &userId, quint64 generation);
    void broadcast(const Room &room, const QString &exceptUser, const QJsonObject &frame);
    void send(Peer *peer, const QJsonObject &frame);
    void sendText(Peer *peer, const QString &text);
    void dropNonReader(Peer *peer);
    bool withinInboundBudget(Peer *peer, qint64 bytes);
    void trustConnection(Peer *peer);
    void sendError(Peer *peer, const QString &code, const QString &about);
    void sweepIdle();
    qint64 now() const;

    EngineServiceConfig m_config;
    // Accepts the TCP connections itself so that every socket gets its
    // options before the WebSocket handshake; m_server only upgrades them.
    QTcpServer *m_listener = nullptr;
    QWebSocketServer *m_server = nullptr;
    // Connections in their WebSocket handshake, by peer, so that the frames
    // that follow can be watched on the socket they come through.
    QHash<QPair<QHostAddress, quint16>, QPointer<QTcpSocket>> m_upgrading;
    QTimer *m_sweepTimer = nullptr;
    QHash<QWebSocket *, std::shared_ptr<Peer>> m_peers;
    QHash<QString, Peer *> m_users; // logged-in messaging identities
    std::map<QString, std::unique_ptr<Room>> m_rooms;
    std::vector<std::shared_ptr<Peer>> m_detached;
    quint64 m_nextPeerId = 1;
    quint64 m_nextGeneration = 1;
    MediaRooms *m_media = nullptr;
    bool m_resumingJoin = false;
    std::set<std::pair<quint64, QString>> m_joinsWaitingForMedia; // (connection id, room id)

    // room -> user -> arrival generation (0 once the user's engine joined).
    std::map<QString, std::map<QString, quint64>> m_seats;
    bool m_appRoomsKnown = false;
    bool m_syncWaitOver = false;
    struct HeldJoin {
        std::weak_ptr<Peer> peer;
        QJsonObject frame;
    };
    std::vector<HeldJoin> m_heldJoins;
};

} // namespace merisk

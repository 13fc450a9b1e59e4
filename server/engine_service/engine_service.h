#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>

#include "server/engine_service/media_rooms.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

class QJsonObject;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace merisk {

// The engine service that every zentra engine connects to: messaging
// (login, server parameters, server messages to the app server's identity
// and its messages back), rooms (membership, stream state, simulated media
// relay). The wire protocol is in PROTOCOL.md beside this file.
struct EngineServiceConfig {
    QByteArray signingKey; // shared with the app server; required
    QString appServerUid = QStringLiteral("merisk_app_server");
    QString appId;              // when set, tokens must name this app id
    int graceMs = 10000;        // how long a dropped member stays in its rooms
    int idleTimeoutMs = 20000;  // a connection silent for this long is dropped
    qint64 maxFrameBytes = 1024 * 1024;
    int maxExtraInfoBytes = 4096;
    int maxBadFrames = 20;      // then the connection is closed
    qint64 maxQueuedMediaBytes = 1024 * 1024; // per receiver; media beyond is dropped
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
    void handleMedia(Peer *peer, const QJsonObject &frame);

    // Media rooms (engine_service_media.cpp): a join waits until its room's
    // media room exists, so that its answer can carry the "media" object.
    bool deferJoinForMedia(QWebSocket *socket, quint64 peerId, const QJsonObject &frame, const QString &roomId);
    void cancelDeferredJoin(quint64 peerId, const QString &roomId);
    void addMediaToJoinAnswer(QJsonObject &result, const QString &roomId) const;
    void releaseMediaRoom(const QString &roomId);
    void closeMediaRooms();

    void unregisterUser(Peer *peer);
    void removeMember(const QString &roomId, const QString &userId, int reason);
    void startGrace(const QString &roomId, const QString &userId);
    void endGrace(const QString &roomId, const QString &userId, quint64 generation);
    void broadcast(const Room &room, const QString &exceptUser, const QJsonObject &frame);
    void send(Peer *peer, const QJsonObject &frame);
    void sendError(Peer *peer, const QString &code, const QString &about);
    void sweepIdle();
    qint64 now() const;

    EngineServiceConfig m_config;
    QWebSocketServer *m_server = nullptr;
    QTimer *m_sweepTimer = nullptr;
    QHash<QWebSocket *, std::shared_ptr<Peer>> m_peers;
    QHash<QString, Peer *> m_users; // logged-in messaging identities
    std::map<QString, std::unique_ptr<Room>> m_rooms;
    quint64 m_nextPeerId = 1;
    quint64 m_nextGeneration = 1;
    MediaRooms *m_media = nullptr;
    bool m_resumingJoin = false;
    std::set<std::pair<quint64, QString>> m_joinsWaitingForMedia; // (connection id, room id)
};

} // namespace merisk

#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace merisk {

class JanusLink;

struct MediaRoomsConfig {
    QList<QUrl> servers;        // Janus WebSocket transports (ws:// or wss://)
    QByteArray tokenSecret;     // Janus token_auth_secret
    QByteArray adminKey;        // the VideoRoom plugin's admin_key
    qint64 tokenLifetimeSecs = 4 * 3600; // of the tokens handed to engines
    int requestTimeoutMs = 3000;  // a media server slower than this counts as unreachable
    int retryMs = 5000;           // a server that failed is tried again after this
    int keepaliveMs = 25000;      // below Janus's session_timeout (60 s by default)
    int publishersPerRoom = 24;   // a room's publisher limit in Janus: camera and screen of 12 users
    std::function<qint64()> nowSecs; // unix seconds, for the tokens' expiry; tests move it
    // What a wss:// server's certificate must verify against: the system's
    // store, plus the CA file given to load(). Null: the system's store.
    QSslConfiguration tls;

    bool enabled() const { return !servers.isEmpty(); }

    // The secrets file shared with scripts/media-server: "name=value" lines
    // token_auth_secret and admin_key. URLs must be ws:// or wss:// with a
    // host. No servers and no file: media stays off. caFile (PEM) names
    // authorities trusted for wss:// besides the system's, e.g. the local
    // CA of scripts/tls-cert.
    static bool load(const QStringList &urls, const QString &secretsFile, MediaRoomsConfig *config,
                     QString *error, const QString &caFile = QString());
};

// One Janus VideoRoom per engine room, on one of the configured media
// servers: created when the first member joins, destroyed when the room
// empties, re-created on a server that comes back after a drop. Rooms are
// placed on the least-loaded reachable server (fewest rooms, then the first
// given), so that load spreads as rooms come and go. Everything runs on the
// thread of the event loop the object lives in.
//
// Each room has a random pin (its members' credential) and a random secret
// (the service's own, for destroying it); a Janus token for the VideoRoom
// plugin is signed for each member when asked. None of them is logged.
class MediaRooms : public QObject
{
    Q_OBJECT
public:
    explicit MediaRooms(const MediaRoomsConfig &config, QObject *parent = nullptr);
    ~MediaRooms() override;

    // Opens the connections to the servers ahead of the first join.
    void connectAll();
    // Makes sure a media room exists for the engine room, then calls `done`
    // (always, once): with the room ready, or without one when no media
    // server answered in time.
    void prepare(const QString &roomId, std::function<void()> done);
    // The "media" object of a join answer for that room, if it has one:
    // {"url", "token", "room", "pin"}.
    std::optional<QJsonObject> mediaFor(const QString &roomId) const;
    // The engine room emptied: its media room goes.
    void release(const QString &roomId);
    // Destroys every media room on the servers that are up, waiting up to
    // waitMs for their answers (runs a local event loop).
    void releaseAll(int waitMs = 1000);

private:
    struct Room;
    struct Server;

    void create(Room &room);
    void onCreated(const QString &roomId, quint64 generation, bool created, int errorCode, const QString &why);
    void finish(Room &room);
    void destroyOnServer(int server, qint64 janusRoom, const QByteArray &secret,
                         std::function<void()> answered = nullptr);
    void onServerUp(int server);
    void onServerDown(int server, const QString &why);
    int pickServer() const;
    bool usable(int server) const;
    qint64 now() const;

    MediaRoomsConfig m_config;
    std::vector<std::unique_ptr<Server>> m_servers;
    std::map<QString, std::unique_ptr<Room>> m_rooms;
    quint64 m_nextGeneration = 1;
};

} // namespace merisk

/*
 * Places each engine room on one of the media servers and keeps what its members need to enter it:
 * server URL, room id, pin and a signed token. Rooms live in m_rooms and refer to their server by
 * index into m_servers, whose entries count their rooms for placement. prepare() adds an entry and
 * sends a create; the answer reaches onCreated() through the link, which settles the room's state
 * and runs the waiting joins, and mediaFor() then reads the entry. The link's ready and failed
 * signals move rooms between Live, Lost and Creating, so a dropped server's rooms return
 * unchanged.
 */
#include "server/engine_service/media_rooms.h"

#include "server/engine_service/janus_link.h"
#include "server/engine_service/janus_token.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QTimer>

Q_LOGGING_CATEGORY(lcMediaRooms, "merisk.engine_service.media")

namespace merisk {

namespace {

const char kPlugin[] = "janus.plugin.videoroom";
constexpr int kNoSuchRoom = 426; // VideoRoom error codes
constexpr int kRoomExists = 427;

// Engines read JSON numbers as doubles: room ids stay below 2^53.
qint64 randomRoomId()
{
    // The mask keeps 53 bits and the final | 1 sets the lowest, so ids are odd and lie between 1
    // and 2^53 - 1; zero cannot come out.
    return static_cast<qint64>((QRandomGenerator::system()->generate64() & ((Q_UINT64_C(1) << 53) - 1)) | 1);
}

QByteArray randomSecret()
{
    // Four 32-bit words are 16 bytes, or 32 hex characters. Hex is plain ASCII, so create() and
    // mediaFor() can turn it into a QString with fromLatin1 without loss.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toHex();
}

} // namespace

// On false, *error says why and *config may already be partly filled, so config is for use only
// after true.
bool MediaRoomsConfig::load(const QStringList &urls, const QString &secretsFile, MediaRoomsConfig *config,
                            QString *error, const QString &caFile)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!caFile.isEmpty()) {
        if (urls.isEmpty()) {
            *error = QStringLiteral("--media-ca given without --media-server");
            return false;
        }
        // FixedString takes the path literally, so a * or [ in a file name is no pattern. An
        // unreadable file and one without certificates both give an empty list, hence the single
        // message below.
        const QList<QSslCertificate> extra =
            QSslCertificate::fromPath(caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (extra.isEmpty()) {
            *error = QStringLiteral("no PEM certificate in the media CA file %1").arg(caFile);
            return false;
        }
        // A CA list of our own stops Qt from loading the system's on demand.
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    // Set with or without a CA file: the minimum protocol and the certificate check hold for the
    // system's authorities too.
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config->tls = tls;

    config->servers.clear();
    for (const QString &text : urls) {
        const QUrl url(text, QUrl::StrictMode);
        // mediaFor() hands this URL to engines and the log lines print it, so a user name or
        // password in it would travel along; such a URL is refused.
        if (!url.isValid() || (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))
            || url.host().isEmpty() || !url.userInfo().isEmpty()) {
            *error = QStringLiteral("--media-server needs a ws:// or wss:// URL, not %1").arg(text.left(200));
            return false;
        }
        config->servers << url;
    }
    if (config->servers.isEmpty()) {
        if (!secretsFile.isEmpty()) {
            *error = QStringLiteral("--media-secrets given without --media-server");
            return false;
        }
        return true;
    }
    if (secretsFile.isEmpty()) {
        *error = QStringLiteral("--media-server needs --media-secrets");
        return false;
    }
    QFile file(secretsFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the media secrets %1: %2").arg(secretsFile, file.errorString());
        return false;
    }
    config->tokenSecret.clear();
    config->adminKey.clear();
    // Trimming lets CRLF files and indented lines through. Lines with other names are ignored, and
    // of two lines with the same name the last one counts.
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("token_auth_secret="))
            config->tokenSecret = line.mid(int(sizeof("token_auth_secret=")) - 1);
        else if (line.startsWith("admin_key="))
            config->adminKey = line.mid(int(sizeof("admin_key=")) - 1);
    }
    // Both values were cleared before reading, so a missing line has size 0 and fails here like a
    // short one.
    if (config->tokenSecret.size() < 16 || config->adminKey.size() < 16) {
        *error = QStringLiteral("the media secrets %1 need token_auth_secret and admin_key of at least 16 characters")
                     .arg(secretsFile);
        return false;
    }
    return true;
}

// Bookkeeping for one configured server. Its index in m_servers is its identity, used by
// Room::server and by the signal handlers; link and retry are Qt children of MediaRooms, not owned
// here.
struct MediaRooms::Server {
    QUrl url;
    JanusLink *link = nullptr;
    bool down = false;
    QElapsedTimer downSince;
    QTimer *retry = nullptr; // brings back the rooms of a server that dropped
    // Entries of m_rooms placed here, whatever their state, Lost included. Code that adds or
    // erases an entry must change this too, or pickServer() compares wrong loads.
    int rooms = 0;
};

// One engine room's media room. janusRoom, pin and secret are drawn once in prepare() and stay the
// same through re-creates, because members already hold the first two.
struct MediaRooms::Room {
    enum class State {
        Creating, // create sent, joins wait
        Live,     // exists on its server
        Lost,     // its server dropped; re-created when the server is back
    };
    QString id;
    int server = -1;
    qint64 janusRoom = 0;
    QByteArray pin;
    QByteArray secret;
    State state = State::Creating;
    quint64 generation = 0; // of the create in flight
    bool restoring = false; // the create brings back a room its members already know
    bool releaseWhenCreated = false; // the engine room emptied while the create was on its way
    std::vector<std::function<void()>> waiters;
};

MediaRooms::MediaRooms(const MediaRoomsConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
    // m_servers keeps the order of the configuration and is not changed after this loop, so the
    // index captured by the handlers stays valid.
    for (int i = 0; i < m_config.servers.size(); ++i) {
        auto server = std::make_unique<Server>();
        server->url = m_config.servers.at(i);
        server->link = new JanusLink(server->url, m_config.tokenSecret, m_config.requestTimeoutMs,
                                     m_config.keepaliveMs, m_config.nowSecs, this);
        server->link->setTlsConfiguration(m_config.tls);
        server->retry = new QTimer(this);
        server->retry->setSingleShot(true);
        // At least 100 ms, so that a retryMs of zero does not probe a dead server in a tight loop.
        server->retry->setInterval(std::max(m_config.retryMs, 100));
        connect(server->link, &JanusLink::ready, this, [this, i] { onServerUp(i); });
        connect(server->link, &JanusLink::failed, this, [this, i](const QString &why) { onServerDown(i, why); });
        connect(server->retry, &QTimer::timeout, this, [this, i] { m_servers.at(size_t(i))->link->probe(); });
        m_servers.push_back(std::move(server));
    }
}

MediaRooms::~MediaRooms() = default;

void MediaRooms::connectAll()
{
    for (const auto &server : m_servers)
        server->link->probe();
}

qint64 MediaRooms::now() const
{
    return m_config.nowSecs ? m_config.nowSecs() : QDateTime::currentSecsSinceEpoch();
}

bool MediaRooms::usable(int server) const
{
    const Server &s = *m_servers.at(size_t(server));
    // A down server becomes eligible again by time alone, and the next create is then its trial.
    // With retryMs at 5000, one that failed 3 s ago is passed over and one that failed 5 s ago may
    // be picked. downSince is read only when down is set, which is when it has been started.
    return !s.down || s.downSince.elapsed() >= m_config.retryMs;
}

int MediaRooms::pickServer() const
{
    int best = -1;
    for (int i = 0; i < int(m_servers.size()); ++i) {
        // The strict comparison keeps the earlier server on a tie: with 2, 1 and 1 rooms, index 1
        // wins. If none is usable, best stays -1.
        if (usable(i) && (best < 0 || m_servers.at(size_t(i))->rooms < m_servers.at(size_t(best))->rooms))
            best = i;
    }
    return best;
}

void MediaRooms::prepare(const QString &roomId, std::function<void()> done)
{
    // Defers the callback to the event loop, so a caller with nothing to wait for does not get it
    // run from inside its own prepare() call.
    const auto later = [this](std::function<void()> f) { QTimer::singleShot(0, this, std::move(f)); };
    const auto it = m_rooms.find(roomId);
    if (it != m_rooms.end()) {
        if (it->second->state == Room::State::Creating) {
            it->second->waiters.push_back(std::move(done));
            // A release() that came during the create may have marked the room for destruction;
            // this join needs it again.
            it->second->releaseWhenCreated = false;
        } else {
            // Live or Lost: nothing to wait for. A Lost room's id and pin are still handed out, as
            // the same room is to come back.
            later(std::move(done));
        }
        return;
    }
    const int server = pickServer();
    if (server < 0) {
        // No entry is made, so mediaFor() finds none and the join goes on without media, while a
        // later join tries again.
        later(std::move(done));
        return;
    }
    auto room = std::make_unique<Room>();
    room->id = roomId;
    room->server = server;
    room->janusRoom = randomRoomId();
    room->pin = randomSecret();
    room->secret = randomSecret();
    room->waiters.push_back(std::move(done));
    Room &ref = *room;
    m_rooms.emplace(roomId, std::move(room));
    // Counted before the create is sent, because onCreated() takes it back when it drops the room.
    ++m_servers.at(size_t(server))->rooms;
    create(ref);
    // Joins wait for one request's time at most, however many steps the
    // server needs (connect, session, handle, create); the create goes on,
    // and later joins get the room once it is there.
    const quint64 generation = ref.generation;
    QTimer::singleShot(m_config.requestTimeoutMs, this, [this, roomId, generation] {
        // The room may be gone by now, or a newer create may run under the same id, so it is
        // looked up again and its number compared. finish() leaves the state at Creating, so a
        // late answer is still accepted.
        const auto it = m_rooms.find(roomId);
        if (it != m_rooms.end() && it->second->generation == generation
            && it->second->state == Room::State::Creating)
            finish(*it->second);
    });
}

void MediaRooms::create(Room &room)
{
    room.state = Room::State::Creating;
    // Tells answers apart. If create 7 is cut off by a drop and create 8 follows on reconnect, a
    // late answer to 7 finds generation 8 and onCreated() ignores it.
    room.generation = m_nextGeneration++;
    const QString roomId = room.id;
    const quint64 generation = room.generation;
    const QJsonObject body{{QStringLiteral("request"), QStringLiteral("create")},
                           {QStringLiteral("admin_key"), QString::fromUtf8(m_config.adminKey)},
                           {QStringLiteral("room"), room.janusRoom},
                           {QStringLiteral("pin"), QString::fromLatin1(room.pin)},
                           {QStringLiteral("secret"), QString::fromLatin1(room.secret)},
                           {QStringLiteral("is_private"), true},
                           {QStringLiteral("permanent"), false},
                           {QStringLiteral("publishers"), m_config.publishersPerRoom},
                           {QStringLiteral("audiocodec"), QStringLiteral("opus")},
                           {QStringLiteral("videocodec"), QStringLiteral("vp8")}};
    // The callback holds the id and number rather than the Room, whose entry can be erased before
    // the answer comes.
    m_servers.at(size_t(room.server))
        ->link->pluginRequest(body, [this, roomId, generation](bool ok, const QJsonObject &data, const QString &why) {
            onCreated(roomId, generation, ok, data.value(QStringLiteral("error_code")).toInt(), why);
        });
}

void MediaRooms::onCreated(const QString &roomId, quint64 generation, bool created, int errorCode,
                           const QString &why)
{
    const auto it = m_rooms.find(roomId);
    if (it == m_rooms.end() || it->second->generation != generation || it->second->state != Room::State::Creating)
        return;
    Room &room = *it->second;
    // A room that outlived its server's dropped connection is still ours; a
    // new room whose id is taken is someone else's.
    const bool ok = created || (room.restoring && errorCode == kRoomExists);
    Server &server = *m_servers.at(size_t(room.server));
    // Nobody is left in the engine room, so the new media room is destroyed at once and never
    // becomes Live.
    if (ok && room.releaseWhenCreated) {
        destroyOnServer(room.server, room.janusRoom, room.secret);
        --server.rooms;
        m_rooms.erase(it);
        return;
    }
    if (ok) {
        room.state = Room::State::Live;
        room.restoring = false;
        qCInfo(lcMediaRooms).noquote() << QStringLiteral("media: room %1 is media room %2 on %3")
                                              .arg(roomId)
                                              .arg(room.janusRoom)
                                              .arg(server.url.toString());
        // Runs after the state is Live, since mediaFor() returns nothing while it is Creating and
        // the waiters may ask for it.
        finish(room);
        return;
    }
    // A refusal from a server that answers is worth a line each time; a
    // server that does not answer is logged once, when it goes down.
    if (server.link->isReady())
        qCWarning(lcMediaRooms).noquote()
            << QStringLiteral("media: cannot create a media room for room %1 on %2: %3")
                   .arg(roomId, server.url.toString(), why);
    if (room.restoring && !room.releaseWhenCreated) {
        // Its members hold its id and pin: keep it for the next attempt.
        room.state = Room::State::Lost;
        finish(room);
        return;
    }
    // Erasing the entry destroys room, so the waiters are moved out first. They run last, when
    // mediaFor() no longer finds the room and a new prepare() can start afresh.
    std::vector<std::function<void()>> waiters = std::move(room.waiters);
    --server.rooms;
    m_rooms.erase(it);
    for (auto &w : waiters)
        w();
}

void MediaRooms::finish(Room &room)
{
    // Moved to a local because a waiter may call back into this object and change the room or its
    // list. A second finish() finds the list empty, so no waiter runs twice.
    std::vector<std::function<void()>> waiters = std::move(room.waiters);
    room.waiters.clear();
    for (auto &w : waiters)
        w();
}

std::optional<QJsonObject> MediaRooms::mediaFor(const QString &roomId) const
{
    const auto it = m_rooms.find(roomId);
    if (it == m_rooms.end() || it->second->state == Room::State::Creating)
        return std::nullopt;
    const Room &room = *it->second;
    // Signed anew on each call, so the lifetime counts from this join: at time 1,000,000 with the
    // default of 14,400 seconds it expires at 1,014,400.
    const QByteArray token =
        signJanusToken(m_config.tokenSecret, now() + m_config.tokenLifetimeSecs, {QLatin1String(kPlugin)});
    return QJsonObject{{QStringLiteral("url"), m_servers.at(size_t(room.server))->url.toString()},
                       {QStringLiteral("token"), QString::fromLatin1(token)},
                       {QStringLiteral("room"), room.janusRoom},
                       {QStringLiteral("pin"), QString::fromLatin1(room.pin)}};
}

void MediaRooms::release(const QString &roomId)
{
    const auto it = m_rooms.find(roomId);
    if (it == m_rooms.end())
        return;
    Room &room = *it->second;
    // Creating without waiters happens after the timeout in prepare() has let the joins go, or
    // while onServerUp() brings a room back.
    if (room.state == Room::State::Creating) {
        // Joins waiting for it decide; without any, it goes once it exists.
        room.releaseWhenCreated = room.waiters.empty();
        return;
    }
    // Also when its server was away: the room may have outlived the connection.
    destroyOnServer(room.server, room.janusRoom, room.secret);
    qCInfo(lcMediaRooms).noquote() << QStringLiteral("media: room %1 emptied, media room %2 destroyed")
                                          .arg(roomId)
                                          .arg(room.janusRoom);
    --m_servers.at(size_t(room.server))->rooms;
    m_rooms.erase(it);
}

void MediaRooms::releaseAll(int waitMs)
{
    // Janus drops the requests of a connection that closes before it got to
    // them, so the service waits (bounded) for the answers before it goes.
    auto outstanding = std::make_shared<int>(0);
    QEventLoop loop;
    // After a timeout the loop is gone while answers may still arrive: the QPointer is then null,
    // and the shared counter outlives this call.
    const QPointer<QEventLoop> waiting(&loop);
    for (const auto &entry : m_rooms) {
        const Room &room = *entry.second;
        // A server without a ready link would not answer in time and would only use up waitMs.
        if (!m_servers.at(size_t(room.server))->link->isReady())
            continue;
        ++*outstanding;
        destroyOnServer(room.server, room.janusRoom, room.secret, [outstanding, waiting] {
            if (--*outstanding == 0 && waiting)
                waiting->quit();
        });
    }
    // Emptied before the loop runs, so the answer to a create still under way finds no entry and
    // is ignored.
    m_rooms.clear();
    for (const auto &server : m_servers)
        server->rooms = 0;
    // quit() before exec() has no effect, so the loop is entered only while an answer is due.
    if (*outstanding > 0) {
        QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

void MediaRooms::destroyOnServer(int server, qint64 janusRoom, const QByteArray &secret,
                                 std::function<void()> answered)
{
    const QUrl url = m_servers.at(size_t(server))->url;
    const QJsonObject body{{QStringLiteral("request"), QStringLiteral("destroy")},
                           {QStringLiteral("room"), janusRoom},
                           {QStringLiteral("secret"), QString::fromLatin1(secret)},
                           {QStringLiteral("permanent"), false}};
    // answered runs on success and failure alike, which releaseAll() needs for its count. The url
    // and room number are copies, as callers erase the room right after this call.
    m_servers.at(size_t(server))->link->pluginRequest(body, [url, janusRoom, answered](bool ok, const QJsonObject &data, const QString &why) {
        if (answered)
            answered();
        // Only a server that answered has something to say; a room it no
        // longer has is what we wanted.
        const int code = data.value(QStringLiteral("error_code")).toInt();
        if (!ok && code != 0 && code != kNoSuchRoom)
            qCWarning(lcMediaRooms).noquote()
                << QStringLiteral("media: cannot destroy media room %1 on %2: %3").arg(janusRoom).arg(url.toString(), why);
    });
}

void MediaRooms::onServerUp(int index)
{
    Server &server = *m_servers.at(size_t(index));
    server.retry->stop();
    if (server.down)
        qCInfo(lcMediaRooms).noquote() << QStringLiteral("media: media server %1 reachable again").arg(server.url.toString());
    server.down = false;
    for (auto &entry : m_rooms) {
        if (entry.second->server == index && entry.second->state == Room::State::Lost) {
            // Set before create(), so that onCreated() accepts "room exists" as success and, on
            // refusal, keeps the room as Lost instead of erasing it.
            entry.second->restoring = true;
            create(*entry.second);
        }
    }
}

void MediaRooms::onServerDown(int index, const QString &why)
{
    Server &server = *m_servers.at(size_t(index));
    if (!server.down)
        qCWarning(lcMediaRooms).noquote()
            << QStringLiteral("media: media server %1 unreachable: %2; calls there run without media until it is back")
                   .arg(server.url.toString(), why);
    server.down = true;
    // Restarted at each failure, so usable() measures retryMs from the latest one; the warning
    // above appears only for the first in a row.
    server.downSince.start();
    bool holdsRooms = false;
    for (auto &entry : m_rooms) {
        Room &room = *entry.second;
        if (room.server != index)
            continue;
        holdsRooms = true;
        // Members keep what they were given: the same room comes back, with
        // the same id and pin, as soon as the server answers again.
        if (room.state == Room::State::Live)
            room.state = Room::State::Lost;
        else if (room.state == Room::State::Creating && room.restoring)
            room.state = Room::State::Lost;
    }
    // Only a server with rooms to bring back is probed by timer. One without any waits until
    // pickServer() chooses it for a new room.
    if (holdsRooms)
        server.retry->start();
}

} // namespace merisk

#pragma once

#include "server/app_server/app_handlers.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

namespace merisk {

class AppStore;
class VideoCallRooms;
struct VideoCallSeatChange;
struct ServerConfig;

// Codes of messaging answers beyond those the HTTP side and the rooms use.
namespace RtsCode {
// The login token is valid, but the message speaks for another user: its
// sender, the envelope's "user_id" and the content's "user_id" must all be
// the token's own user.
constexpr int WrongUser = 403;
} // namespace RtsCode

struct RtsSettings {
    QByteArray signingKey;
    QString appId;
    // Long enough to join with; an engine that rejoins later with the token
    // it holds is let in by the engine service while the user keeps the
    // seat, so an old token is worth nothing once the seat is gone.
    qint64 rtcTokenLifetimeSecs = 120;

    static RtsSettings fromConfig(const ServerConfig &config);
};

// One message from the app server's identity to a user.
struct RtsOutgoing {
    QString to;
    QJsonObject message;
};

// The app server's side of the messaging channel, free of any socket: the
// users' server messages (the RTS envelope) in, "return" answers and
// "inform" notices out. Every event checks the login token against the
// same store as the HTTP side. Single-threaded: the messaging link calls it
// from its own event loop.
class RtsEvents {
public:
    using Clock = std::function<qint64()>; // unix seconds, for token expiry

    RtsEvents(AppStore &store, VideoCallRooms &rooms, RtsSettings settings, Clock clock = {});

    // `from` is the sender as the engine service saw it log in. The answer to
    // the sender comes first, then close-room notices that fell due.
    std::vector<RtsOutgoing> handleMessage(const QString &from, const QString &text);

    // Notices for the rooms that reached their time limit.
    std::vector<RtsOutgoing> closeExpiredRooms();

    // The engine service saw the user leave the room's engine room, or its
    // grace period after a dropped connection ended: its seat, and the
    // screen if it shared, are free again.
    std::vector<RtsOutgoing> memberLeft(const QString &roomId, const QString &userId, int reason);
    // What the engine service must be told since the last call, and the
    // whole picture for a fresh link.
    std::vector<VideoCallSeatChange> takeSeatChanges();
    std::vector<std::pair<QString, QStringList>> openRooms() const;
    std::optional<qint64> msUntilNextClose() const;

    static QJsonObject returnMessage(
        const QString &requestId, int code, const QString &message, const QJsonObject &response = {});
    static QJsonObject informMessage(const QString &event, const QJsonObject &data);

private:
    struct Request;
    using Reply = EventReply;
    struct Route;

    static const Route *findRoute(const QString &event);
    static QString loggableEvent(const QString &event);

    Reply dispatch(const QString &from, const QJsonObject &envelope, QString *shownEvent);
    Reply authenticate(const QString &from, const QJsonObject &envelope, Request *request);
    bool roomOf(const Request &request, QString *roomId, Reply *failure) const;

    Reply clearUser(const Request &request);
    Reply joinRoom(const Request &request);
    Reply leaveRoom(const Request &request);
    Reply startShareScreen(const Request &request);
    Reply endShareScreen(const Request &request);
    Reply reconnect(const Request &request);

    QByteArray rtcToken(const QString &userId, const QString &roomId) const;

    AppStore &m_store;
    VideoCallRooms &m_rooms;
    const RtsSettings m_settings;
    const Clock m_clock;
};

} // namespace merisk

#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace merisk {

// Result codes of the video-call events, as the "code" of their answers. The
// client ends a call on 404, 419 and 422 after it rejoined by itself, and
// shows "Number of users exceeded the limit" for 406.
namespace VideoCallCode {
constexpr int Ok = 200;
constexpr int BadRequest = 400;
constexpr int NoSuchRoom = 404;  // never opened, or emptied and forgotten
constexpr int RoomFull = 406;
constexpr int ShareTaken = 409;  // someone else shares the screen
constexpr int NotInRoom = 419;   // the room is open, the user is not in it
constexpr int RoomClosed = 422;  // the room reached its time limit
} // namespace VideoCallCode

// "call_" followed by 1 to 18 decimal digits. Digits are those of Unicode
// category Nd, one UTF-16 unit each, the same test the client's room-ID
// field makes, so nothing the client lets through is refused here.
bool isValidCallRoomId(const QString &roomId);

// What the rooms write through to, so that a restarted server carries on
// every call it had. Calls come from the rooms' own thread.
class VideoCallRoomStore {
public:
    struct Room {
        QString roomId;
        qint64 openedAt = 0;
        QStringList members; // in the order they joined
        QString sharer;
    };
    struct State {
        std::vector<Room> rooms;
        std::map<QString, qint64> closedAt;
    };

    virtual ~VideoCallRoomStore() = default;
    virtual bool load(State *state) = 0;
    // The room as it stands now; replaces what was stored under its id.
    virtual void saveRoom(const Room &room) = 0;
    virtual void removeRoom(const QString &roomId) = 0;
    virtual void saveClosed(const QString &roomId, qint64 closedAt) = 0;
    virtual void forgetClosed(const QString &roomId) = 0;
};

// A seat given or taken back, or a room closed, in the order it happened:
// what the engine service has to be told.
struct VideoCallSeatChange {
    enum class Kind { Seated, Unseated, Closed };
    Kind kind;
    QString roomId;
    QString userId; // empty for Closed
    bool operator==(const VideoCallSeatChange &o) const
    {
        return kind == o.kind && roomId == o.roomId && userId == o.userId;
    }
};

// Who sits in which video-call room, who shares its screen, and when each
// room reaches its time limit. No sockets and no timers: the owner asks for
// closeExpired() when msUntilNextClose() says so (and any operation closes
// what is due first), so tests drive it with their own clock.
class VideoCallRooms {
public:
    // Milliseconds. The default is the wall clock, since a room's start time
    // has to mean the same after a restart of the server.
    using Clock = std::function<qint64()>;

    struct Limits {
        int maxMembers = 12;
        qint64 timeLimitMs = 20 * 60 * 1000;
        // How long a closed room is remembered, so that a late reconnect
        // hears "closed" rather than "unknown".
        qint64 closedMemoryMs = 24LL * 3600 * 1000;
    };

    struct JoinResult {
        int code = VideoCallCode::BadRequest;
        qint64 durationSecs = 0; // whole seconds the room has existed, on 200
    };

    struct ClosedRoom {
        QString roomId;
        QStringList members; // in the order they joined
    };

    using SeatChange = VideoCallSeatChange;

    // With a store, the rooms it holds are loaded first and every change is
    // written through; rooms that reached their limit meanwhile close at the
    // first operation.
    explicit VideoCallRooms(Limits limits, Clock clock = {}, VideoCallRoomStore *store = nullptr);

    // A user sits in at most one room: joining one takes them out of any
    // other, once the new room has a seat for them. Joining the room the user
    // is already in succeeds again without taking a second seat.
    JoinResult join(const QString &userId, const QString &roomId);
    // Takes the user out of every room; rooms left empty are removed.
    void clearUser(const QString &userId);
    // Always 200 for a valid room id: after it the user is not in that room.
    int leave(const QString &userId, const QString &roomId);
    // 200 for the first member to ask and again for that sharer; 409 while
    // another member shares.
    int startShare(const QString &userId, const QString &roomId);
    // 200 whether or not the user was sharing; only the sharer's own request
    // frees the screen.
    int endShare(const QString &userId, const QString &roomId);
    // 200 for a member, else 419, 422 or 404 as the room stands.
    int reconnect(const QString &userId, const QString &roomId);

    // Rooms that reached their time limit since the last call, with the
    // members they had, oldest first. They are gone afterwards.
    std::vector<ClosedRoom> closeExpired();
    // Until the next room reaches its limit (0 when one is due); none when
    // no room is open.
    std::optional<qint64> msUntilNextClose() const;

    // Seat changes since the last call.
    std::vector<SeatChange> takeSeatChanges();
    // Every open room with its members.
    std::vector<std::pair<QString, QStringList>> openRooms() const;

    // As the rooms stood after the last operation.
    QStringList members(const QString &roomId) const;
    QString sharer(const QString &roomId) const;
    bool isOpen(const QString &roomId) const;
    int roomCount() const { return static_cast<int>(m_rooms.size()); }

private:
    struct Room {
        qint64 openedAt = 0;
        QStringList members;
        QString sharer;
    };

    qint64 now() const;
    void closeDue();
    int membership(const QString &userId, const QString &roomId) const;
    void removeMember(const QString &roomId, const QString &userId);
    void loadFromStore();
    void persistRoom(const QString &roomId);

    const Limits m_limits;
    const Clock m_clock;
    VideoCallRoomStore *const m_store;
    std::map<QString, Room> m_rooms;
    std::map<QString, qint64> m_closedAt;
    std::vector<ClosedRoom> m_unreported;
    std::vector<SeatChange> m_seatChanges;
};

} // namespace merisk

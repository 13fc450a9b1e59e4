/*
 * Seats users in call rooms, tracks who shares a screen and closes rooms whose time has run out.
 * Open rooms live in m_rooms, while m_closedAt remembers the ids of those that timed out. Joining,
 * leaving, sharing and reconnecting run closeDue() before they look at a room. Changes are made in
 * memory first and then written to the store, if there is one. Closed rooms and seat changes
 * gather in two queues, which the owner empties through closeExpired() and takeSeatChanges(). No
 * locks are taken, so calls must not overlap.
 */
#include "server/app_server/videocall_rooms.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

namespace merisk {
namespace {

const QLatin1String kRoomPrefix("call_");
constexpr int kMaxRoomDigits = 18;

VideoCallRooms::Clock wallClock()
{
    return [] { return QDateTime::currentMSecsSinceEpoch(); };
}

} // namespace

bool isValidCallRoomId(const QString &roomId)
{
    if (!roomId.startsWith(kRoomPrefix))
        return false;
    // "call_7" has 6 units, less 5 for the prefix, which leaves 1 digit. The bare prefix leaves 0
    // and is refused.
    const int digits = roomId.size() - kRoomPrefix.size();
    if (digits < 1 || digits > kMaxRoomDigits)
        return false;
    return std::all_of(roomId.cbegin() + kRoomPrefix.size(), roomId.cend(), [](QChar c) { return c.isDigit(); });
}

VideoCallRooms::VideoCallRooms(Limits limits, Clock clock, VideoCallRoomStore *store)
    : m_limits(limits)
    , m_clock(clock ? std::move(clock) : wallClock())
    , m_store(store)
{
    if (m_store)
        loadFromStore();
}

// Rebuilds m_rooms from the store, dropping entries that break the rules the other methods rely
// on. Rooms already past their limit are kept here, so that closeDue() can report them with their
// members.
void VideoCallRooms::loadFromStore()
{
    VideoCallRoomStore::State state;
    if (!m_store->load(&state))
        return;
    for (VideoCallRoomStore::Room &stored : state.rooms) {
        if (!isValidCallRoomId(stored.roomId) || stored.members.isEmpty())
            continue;
        Room room;
        room.openedAt = stored.openedAt;
        room.members = stored.members;
        room.members.removeDuplicates();
        // A sharer who is not a member is dropped: only members leave through removeMember(), so
        // nobody else could free the screen on leaving.
        if (room.members.contains(stored.sharer))
            room.sharer = stored.sharer;
        m_rooms[stored.roomId] = room;
    }
    m_closedAt = std::move(state.closedAt);
    // The one-room-per-user rule holds for what is loaded too: a user found
    // in two rooms keeps the one joined last.
    std::map<QString, std::pair<qint64, QString>> seatOf;
    // The later openedAt decides, as no join time is stored per member. A user in call_1 opened at
    // 5000 and in call_2 opened at 9000 keeps call_2; on equal times the id that sorts first wins.
    for (const auto &entry : m_rooms) {
        for (const QString &member : entry.second.members) {
            auto &seat = seatOf[member];
            if (seat.second.isEmpty() || entry.second.openedAt > seat.first)
                seat = {entry.second.openedAt, entry.first};
        }
    }
    // The ids are gathered before anything is removed, because removeMember() may erase a room
    // from the map being walked.
    for (const auto &seat : seatOf) {
        QStringList rooms;
        for (const auto &entry : m_rooms) {
            if (entry.first != seat.second.second && entry.second.members.contains(seat.first))
                rooms << entry.first;
        }
        for (const QString &roomId : qAsConst(rooms))
            removeMember(roomId, seat.first);
    }
    // The removals above queued Unseated changes. They belong to loading, so the first
    // takeSeatChanges() must not report them; openRooms() gives the seats as loaded.
    m_seatChanges.clear();
}

// Call this after the change in memory. A room that is no longer in m_rooms is deleted from the
// store, so removeMember() needs no separate path for a room it emptied.
void VideoCallRooms::persistRoom(const QString &roomId)
{
    if (!m_store)
        return;
    const auto room = m_rooms.find(roomId);
    if (room == m_rooms.end()) {
        m_store->removeRoom(roomId);
        return;
    }
    m_store->saveRoom(VideoCallRoomStore::Room{roomId, room->second.openedAt, room->second.members,
                                               room->second.sharer});
}

qint64 VideoCallRooms::now() const
{
    return m_clock();
}

// Moves overdue rooms from m_rooms to m_closedAt and queues the news, then drops closed ids that
// have been remembered long enough. One clock reading serves the whole pass.
void VideoCallRooms::closeDue()
{
    const qint64 t = now();
    std::vector<std::pair<qint64, QString>> due;
    for (const auto &entry : m_rooms) {
        // An age equal to the limit is due: with the default 1200000 ms, a room opened at 1000
        // closes at 1201000.
        if (t - entry.second.openedAt >= m_limits.timeLimitMs)
            due.emplace_back(entry.second.openedAt, entry.first);
    }
    // Sorts by opening time, then by id, so that both queues receive the oldest room first.
    std::sort(due.begin(), due.end());
    for (const auto &item : due) {
        const auto it = m_rooms.find(item.second);
        // A copy, because erase(it) destroys the key and the store calls come after it.
        const QString roomId = it->first;
        m_unreported.push_back(ClosedRoom{roomId, it->second.members});
        // One Closed entry stands for all members of the room; no Unseated entries are queued for
        // them.
        m_seatChanges.push_back(SeatChange{SeatChange::Kind::Closed, roomId, QString()});
        m_closedAt[roomId] = t;
        m_rooms.erase(it);
        if (m_store) {
            m_store->removeRoom(roomId);
            m_store->saveClosed(roomId, t);
        }
    }
    for (auto it = m_closedAt.begin(); it != m_closedAt.end();) {
        if (t - it->second > m_limits.closedMemoryMs) {
            // The store is told before the erase, while it->first still exists.
            if (m_store)
                m_store->forgetClosed(it->first);
            it = m_closedAt.erase(it);
        } else {
            ++it;
        }
    }
}

// Does not look at the clock, so callers run closeDue() first; otherwise a member of an overdue
// room would still get Ok. An open room takes precedence over a remembered closing.
int VideoCallRooms::membership(const QString &userId, const QString &roomId) const
{
    const auto room = m_rooms.find(roomId);
    if (room != m_rooms.end())
        return room->second.members.contains(userId) ? VideoCallCode::Ok : VideoCallCode::NotInRoom;
    return m_closedAt.count(roomId) ? VideoCallCode::RoomClosed : VideoCallCode::NoSuchRoom;
}

// Does nothing, and queues and writes nothing, when the room is unknown or the user is not in it.
// roomId must not refer to the key inside m_rooms, since it is used again after the room may have
// been erased.
void VideoCallRooms::removeMember(const QString &roomId, const QString &userId)
{
    const auto room = m_rooms.find(roomId);
    if (room == m_rooms.end() || room->second.members.removeAll(userId) == 0)
        return;
    m_seatChanges.push_back(SeatChange{SeatChange::Kind::Unseated, roomId, userId});
    // Keeps the rule that a sharer is a member, so the next startShare() finds the screen free.
    if (room->second.sharer == userId)
        room->second.sharer.clear();
    // An empty room is forgotten, not closed: whoever comes next opens a
    // fresh one with the whole time limit ahead.
    if (room->second.members.isEmpty())
        m_rooms.erase(room);
    persistRoom(roomId);
}

VideoCallRooms::JoinResult VideoCallRooms::join(const QString &userId, const QString &roomId)
{
    JoinResult result;
    if (userId.isEmpty() || !isValidCallRoomId(roomId))
        return result;
    closeDue();

    auto room = m_rooms.find(roomId);
    const bool member = room != m_rooms.end() && room->second.members.contains(userId);
    if (!member) {
        // Tested before clearUser(), so a user turned away from a full room keeps the seat held
        // elsewhere.
        if (room != m_rooms.end() && room->second.members.size() >= m_limits.maxMembers) {
            result.code = VideoCallCode::RoomFull;
            return result;
        }
        clearUser(userId);
        // clearUser() runs closeDue() with a fresh clock reading and may have closed this very
        // room, so the earlier iterator cannot be used.
        room = m_rooms.find(roomId);
        if (room == m_rooms.end()) {
            room = m_rooms.emplace(roomId, Room{}).first;
            room->second.openedAt = now();
            // A room that opens again under the id of a closed one is a new
            // room; its old members are not in it.
            if (m_closedAt.erase(roomId) && m_store)
                m_store->forgetClosed(roomId);
        }
        room->second.members.append(userId);
        m_seatChanges.push_back(SeatChange{SeatChange::Kind::Seated, roomId, userId});
        persistRoom(roomId);
    }
    result.code = VideoCallCode::Ok;
    // Never negative, even if the clock was set back, and rounded down: 61999 ms gives 61.
    result.durationSecs = std::max<qint64>(0, now() - room->second.openedAt) / 1000;
    return result;
}

void VideoCallRooms::clearUser(const QString &userId)
{
    // Overdue rooms close with this user still among their members, so the user is reported with
    // the closed room instead of being unseated from it.
    closeDue();
    QStringList rooms;
    for (const auto &entry : m_rooms) {
        if (entry.second.members.contains(userId))
            rooms << entry.first;
    }
    for (const QString &roomId : qAsConst(rooms))
        removeMember(roomId, userId);
}

int VideoCallRooms::leave(const QString &userId, const QString &roomId)
{
    if (!isValidCallRoomId(roomId))
        return VideoCallCode::BadRequest;
    closeDue();
    removeMember(roomId, userId);
    return VideoCallCode::Ok;
}

int VideoCallRooms::startShare(const QString &userId, const QString &roomId)
{
    if (!isValidCallRoomId(roomId))
        return VideoCallCode::BadRequest;
    closeDue();
    const int code = membership(userId, roomId);
    if (code != VideoCallCode::Ok)
        return code;
    // at() cannot throw here: membership() answers Ok only for a room that is in m_rooms.
    Room &room = m_rooms.at(roomId);
    if (!room.sharer.isEmpty() && room.sharer != userId)
        return VideoCallCode::ShareTaken;
    // A repeated request from the current sharer succeeds without another store write.
    if (room.sharer != userId) {
        room.sharer = userId;
        persistRoom(roomId);
    }
    return VideoCallCode::Ok;
}

int VideoCallRooms::endShare(const QString &userId, const QString &roomId)
{
    if (!isValidCallRoomId(roomId))
        return VideoCallCode::BadRequest;
    closeDue();
    const auto room = m_rooms.find(roomId);
    if (room != m_rooms.end() && room->second.sharer == userId) {
        room->second.sharer.clear();
        persistRoom(roomId);
    }
    return VideoCallCode::Ok;
}

// Gives no seat back: a user who was removed gets NotInRoom and has to join again.
int VideoCallRooms::reconnect(const QString &userId, const QString &roomId)
{
    if (!isValidCallRoomId(roomId))
        return VideoCallCode::BadRequest;
    closeDue();
    return membership(userId, roomId);
}

std::vector<VideoCallRooms::ClosedRoom> VideoCallRooms::closeExpired()
{
    closeDue();
    std::vector<ClosedRoom> out;
    // The swap hands over the queue and leaves it empty, so a room is reported once, including
    // those closed by earlier operations.
    out.swap(m_unreported);
    return out;
}

std::optional<qint64> VideoCallRooms::msUntilNextClose() const
{
    // Closed by an operation, not yet handed out: their members still wait
    // for the news.
    if (!m_unreported.empty())
        return 0;
    if (m_rooms.empty())
        return std::nullopt;
    qint64 earliest = m_rooms.begin()->second.openedAt;
    for (const auto &entry : m_rooms)
        earliest = std::min(earliest, entry.second.openedAt);
    // With a room opened at 1000, the default limit and the clock at 1190000, this gives 11000. An
    // overdue room gives 0 and stays open, as nothing is closed here.
    return std::max<qint64>(0, earliest + m_limits.timeLimitMs - now());
}

// Does not run closeDue(): an overdue room shows up here only after another call has closed it.
std::vector<VideoCallRooms::SeatChange> VideoCallRooms::takeSeatChanges()
{
    std::vector<SeatChange> out;
    out.swap(m_seatChanges);
    return out;
}

std::vector<std::pair<QString, QStringList>> VideoCallRooms::openRooms() const
{
    std::vector<std::pair<QString, QStringList>> out;
    for (const auto &entry : m_rooms)
        out.emplace_back(entry.first, entry.second.members);
    return out;
}

QStringList VideoCallRooms::members(const QString &roomId) const
{
    const auto room = m_rooms.find(roomId);
    return room == m_rooms.end() ? QStringList() : room->second.members;
}

QString VideoCallRooms::sharer(const QString &roomId) const
{
    const auto room = m_rooms.find(roomId);
    return room == m_rooms.end() ? QString() : room->second.sharer;
}

bool VideoCallRooms::isOpen(const QString &roomId) const
{
    return m_rooms.count(roomId) != 0;
}

} // namespace merisk

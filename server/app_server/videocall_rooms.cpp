#include "server/app_server/videocall_rooms.h"

#include <QElapsedTimer>

#include <algorithm>
#include <utility>

namespace merisk {
namespace {

const QLatin1String kRoomPrefix("call_");
constexpr int kMaxRoomDigits = 18;

VideoCallRooms::Clock monotonicClock()
{
    // One timer for the process: rooms only compare times with each other,
    // and a wall clock set back by the system would make rooms live longer.
    static const QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return [] { return started.elapsed(); };
}

} // namespace

bool isValidCallRoomId(const QString &roomId)
{
    if (!roomId.startsWith(kRoomPrefix))
        return false;
    const int digits = roomId.size() - kRoomPrefix.size();
    if (digits < 1 || digits > kMaxRoomDigits)
        return false;
    return std::all_of(roomId.cbegin() + kRoomPrefix.size(), roomId.cend(), [](QChar c) { return c.isDigit(); });
}

VideoCallRooms::VideoCallRooms(Limits limits, Clock clock)
    : m_limits(limits)
    , m_clock(clock ? std::move(clock) : monotonicClock())
{
}

qint64 VideoCallRooms::now() const
{
    return m_clock();
}

void VideoCallRooms::closeDue()
{
    const qint64 t = now();
    std::vector<std::pair<qint64, QString>> due;
    for (const auto &entry : m_rooms) {
        if (t - entry.second.openedAt >= m_limits.timeLimitMs)
            due.emplace_back(entry.second.openedAt, entry.first);
    }
    std::sort(due.begin(), due.end());
    for (const auto &item : due) {
        const auto it = m_rooms.find(item.second);
        m_unreported.push_back(ClosedRoom{it->first, it->second.members});
        m_closedAt[it->first] = t;
        m_rooms.erase(it);
    }
    for (auto it = m_closedAt.begin(); it != m_closedAt.end();) {
        if (t - it->second > m_limits.closedMemoryMs)
            it = m_closedAt.erase(it);
        else
            ++it;
    }
}

int VideoCallRooms::membership(const QString &userId, const QString &roomId) const
{
    const auto room = m_rooms.find(roomId);
    if (room != m_rooms.end())
        return room->second.members.contains(userId) ? VideoCallCode::Ok : VideoCallCode::NotInRoom;
    return m_closedAt.count(roomId) ? VideoCallCode::RoomClosed : VideoCallCode::NoSuchRoom;
}

void VideoCallRooms::removeMember(const QString &roomId, const QString &userId)
{
    const auto room = m_rooms.find(roomId);
    if (room == m_rooms.end())
        return;
    room->second.members.removeAll(userId);
    if (room->second.sharer == userId)
        room->second.sharer.clear();
    // An empty room is forgotten, not closed: whoever comes next opens a
    // fresh one with the whole time limit ahead.
    if (room->second.members.isEmpty())
        m_rooms.erase(room);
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
        if (room != m_rooms.end() && room->second.members.size() >= m_limits.maxMembers) {
            result.code = VideoCallCode::RoomFull;
            return result;
        }
        clearUser(userId);
        room = m_rooms.find(roomId);
        if (room == m_rooms.end()) {
            room = m_rooms.emplace(roomId, Room{}).first;
            room->second.openedAt = now();
            // A room that opens again under the id of a closed one is a new
            // room; its old members are not in it.
            m_closedAt.erase(roomId);
        }
        room->second.members.append(userId);
    }
    result.code = VideoCallCode::Ok;
    result.durationSecs = std::max<qint64>(0, now() - room->second.openedAt) / 1000;
    return result;
}

void VideoCallRooms::clearUser(const QString &userId)
{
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
    Room &room = m_rooms.at(roomId);
    if (!room.sharer.isEmpty() && room.sharer != userId)
        return VideoCallCode::ShareTaken;
    room.sharer = userId;
    return VideoCallCode::Ok;
}

int VideoCallRooms::endShare(const QString &userId, const QString &roomId)
{
    if (!isValidCallRoomId(roomId))
        return VideoCallCode::BadRequest;
    closeDue();
    const auto room = m_rooms.find(roomId);
    if (room != m_rooms.end() && room->second.sharer == userId)
        room->second.sharer.clear();
    return VideoCallCode::Ok;
}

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
    return std::max<qint64>(0, earliest + m_limits.timeLimitMs - now());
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

/*
 * Writes video-call rooms and the closing times of closed ones to two SQLite tables, and reads
 * them back in load(). open() must succeed first: until then m_db is null, and load() and exec()
 * return false without touching SQLite. Each save, remove or forget is a single statement through
 * exec(), which prepares, binds, steps and finalizes it. The saving methods return nothing, so a
 * failed write shows only in the log.
 */
#include "server/app_server/room_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QVariant>

#include <sqlite3.h>

Q_LOGGING_CATEGORY(lcRoomStore, "merisk.app_server.rooms")

namespace merisk {
namespace {

const char *const kSchema[] = {
    // Members as a JSON array of user ids in the order they joined: a room
    // is always written whole, and never holds more than a dozen.
    "CREATE TABLE IF NOT EXISTS video_call_rooms ("
    " room_id TEXT PRIMARY KEY,"
    " opened_at INTEGER NOT NULL,"
    " members TEXT NOT NULL,"
    " sharer TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS video_call_closed_rooms ("
    " room_id TEXT PRIMARY KEY,"
    " closed_at INTEGER NOT NULL)",
};

QString membersText(const QStringList &members)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(members)).toJson(QJsonDocument::Compact));
}

// Text that is not a JSON array gives an empty list, and elements that are not strings are
// skipped.
QStringList membersFrom(const QByteArray &text)
{
    QStringList out;
    for (const QJsonValue &v : QJsonDocument::fromJson(text).array()) {
        if (v.isString())
            out << v.toString();
    }
    return out;
}

QString columnText(sqlite3_stmt *st, int column)
{
    // The text is fetched before its size, because fetching it may convert the value and the byte
    // count has to describe the converted UTF-8. A NULL column becomes a null QString.
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st, column));
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(st, column)) : QString();
}

} // namespace

RoomStore::~RoomStore()
{
    sqlite3_close_v2(m_db);
}

bool RoomStore::open(const QString &path, QString *error)
{
    // NOMUTEX means SQLite does not serialise calls on this connection, so two threads must not
    // use it at once.
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = QStringLiteral("cannot open the database %1 for the rooms: %2")
                     .arg(path, QString::fromUtf8(m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc)));
        // SQLite can hand back a handle even when opening fails, and it still has to be closed.
        // Its message is copied into the error before that. The null pointer then keeps later
        // calls away from the closed handle.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return false;
    }
    // Another connection to the same file may hold the write lock. A statement here then waits up
    // to 2 seconds, blocking its thread, before it fails as busy.
    sqlite3_busy_timeout(m_db, 2000);
    // The app store's durability for the same file: a commit syncs nothing
    // (these writes run on the messaging thread), and the log is checkpointed
    // by the app store's own thread, not inside a room change.
    for (const char *sql : {"PRAGMA synchronous = NORMAL", "PRAGMA wal_autocheckpoint = 0"})
        exec(sql);
    for (const char *sql : kSchema) {
        if (!exec(sql)) {
            *error = QStringLiteral("cannot set up the rooms in %1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(m_db)));
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            return false;
        }
    }
    return true;
}

bool RoomStore::exec(const char *sql, const std::initializer_list<QVariant> &values)
{
    if (!m_db)
        return false;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) != SQLITE_OK) {
        qCWarning(lcRoomStore).noquote() << "rooms: sqlite prepare failed:" << sqlite3_errmsg(m_db);
        return false;
    }
    int index = 0;
    bool bound = true;
    for (const QVariant &v : values) {
        ++index;
        // Only a LongLong is bound as an integer; any other type, a plain int included, goes in as
        // text. Callers therefore wrap times in fromValue<qint64>.
        if (v.type() == QVariant::LongLong) {
            bound = bound && sqlite3_bind_int64(st, index, v.toLongLong()) == SQLITE_OK;
        } else {
            const QByteArray utf8 = v.toString().toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, since utf8 is gone at the end of this
            // pass, before the statement is stepped. A null QString is bound as empty text, not as
            // NULL, which the NOT NULL columns would refuse.
            bound = bound && sqlite3_bind_text(st, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT) == SQLITE_OK;
        }
    }
    const int rc = bound ? sqlite3_step(st) : SQLITE_MISUSE;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        qCWarning(lcRoomStore).noquote() << "rooms: sqlite write failed:" << sqlite3_errmsg(m_db);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// Adds to what the state already holds and does not clear it. When the second query cannot be
// prepared, the result is false although the rooms have been filled in.
bool RoomStore::load(State *state)
{
    if (!m_db)
        return false;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT room_id, opened_at, members, sharer FROM video_call_rooms", -1, &st, nullptr)
        != SQLITE_OK)
        return false;
    while (sqlite3_step(st) == SQLITE_ROW) {
        Room room;
        room.roomId = columnText(st, 0);
        room.openedAt = sqlite3_column_int64(st, 1);
        room.members = membersFrom(columnText(st, 2).toUtf8());
        room.sharer = columnText(st, 3);
        state->rooms.push_back(std::move(room));
    }
    // Has to come before st is reused for the second query, or the first statement would leak.
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(m_db, "SELECT room_id, closed_at FROM video_call_closed_rooms", -1, &st, nullptr)
        != SQLITE_OK)
        return false;
    while (sqlite3_step(st) == SQLITE_ROW)
        state->closedAt[columnText(st, 0)] = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    return true;
}

void RoomStore::saveRoom(const Room &room)
{
    // room_id is the primary key, so saving a known room replaces its whole row, members and
    // sharer included.
    exec("INSERT OR REPLACE INTO video_call_rooms (room_id, opened_at, members, sharer) VALUES (?, ?, ?, ?)",
         {room.roomId, QVariant::fromValue<qint64>(room.openedAt), membersText(room.members), room.sharer});
}

void RoomStore::removeRoom(const QString &roomId)
{
    // Deleting a room that has no row is a success as well, so it logs nothing.
    exec("DELETE FROM video_call_rooms WHERE room_id = ?", {roomId});
}

void RoomStore::saveClosed(const QString &roomId, qint64 closedAt)
{
    // Saving the same id again overwrites the earlier closing time.
    exec("INSERT OR REPLACE INTO video_call_closed_rooms (room_id, closed_at) VALUES (?, ?)",
         {roomId, QVariant::fromValue<qint64>(closedAt)});
}

void RoomStore::forgetClosed(const QString &roomId)
{
    exec("DELETE FROM video_call_closed_rooms WHERE room_id = ?", {roomId});
}

} // namespace merisk

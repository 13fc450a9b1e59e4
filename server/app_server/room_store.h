#pragma once

#include "server/app_server/videocall_rooms.h"

#include <QString>
#include <QVariant>

#include <initializer_list>

struct sqlite3;

namespace merisk {

// The video-call rooms in the server's SQLite database, beside what
// AppStore keeps there, on a connection of their own: the rooms live on the
// event loop's thread while the HTTP workers use the store's connection.
// A write that fails is logged and the rooms carry on from memory; a restart
// then finds the rooms as they were before that write.
class RoomStore : public VideoCallRoomStore {
public:
    RoomStore() = default;
    ~RoomStore() override;
    RoomStore(const RoomStore &) = delete;
    RoomStore &operator=(const RoomStore &) = delete;

    // Creates the tables when missing. ":memory:" works for tests.
    bool open(const QString &path, QString *error);

    bool load(State *state) override;
    void saveRoom(const Room &room) override;
    void removeRoom(const QString &roomId) override;
    void saveClosed(const QString &roomId, qint64 closedAt) override;
    void forgetClosed(const QString &roomId) override;

private:
    bool exec(const char *sql, const std::initializer_list<QVariant> &values = {});

    sqlite3 *m_db = nullptr;
};

} // namespace merisk

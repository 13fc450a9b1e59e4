#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace merisk {

struct StoredUser {
    QString userId;
    QString userName;
};

struct FeedbackRecord {
    QString userId;
    QString sceneName;
    QString questionType;
    QString questionDesc;
    int contact = 0;
    QString platform;
    QString deviceId;
    QString language;
    qint64 createdAt = 0;
};

// The app server's SQLite database: users, login tokens (only their SHA-256,
// with an expiry) and feedback. Writes go through one connection under one
// mutex; token look-ups use a few reading connections of their own, so they
// do not wait for a write in progress (the database is in WAL mode), and a
// thread of its own checkpoints the log. Every statement is prepared once
// per connection and bound.
class AppStore {
public:
    enum class Insert { Ok, Duplicate, Failed };

    class Connection;

    AppStore();
    ~AppStore();
    AppStore(const AppStore &) = delete;
    AppStore &operator=(const AppStore &) = delete;

    // Creates the file and the tables when missing. ":memory:" works for tests.
    bool open(const QString &path, QString *error);

    // The user and the login token in one transaction, so a failed login
    // leaves no half-created user behind.
    Insert addLogin(const QString &userId, const QString &userName, const QByteArray &tokenHash, qint64 createdAt,
        qint64 expiresAt);

    // The user owning the token, provided the token has not expired at `now`.
    std::optional<StoredUser> userForToken(const QByteArray &tokenHash, qint64 now);

    bool renameUser(const QString &userId, const QString &userName);
    bool addFeedback(const FeedbackRecord &record);

    // Returns how many were removed, or -1 on a database error.
    int removeExpiredTokens(qint64 now);

private:
    static bool exec(Connection &connection, const char *sql);
    static std::unique_ptr<Connection> connect(const QString &path, QString *error);
    // Runs `read` on an idle reading connection (the writer, under the write
    // lock, for a database in memory) and returns what it returns.
    template<typename Read>
    auto read(Read &&read) -> decltype(read(std::declval<Connection &>()));

    std::mutex m_mutex; // the writer's
    std::unique_ptr<Connection> m_writer;
    std::mutex m_readMutex; // the list of idle readers
    std::condition_variable m_readerFree;
    std::vector<std::unique_ptr<Connection>> m_readers;
    std::vector<Connection *> m_idleReaders;
    // Moves the log into the database file a few times a second, off the
    // write path.
    void runCheckpoints();
    std::unique_ptr<Connection> m_checkpointConnection;
    std::thread m_checkpointer;
    std::mutex m_stopMutex;
    std::condition_variable m_stopChanged;
    bool m_stopping = false;
};

} // namespace merisk

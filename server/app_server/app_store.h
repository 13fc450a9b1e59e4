#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <mutex>
#include <optional>

struct sqlite3;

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
// with an expiry) and feedback. One connection, shared by the HTTP worker
// threads under one mutex; every statement is prepared and bound.
class AppStore {
public:
    enum class Insert { Ok, Duplicate, Failed };

    AppStore() = default;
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
    bool execLocked(const char *sql);

    std::mutex m_mutex;
    sqlite3 *m_db = nullptr;
};

} // namespace merisk

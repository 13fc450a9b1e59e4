#include "server/app_server/app_store.h"

#include "server/common/private_files.h"

#include <QDebug>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

namespace merisk {

// Statements are prepared once per connection and reused: preparing costs
// more than running most of ours.
class AppStore::Connection {
public:
    explicit Connection(sqlite3 *db)
        : db(db)
    {
    }
    ~Connection()
    {
        for (auto &entry : m_statements)
            sqlite3_finalize(entry.second);
        sqlite3_close_v2(db);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Null when the text does not prepare; the error is logged.
    sqlite3_stmt *statement(const char *sql)
    {
        const auto it = m_statements.find(sql);
        if (it != m_statements.end())
            return it->second;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            qWarning().noquote() << "sqlite prepare failed:" << sqlite3_errmsg(db);
            sqlite3_finalize(stmt);
            return nullptr;
        }
        m_statements.emplace(sql, stmt);
        return stmt;
    }

    sqlite3 *const db;

private:
    std::unordered_map<std::string, sqlite3_stmt *> m_statements;
};

namespace {

// One use of a cached statement: bound, stepped, and reset with its
// bindings cleared on every way out of the caller.
class Statement {
public:
    Statement(AppStore::Connection &connection, const char *sql)
        : m_db(connection.db)
        , m_stmt(connection.statement(sql))
    {
    }
    ~Statement()
    {
        if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool valid() const { return m_stmt != nullptr; }

    Statement &bind(const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        noteBind(sqlite3_bind_text(m_stmt, ++m_index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &bind(const QByteArray &text)
    {
        noteBind(sqlite3_bind_text(m_stmt, ++m_index, text.constData(), text.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &bind(qint64 value)
    {
        noteBind(sqlite3_bind_int64(m_stmt, ++m_index, value));
        return *this;
    }
    Statement &bind(int value) { return bind(static_cast<qint64>(value)); }

    // SQLITE_ROW, SQLITE_DONE or an error code; errors are logged here.
    int step()
    {
        if (!m_stmt || !m_bound)
            return SQLITE_MISUSE;
        const int rc = sqlite3_step(m_stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && (rc & 0xff) != SQLITE_CONSTRAINT)
            qWarning().noquote() << "sqlite step failed:" << sqlite3_errmsg(m_db);
        return rc;
    }

    QString text(int column) const
    {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, column)) : QString();
    }

private:
    void noteBind(int rc)
    {
        // A statement that failed to prepare fails every bind as well.
        if (rc != SQLITE_OK)
            m_bound = false;
    }

    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
    int m_index = 0;
    bool m_bound = true;
};

// Readers beside the one writer. HTTP workers and the messaging thread look
// tokens up at the same time; more than a few only wait on the disk anyway.
constexpr int kReaders = 4;

// WAL lets readers run while a write transaction is open, and NORMAL syncs
// at checkpoints instead of at every commit: a power cut can lose the last
// commits, never the database. Checkpoints, with their disk syncs, run on a
// thread of their own (see runCheckpoints()) rather than inside whichever
// commit happens to fill the log, where they held every other write up for
// tens of milliseconds. The log file is cut back after it was reused.
const char *const kConnectionSetup[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA wal_autocheckpoint = 0",
    "PRAGMA journal_size_limit = 4194304",
    "PRAGMA foreign_keys = ON",
};

constexpr std::chrono::milliseconds kCheckpointInterval(250);
constexpr int kMaxLogFrames = 4096; // pages: 16 MiB of log at the default page size

bool inMemory(const QString &path)
{
    // Every connection to these gets a database of its own.
    return path.isEmpty() || path == QLatin1String(":memory:") || path.contains(QLatin1String("mode=memory"));
}

const char *const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS users ("
    " user_id TEXT PRIMARY KEY,"
    " user_name TEXT NOT NULL,"
    " created_at INTEGER NOT NULL)",
    // The token itself is never stored: a copy of the database must not let
    // anyone sign in as its users.
    "CREATE TABLE IF NOT EXISTS login_tokens ("
    " token_hash TEXT PRIMARY KEY,"
    " user_id TEXT NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,"
    " created_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS login_tokens_expiry ON login_tokens(expires_at)",
    "CREATE TABLE IF NOT EXISTS feedback ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " user_id TEXT NOT NULL,"
    " scene_name TEXT NOT NULL,"
    " question_type TEXT NOT NULL,"
    " question_desc TEXT NOT NULL,"
    " contact INTEGER NOT NULL,"
    " platform TEXT NOT NULL,"
    " device_id TEXT NOT NULL,"
    " language TEXT NOT NULL,"
    " created_at INTEGER NOT NULL)",
};

} // namespace

AppStore::AppStore() = default;

AppStore::~AppStore()
{
    if (m_checkpointer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_stopping = true;
        }
        m_stopChanged.notify_all();
        m_checkpointer.join();
    }
}

void AppStore::runCheckpoints()
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    while (!m_stopChanged.wait_for(lock, kCheckpointInterval, [this] { return m_stopping; })) {
        lock.unlock();
        // Passive: copies what it can without waiting for, or blocking,
        // readers and the writer. Under a steady stream of writes the log
        // never gets a moment to start over, so once it is long the writer
        // is held for a truncating checkpoint; by then little is left to copy.
        sqlite3 *db = m_checkpointConnection->db;
        int logFrames = 0;
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, nullptr);
        if (logFrames > kMaxLogFrames) {
            std::lock_guard<std::mutex> writeLock(m_mutex);
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        }
        lock.lock();
    }
}

bool AppStore::exec(Connection &connection, const char *sql)
{
    Statement st(connection, sql);
    if (!st.valid())
        return false;
    int rc;
    do {
        rc = st.step();
    } while (rc == SQLITE_ROW);
    return rc == SQLITE_DONE;
}

std::unique_ptr<AppStore::Connection> AppStore::connect(const QString &path, QString *error)
{
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(
        path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = QStringLiteral("cannot open the database %1: %2")
                     .arg(path, QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        sqlite3_close_v2(db);
        return nullptr;
    }
    auto connection = std::make_unique<Connection>(db);
    sqlite3_busy_timeout(db, 2000);
    for (const char *sql : kConnectionSetup) {
        if (!exec(*connection, sql)) {
            *error = QStringLiteral("cannot set up the database %1: %2")
                         .arg(path, QString::fromUtf8(sqlite3_errmsg(db)));
            return nullptr;
        }
    }
    return connection;
}

bool AppStore::open(const QString &path, QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_writer) {
        *error = QStringLiteral("the database is already open");
        return false;
    }
    // Names, token hashes and feedback: readable by the server's user only.
    if (!inMemory(path) && !makeDatabaseFilesPrivate(path, error))
        return false;
    std::unique_ptr<Connection> writer = connect(path, error);
    if (!writer)
        return false;
    for (const char *sql : kSchema) {
        if (!exec(*writer, sql)) {
            *error = QStringLiteral("cannot set up the database %1: %2")
                         .arg(path, QString::fromUtf8(sqlite3_errmsg(writer->db)));
            return false;
        }
    }
    std::vector<std::unique_ptr<Connection>> readers;
    std::unique_ptr<Connection> checkpointConnection;
    if (!inMemory(path)) {
        for (int i = 0; i < kReaders; ++i) {
            std::unique_ptr<Connection> reader = connect(path, error);
            if (!reader)
                return false;
            readers.push_back(std::move(reader));
        }
        checkpointConnection = connect(path, error);
        if (!checkpointConnection)
            return false;
    }
    std::lock_guard<std::mutex> readLock(m_readMutex);
    m_writer = std::move(writer);
    m_readers = std::move(readers);
    for (const auto &reader : m_readers)
        m_idleReaders.push_back(reader.get());
    if (checkpointConnection) {
        m_checkpointConnection = std::move(checkpointConnection);
        m_checkpointer = std::thread([this] { runCheckpoints(); });
    }
    return true;
}

template<typename Read>
auto AppStore::read(Read &&read) -> decltype(read(std::declval<Connection &>()))
{
    std::unique_lock<std::mutex> lock(m_readMutex);
    if (m_readers.empty()) {
        // A database of its own per connection (in memory): the writer's.
        lock.unlock();
        std::lock_guard<std::mutex> writeLock(m_mutex);
        if (!m_writer)
            return {};
        return read(*m_writer);
    }
    m_readerFree.wait(lock, [this] { return !m_idleReaders.empty(); });
    Connection *reader = m_idleReaders.back();
    m_idleReaders.pop_back();
    lock.unlock();
    auto result = read(*reader);
    lock.lock();
    m_idleReaders.push_back(reader);
    lock.unlock();
    m_readerFree.notify_one();
    return result;
}

AppStore::Insert AppStore::addLogin(const QString &userId, const QString &userName, const QByteArray &tokenHash,
    qint64 createdAt, qint64 expiresAt)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_writer || !exec(*m_writer, "BEGIN IMMEDIATE"))
        return Insert::Failed;

    Insert result = Insert::Ok;
    {
        Statement user(*m_writer, "INSERT INTO users (user_id, user_name, created_at) VALUES (?, ?, ?)");
        const int rc = user.bind(userId).bind(userName).bind(createdAt).step();
        if (rc != SQLITE_DONE)
            result = (rc & 0xff) == SQLITE_CONSTRAINT ? Insert::Duplicate : Insert::Failed;
    }
    if (result == Insert::Ok) {
        Statement token(*m_writer,
            "INSERT INTO login_tokens (token_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)");
        const int rc = token.bind(tokenHash).bind(userId).bind(createdAt).bind(expiresAt).step();
        if (rc != SQLITE_DONE)
            result = (rc & 0xff) == SQLITE_CONSTRAINT ? Insert::Duplicate : Insert::Failed;
    }
    if (result == Insert::Ok && exec(*m_writer, "COMMIT"))
        return Insert::Ok;
    exec(*m_writer, "ROLLBACK");
    return result == Insert::Ok ? Insert::Failed : result;
}

std::optional<StoredUser> AppStore::userForToken(const QByteArray &tokenHash, qint64 now)
{
    return read([&](Connection &connection) -> std::optional<StoredUser> {
        Statement st(connection,
            "SELECT u.user_id, u.user_name FROM login_tokens t JOIN users u ON u.user_id = t.user_id"
            " WHERE t.token_hash = ? AND t.expires_at > ?");
        if (st.bind(tokenHash).bind(now).step() != SQLITE_ROW)
            return std::nullopt;
        return StoredUser{st.text(0), st.text(1)};
    });
}

bool AppStore::renameUser(const QString &userId, const QString &userName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_writer)
        return false;
    Statement st(*m_writer, "UPDATE users SET user_name = ? WHERE user_id = ?");
    return st.bind(userName).bind(userId).step() == SQLITE_DONE && sqlite3_changes(m_writer->db) == 1;
}

bool AppStore::addFeedback(const FeedbackRecord &r)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_writer)
        return false;
    Statement st(*m_writer,
        "INSERT INTO feedback (user_id, scene_name, question_type, question_desc, contact, platform,"
        " device_id, language, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    return st.bind(r.userId)
               .bind(r.sceneName)
               .bind(r.questionType)
               .bind(r.questionDesc)
               .bind(r.contact)
               .bind(r.platform)
               .bind(r.deviceId)
               .bind(r.language)
               .bind(r.createdAt)
               .step()
        == SQLITE_DONE;
}

int AppStore::removeExpiredTokens(qint64 now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_writer)
        return -1;
    Statement st(*m_writer, "DELETE FROM login_tokens WHERE expires_at <= ?");
    if (st.bind(now).step() != SQLITE_DONE)
        return -1;
    return sqlite3_changes(m_writer->db);
}

} // namespace merisk

#pragma once

// Reads the demo server's SQLite database on the side, read-only, while the
// server runs, so a test can see what a request stored.

#include <QString>
#include <QStringList>
#include <QVector>

#include <sqlite3.h>

struct QueryResult
{
    bool ok = false;
    QVector<QStringList> rows;
};

// Reads the server's database on the side, read-only, while it runs.
inline QueryResult query(const QString &dbPath, const char *sql, const QStringList &binds = {})
{
    QueryResult result;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return result;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        bool bound = true;
        for (int i = 0; i < binds.size(); ++i) {
            const QByteArray utf8 = binds.at(i).toUtf8();
            bound = bound
                    && sqlite3_bind_text(st, i + 1, utf8.constData(), utf8.size(), SQLITE_TRANSIENT)
                           == SQLITE_OK;
        }
        int rc = bound ? sqlite3_step(st) : SQLITE_MISUSE;
        while (rc == SQLITE_ROW) {
            QStringList row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
                row << (text ? QString::fromUtf8(text, sqlite3_column_bytes(st, c)) : QString());
            }
            result.rows << row;
            rc = sqlite3_step(st);
        }
        result.ok = rc == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return result;
}


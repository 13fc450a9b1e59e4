// The database holds names, token hashes and feedback: only the server's
// user may read it or the journals SQLite writes beside it.

#include "server/app_server/app_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

int modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

} // namespace

class TestPrivateFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_oldMask = ::umask(022); // what most desktops use
    }
    void cleanupTestCase() { ::umask(m_oldMask); }

    void databaseFiles_data()
    {
        QTest::addColumn<int>("existingMode"); // -1: no file yet
        QTest::newRow("new database") << -1;
        QTest::newRow("database left readable by an older server") << 0644;
    }
    void databaseFiles()
    {
        QFETCH(int, existingMode);
        const QString path = m_dir.filePath(QStringLiteral("%1.sqlite").arg(QTest::currentDataTag()));
        if (existingMode >= 0) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.close();
            QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(existingMode)) == 0);
        }
        merisk::AppStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QCOMPARE(modeOf(path), 0600);

        // A second connection in WAL mode makes SQLite create its -wal and
        // -shm files now; they take the database file's mode.
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES(1);",
                     nullptr, nullptr, nullptr),
            SQLITE_OK);
        QCOMPARE(modeOf(path + "-wal"), 0600);
        QCOMPARE(modeOf(path + "-shm"), 0600);
        sqlite3_close(db);
    }

private:
    QTemporaryDir m_dir;
    mode_t m_oldMask = 022;
};

QTEST_GUILESS_MAIN(TestPrivateFiles)
#include "tst_private_files.moc"

#include "app/log_handler.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

class tst_LogFile : public QObject
{
    Q_OBJECT

private slots:
    void lineFormat_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("expected");
        const QString at = QStringLiteral("2023-05-04 13:07:09:123");
        QTest::newRow("info") << int(QtInfoMsg) << at + " Info: -----------app start\r\n";
        QTest::newRow("debug") << int(QtDebugMsg) << at + " Debug: -----------app start\r\n";
        QTest::newRow("warning") << int(QtWarningMsg) << at + " Warning: -----------app start\r\n";
        QTest::newRow("critical") << int(QtCriticalMsg) << at + " Critical: -----------app start\r\n";
        QTest::newRow("fatal") << int(QtFatalMsg) << at + " Fatal: -----------app start\r\n";
        QTest::newRow("unknown type, empty level word") << 42 << at + "  -----------app start\r\n";
    }

    void lineFormat()
    {
        QFETCH(int, type);
        QFETCH(QString, expected);
        const QDateTime time(QDate(2023, 5, 4), QTime(13, 7, 9, 123));
        QCOMPARE(hux::formatLogLine(QtMsgType(type), time, QStringLiteral("-----------app start")), expected);
    }

    void placeholdersInTheTextStayAsTheyAre()
    {
        const QDateTime time(QDate(2023, 5, 4), QTime(13, 7, 9, 5));
        QCOMPARE(hux::formatLogLine(QtWarningMsg, time, QStringLiteral("100% of %1 %2")),
                 QStringLiteral("2023-05-04 13:07:09:005 Warning: 100% of %1 %2\r\n"));
    }

    void pathUnderTheDataLocation()
    {
        QTemporaryDir dir;
        const QDateTime now(QDate(2023, 5, 4), QTime(13, 7, 9));
        const QString path = hux::makeLogFilePath({dir.path() + "/a/b", "/elsewhere"}, now);
        QCOMPARE(path, dir.path() + "/a/b/merisk_log/2023-05-04_13-07-09_log.txt");
        QVERIFY(QDir(dir.path() + "/a/b/merisk_log").exists());
    }

    void relativeFolderWithoutDataLocation()
    {
        QTemporaryDir dir;
        const QString previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
        const QString path = hux::makeLogFilePath({}, QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
        const bool created = QDir(dir.path() + "/merisk_log").exists();
        QDir::setCurrent(previous);
        QCOMPARE(path, QStringLiteral("merisk_log/2024-01-02_03-04-05_log.txt"));
        QVERIFY(created);
    }

    // Runs last: the handler's path is fixed for the process by its first message.
    void handlerWritesWholeLinesFromTwoThreads()
    {
        QStandardPaths::setTestModeEnabled(true);
        qInstallMessageHandler(logMessageHandler);
        qInfo("-----------app start");
        const int perThread = 200;
        auto burst = [](char tag) {
            return [tag] {
                for (int i = 0; i < perThread; ++i)
                    qWarning("thread %c line %d with some padding to make interleaving visible", tag, i);
            };
        };
        QThread *a = QThread::create(burst('a'));
        QThread *b = QThread::create(burst('b'));
        a->start();
        b->start();
        const bool finished = a->wait(20000) && b->wait(20000);
        qInstallMessageHandler(nullptr);
        delete a;
        delete b;
        QVERIFY(finished);

        QFile file(logFilePath());
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(logFilePath()));
        const QByteArray content = file.readAll();
        QVERIFY(content.endsWith("\r\n"));
        const QList<QByteArray> lines = content.left(content.size() - 1).split('\n');
        QCOMPARE(lines.size(), 1 + 2 * perThread);
        QVERIFY(lines.first().endsWith(" Info: -----------app start\r"));
        const QRegularExpression shape(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} Warning: thread [ab] line \\d+ "
                           "with some padding to make interleaving visible\r$"));
        for (int i = 1; i < lines.size(); ++i)
            QVERIFY2(shape.match(QString::fromLatin1(lines.at(i))).hasMatch(), lines.at(i).constData());
    }

    void unwritableFolderLosesLinesSilently()
    {
        // The folder of the run's file disappears: the handler must neither
        // crash nor recreate it.
        const QString path = logFilePath();
        QDir folder = QFileInfo(path).dir();
        QVERIFY(folder.removeRecursively());
        qInstallMessageHandler(logMessageHandler);
        qWarning("lost line");
        qInstallMessageHandler(nullptr);
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(tst_LogFile)
#include "tst_logfile.moc"

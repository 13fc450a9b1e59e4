/*
 * Runs the client program as a child process and checks the name and first line of the log file it
 * writes. The test redirects the child's folders into a temporary home, polls the log folder until
 * a complete line or the time limit arrives, and kills the client before judging what was read.
 */
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Starts the real client as a user would, with a home folder of its own.
class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void logFileBeginsWithTheStartLine()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        // Set as well as HOME, since inherited XDG values would take precedence and lead the
        // client to the real user's folders.
        env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(MERISK_CLIENT_PATH), QStringList());
        QVERIFY2(client.waitForStarted(10000), qPrintable(client.errorString()));

        const QString logDir = home.path() + "/.local/share/MeriskDemo/merisk_log";
        QString logFile;
        QByteArray content;
        QElapsedTimer clock;
        clock.start();
        // Waits for a line end, not just for the file, which may exist before its first line is
        // complete.
        while (clock.elapsed() < 15000 && !content.contains("\r\n")) {
            QTest::qWait(50);
            const QStringList files = QDir(logDir).entryList({"*_log.txt"}, QDir::Files);
            // With no match or several, nothing is read and the loop waits on.
            if (files.size() == 1) {
                logFile = logDir + "/" + files.first();
                QFile file(logFile);
                if (file.open(QIODevice::ReadOnly))
                    content = file.readAll();
            }
        }
        client.kill();
        client.waitForFinished(5000);

        QVERIFY2(!logFile.isEmpty(), "no log file was written");
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d_log\\.txt$")
                    .match(QFileInfo(logFile).fileName())
                    .hasMatch());
        // Keeps the line end for the pattern below. Without one, indexOf gives -1 and left(1)
        // yields at most one byte, which cannot match.
        const QByteArray firstLine = content.left(content.indexOf("\r\n") + 2);
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} Info: -----------app start\r\n$")
                     .match(QString::fromUtf8(firstLine))
                     .hasMatch(),
                 firstLine.constData());
    }
};

QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"

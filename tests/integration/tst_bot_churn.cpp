// zentra-bot processes joining a call and stopped with SIGTERM, one after
// another, against the real demo server: every stop must reach the engine
// service as a leave and a logout, never as a dropped connection (which
// holds the seat for the grace period and tells the others the user
// dropped). MERISK_CHURN_EXITS sets how many (30 by default, so CI stays
// fast; tests/integration/run_bot_churn.sh runs 500).

#include "demo_server_process.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int kDefaultExits = 30;
constexpr int kParallel = 4; // bots running at once, each in its own room
constexpr int kJoinTimeoutMs = 15000;
constexpr int kExitTimeoutMs = 10000;
// In the call for a moment first, so that media is on its way when the stop
// comes, as when a user quits mid-call; varied, so stops land at every
// point of the engine's send cycle.
constexpr int kStayMinMs = 200;
constexpr int kStaySpreadMs = 400;

int exitsWanted()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("MERISK_CHURN_EXITS", &ok);
    return ok && n > 0 && n <= 10000 ? n : kDefaultExits;
}

struct Bot {
    std::unique_ptr<QProcess> process;
    QByteArray output;
    QElapsedTimer started;
    qint64 joinedAt = -1;
    bool stopping = false;
};

} // namespace

class tst_BotChurn : public QObject
{
    Q_OBJECT

private slots:
    void everyStopReachesTheService();
};

void tst_BotChurn::everyStopReachesTheService()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DemoServerProcess server(QStringLiteral(MERISK_SERVER_PATH));
    DemoServerProcess::Files files;
    files.keyFile = dir.filePath(QStringLiteral("signing.key"));
    files.dbPath = dir.filePath(QStringLiteral("demo.sqlite"));
    QVERIFY(DemoServerProcess::writeKeyFile(files.keyFile));
    QString why;
    QVERIFY2(server.start(files, &why), qPrintable(why));

    const int wanted = exitsWanted();
    int begun = 0;
    int stopped = 0;
    QStringList failures;
    std::vector<Bot> bots(kParallel);
    QElapsedTimer total;
    total.start();
    // Bounded: each bot has its own deadlines, and the whole run one more.
    const qint64 runLimitMs = qint64(wanted) * 3000 + 30000;
    while (stopped < wanted && total.elapsed() < runLimitMs) {
        for (int i = 0; i < kParallel; ++i) {
            Bot &bot = bots[i];
            if (!bot.process) {
                if (begun >= wanted)
                    continue;
                ++begun;
                bot = Bot();
                bot.process = std::make_unique<QProcess>();
                bot.process->setProcessChannelMode(QProcess::MergedChannels);
                bot.process->start(QStringLiteral(ZENTRA_BOT_PATH),
                                   {"--app-server", QStringLiteral("http://127.0.0.1:%1").arg(server.port()),
                                    "--service", QStringLiteral("ws://127.0.0.1:%1").arg(server.servicePort()),
                                    "--room", QStringLiteral("9%1").arg(i), "--name",
                                    QStringLiteral("Churn%1").arg(begun), "--duration", "120"});
                bot.started.start();
                continue;
            }
            bot.output += bot.process->readAll();
            if (!bot.stopping) {
                if (bot.joinedAt < 0 && bot.output.contains("zentra-bot: joined "))
                    bot.joinedAt = bot.started.elapsed();
                if (bot.joinedAt >= 0
                    && bot.started.elapsed() - bot.joinedAt >= kStayMinMs + (begun * 37 + i * 101) % kStaySpreadMs) {
                    bot.stopping = true;
                    bot.started.restart();
                    bot.process->terminate();
                } else if (bot.started.elapsed() > kJoinTimeoutMs
                           || bot.process->state() == QProcess::NotRunning) {
                    failures << QStringLiteral("bot %1 never joined: %2").arg(begun).arg(QString::fromUtf8(bot.output));
                    bot.process->kill();
                    bot.process->waitForFinished(2000);
                    bot.process.reset();
                    ++stopped;
                }
                continue;
            }
            if (bot.process->state() == QProcess::NotRunning) {
                if (bot.process->exitStatus() != QProcess::NormalExit || bot.process->exitCode() != 0)
                    failures << QStringLiteral("a bot exited with %1: %2")
                                    .arg(bot.process->exitCode())
                                    .arg(QString::fromUtf8(bot.output));
                bot.process.reset();
                ++stopped;
            } else if (bot.started.elapsed() > kExitTimeoutMs) {
                failures << QStringLiteral("a bot did not exit after SIGTERM");
                bot.process->kill();
                bot.process->waitForFinished(2000);
                bot.process.reset();
                ++stopped;
            }
        }
        QTest::qWait(5);
    }
    for (Bot &bot : bots) {
        if (bot.process) {
            bot.process->kill();
            bot.process->waitForFinished(2000);
        }
    }
    QTest::qWait(200); // the last leaves' lines
    const QByteArray log = server.log();
    server.stop();

    QVERIFY2(failures.isEmpty(), qPrintable(failures.mid(0, 3).join(QLatin1Char('\n'))));
    QCOMPARE(stopped, wanted);
    const int dropped = log.count("dropped without leaving");
    const int notLoggedOut = log.count("dropped without logging out");
    const int leaves = log.count(" left room call_9");
    qInfo("%d bot exits in %lld ms: %d leaves seen, %d dropped in a room, %d dropped logged in", wanted,
          static_cast<long long>(total.elapsed()), leaves, dropped, notLoggedOut);
    QCOMPARE(dropped, 0);
    QCOMPARE(notLoggedOut, 0);
    QCOMPARE(leaves, wanted);
}

QTEST_GUILESS_MAIN(tst_BotChurn)
#include "tst_bot_churn.moc"

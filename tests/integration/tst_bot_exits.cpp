// zentra-bot processes leaving a call against the real demo server. Stopped
// with SIGTERM, one after another, every stop must reach the engine service
// as a leave and a logout, never as a dropped connection (which holds the
// seat for the grace period and tells the others the user dropped);
// MERISK_CHURN_EXITS sets how many (30 by default, so CI stays fast;
// tests/integration/run_bot_churn.sh runs 500). Killed, a sharer frees its
// seat and the screen once its grace period is over.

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

class tst_BotExits : public QObject
{
    Q_OBJECT

private slots:
    void everyStopReachesTheService();
    void killedSharerFreesTheScreen();
};

namespace {

// A fresh key and database in `dir`.
bool startServer(DemoServerProcess &server, const QTemporaryDir &dir, QString *why)
{
    DemoServerProcess::Files files;
    files.keyFile = dir.filePath(QStringLiteral("signing.key"));
    files.dbPath = dir.filePath(QStringLiteral("demo.sqlite"));
    if (!dir.isValid() || !DemoServerProcess::writeKeyFile(files.keyFile)) {
        *why = QStringLiteral("cannot write the key file");
        return false;
    }
    return server.start(files, why);
}

std::unique_ptr<QProcess> startBot(const DemoServerProcess &server, const QString &room, const QString &name,
                                   bool share)
{
    auto bot = std::make_unique<QProcess>();
    bot->setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{"--app-server", QStringLiteral("http://127.0.0.1:%1").arg(server.port()),
                          "--service",    QStringLiteral("ws://127.0.0.1:%1").arg(server.servicePort()),
                          "--room",       room,
                          "--name",       name,
                          "--duration",   "60"};
    if (share)
        arguments << "--share";
    bot->start(QStringLiteral(ZENTRA_BOT_PATH), arguments);
    return bot;
}

bool waitForOutput(QProcess &bot, QByteArray *output, const QByteArray &line, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!output->contains(line) && timer.elapsed() < timeoutMs && bot.state() != QProcess::NotRunning) {
        bot.waitForReadyRead(50);
        *output += bot.readAll();
    }
    *output += bot.readAll();
    return output->contains(line);
}

} // namespace

// A sharer that dies without a word (kill -9) holds its seat and the
// screen for the grace period only: then another user can share.
void tst_BotExits::killedSharerFreesTheScreen()
{
    QTemporaryDir dir;
    DemoServerProcess server(QStringLiteral(MERISK_SERVER_PATH));
    server.setExtraArguments({"--grace-ms", "500"});
    QString why;
    QVERIFY2(startServer(server, dir, &why), qPrintable(why));

    QByteArray first, second, third;
    auto sharer = startBot(server, "77", "Sharer", true);
    QVERIFY2(waitForOutput(*sharer, &first, "zentra-bot: sharing ", kJoinTimeoutMs), first.constData());
    QVERIFY2(!first.contains("refused"), first.constData());
    auto refused = startBot(server, "77", "Early", true);
    QVERIFY2(waitForOutput(*refused, &second, "zentra-bot: sharing refused, code 409", kJoinTimeoutMs),
             second.constData());

    sharer->kill();
    sharer->waitForFinished(2000);
    QElapsedTimer timer;
    timer.start();
    while (!server.log().contains("left room call_77 (dropped)") && timer.elapsed() < 5000)
        QTest::qWait(20);
    QVERIFY2(server.log().contains("left room call_77 (dropped)"), server.log().right(2000).constData());
    // The app server heard of it: the seat and the screen are free.
    QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("dropped from room call_77; seat and screen freed"), 2000);

    auto next = startBot(server, "77", "Next", true);
    QVERIFY2(waitForOutput(*next, &third, "zentra-bot: sharing ", kJoinTimeoutMs), third.constData());
    QVERIFY2(!third.contains("refused"), third.constData());
    for (QProcess *bot : {refused.get(), next.get()}) {
        bot->terminate();
        QVERIFY(bot->waitForFinished(kExitTimeoutMs));
        QCOMPARE(bot->exitCode(), 0);
    }
}

void tst_BotExits::everyStopReachesTheService()
{
    QTemporaryDir dir;
    DemoServerProcess server(QStringLiteral(MERISK_SERVER_PATH));
    QString why;
    QVERIFY2(startServer(server, dir, &why), qPrintable(why));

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

QTEST_GUILESS_MAIN(tst_BotExits)
#include "tst_bot_exits.moc"

/*
 * Feeds whole command lines to the bot's argument parser and checks three things together: the
 * outcome, the options filled in and the error text. Accepted lines are compared field by field,
 * refused ones by a fragment of the message and by the options staying untouched. The usage text
 * and the login address are checked as plain results of a call. Table rows come from the _data
 * slots, and each run starts with fresh options, so rows do not depend on their order.
 */
#include "bot_options.h"

#include <QCoreApplication>
#include <QTest>

using zentrabot::BotOptions;
using zentrabot::ParseOutcome;

namespace {

// Puts a program name in front so that the list is laid out like argv, with the first flag at
// index 1.
QStringList command(const QStringList &arguments)
{
    return QStringList{QStringLiteral("zentra-bot")} + arguments;
}

} // namespace

class TestZentraBotOptions : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    void everyFlag_data();
    void everyFlag();
    void refused_data();
    void refused();
    void help();
    void loginEndpoint_data();
    void loginEndpoint();
};

void TestZentraBotOptions::defaults()
{
    BotOptions options;
    QString error;
    // The room is the one flag given because it has no default; the "no room" row below is refused
    // for lacking it.
    QCOMPARE(zentrabot::parseArguments(command({"--room", "42"}), &options, &error), ParseOutcome::Run);
    QCOMPARE(options.appServer, QUrl("http://127.0.0.1:18080"));
    QCOMPARE(options.serviceUrl, QStringLiteral("ws://127.0.0.1:18081"));
    QCOMPARE(options.roomDigits, QStringLiteral("42"));
    QCOMPARE(options.name, QStringLiteral("ZentraBot"));
    QCOMPARE(options.durationSeconds, 60);
    QVERIFY(!options.share);
    QVERIFY(error.isEmpty());
}

// The rows spell the same settings in different ways, so everyFlag() needs a single set of
// expectations. A new flag has to be added to every row.
void TestZentraBotOptions::everyFlag_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("separate values") << QStringList{"--app-server", "http://127.0.0.1:9000/base", "--service",
                                                    "ws://127.0.0.1:9001", "--room", "0123", "--name", "Alice",
                                                    "--duration", "5", "--share", "--ca-file", "/ca/demo.pem"};
    QTest::newRow("attached values") << QStringList{"--app-server=http://127.0.0.1:9000/base",
                                                    "--service=ws://127.0.0.1:9001", "--room=0123", "--name=Alice",
                                                    "--duration=5", "--share", "--ca-file=/ca/demo.pem"};
    // With one dash, "-share" still has to be read as one long name, not as the short flags s, h,
    // a, r and e.
    QTest::newRow("single dash, any order") << QStringList{"-share", "-ca-file", "/ca/demo.pem", "-duration", "5", "-name", "Alice", "-room",
                                                           "0123", "-service", "ws://127.0.0.1:9001", "-app-server",
                                                           "http://127.0.0.1:9000/base"};
}

void TestZentraBotOptions::everyFlag()
{
    QFETCH(QStringList, arguments);
    BotOptions options;
    QString error;
    QCOMPARE(zentrabot::parseArguments(command(arguments), &options, &error), ParseOutcome::Run);
    // The path after the port is part of the setting and has to be kept.
    QCOMPARE(options.appServer, QUrl("http://127.0.0.1:9000/base"));
    QCOMPARE(options.serviceUrl, QStringLiteral("ws://127.0.0.1:9001"));
    // Leading zeros are part of the room's name.
    QCOMPARE(options.roomDigits, QStringLiteral("0123"));
    QCOMPARE(options.name, QStringLiteral("Alice"));
    QCOMPARE(options.durationSeconds, 5);
    QVERIFY(options.share);
    QCOMPARE(options.caFile, QStringLiteral("/ca/demo.pem"));
}

// Rows about other flags pass a valid "--room 1", so that the missing room cannot be what refuses
// them. The second column is a fragment the error has to contain, which ties the refusal to the
// right argument.
void TestZentraBotOptions::refused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("mentions");

    QTest::newRow("no room") << QStringList{"--name", "A"} << "--room";
    QTest::newRow("room without value") << QStringList{"--room"} << "room";
    QTest::newRow("empty room") << QStringList{"--room", ""} << "--room";
    QTest::newRow("room with a letter") << QStringList{"--room", "12a"} << "--room";
    QTest::newRow("room with a space") << QStringList{"--room", "1 2"} << "--room";
    // This number still fits a signed 64-bit integer, so an overflow check would let it pass; the
    // refusal needs a limit on length.
    QTest::newRow("room of 19 digits") << QStringList{"--room", "1234567890123456789"} << "--room";
    // These are Arabic-Indic digits, which QChar::isDigit() accepts, so the check has to be for 0
    // to 9 only.
    QTest::newRow("room of other digits") << QStringList{"--room", QString::fromUtf8("\u0661\u0662")} << "--room";
    QTest::newRow("negative duration") << QStringList{"--room", "1", "--duration", "-1"} << "--duration";
    QTest::newRow("fractional duration") << QStringList{"--room", "1", "--duration", "1.5"} << "--duration";
    // QString::toInt() reads "+5" as 5, so a successful conversion is not enough to accept the
    // text.
    QTest::newRow("signed duration") << QStringList{"--room", "1", "--duration", "+5"} << "--duration";
    QTest::newRow("word as duration") << QStringList{"--room", "1", "--duration", "long"} << "--duration";
    // A day has 86400 seconds, and this is one more.
    QTest::newRow("duration over a day") << QStringList{"--room", "1", "--duration", "86401"} << "--duration";
    QTest::newRow("app server not http") << QStringList{"--room", "1", "--app-server", "ws://127.0.0.1:1"}
                                         << "--app-server";
    // The scheme is right but the host is empty, so looking at the scheme alone would accept it.
    QTest::newRow("app server without host") << QStringList{"--room", "1", "--app-server", "http://"}
                                             << "--app-server";
    QTest::newRow("service not ws") << QStringList{"--room", "1", "--service", "http://127.0.0.1:1"} << "--service";
    QTest::newRow("plain http off loopback") << QStringList{"--room", "1", "--app-server", "http://192.0.2.1:80"}
                                             << "--app-server";
    QTest::newRow("plain ws off loopback") << QStringList{"--room", "1", "--service", "ws://example.org:1"}
                                           << "--service";
    // The host is a DNS name under example.org that merely begins like the loopback address;
    // comparing prefixes would take it for local.
    QTest::newRow("loopback-looking name") << QStringList{"--room", "1", "--service", "ws://127.0.0.1.example.org"}
                                           << "--service";
    QTest::newRow("empty CA file") << QStringList{"--room", "1", "--ca-file", ""} << "--ca-file";
    QTest::newRow("empty name") << QStringList{"--room", "1", "--name", ""} << "--name";
    QTest::newRow("unknown flag") << QStringList{"--room", "1", "--bogus"} << "bogus";
    QTest::newRow("stray argument") << QStringList{"--room", "1", "extra"} << "extra";
}

void TestZentraBotOptions::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, mentions);
    BotOptions options;
    // The "no room" row gives a valid --name and still expects this value afterwards, so options
    // may be written only once the whole line has been accepted.
    options.name = QStringLiteral("untouched");
    QString error;
    QCOMPARE(zentrabot::parseArguments(command(arguments), &options, &error), ParseOutcome::Error);
    QVERIFY2(error.contains(mentions), qPrintable(error));
    // A refused command line leaves the caller's options as they were.
    QCOMPARE(options.name, QStringLiteral("untouched"));
}

void TestZentraBotOptions::help()
{
    BotOptions options;
    QString error;
    // No room is given here, so asking for help has to win over the check for required flags.
    QCOMPARE(zentrabot::parseArguments(command({"--help"}), &options, &error), ParseOutcome::Help);
    const QString usage = zentrabot::usageText();
    for (const char *flag : {"--app-server", "--service", "--room", "--name", "--duration", "--share"})
        QVERIFY2(usage.contains(QLatin1String(flag)), flag);
}

void TestZentraBotOptions::loginEndpoint_data()
{
    QTest::addColumn<QUrl>("base");
    QTest::addColumn<QUrl>("endpoint");

    QTest::newRow("host only") << QUrl("http://127.0.0.1:18080") << QUrl("http://127.0.0.1:18080/merisk_demo/login");
    QTest::newRow("trailing slash") << QUrl("http://127.0.0.1:18080/")
                                    << QUrl("http://127.0.0.1:18080/merisk_demo/login");
    // Both trailing slashes go but the prefix stays: "/demo//" becomes "/demo/merisk_demo/login".
    // Resolving an absolute path against the base would lose "/demo".
    QTest::newRow("under a prefix") << QUrl("https://127.0.0.1/demo//")
                                    << QUrl("https://127.0.0.1/demo/merisk_demo/login");
}

void TestZentraBotOptions::loginEndpoint()
{
    QFETCH(QUrl, base);
    QFETCH(QUrl, endpoint);
    QCOMPARE(zentrabot::loginEndpoint(base), endpoint);
}

QTEST_GUILESS_MAIN(TestZentraBotOptions)
#include "tst_zentrabotoptions.moc"

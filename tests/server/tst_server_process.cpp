// Runs the real merisk-demo-server on a free loopback port and talks HTTP to it.

#include "integration/test_pki.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <algorithm>
#include <memory>

namespace {

// Each wait gets this limit separately. start() can spend it once on launching the process and
// again on the announcement line, so a silent server costs about 20 seconds before the test fails.
const int kStartTimeoutMs = 10000;

// The content travels as JSON text inside a JSON string, not as a nested object, so the receiver
// has to parse twice: the outer object first, then the string under "content". The device id is
// the same for every caller.
QJsonObject envelope(const QString &event, const QJsonObject &content)
{
    return QJsonObject{{"event_name", event}, {"content", QString::fromUtf8(QJsonDocument(content).toJson())},
        {"device_id", "0123456789abcdef0123456789abcdef"}, {"language", "english"}};
}

std::string body(const QJsonObject &o)
{
    return QJsonDocument(o).toJson().toStdString();
}

// A failed exchange or a body that is not a JSON object gives an empty object, whose "code" then
// reads as 0. That equals none of the codes expected here, so a comparison fails instead of
// crashing on a missing response.
QJsonObject json(const httplib::Result &res)
{
    return res ? QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object() : QJsonObject();
}

} // namespace

// The tests share only the files made in initTestCase: keys, blocklist, certificates and one
// database. Each test launches its own process and talks to it from outside, so it can judge
// nothing but HTTP answers, exit codes and printed text. Accounts made by one test stay in the
// database for later ones, so a new test must not count on an empty one.
class TestServerProcess : public QObject {
    Q_OBJECT

private:
    // Holds every file the tests write and is removed along with the test object.
    QTemporaryDir m_dir;
    TestPki m_pki;
    // A second, unrelated authority. It supplies a CA that must not vouch for the server and a key
    // that does not fit the first certificate.
    TestPki m_otherPki;
    QString m_keyFile;
    QString m_blocklist;
    QString m_db;

    // Owns the child process. A failing QVERIFY returns from the test before stop() is reached,
    // and the QProcess destructor then kills the child. A port of 0 means that no announcement was
    // seen; the process is kept even so, because callers print its error output.
    struct Running {
        std::unique_ptr<QProcess> process;
        int port = 0;
    };

    // Port 0 lets the system pick a free port, so runs do not collide. Every flag here is followed
    // by exactly one value, and refusesToStart() relies on that when it cuts a flag out.
    QStringList baseArgs() const
    {
        return {"--http-port", "0", "--service-port", "0", "--key-file", m_keyFile, "--db", m_db, "--blocklist",
            m_blocklist, "--bind", "127.0.0.1", "--room-time-limit", "30"};
    }

    // Waits, bounded in time, for the announcement line and reads the port from it.
    Running start(const QStringList &args)
    {
        Running r;
        r.process = std::make_unique<QProcess>();
        r.process->setProgram(QStringLiteral(MERISK_SERVER_PATH));
        r.process->setArguments(args);
        r.process->start();
        if (!r.process->waitForStarted(kStartTimeoutMs))
            return r;
        const QRegularExpression line(QStringLiteral("^merisk-demo-server: https? 127\\.0\\.0\\.1:(\\d+)$"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kStartTimeoutMs) {
            // Buffered lines are used up before any wait, since waitForReadyRead() reports new
            // data only and would sleep past a line that has already arrived. Only standard output
            // is read; standard error stays separate for the callers.
            if (r.process->canReadLine()) {
                const auto m = line.match(QString::fromUtf8(r.process->readLine()).trimmed());
                if (m.hasMatch()) {
                    r.port = m.captured(1).toInt();
                    break;
                }
                continue;
            }
            // Checked after the buffered lines, so the last words of a process that has ended
            // still count. Without the break the loop would spin until the deadline, as waiting on
            // a dead process returns at once.
            if (r.process->state() == QProcess::NotRunning)
                break;
            // Short slices let the loop look at the deadline and the process state again.
            r.process->waitForReadyRead(200);
        }
        return r;
    }

    // Does nothing if the process has already ended. The QProcess object stays in place, so exit
    // code and log can be read afterwards.
    static void stop(Running &r)
    {
        if (!r.process || r.process->state() == QProcess::NotRunning)
            return;
        // Asks politely first, because tests go on to check for exit code 0. Only after 5 seconds
        // without an exit is the process killed, which then no longer counts as a normal exit.
        r.process->terminate();
        if (!r.process->waitForFinished(5000)) {
            r.process->kill();
            r.process->waitForFinished(2000);
        }
    }

    // The timeouts, in seconds, turn a server that hangs into a failed test instead of a stuck
    // run.
    static std::unique_ptr<httplib::Client> client(int port)
    {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        c->set_connection_timeout(2);
        c->set_read_timeout(5);
        c->set_write_timeout(5);
        return c;
    }

private slots:
    // Qt Test runs this once before the tests, and a failure here keeps them from running.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_keyFile = m_dir.filePath("signing.key");
        m_blocklist = m_dir.filePath("blocklist.txt");
        m_db = m_dir.filePath("server.sqlite");
        QFile key(m_keyFile);
        QVERIFY(key.open(QIODevice::WriteOnly));
        // Permissions are narrowed before the key is written. The server refuses a key file that
        // others can read, as the "key readable by others" row shows, so without this line the
        // outcome would depend on the umask.
        QVERIFY(key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        key.write("9c1f0e7a5b3d2c4e6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6\n");
        key.close();
        QFile words(m_blocklist);
        QVERIFY(words.open(QIODevice::WriteOnly));
        // One comment line and one word. The file is flushed and closed when the QFile goes out of
        // scope, before the first server starts.
        words.write("# words nobody may use\nbadword\n");
        QString why;
        QVERIFY2(TestPki::make(m_dir.filePath("pki"), "Test CA", &m_pki, &why), qPrintable(why));
        QVERIFY2(TestPki::make(m_dir.filePath("other-pki"), "Other CA", &m_otherPki, &why), qPrintable(why));
    }

    // Qt Test does not run this as a test, because it takes parameters. An empty return means that
    // the file could not be opened.
    QString writeConfig(const QString &name, const QStringList &lines)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        file.write("# written by the test\n\n" + lines.join('\n').toUtf8() + '\n');
        return path;
    }

    // What the flags can say, the config file can say; the command line wins.
    void configFileStandsInForFlags()
    {
        // Entries with and without spaces around the equals sign both occur, so both forms are
        // covered.
        const QString config = writeConfig("server.conf",
            {"http-port = 0", "service-port=0", "key-file = " + m_keyFile, "db = " + m_db,
             "blocklist = " + m_blocklist, "bind = 0.0.0.0", "room-time-limit = 30"});
        QVERIFY(!config.isEmpty());
        // From the file alone the plain server would listen beyond loopback.
        QProcess refused;
        refused.start(QStringLiteral(MERISK_SERVER_PATH), {"--config", config});
        // The server has to give up by itself. If it accepted the address and kept running, this
        // wait would time out and fail.
        QVERIFY(refused.waitForFinished(kStartTimeoutMs));
        QVERIFY(refused.exitCode() != 0);
        QVERIFY2(refused.readAllStandardError().contains("loopback only"), "the file's bind was not read");

        // Same file, but the flag replaces its bind address. That lifts the refusal and also makes
        // the announcement match the address start() looks for.
        Running server = start({"--config", config, "--bind", "127.0.0.1"});
        QVERIFY2(server.port > 0, server.process->readAllStandardError().constData());
        auto http = client(server.port);
        const auto login = http->Post("/merisk_demo/login",
            body(envelope("passwordFreeLogin", {{"user_name", "Configured"}})), "application/json");
        QVERIFY(login);
        QCOMPARE(json(login).value("code").toInt(), 200);
        stop(server);
    }

    void servesHttpsWithItsCertificate()
    {
        Running server = start(baseArgs() + QStringList{"--tls-cert", m_pki.certFile(), "--tls-key", m_pki.keyFile()});
        QVERIFY2(server.port > 0, server.process->readAllStandardError().constData());

        httplib::SSLClient https("127.0.0.1", server.port);
        // Only the test CA is trusted, so the login below succeeds only if the server presents a
        // certificate which that CA vouches for.
        https.set_ca_cert_path(m_pki.caFile().toStdString().c_str());
        https.enable_server_certificate_verification(true);
        https.set_connection_timeout(2);
        https.set_read_timeout(5);
        const auto login = https.Post("/merisk_demo/login",
            body(envelope("passwordFreeLogin", {{"user_name", "Secure"}})), "application/json");
        QVERIFY2(login, httplib::to_string(login.error()).c_str());
        QCOMPARE(json(login).value("code").toInt(), 200);

        // No plain HTTP on the same port, and no trust without the CA.
        QVERIFY(!client(server.port)->Post("/merisk_demo/login", body(envelope("passwordFreeLogin",
            {{"user_name", "Plain"}})), "application/json"));
        // An httplib result is true for any HTTP answer, even a 405, so a false one means that the
        // exchange itself failed. Here the only trusted CA is the unrelated one.
        httplib::SSLClient stranger("127.0.0.1", server.port);
        stranger.set_ca_cert_path(m_otherPki.caFile().toStdString().c_str());
        stranger.enable_server_certificate_verification(true);
        stranger.set_connection_timeout(2);
        QVERIFY(!stranger.Get("/merisk_demo/login"));
        stop(server);
    }

    // One server takes good and bad requests in turn, which also shows that no bad one spoils it
    // for the next. The HTTP status and the "code" in the body are separate: a refused name comes
    // back as status 200 with code 430, while a broken or oversized request carries the same
    // number in both.
    void servesRealRequests()
    {
        Running server = start(baseArgs());
        QVERIFY2(server.port > 0, server.process->readAllStandardError().constData());
        auto http = client(server.port);

        // The client's connectivity probe only needs some HTTP answer.
        auto probe = http->Get("/merisk_demo/login");
        QVERIFY(probe);
        QCOMPARE(probe->status, 405);
        QCOMPARE(json(probe).value("code").toInt(), 405);

        auto login = http->Post("/merisk_demo/login",
            body(envelope("passwordFreeLogin", {{"user_name", "Alice"}})), "application/json");
        QVERIFY(login);
        QCOMPARE(login->status, 200);
        QCOMPARE(json(login).value("code").toInt(), 200);
        const QString token = json(login).value("response").toObject().value("login_token").toString();
        // The token is needed for joinRTS and for the log check at the end. An empty one would be
        // found in any log and make that check meaningless.
        QVERIFY(!token.isEmpty());

        auto rts = http->Post("/merisk_demo/login",
            body(envelope("joinRTS", {{"scenes_name", "videocall"}, {"login_token", token}})), "application/json");
        QVERIFY(rts);
        QCOMPARE(json(rts).value("code").toInt(), 200);
        QVERIFY(!json(rts).value("response").toObject().value("rtm_token").toString().isEmpty());

        // The blocklist holds "badword" in lower case, so this name is caught only if matching
        // ignores case and looks inside longer names.
        auto blocked = http->Post("/merisk_demo/login",
            body(envelope("passwordFreeLogin", {{"user_name", "myBADWORD"}})), "application/json");
        QVERIFY(blocked);
        QCOMPARE(blocked->status, 200);
        QCOMPARE(json(blocked).value("code").toInt(), 430);

        // This token was never issued by the server; the code for it is 450.
        auto expired = http->Post("/merisk_demo/common",
            body(envelope("coGetBasicInfos", {{"login_token", "nope"}, {"platform", "pc"}})), "application/json");
        QVERIFY(expired);
        QCOMPARE(json(expired).value("code").toInt(), 450);

        auto malformed
            = http->Post("/merisk_demo/login", "{\"event_name\": \"passwordFreeLogin\", ", "application/json");
        QVERIFY(malformed);
        QCOMPARE(malformed->status, 400);
        QCOMPARE(json(malformed).value("code").toInt(), 400);

        // One byte over 1 MiB, 1048577 in all. The text is not JSON either, so a server that
        // parsed before checking the size would answer 400 instead of 413. The client must also
        // receive the answer, not just a dropped connection.
        const std::string huge(1024 * 1024 + 1, 'x');
        auto oversized = http->Post("/merisk_demo/common", huge, "application/json");
        QVERIFY2(oversized, httplib::to_string(oversized.error()).c_str());
        QCOMPARE(oversized->status, 413);
        QCOMPARE(json(oversized).value("code").toInt(), 413);

        auto unknown = http->Get("/merisk_demo/elsewhere");
        QVERIFY(unknown);
        QCOMPARE(unknown->status, 404);

        for (const char *path : {"/legal/docs/terms-of-service", "/legal/docs/privacy-policy"}) {
            auto page = http->Get(path);
            QVERIFY2(page, path);
            QCOMPARE(page->status, 200);
            QVERIFY(QString::fromStdString(page->get_header_value("Content-Type")).startsWith("text/html"));
            QVERIFY(page->body.find("<html") != std::string::npos);
        }

        // After all of that the server is still serving.
        auto again = http->Get("/merisk_demo/login");
        QVERIFY(again);
        QCOMPARE(again->status, 405);

        // The server is stopped before its log is read, so that lines written up to its exit are
        // included.
        stop(server);
        QCOMPARE(server.process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process->exitCode(), 0);
        const QByteArray log = server.process->readAllStandardError();
        QVERIFY2(!log.contains(token.toUtf8()), "the login token reached the log");
        // Refused requests must leave a trace: the first text belongs to the cut-off JSON, the
        // second to the oversized body.
        QVERIFY(log.contains("unreadable body"));
        QVERIFY(log.contains("413"));
    }

    // cpp-httplib writes an answer's head and body apart; with Nagle on, the
    // body of every answer after the first on a kept-alive connection waits
    // for the client's delayed ACK, about 40 ms. Healthy answers on loopback
    // take well under a millisecond; the median of a few keeps a busy
    // machine's odd slow one from deciding.
    void keptAliveAnswersDoNotWaitForDelayedAcks()
    {
        Running server = start(baseArgs());
        QVERIFY2(server.port > 0, server.process->readAllStandardError().constData());
        auto http = client(server.port);
        http->set_keep_alive(true);
        // The client's own writes must not be what stalls.
        http->set_tcp_nodelay(true);
        const std::string login = body(envelope("passwordFreeLogin", {{"user_name", "Alice"}}));
        // Opens the connection and is left out of the timing. With the three timed requests that
        // makes four, one short of the server's limit of five, so all of them share one
        // connection.
        QVERIFY(http->Post("/merisk_demo/login", login, "application/json"));
        // Three more: the server closes a connection after its fifth request,
        // and the first request of a connection has nothing to wait behind.
        QList<qint64> tripsMs;
        QStringList shown;
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer timer;
            timer.start();
            auto answer = http->Post("/merisk_demo/login", login, "application/json");
            tripsMs << timer.elapsed();
            // Kept in the order of arrival for the failure message, since the timings themselves
            // are sorted later.
            shown << QString::number(tripsMs.last());
            QVERIFY(answer);
            QCOMPARE(json(answer).value("code").toInt(), 200);
        }
        stop(server);
        std::sort(tripsMs.begin(), tripsMs.end());
        // Index 1 of three sorted values is the median. Timings of 35, 1 and 2 sort to 1, 2, 35,
        // and the 2 passes. The limit of 20 lies between a healthy answer and the 40 ms or so of a
        // delayed ACK.
        QVERIFY2(tripsMs.at(1) < 20, qPrintable(QStringLiteral("answers (ms): %1").arg(shown.join(' '))));
    }

    // The debug lines mask and format every request; a server under load
    // must not pay for them unless asked to.
    void debugLinesOnlyOnRequest_data()
    {
        // The flag is both the input and the expected result: it decides whether --debug is passed
        // and whether the debug line must appear.
        QTest::addColumn<bool>("flag");
        QTest::newRow("default: info") << false;
        QTest::newRow("--debug") << true;
    }
    void debugLinesOnlyOnRequest()
    {
        QFETCH(bool, flag);
        QStringList args = baseArgs();
        if (flag)
            args << "--debug";
        Running server = start(args);
        QVERIFY2(server.port > 0, server.process->readAllStandardError().constData());
        auto login = client(server.port)->Post("/merisk_demo/login",
            body(envelope("passwordFreeLogin", {{"user_name", "Alice"}})), "application/json");
        QVERIFY(login);
        QCOMPARE(json(login).value("code").toInt(), 200);
        const QString token = json(login).value("response").toObject().value("login_token").toString();
        stop(server);
        const QByteArray log = server.process->readAllStandardError();
        // The info line with path, event and code is required in both rows. Only the "request"
        // line may depend on the flag.
        QVERIFY2(log.contains("/merisk_demo/login passwordFreeLogin: 200"), log.constData());
        QCOMPARE(log.contains("request /merisk_demo/login"), flag);
        // Holds with --debug too, where much more is written about each request.
        QVERIFY2(!log.contains(token.toUtf8()), "the login token reached the log");
    }

    // Both runs use the same database and key file through baseArgs(). The second process accepts
    // the token only if nothing needed to check it lived solely in the memory of the first.
    void loginSurvivesRestart()
    {
        Running first = start(baseArgs());
        QVERIFY(first.port > 0);
        auto login = client(first.port)
                         ->Post("/merisk_demo/login", body(envelope("passwordFreeLogin", {{"user_name", "Bob"}})),
                             "application/json");
        QVERIFY(login);
        const QString token = json(login).value("response").toObject().value("login_token").toString();
        // The first server must be gone before the second opens the same database, and the exit
        // code shows that it left in an orderly way.
        stop(first);
        QCOMPARE(first.process->exitCode(), 0);

        Running second = start(baseArgs());
        QVERIFY(second.port > 0);
        auto rename = client(second.port)
                          ->Post("/merisk_demo/login",
                              body(envelope("changeUserName", {{"user_name", "Bobby"}, {"login_token", token}})),
                              "application/json");
        QVERIFY(rename);
        QCOMPARE(json(rename).value("code").toInt(), 200);
        stop(second);
    }

    // The engine service run alone follows the same rule for its socket.
    void engineServiceAlone_data()
    {
        // "said" is the text to wait for, whether the row expects the service to listen or to
        // refuse.
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("said");
        QTest::newRow("plain on loopback") << QStringList{"--bind", "127.0.0.1"} << "listening 127.0.0.1:";
        QTest::newRow("plain on every address") << QStringList{"--bind", "0.0.0.0"} << "loopback only";
        // Tests listen on loopback only, so WSS is shown there too.
        QTest::newRow("WSS") << QStringList{"--tls-cert", "PKI:server.crt", "--tls-key", "PKI:server.key"}
                             << "listening 127.0.0.1:";
        QTest::newRow("certificate without key") << QStringList{"--tls-cert", "PKI:server.crt"} << "go together";
    }
    void engineServiceAlone()
    {
        QFETCH(QStringList, extra);
        QFETCH(QString, said);
        for (QString &a : extra) {
            // "PKI:server.crt" becomes the path of server.crt in the first authority's directory;
            // the prefix is four characters long. Other arguments pass through unchanged.
            if (a.startsWith("PKI:"))
                a = QDir(m_pki.dir).filePath(a.mid(4));
        }
        QProcess process;
        // With the channels merged, a row need not know whether its text comes on standard output
        // or standard error.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(MERISK_ENGINE_SERVICE_PATH),
                      QStringList{"--port", "0", "--key-file", m_keyFile} + extra);
        QVERIFY(process.waitForStarted(kStartTimeoutMs));
        QByteArray output;
        QElapsedTimer timer;
        timer.start();
        // Searches everything collected so far, as the text may arrive in pieces. The loop ends
        // when the text is found, the process exits or time runs out.
        while (!output.contains(said.toUtf8()) && process.state() != QProcess::NotRunning
               && timer.elapsed() < kStartTimeoutMs) {
            process.waitForReadyRead(100);
            output += process.readAll();
        }
        // Picks up what a refusing process wrote just before it exited, after the last read in the
        // loop.
        output += process.readAll();
        process.kill();
        process.waitForFinished(2000);
        QVERIFY2(output.contains(said.toUtf8()), output.constData());
    }

    void refusesToStart_data()
    {
        // Each row starts from the working baseArgs(), removes "dropFlag" with its value if one is
        // named, appends "extra", and expects "message" on standard error. Words in capitals and
        // the "absent" names are placeholders that the test turns into real paths.
        QTest::addColumn<QString>("dropFlag");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("message");
        QTest::newRow("no key file") << "--key-file" << QStringList() << "--key-file";
        QTest::newRow("key file missing")
            << "--key-file" << QStringList{"--key-file", "absent.key"} << "absent.key";
        QTest::newRow("key too short") << "--key-file" << QStringList{"--key-file", "SHORT"} << "at least 32";
        QTest::newRow("key readable by others")
            << "--key-file" << QStringList{"--key-file", "SHARED"} << "chmod 600";
        QTest::newRow("key of one repeated byte")
            << "--key-file" << QStringList{"--key-file", "REPEATED"} << "too easy to guess";
        QTest::newRow("key of a short repeated pattern")
            << "--key-file" << QStringList{"--key-file", "PATTERN"} << "too easy to guess";
        QTest::newRow("blocklist missing")
            << "--blocklist" << QStringList{"--blocklist", "absent.txt"} << "absent.txt";
        QTest::newRow("port out of range")
            << "--http-port" << QStringList{"--http-port", "70000"} << "--http-port";
        // The name usually means loopback, yet it is refused: the flag takes addresses, not names.
        QTest::newRow("bind to a host name")
            << "--bind" << QStringList{"--bind", "localhost"} << "--bind needs an IP address";
        // The first number past the highest port, 65535.
        QTest::newRow("service port out of range")
            << "--service-port" << QStringList{"--service-port", "65536"} << "--service-port";
        QTest::newRow("unknown flag") << "" << QStringList{"--colour"} << "colour";
        QTest::newRow("plain on every address")
            << "--bind" << QStringList{"--bind", "0.0.0.0"} << "loopback only";
        QTest::newRow("plain on every IPv6 address") << "--bind" << QStringList{"--bind", "::"} << "loopback only";
        QTest::newRow("certificate without key") << "" << QStringList{"--tls-cert", "PKI:server.crt"} << "go together";
        QTest::newRow("key without certificate") << "" << QStringList{"--tls-key", "PKI:server.key"} << "go together";
        // Both files are valid by themselves; they come from different authorities, so the pair
        // does not match.
        QTest::newRow("key of another certificate")
            << "" << QStringList{"--tls-cert", "PKI:server.crt", "--tls-key", "OTHER:server.key"} << "not the key";
        QTest::newRow("TLS key others can read")
            << "" << QStringList{"--tls-cert", "PKI:server.crt", "--tls-key", "OPEN:server.key"} << "chmod 600";
        // The key file is given as the certificate too: a file that exists and can be read but
        // holds no certificate.
        QTest::newRow("no certificate in the file")
            << "" << QStringList{"--tls-cert", "PKI:server.key", "--tls-key", "PKI:server.key"} << "no PEM certificate";
        QTest::newRow("config file missing") << "" << QStringList{"--config", "absent.conf"} << "absent.conf";
        QTest::newRow("config line without value")
            << "" << QStringList{"--config", "CONF:bind"} << "line 3";
        QTest::newRow("config names an unknown flag")
            << "" << QStringList{"--config", "CONF:colour = red"} << "colour";
        QTest::newRow("media server not a WebSocket URL")
            << "" << QStringList{"--media-server", "http://127.0.0.1:8188"} << "ws:// or wss://";
        // The URL is acceptable here, so the refusal has to come from the missing secrets flag.
        QTest::newRow("media server without secrets")
            << "" << QStringList{"--media-server", "ws://127.0.0.1:8188"} << "--media-secrets";
        QTest::newRow("media secrets missing")
            << "" << QStringList{"--media-server", "ws://127.0.0.1:8188", "--media-secrets", "absent.secrets"}
            << "absent.secrets";
    }
    void refusesToStart()
    {
        QFETCH(QString, dropFlag);
        QFETCH(QStringList, extra);
        QFETCH(QString, message);
        QStringList args = baseArgs();
        if (!dropFlag.isEmpty()) {
            // The value goes first so that the flag's index stays right: "--bind" is at 10 and its
            // value at 11, so 11 is removed, then 10. A flag named in a row must be present in
            // baseArgs(), or the index would be -1.
            const int at = args.indexOf(dropFlag);
            args.removeAt(at + 1);
            args.removeAt(at);
        }
        // Key files by name: what they hold and who may read them.
        const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        // Each key breaks one rule. SHORT has 31 characters and a newline, 32 bytes on disk, so
        // the newline must not count towards the length. SHARED is long enough but readable by
        // others. REPEATED, with 32 characters, and PATTERN, with 48, pass on length and must fail
        // on content.
        const QMap<QString, QPair<QByteArray, QFileDevice::Permissions>> keys{
            {"SHORT", {"only-31-bytes-of-key-material!!\n", ownerOnly}},
            {"SHARED", {"9c1f0e7a5b3d2c4e6f8091a2b3c4d5e6f708192a3b4c5d6e\n", ownerOnly | QFileDevice::ReadOther}},
            {"REPEATED", {QByteArray(32, 'k') + '\n', ownerOnly}},
            {"PATTERN", {QByteArray("ab").repeated(24) + '\n', ownerOnly}},
        };
        // Replaces placeholders in place; plain flags and values match no branch and stay as they
        // are. Exact key names are tried first, then the prefixes.
        for (QString &a : extra) {
            if (keys.contains(a)) {
                const auto &key = keys[a];
                a = m_dir.filePath(a.toLower() + ".key");
                QFile f(a);
                QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                QVERIFY(f.setPermissions(key.second));
                f.write(key.first);
            } else if (a.startsWith("absent")) {
                a = m_dir.filePath(a);
            } else if (a.startsWith("PKI:")) {
                a = QDir(m_pki.dir).filePath(a.mid(4));
            } else if (a.startsWith("OPEN:")) {
                const QString open = m_dir.filePath("open-" + a.mid(5));
                // QFile::copy() does not overwrite, so a leftover copy would make it fail.
                QFile::remove(open);
                QVERIFY(QFile::copy(QDir(m_pki.dir).filePath(a.mid(5)), open));
                QVERIFY(QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
                a = open;
            } else if (a.startsWith("OTHER:")) {
                a = QDir(m_otherPki.dir).filePath(a.mid(6));
            } else if (a.startsWith("CONF:")) {
                // Every such row rewrites the same file, which writeConfig() truncates first.
                a = writeConfig("row.conf", {a.mid(5)});
            }
        }
        args += extra;

        QProcess process;
        process.start(QStringLiteral(MERISK_SERVER_PATH), args);
        // A server that started in spite of the bad arguments would keep running, so this wait
        // would time out and fail the row.
        QVERIFY(process.waitForFinished(kStartTimeoutMs));
        // The refusal must be a deliberate exit with a nonzero code; a crash does not count.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY(process.exitCode() != 0);
        // The announcement line contains "http" for either scheme, so this shows that the server
        // never announced a port before refusing.
        QVERIFY(!process.readAllStandardOutput().contains("http"));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
    }
};

// Provides a main() with a QCoreApplication, enough for QProcess and usable without a display. The
// moc output is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestServerProcess)
#include "tst_server_process.moc"

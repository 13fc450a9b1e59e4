// The engine when its service goes away: the service runs as a process of
// its own here, so that it can be killed and started again on its port.

#include "zentra_test_support.h"

#include "zentra/rtc_video.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace zentra_test;

namespace {

// Rooms are joined as "alice", so the app server logs in under a uid of its own.
const QString kAppServer = QStringLiteral("merisk_app_server");

// The restart case keeps its service away for 300 ms plus the time the new process needs to start,
// far below the 8000 given here. givesUpWhenTheServiceStaysAway() passes its own 800 instead.
const char *const kFastEngine = R"({"stats_interval_ms": 200, "ping_interval_ms": 100, "dead_after_ms": 1500,
    "reconnect_initial_ms": 50, "reconnect_max_ms": 200, "reconnect_give_up_ms": 8000})";

// Owns one service process. The destructor kills it, so a failed QVERIFY, which returns from the
// test function early, leaves no service running.
class ServiceProcess
{
public:
    ~ServiceProcess() { kill(); }

    // Port 0 lets the service choose; the port in use is read back from its first output, so
    // port() holds after either kind of start. An output ending in ":40123" and a newline gives
    // 40123. False when the process does not start, exits early, or prints no usable port within 5
    // s.
    bool start(const QString &keyFile, quint16 port)
    {
        m_process.setProgram(QStringLiteral(ENGINE_SERVICE_PATH));
        m_process.setArguments({"--port", QString::number(port), "--key-file", keyFile, "--grace-ms", "3000"});
        // Only stderr is passed on to the test's own; stdout has to stay readable here because it
        // carries the port.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        QByteArray out;
        const bool listening = waitUntil(
            [&] {
                out += m_process.readAllStandardOutput();
                // An early exit ends the wait as well, so a service that cannot start fails the
                // test without using up the 5 s.
                return out.contains('\n') || m_process.state() == QProcess::NotRunning;
            },
            5000);
        const int colon = out.lastIndexOf(':');
        // toUInt() gives 0 for text that is no number, so an unreadable port and a missing colon
        // both end as 0 and make start() fail.
        m_port = listening && colon > 0 ? static_cast<quint16>(out.mid(colon + 1).trimmed().toUInt()) : 0;
        return m_port != 0;
    }
    // Ends the process without letting it say goodbye to its clients, which is the outage these
    // tests need. Waiting for the exit matters because a successor may be started on the same
    // port. Does nothing when the process is not running, so the destructor may follow an explicit
    // call.
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

// Binding to port 0 makes the system pick a free port; once the probe is closed nobody listens
// there and a connection is refused. This holds as long as no other program takes the port in the
// meantime.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// Each case builds its engine from a service URL and a fresh Recorder, then judges the engine by
// the callbacks recorded. init() and cleanup() run around every case, also a failed one, so engine
// and room are members and not locals of the case.
class TestZentraReconnect : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rejoinsByItselfAfterServiceRestart();
    void givesUpWhenTheServiceStaysAway();
    void unreachableServiceFailsAtOnce();

private:
    zentra::IRTCRoom *join(const QString &roomId, const QString &uid);
    QString urlOf(quint16 port) const { return QStringLiteral("ws://127.0.0.1:%1").arg(port); }

    // Holds the signing key file and is removed together with the test object.
    QTemporaryDir m_dir;
    QString m_keyFile;
    // Engine and room are given a plain pointer to it, so it must outlive both: init() replaces it
    // only after cleanup() has destroyed them.
    std::unique_ptr<Recorder> m_recorder;
    zentra::IRTCVideo *m_engine = nullptr;
    zentra::IRTCRoom *m_room = nullptr;
};

void TestZentraReconnect::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_keyFile = m_dir.filePath("signing.key");
    QFile key(m_keyFile);
    QVERIFY(key.open(QIODevice::WriteOnly));
    // Access is narrowed to the owner before the key is written, so its bytes are never in a file
    // with wider permissions. Leaving the function closes the file and flushes it, before any
    // service reads it.
    QVERIFY(key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    key.write(signingKey() + '\n');
}

void TestZentraReconnect::init()
{
    m_recorder = std::make_unique<Recorder>();
}

// Tears down from the inside out: the room, then the engine that made it, and only then is the
// recorder told. The pointers are reset so that a case that stops before creating its own does not
// destroy the previous ones again.
void TestZentraReconnect::cleanup()
{
    if (m_room)
        m_room->destroy();
    m_room = nullptr;
    if (m_engine)
        destroyRTCVideo();
    m_engine = nullptr;
    m_recorder->destroyed = true;
    // Standing here, the check covers every case: a single callback counted in onTestThread fails
    // it.
    QCOMPARE(m_recorder->onTestThread.load(), 0);
}

// Needs m_engine. The handler is set before joinRoom() so that the first room state cannot be
// missed.
zentra::IRTCRoom *TestZentraReconnect::join(const QString &roomId, const QString &uid)
{
    m_room = m_engine->createRTCRoom(roomId.toUtf8().constData());
    m_room->setRTCRoomEventHandler(m_recorder.get());
    // info only points at the uid's bytes, so they need a named owner that lives until joinRoom()
    // has returned.
    const QByteArray u = uid.toUtf8();
    zentra::UserInfo info;
    info.uid = u.constData();
    info.extra_info = "{\"user_name\": \"Alice\"}";
    m_room->joinRoom(rtcToken(uid, roomId).constData(), info, zentra::RTCRoomConfig());
    return m_room;
}

// Two engines lose the same service: the one under test here and the app server's in a process of
// its own. After the restart the room must report a rejoin, and a message must make the round trip
// through the app server again.
void TestZentraReconnect::rejoinsByItselfAfterServiceRestart()
{
    ServiceProcess service;
    QVERIFY(service.start(m_keyFile, 0));
    const quint16 port = service.port();

    PeerProcess appServer;
    QVERIFY(appServer.start(urlOf(port), QString::fromLatin1(kFastEngine)));
    appServer.login(kAppServer);
    QVERIFY(appServer.waitFor("onLoginResult", [](const QJsonObject &o) { return o["code"].toInt() == 0; }, 5000));
    // With echo on, the app server answers each message, which is what proves the whole path at
    // the end.
    appServer.send({{"cmd", "echo"}, {"on", true}});

    setServiceUrl(urlOf(port).toUtf8().constData());
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    m_engine->login(rtmToken("alice").constData(), "alice");
    QVERIFY(m_recorder->waitFor("onLoginResult", [](const QJsonObject &o) { return o["code"].toInt() == 0; }, 5000));
    const QString url = QStringLiteral("http://127.0.0.1:18080/rts");
    m_engine->setServerParams(srvToken("alice", url).constData(), url.toUtf8().constData());
    QVERIFY(m_recorder->waitFor("onServerParamsSetResult", [](const QJsonObject &o) { return o["code"] == 200; }, 5000));
    join("call_11", "alice");
    // The default of -1 keeps a missing join_type from passing as 0, the value of a first join.
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", [](const QJsonObject &o) {
        return o["state"].toInt() == 0 && o["extra"].toObject()["join_type"].toInt(-1) == 0;
    }, 5000));

    service.kill();
    QTest::qWait(300);
    ServiceProcess restarted;
    // It has to be the old port: both engines were given a URL containing it and have no other way
    // to find the service.
    QVERIFY(restarted.start(m_keyFile, port));

    Event rejoined;
    // Waits for join_type 1 whatever the state, so a failed rejoin shows its state in the
    // comparison below and not as a mere timeout.
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", [](const QJsonObject &o) {
        return o["extra"].toObject()["join_type"].toInt(-1) == 1;
    }, 10000, &rejoined));
    QCOMPARE(rejoined.args["state"].toInt(), 0);
    QCOMPARE(rejoined.args["room"].toString(), QStringLiteral("call_11"));
    QCOMPARE(rejoined.args["uid"].toString(), QStringLiteral("alice"));
    QVERIFY(rejoined.args["extra"].toObject().contains("elapsed"));
    // Messaging came back too, without telling the client about it, and
    // the app server (which reconnected as well) answers again.
    QCOMPARE(m_recorder->count("onLoginResult"), 1);
    QCOMPARE(m_recorder->count("onServerParamsSetResult"), 1);
    QCOMPARE(m_recorder->count("onLogout"), 0);
    bool answered = false;
    // Up to 20 tries with 200 ms after each refused one, so the app server gets at least 4 s to
    // come back. Results are matched by id, so a late one from an earlier try cannot count for
    // this one.
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
        const int64_t id = m_engine->sendServerMessage("after");
        QVERIFY(id >= 1);
        Event result;
        QVERIFY(m_recorder->waitFor("onServerMessageSendResult",
                                    [id](const QJsonObject &o) { return o["id"].toInt() == id; }, 3000, &result));
        // 3: the app server's own engine has not logged in again yet.
        answered = result.args["error"].toInt() == 0;
        if (!answered)
            QTest::qWait(200);
    }
    QVERIFY(answered);
    QVERIFY(m_recorder->waitFor("onMessageReceived", [](const QJsonObject &o) { return o["message"] == "echo:after"; },
                                5000));
}

// The service is killed and never replaced. The room has to end with an error and the login with
// onLogout, after which the engine must be quiet but still answer calls.
void TestZentraReconnect::givesUpWhenTheServiceStaysAway()
{
    ServiceProcess service;
    QVERIFY(service.start(m_keyFile, 0));
    setServiceUrl(urlOf(service.port()).toUtf8().constData());
    // The 8000 of kFastEngine would outlast the 5000 ms wait for the loss below; 800 fits well
    // inside it.
    m_engine = createRTCVideo(appId(), m_recorder.get(),
                              R"({"ping_interval_ms": 100, "reconnect_initial_ms": 50, "reconnect_max_ms": 100,
                                  "reconnect_give_up_ms": 800})");
    QVERIFY(m_engine);
    m_engine->login(rtmToken("alice").constData(), "alice");
    QVERIFY(m_recorder->waitFor("onLoginResult", [](const QJsonObject &o) { return o["code"].toInt() == 0; }, 5000));
    join("call_12", "alice");
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", [](const QJsonObject &o) { return o["state"].toInt() == 0; }, 5000));

    service.kill();
    Event lost;
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", [](const QJsonObject &o) { return o["state"].toInt() != 0; },
                                5000, &lost));
    QCOMPARE(lost.args["state"].toInt(), -1002);
    QCOMPARE(lost.args["extra"].toObject()["join_type"].toInt(-1), 1);
    QVERIFY(m_recorder->waitFor("onLogout", 1000));
    // Stopped trying: nothing more arrives about the room.
    const int states = m_recorder->count("onRoomStateChanged");
    // Four times the reconnect_max_ms of 100, time enough for a further attempt to show itself.
    QTest::qWait(400);
    QCOMPARE(m_recorder->count("onRoomStateChanged"), states);
    // A message is still accepted and gets an id; its failure arrives through the callback, as
    // error 1.
    QVERIFY(m_engine->sendServerMessage("x") >= 1);
    QVERIFY(m_recorder->waitFor("onServerMessageSendResult", [](const QJsonObject &o) { return o["error"].toInt() == 1; },
                                3000));
}

// A first login must not go through the long retry period: the 2000 ms limit lies far below the
// 8000 of kFastEngine. The join that follows fails with the same state as a lost room, but with
// join_type 0 because the room was never entered.
void TestZentraReconnect::unreachableServiceFailsAtOnce()
{
    setServiceUrl(urlOf(closedPort()).toUtf8().constData());
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    QElapsedTimer timer;
    timer.start();
    m_engine->login(rtmToken("alice").constData(), "alice");
    Event result;
    QVERIFY(m_recorder->waitFor("onLoginResult", 3000, &result));
    QCOMPARE(result.args["code"].toInt(), -1003);
    QVERIFY(timer.elapsed() < 2000);

    join("call_13", "alice");
    Event state;
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", 3000, &state));
    QCOMPARE(state.args["state"].toInt(), -1002);
    QCOMPARE(state.args["extra"].toObject()["join_type"].toInt(-1), 0);
}

QTEST_GUILESS_MAIN(TestZentraReconnect)
#include "tst_zentra_reconnect.moc"

// libzentra against the engine service running in this process, with a
// second engine in a helper process: messaging, rooms, devices, and the
// engine's threading promises. Media is in tst_zentra_media.

#include "zentra_test_support.h"

#include "server/engine_service/engine_service.h"
#include "zentra/rtc_video.h"
#include "zentra/testing.h"

#include <QSet>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

using namespace zentra_test;
using merisk::TokenKind;

namespace {

// The uid a helper process logs in with to play the app server; messages relayed from it arrive
// under this name. The fake service in badFramesFromTheServiceAreDropped spells the same name out
// by hand, so the two must change together.
const QString kAppServer = QStringLiteral("merisk_app_server");
// Goes into the service's graceMs and is also the yardstick for the timing checks in
// droppedPeerLeavesAfterGracePeriod, so a new value moves both sides at once.
constexpr int kGraceMs = 400;

// Short periods keep the waits below small: with stats every 200 ms, three more onSysStats take
// about 600 ms, well inside the 3000 ms given for them. A longer stats interval has to be weighed
// against those limits.
const char *const kFastEngine = R"({"stats_interval_ms": 200, "ping_interval_ms": 200, "dead_after_ms": 3000,
    "reconnect_initial_ms": 50, "reconnect_max_ms": 200, "reconnect_give_up_ms": 3000, "audio_frame_ms": 50,
    "canvas_poll_ms": 100})";

} // namespace

// One service lives for the whole run, while recorder, engine and room are made anew for each test
// and each data row. Calls go in on the test thread and answers come back as events in the
// recorder, so a test makes a call, then waits for the event. Whatever a test leaves in m_engine
// and m_room is torn down by cleanup(), which also checks the threading rules for every test.
class TestZentraEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void login_data();
    void login();
    void serverParams_data();
    void serverParams();
    void serverMessageReachesAppServerAndAnswerComesBack();
    void serverMessageFailures();
    void userMessagesBothWays();
    void twoPeersSeeEachOtherInARoom();
    void joinRefusals_data();
    void joinRefusals();
    void droppedPeerLeavesAfterGracePeriod();
    void deviceHotPlug_data();
    void deviceHotPlug();
    void roomDestroyStopsItsHandler();
    void noCallbackAfterDestroy();
    void destroyFromInsideACallback();
    void screenSourcesWithoutDisplay();
    void badFramesFromTheServiceAreDropped();
    void noTokenInTheLog();

private:
    // The engine is kept in m_engine, so cleanup() destroys it even when the test stops at a
    // failed check.
    zentra::IRTCVideo *createEngine(const char *params = kFastEngine);
    void loginEngine(const QString &uid);
    zentra::IRTCRoom *joinEngine(const QString &roomId, const QString &uid, const QString &extra);
    // The port is picked when the service starts to listen, so this is only meaningful after
    // initTestCase().
    QString serviceUrl() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_service->port()); }

    std::unique_ptr<merisk::EngineService> m_service;
    std::unique_ptr<Recorder> m_recorder;
    zentra::IRTCVideo *m_engine = nullptr;
    // Set back to null by whoever destroys the room, or cleanup() would destroy it a second time.
    // The same goes for m_engine and destroyRTCVideo().
    zentra::IRTCRoom *m_room = nullptr;
};

void TestZentraEngine::initTestCase()
{
    // The screen-source test needs to see what the engine does without X.
    qunsetenv("DISPLAY");
    // The service checks tokens against the same key the token helpers sign with; the rows that
    // pass another key count on that to be refused.
    merisk::EngineServiceConfig config;
    config.signingKey = signingKey();
    config.graceMs = kGraceMs;
    config.idleTimeoutMs = 5000;
    m_service = std::make_unique<merisk::EngineService>(config);
    // Port 0 lets the system choose a free port, so runs side by side do not collide; serviceUrl()
    // asks for the one chosen.
    QVERIFY(m_service->listen(QHostAddress::LocalHost, 0));
    QVERIFY(m_service->port() != 0);
}

void TestZentraEngine::init()
{
    // A fresh recorder for each test: waits also match events that came earlier, so events of the
    // test before must not be in it.
    m_recorder = std::make_unique<Recorder>();
    // Set again every time because badFramesFromTheServiceAreDropped points the library at a
    // server of its own.
    setServiceUrl(serviceUrl().toUtf8().constData());
}

void TestZentraEngine::cleanup()
{
    // The room goes before the engine that made it. Either pointer is null here when the test
    // never created the object or already destroyed it.
    if (m_room)
        m_room->destroy();
    m_room = nullptr;
    if (m_engine)
        destroyRTCVideo();
    m_engine = nullptr;
    // Raised only once destroyRTCVideo() has returned: from here on any callback is a breach and
    // shows up in afterDestroy, checked below.
    m_recorder->destroyed = true;
    // The simulated device lists outlast the engine, and deviceHotPlug ends with an empty one.
    // Putting the built-in camera and microphone back gives the next test the devices it starts
    // from.
    const char *camera[] = {"zentra-virtual-camera"};
    const char *cameraName[] = {"Zentra Virtual Camera"};
    const char *mic[] = {"zentra-virtual-microphone"};
    const char *micName[] = {"Zentra Virtual Microphone"};
    setSimulatedVideoCaptureDevices(camera, cameraName, 1);
    setSimulatedAudioCaptureDevices(mic, micName, 1);
    // Every test: every callback on the engine's thread, none after the
    // destroy.
    QCOMPARE(m_recorder->onTestThread.load(), 0);
    // The recorder notes the name of the thread each callback ran on, so one call from another
    // thread fails the test even if it did no harm.
    for (const Event &e : m_recorder->events())
        QCOMPARE(e.thread, QStringLiteral("zentra-engine"));
    QCOMPARE(m_recorder->afterDestroy.load(), 0);
    // The service is shared, so a connection still closing could leave alice online or in a room
    // when the next test begins.
    QVERIFY(waitUntil([this] { return m_service->connectionCount() == 0; }, 3000));
}

zentra::IRTCVideo *TestZentraEngine::createEngine(const char *params)
{
    // The recorder is handed over as a raw pointer, so it has to outlive the engine; cleanup()
    // destroys the engine while m_recorder still stands.
    m_engine = createRTCVideo(appId(), m_recorder.get(), params);
    return m_engine;
}

// A return of 0 from login() says only that the request was taken, as the refused tokens in
// login_data() show; the verdict comes in onLoginResult. A failed check in here returns from this
// helper, not from the calling test.
void TestZentraEngine::loginEngine(const QString &uid)
{
    QVERIFY(m_engine);
    QCOMPARE(m_engine->login(rtmToken(uid).constData(), uid.toUtf8().constData()), 0);
    QVERIFY(m_recorder->waitFor("onLoginResult", [](const QJsonObject &o) { return o["code"].toInt() == 0; }, 5000));
}

zentra::IRTCRoom *TestZentraEngine::joinEngine(const QString &roomId, const QString &uid, const QString &extra)
{
    // Stored before anything can fail, so a room whose join is refused is still destroyed by
    // cleanup() even though the caller gets nullptr.
    m_room = m_engine->createRTCRoom(roomId.toUtf8().constData());
    if (!m_room)
        return nullptr;
    // The handler is set before joining, so that the room state event cannot come before there is
    // someone to record it.
    m_room->setRTCRoomEventHandler(m_recorder.get());
    // UserInfo carries bare pointers; these two arrays own the bytes and must live until
    // joinRoom() has returned.
    const QByteArray u = uid.toUtf8();
    const QByteArray e = extra.toUtf8();
    zentra::UserInfo info;
    info.uid = u.constData();
    info.extra_info = e.constData();
    if (m_room->joinRoom(rtcToken(uid, roomId).constData(), info, zentra::RTCRoomConfig()) != 0)
        return nullptr;
    // Waits for state 0 alone. A refusal has a negative state, so it runs into the 5 s limit and
    // gives nullptr; tests that want to see a refusal join by hand, as joinRefusals does.
    const bool joined = m_recorder->waitFor(
        "onRoomStateChanged", [](const QJsonObject &o) { return o["state"].toInt() == 0; }, 5000);
    return joined ? m_room : nullptr;
}

// Each row but the first breaks one thing: the signing key, the lifetime (-10 s is already over
// when the token is made), the user, the kind of token or the app. A sound token of another user
// has a code of its own, -1002; the rest give -1000.
void TestZentraEngine::login_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("code");

    QTest::newRow("valid") << rtmToken("alice") << 0;
    QTest::newRow("forged signature") << token(TokenKind::Rtm, "alice", {}, 3600, "another key, long enough to sign!!")
                                      << -1000;
    QTest::newRow("expired") << token(TokenKind::Rtm, "alice", {}, -10) << -1000;
    QTest::newRow("another user's token") << rtmToken("bob") << -1002;
    QTest::newRow("room token") << rtcToken("alice", "call_1") << -1000;
    QTest::newRow("another app's token") << token(TokenKind::Rtm, "alice", {}, 3600, signingKey(), "other_app")
                                         << -1000;
    QTest::newRow("not a token") << QByteArray("not-a-token") << -1000;
}

void TestZentraEngine::login()
{
    QFETCH(QByteArray, token);
    QFETCH(int, code);
    QVERIFY(createEngine());
    // Returns 0 for the bad tokens too, since the token is judged by the service and not by this
    // call.
    QCOMPARE(m_engine->login(token.constData(), "alice"), 0);
    Event result;
    QVERIFY(m_recorder->waitFor("onLoginResult", 5000, &result));
    QCOMPARE(result.args["uid"].toString(), QStringLiteral("alice"));
    QCOMPARE(result.args["code"].toInt(), code);
    // Checks both ways on the service's side: an accepted login puts alice online, and a refused
    // one must not.
    QCOMPARE(m_service->isOnline("alice"), code == 0);
    // Leaves time for a second onLoginResult to turn up; without the pause the count of 1 would
    // prove nothing.
    QTest::qWait(100);
    QCOMPARE(m_recorder->count("onLoginResult"), 1);
}

// The signature covers both the user and the url, so a token made for alice and one url fails with
// 401 when either differs. The last row is properly signed and belongs to alice, but is a login
// token and not a server one.
void TestZentraEngine::serverParams_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("code");

    const QString url = QStringLiteral("http://127.0.0.1:18080/merisk_demo/rts");
    QTest::newRow("matching") << srvToken("alice", url) << url << 200;
    QTest::newRow("signed for another url") << srvToken("alice", url) << QStringLiteral("http://elsewhere/") << 401;
    QTest::newRow("another user's signature") << srvToken("bob", url) << url << 401;
    QTest::newRow("forged") << token(TokenKind::Srv, "alice", url, 3600, "another key, long enough to sign!!") << url
                            << 401;
    QTest::newRow("a login token") << rtmToken("alice") << url << 401;
}

void TestZentraEngine::serverParams()
{
    QFETCH(QByteArray, signature);
    QFETCH(QString, url);
    QFETCH(int, code);
    QVERIFY(createEngine());
    loginEngine("alice");
    // As with login(), 0 means the request went out, also in the rows that end with 401.
    QCOMPARE(m_engine->setServerParams(signature.constData(), url.toUtf8().constData()), 0);
    Event result;
    QVERIFY(m_recorder->waitFor("onServerParamsSetResult", 5000, &result));
    QCOMPARE(result.args["code"].toInt(), code);
}

void TestZentraEngine::serverMessageReachesAppServerAndAnswerComesBack()
{
    // The helper process stands in for the app server: once logged in under its name, it answers
    // each message with "echo:" and the same text.
    PeerProcess appServer;
    QVERIFY(appServer.start(serviceUrl()));
    appServer.login(kAppServer);
    QVERIFY(appServer.waitFor("onLoginResult", [](const QJsonObject &o) { return o["code"].toInt() == 0; }, 5000));
    appServer.send({{"cmd", "echo"}, {"on", true}});

    QVERIFY(createEngine());
    // Refused before the login, and without using up an id: the first message accepted below still
    // gets 1.
    QVERIFY(m_engine->sendServerMessage("too early") < 1);
    loginEngine("alice");
    const QString url = QStringLiteral("http://127.0.0.1:18080/rts");
    m_engine->setServerParams(srvToken("alice", url).constData(), url.toUtf8().constData());
    QVERIFY(m_recorder->waitFor("onServerParamsSetResult", 5000));

    QCOMPARE(m_engine->sendServerMessage("{\"event_name\":\"hello\"}"), int64_t(1));
    QCOMPARE(m_engine->sendServerMessage("second"), int64_t(2));

    Event ack;
    // Picks the result by id, as two messages are under way and the result of either may be the
    // one looked at.
    QVERIFY(m_recorder->waitFor("onServerMessageSendResult", [](const QJsonObject &o) { return o["id"].toInt() == 1; },
                                5000, &ack));
    QCOMPARE(ack.args["error"].toInt(), 0);
    QVERIFY(ack.args["ack"].toString().contains("delivered"));
    QVERIFY(appServer.waitFor("onMessageReceived", [](const QJsonObject &o) {
        return o["uid"].toString() == "alice" && o["message"].toString() == "{\"event_name\":\"hello\"}";
    }, 5000));

    QVERIFY(m_recorder->waitFor("onMessageReceived", [](const QJsonObject &o) { return o["message"] == "echo:second"; },
                                5000));
    // Waiting for the second echo is enough to check both: messages keep their order, so the first
    // echo must already be there, at index 0.
    const QList<Event> received = m_recorder->named("onMessageReceived");
    QCOMPARE(received.size(), 2);
    QCOMPARE(received[0].args["uid"].toString(), kAppServer);
    QCOMPARE(received[0].args["message"].toString(), QStringLiteral("echo:{\"event_name\":\"hello\"}"));
    QCOMPARE(received[1].args["uid"].toString(), kAppServer);
}

void TestZentraEngine::serverMessageFailures()
{
    QVERIFY(createEngine());
    loginEngine("alice");
    // Logged in, no server parameters yet.
    const int64_t first = m_engine->sendServerMessage("m1");
    QVERIFY(first >= 1);
    Event result;
    QVERIFY(m_recorder->waitFor("onServerMessageSendResult", 5000, &result));
    QCOMPARE(result.args["error"].toInt(), 2);

    // Parameters accepted, but the app server is not logged in.
    const QString url = QStringLiteral("http://127.0.0.1:18080/rts");
    m_engine->setServerParams(srvToken("alice", url).constData(), url.toUtf8().constData());
    QVERIFY(m_recorder->waitFor("onServerParamsSetResult", [](const QJsonObject &o) { return o["code"] == 200; }, 5000));
    const int64_t second = m_engine->sendServerMessage("m2");
    // The failed first message keeps its id, so the next one gets first + 1 and not the same
    // number again.
    QCOMPARE(second, first + 1);
    // The result of m1 is still in the recorder, so the wait has to ask for the id of m2 or it
    // would return the old event with error 2.
    QVERIFY(m_recorder->waitFor("onServerMessageSendResult",
                                [second](const QJsonObject &o) { return o["id"].toInt() == second; }, 5000, &result));
    QCOMPARE(result.args["error"].toInt(), 3);

    // After a logout nothing can be sent.
    m_engine->logout();
    QVERIFY(m_recorder->waitFor("onLogout", 5000));
    QVERIFY(m_engine->sendServerMessage("m3") < 1);
}

void TestZentraEngine::userMessagesBothWays()
{
    PeerProcess bob;
    QVERIFY(bob.start(serviceUrl()));
    bob.login("bob");
    QVERIFY(bob.waitFor("onLoginResult", [](const QJsonObject &o) { return o["code"].toInt() == 0; }, 5000));
    QVERIFY(createEngine());
    loginEngine("alice");

    // Carol is never logged in, so one message of the pair arrives and the other fails with error
    // 3, while both get ids from the same count.
    const int64_t toBob = m_engine->sendUserMessageOutsideRoom("bob", "hi bob");
    const int64_t toCarol = m_engine->sendUserMessageOutsideRoom("carol", "hi carol");
    QVERIFY(toBob >= 1);
    QCOMPARE(toCarol, toBob + 1);
    QVERIFY(bob.waitFor("onMessageReceived", [](const QJsonObject &o) {
        return o["uid"] == "alice" && o["message"] == "hi bob";
    }, 5000));
    // Waits for the later message; its result comes second, so both are in the list when its size
    // is checked.
    QVERIFY(m_recorder->waitFor("onUserMessageSendResultOutsideRoom",
                                [toCarol](const QJsonObject &o) { return o["id"].toInt() == toCarol; }, 5000));
    const QList<Event> results = m_recorder->named("onUserMessageSendResultOutsideRoom");
    QCOMPARE(results.size(), 2);
    QCOMPARE(results[0].args["error"].toInt(), 0);
    QCOMPARE(results[1].args["error"].toInt(), 3);

    bob.send({{"cmd", "send_user"}, {"to", "alice"}, {"message", "hi alice"}});
    Event received;
    QVERIFY(m_recorder->waitFor("onMessageReceived", 5000, &received));
    QCOMPARE(received.args["uid"].toString(), QStringLiteral("bob"));
    QCOMPARE(received.args["message"].toString(), QStringLiteral("hi alice"));
}

void TestZentraEngine::twoPeersSeeEachOtherInARoom()
{
    const QString roomId = QStringLiteral("call_42");
    const QString aliceExtra = extraOf("alice", "Alice");
    // Characters outside ASCII show that the extra text survives the way through UTF-8 and JSON in
    // both directions.
    const QString bobExtra = extraOf("bob", QStringLiteral("B\u00f6b \u6d4b\u8bd5"));
    QVERIFY(createEngine());
    loginEngine("alice");
    // Started before bob exists on purpose: he must still be told of it when he joins, which is
    // checked further down with onUserStartVideoCapture.
    m_engine->startVideoCapture();
    QVERIFY(joinEngine(roomId, "alice", aliceExtra));
    Event state;
    // joinEngine() has already seen this event, so the wait finds it among the recorded ones and
    // 100 ms is plenty.
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", 100, &state));
    QCOMPARE(state.args["room"].toString(), roomId);
    QCOMPARE(state.args["uid"].toString(), QStringLiteral("alice"));
    // The default of -1 makes a missing or non-numeric join_type fail; a plain toInt() would read
    // it as the expected 0.
    QCOMPARE(state.args["extra"].toObject()["join_type"].toInt(-1), 0);
    QVERIFY(state.args["extra"].toObject().contains("elapsed"));
    QVERIFY(m_recorder->waitFor("onStreamPublishSuccess", 5000));

    PeerProcess bob;
    QVERIFY(bob.start(serviceUrl(), QString::fromLatin1(kFastEngine)));
    bob.join(roomId, "bob", bobExtra);
    bob.send({{"cmd", "capture"}, {"audio", true}, {"video", true}});

    Event joined;
    QVERIFY(m_recorder->waitFor("onUserJoined", 5000, &joined));
    QCOMPARE(joined.args["uid"].toString(), QStringLiteral("bob"));
    QCOMPARE(joined.args["extra"].toString(), bobExtra);
    QVERIFY(m_recorder->waitFor("onUserPublishStream",
                                [](const QJsonObject &o) { return o["uid"] == "bob" && o["type"].toInt() == 3; }, 5000));
    QVERIFY(m_recorder->waitFor("onUserStartVideoCapture", [&](const QJsonObject &o) {
        return o["uid"] == "bob" && o["room"] == roomId;
    }, 5000));
    QVERIFY(bob.waitFor("onUserJoined", [&](const QJsonObject &o) {
        return o["uid"] == "alice" && o["extra"].toString() == aliceExtra;
    }, 5000));
    QVERIFY(bob.waitFor("onUserPublishStream", [](const QJsonObject &o) { return o["uid"] == "alice"; }, 5000));
    // Sorted before comparing, so the test does not depend on the order in which the service lists
    // its members.
    QStringList members = m_service->roomMembers(roomId);
    members.sort();
    QCOMPARE(members, (QStringList{"alice", "bob"}));

    bob.send({{"cmd", "unpublish"}, {"type", 1}});
    Event unpublished;
    QVERIFY(m_recorder->waitFor("onUserUnpublishStream", 5000, &unpublished));
    QCOMPARE(unpublished.args["uid"].toString(), QStringLiteral("bob"));
    QCOMPARE(unpublished.args["type"].toInt(), 1);
    QCOMPARE(unpublished.args["reason"].toInt(), 0);
    bob.send({{"cmd", "publish_screen"}, {"type", 3}});
    QVERIFY(m_recorder->waitFor("onUserPublishScreen",
                                [](const QJsonObject &o) { return o["uid"] == "bob" && o["type"].toInt() == 3; }, 5000));
    bob.send({{"cmd", "unpublish_screen"}, {"type", 3}});
    QVERIFY(m_recorder->waitFor("onUserUnpublishScreen", [](const QJsonObject &o) { return o["uid"] == "bob"; }, 5000));

    QVERIFY(bob.waitFor("onUserStartVideoCapture", [](const QJsonObject &o) { return o["uid"] == "alice"; }, 5000));
    m_engine->stopVideoCapture();
    QVERIFY(bob.waitFor("onUserStopVideoCapture", [&](const QJsonObject &o) {
        return o["uid"] == "alice" && o["room"] == roomId;
    }, 5000));

    bob.send({{"cmd", "leave"}});
    Event left;
    QVERIFY(m_recorder->waitFor("onUserLeave", 5000, &left));
    QCOMPARE(left.args["uid"].toString(), QStringLiteral("bob"));
    // Reason 0 belongs to a peer who left by himself; droppedPeerLeavesAfterGracePeriod gets 1 for
    // one who vanished.
    QCOMPARE(left.args["reason"].toInt(), 0);
    QCOMPARE(m_service->roomMembers(roomId), QStringList{"alice"});

    // The order the client relies on: the user first, then what he publishes.
    const QList<Event> all = m_recorder->events();
    // Index of the first event of each kind, -1 while not found. The check below also catches a
    // missing publish: joined at 4 and published at 6 passes, while joined at 4 and published at
    // -1 fails.
    int joinedAt = -1;
    int publishedAt = -1;
    for (int i = 0; i < all.size(); ++i) {
        if (all[i].name == "onUserJoined" && joinedAt < 0)
            joinedAt = i;
        if (all[i].name == "onUserPublishStream" && publishedAt < 0)
            publishedAt = i;
    }
    QVERIFY(joinedAt >= 0 && joinedAt < publishedAt);

    // Leaving does not destroy the room object, so m_room stays set and cleanup() destroys it.
    m_room->leaveRoom();
    QVERIFY(m_recorder->waitFor("onLeaveRoom", 5000));
    QVERIFY(waitUntil([&] { return m_service->roomMembers(roomId).isEmpty(); }, 3000));
}

// In the first three rows the token does not fit the room, the user or the time, which gives
// -1000. In the last the token is right for mallory, but the engine is logged in as alice, and
// that has its own state, -1001.
void TestZentraEngine::joinRefusals_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<int>("state");

    QTest::newRow("token for another room") << rtcToken("alice", "call_2") << "alice" << -1000;
    QTest::newRow("token of another user") << rtcToken("bob", "call_1") << "alice" << -1000;
    QTest::newRow("expired") << token(TokenKind::Rtc, "alice", "call_1", -5) << "alice" << -1000;
    QTest::newRow("someone else while logged in") << rtcToken("mallory", "call_1") << "mallory" << -1001;
}

void TestZentraEngine::joinRefusals()
{
    QFETCH(QByteArray, token);
    QFETCH(QString, uid);
    QFETCH(int, state);
    QVERIFY(createEngine());
    loginEngine("alice");
    // Joined by hand, because joinEngine() waits for state 0 and would sit out its whole limit on
    // a refusal.
    m_room = m_engine->createRTCRoom("call_1");
    m_room->setRTCRoomEventHandler(m_recorder.get());
    const QByteArray u = uid.toUtf8();
    zentra::UserInfo info;
    info.uid = u.constData();
    info.extra_info = "{}";
    // Like login(), the call itself succeeds and the refusal arrives as a room state.
    QCOMPARE(m_room->joinRoom(token.constData(), info, zentra::RTCRoomConfig()), 0);
    Event result;
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", 5000, &result));
    QCOMPARE(result.args["state"].toInt(), state);
    QCOMPARE(result.args["extra"].toObject()["join_type"].toInt(-1), 0);
    QVERIFY(m_service->roomMembers("call_1").isEmpty());
    // A refused join can be tried again.
    info.uid = "alice";
    QCOMPARE(m_room->joinRoom(rtcToken("alice", "call_1").constData(), info, zentra::RTCRoomConfig()), 0);
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", [](const QJsonObject &o) { return o["state"].toInt() == 0; },
                                5000));
}

void TestZentraEngine::droppedPeerLeavesAfterGracePeriod()
{
    const QString roomId = QStringLiteral("call_9");
    QVERIFY(createEngine());
    loginEngine("alice");
    QVERIFY(joinEngine(roomId, "alice", extraOf("alice", "Alice")));
    PeerProcess bob;
    QVERIFY(bob.start(serviceUrl()));
    bob.join(roomId, "bob", extraOf("bob", "Bob"));
    QVERIFY(m_recorder->waitFor("onUserJoined", 5000));

    QElapsedTimer sinceKill;
    // A killed process says no goodbye, so the service only sees the connection end and holds
    // bob's place for the grace period before telling alice.
    bob.kill();
    sinceKill.start();
    Event left;
    QVERIFY(m_recorder->waitFor("onUserLeave", kGraceMs + 3000, &left));
    // The clock starts after kill() has returned, so a little of the grace period may be gone
    // already; the 100 ms allow for that. With 400 ms of grace, a leave told in under 300 ms
    // fails.
    QVERIFY2(sinceKill.elapsed() >= kGraceMs - 100, "left before the grace period was over");
    QCOMPARE(left.args["uid"].toString(), QStringLiteral("bob"));
    QCOMPARE(left.args["reason"].toInt(), 1);
    QCOMPARE(m_service->roomMembers(roomId), QStringList{"alice"});
}

void TestZentraEngine::deviceHotPlug_data()
{
    QTest::addColumn<bool>("camera");
    QTest::newRow("camera") << true;
    QTest::newRow("microphone") << false;
}

// One body for both kinds of device: the lambdas choose the camera or the microphone call, and the
// steps and expected states are the same. The list goes from the built-in device to two, to the
// new one alone, to none.
void TestZentraEngine::deviceHotPlug()
{
    QFETCH(bool, camera);
    QVERIFY(createEngine());
    const QString event = camera ? "onVideoDeviceStateChanged" : "onAudioDeviceStateChanged";
    const QByteArray builtIn = camera ? "zentra-virtual-camera" : "zentra-virtual-microphone";
    const QByteArray builtInName = camera ? "Zentra Virtual Camera" : "Zentra Virtual Microphone";
    // Hands over the complete list each time, not a change to it; the engine reports what differs
    // from the list before.
    auto set = [&](std::vector<const char *> ids, std::vector<const char *> names) {
        return camera ? setSimulatedVideoCaptureDevices(ids.data(), names.data(), static_cast<int>(ids.size()))
                      : setSimulatedAudioCaptureDevices(ids.data(), names.data(), static_cast<int>(ids.size()));
    };
    // A failed call becomes an empty array, so that having no device left can be compared like any
    // other answer.
    auto current = [&] {
        char id[zentra::kMaxDeviceIdLength] = {};
        const int rc = camera ? m_engine->getVideoDeviceManager()->getVideoCaptureDevice(id)
                              : m_engine->getAudioDeviceManager()->getAudioCaptureDevice(id);
        return rc == 0 ? QByteArray(id) : QByteArray();
    };
    auto names = [&] {
        QStringList out;
        char name[zentra::kMaxDeviceIdLength];
        char id[zentra::kMaxDeviceIdLength];
        if (camera) {
            auto *list = m_engine->getVideoDeviceManager()->enumerateVideoCaptureDevices();
            for (int i = 0; i < list->getCount(); ++i)
                if (list->getDevice(i, name, id) == 0)
                    out << QString::fromUtf8(name);
            list->release();
        } else {
            auto *list = m_engine->getAudioDeviceManager()->enumerateAudioCaptureDevices();
            for (int i = 0; i < list->getCount(); ++i)
                if (list->getDevice(i, name, id) == 0)
                    out << QString::fromUtf8(name);
            list->release();
        }
        return out;
    };
    // Capture must be running by the time the last device goes, as the test then expects the
    // capture to report its failure.
    camera ? m_engine->startVideoCapture() : m_engine->startAudioCapture();
    QCOMPARE(names(), QStringList{QString::fromLatin1(builtInName)});
    QCOMPARE(current(), builtIn);

    // The built-in device is in both the old and the new list, so the event seen is for usb-2,
    // with state 10 for a device added.
    QCOMPARE(set({builtIn.constData(), "usb-2"}, {builtInName.constData(), "USB Device"}), 0);
    Event plugged;
    QVERIFY(m_recorder->waitFor(event, 3000, &plugged));
    QCOMPARE(plugged.args["id"].toString(), QStringLiteral("usb-2"));
    QCOMPARE(plugged.args["type"].toInt(), 1);
    QCOMPARE(plugged.args["state"].toInt(), 10);
    QCOMPARE(names(), (QStringList{QString::fromLatin1(builtInName), "USB Device"}));

    // The plug-in event has the same name; left in the recorder it would satisfy the next wait at
    // once.
    m_recorder->clear();
    QCOMPARE(set({"usb-2"}, {"USB Device"}), 0);
    Event unplugged;
    QVERIFY(m_recorder->waitFor(event, 3000, &unplugged));
    QCOMPARE(unplugged.args["id"].toString(), QString::fromLatin1(builtIn));
    QCOMPARE(unplugged.args["state"].toInt(), 11);
    // The device in use was the one removed, and the choice has moved to the remaining one without
    // a call from the test.
    QCOMPARE(current(), QByteArray("usb-2"));

    // The last one gone: the running capture fails.
    m_recorder->clear();
    QCOMPARE(set({}, {}), 0);
    QVERIFY(m_recorder->waitFor(event, [](const QJsonObject &o) { return o["state"].toInt() == 11; }, 3000));
    QCOMPARE(current(), QByteArray());
    if (camera)
        QVERIFY(m_recorder->waitFor("onLocalVideoStateChanged", [](const QJsonObject &o) {
            return o["state"].toInt() == 3 && o["error"].toInt() == 4;
        }, 3000));
    else
        QVERIFY(m_recorder->waitFor("onLocalAudioStateChanged", [](const QJsonObject &o) { return o["state"].toInt() == 3; },
                                    3000));
    // Two devices with the same id are refused with -1, since an id has to name one device.
    QCOMPARE(set({"a", "a"}, {"A", "A"}), -1);
}

void TestZentraEngine::roomDestroyStopsItsHandler()
{
    QVERIFY(createEngine());
    loginEngine("alice");
    QVERIFY(joinEngine("call_3", "alice", extraOf("alice", "Alice")));
    // Proves that room stats do reach the handler; otherwise their absence after the destroy would
    // say nothing.
    QVERIFY(m_recorder->waitFor("onRoomStats", 3000));
    m_room->destroy();
    m_room = nullptr;
    // Counted after destroy() has returned, so even one room event delivered later fails the
    // comparison below.
    const int roomStats = m_recorder->count("onRoomStats");
    const int sysStats = m_recorder->count("onSysStats");
    // The engine itself keeps running, and its own stats serve as the clock: after three more
    // rounds a room still reporting would have shown up.
    QVERIFY(waitUntil([&] { return m_recorder->count("onSysStats") >= sysStats + 3; }, 3000));
    QCOMPARE(m_recorder->count("onRoomStats"), roomStats);
    // Destroying a joined room leaves it.
    QVERIFY(waitUntil([&] { return m_service->roomMembers("call_3").isEmpty(); }, 3000));
}

void TestZentraEngine::noCallbackAfterDestroy()
{
    // Very short periods, with audio reports and both captures running, keep callbacks coming so
    // that the destroy meets them in full flow.
    QVERIFY(createEngine(R"({"stats_interval_ms": 20, "audio_frame_ms": 10})"));
    zentra::AudioPropertiesConfig audio;
    audio.interval = 10;
    m_engine->enableAudioPropertiesReport(audio);
    m_engine->startAudioCapture();
    m_engine->startVideoCapture();
    loginEngine("alice");
    QVERIFY(joinEngine("call_5", "alice", extraOf("alice", "Alice")));
    PeerProcess bob;
    QVERIFY(bob.start(serviceUrl(), R"({"audio_frame_ms": 10})"));
    bob.send({{"cmd", "capture"}, {"audio", true}, {"video", true}});
    bob.join("call_5", "bob", extraOf("bob", "Bob"));
    QVERIFY(m_recorder->waitFor("onUserJoined", 5000));

    // A handler call that takes a while is running when the destroy comes.
    m_recorder->sleepInRoomStatsMs = 30;
    // Waits for a room stats event newer than the setting above, so that the slow handler is known
    // to be in use.
    const int before = m_recorder->count("onRoomStats");
    QVERIFY(waitUntil([&] { return m_recorder->count("onRoomStats") > before; }, 3000));
    destroyRTCVideo();
    // Set straight after the call returns: destroyRTCVideo() may not come back while a handler is
    // still to be called.
    m_recorder->destroyed = true;
    m_engine = nullptr;
    QTest::qWait(300);
    QCOMPARE(m_recorder->afterDestroy.load(), 0);
    // The room outlived its engine; destroying it now is harmless.
    m_room->destroy();
    m_room = nullptr;
    // Its leave reached the service: bob sees alice quit, not drop.
    QVERIFY(bob.waitFor("onUserLeave", [](const QJsonObject &o) { return o["uid"] == "alice" && o["reason"] == 0; },
                        kGraceMs / 2));
    // And the next engine can be made; its own callbacks are no breach.
    m_recorder->destroyed = false;
    QVERIFY(createEngine());
}

void TestZentraEngine::destroyFromInsideACallback()
{
    // Destroys the engine on the engine's own thread, from within the login result. The destroy
    // cannot wait there for the running callback to end, as that callback is the one waiting for
    // it.
    struct Destroyer : Recorder
    {
        std::atomic<bool> done{false};
        void onLoginResult(const char *uid, int code, int elapsed) override
        {
            // Recorded first, while the engine still exists.
            Recorder::onLoginResult(uid, code, elapsed);
            destroyRTCVideo();
            // The order matters: destroyed is set once the engine is gone, and done comes last, so
            // when the test thread sees done, the flag before it is set as well.
            destroyed = true;
            done = true;
        }
    };
    // Lives on the stack of this test, with an engine of its own that m_engine does not hold, so
    // cleanup() has nothing to destroy for it.
    Destroyer destroyer;
    zentra::IRTCVideo *engine = createRTCVideo(appId(), &destroyer, R"({"stats_interval_ms": 20})");
    QVERIFY(engine);
    engine->login(rtmToken("alice").constData(), "alice");
    QVERIFY(waitUntil([&] { return destroyer.done.load(); }, 5000));
    // Ten stats intervals of 20 ms, time enough for a callback that should no longer come.
    QTest::qWait(200);
    QCOMPARE(destroyer.afterDestroy.load(), 0);
    QCOMPARE(destroyer.onTestThread.load(), 0);
    QVERIFY(waitUntil([this] { return !m_service->isOnline("alice"); }, 3000));
    // A destroy from inside a callback must leave the library able to make another engine; this
    // one goes into m_engine and is cleaned up as usual.
    QVERIFY(createEngine());
}

void TestZentraEngine::screenSourcesWithoutDisplay()
{
    QVERIFY(createEngine());
    zentra::IScreenCaptureSourceList *list = m_engine->getScreenCaptureSourceList();
    QVERIFY(list);
    // With DISPLAY unset in initTestCase() the engine offers a single made-up screen instead of an
    // empty list.
    QCOMPARE(list->getCount(), 1);
    const zentra::ScreenCaptureSourceInfo screen = list->getSourceInfo(0);
    QCOMPARE(screen.type, zentra::kScreenCaptureSourceTypeScreen);
    QCOMPARE(QString::fromUtf8(screen.source_name), QStringLiteral("Virtual Screen"));
    // An index past the end gives an entry of unknown type, so callers can test the type and need
    // not expect a failure.
    QCOMPARE(list->getSourceInfo(5).type, zentra::kScreenCaptureSourceTypeUnknown);

    zentra::IVideoFrame *frame = m_engine->getThumbnail(zentra::kScreenCaptureSourceTypeScreen, screen.source_id, 160, 160);
    QVERIFY(frame);
    // A square was asked for, but the picture keeps its 16:9 shape inside it: 160 * 9 / 16 = 90
    // rows.
    QCOMPARE(frame->width(), 160);
    QCOMPARE(frame->height(), 90);
    // Four bytes a pixel and no padding at the end of a row, which is what lets the loop below
    // walk all 14400 pixels as one array.
    QCOMPARE(frame->stride(), 160 * 4);
    QSet<uint32_t> colours;
    const auto *pixels = reinterpret_cast<const uint32_t *>(frame->data());
    for (int i = 0; i < frame->width() * frame->height(); ++i)
        colours.insert(pixels[i]);
    // More than a handful of colours shows that a picture was drawn and not a plain area.
    QVERIFY(colours.size() > 8);
    // The pixels belong to the frame, so it is released only after the loop has read them.
    frame->release();
    // A window that does not exist and a width of zero both give null and no empty frame.
    QVERIFY(!m_engine->getThumbnail(zentra::kScreenCaptureSourceTypeWindow, 12345, 160, 160));
    QVERIFY(!m_engine->getThumbnail(zentra::kScreenCaptureSourceTypeScreen, screen.source_id, 0, 90));

    QCOMPARE(m_engine->startScreenVideoCapture(screen, zentra::ScreenCaptureParameters()), 0);
    list->release();
    QVERIFY(m_recorder->waitFor("onLocalVideoStateChanged", [](const QJsonObject &o) {
        return o["index"].toInt() == 1 && o["state"].toInt() == 1;
    }, 3000));
    zentra::ScreenCaptureSourceInfo window;
    window.type = zentra::kScreenCaptureSourceTypeWindow;
    window.source_id = 777;
    // An unknown window is refused by the call itself, with -1, and not by a later state event.
    QCOMPARE(m_engine->startScreenVideoCapture(window, zentra::ScreenCaptureParameters()), -1);
}

void TestZentraEngine::badFramesFromTheServiceAreDropped()
{
    // A service that answers a login with rubbish before the real answer.
    QWebSocketServer fake(QStringLiteral("fake"), QWebSocketServer::NonSecureMode);
    QVERIFY(fake.listen(QHostAddress::LocalHost, 0));
    QList<QWebSocket *> clients;
    int logins = 0;
    connect(&fake, &QWebSocketServer::newConnection, this, [&] {
        QWebSocket *socket = fake.nextPendingConnection();
        clients << socket;
        connect(socket, &QWebSocket::textMessageReceived, this, [&, socket](const QString &text) {
            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
            // Pings are answered, with their own t sent back, so that the engine has no reason to
            // give up the connection as dead before the oversized frame arrives.
            if (frame["type"] == "ping") {
                socket->sendTextMessage(QJsonDocument(QJsonObject{{"type", "pong"}, {"t", frame["t"]}}).toJson());
                return;
            }
            if (frame["type"] != "login")
                return;
            ++logins;
            // Each frame is wrong in a different way: no JSON, no object, a type that is not a
            // string, a room never joined, a seq that is not a number, a result for a message
            // never sent, a message without a sender.
            for (const char *bad : {"not json", "[1, 2, 3]", "{\"type\": 5}", "{\"type\": \"join_result\", \"room_id\": \"x\"}",
                                    "{\"type\": \"login_result\", \"seq\": \"nine\", \"code\": 0}",
                                    "{\"type\": \"media\", \"room_id\": \"x\", \"seq\": 1}",
                                    "{\"type\": \"send_result\", \"msg_id\": 99, \"error\": 0}",
                                    "{\"type\": \"message\", \"message\": \"from nobody\"}"})
                socket->sendTextMessage(QString::fromLatin1(bad));
            socket->sendBinaryMessage(QByteArray(16, '\0'));
            // The genuine answer repeats the seq of the request. It comes after the rubbish, so it
            // only arrives if the engine has kept the connection through all of it.
            socket->sendTextMessage(QJsonDocument(QJsonObject{{"type", "login_result"}, {"seq", frame["seq"]}, {"code", 0}})
                                        .toJson(QJsonDocument::Compact));
            socket->sendTextMessage(QJsonDocument(QJsonObject{{"type", "message"}, {"from", "merisk_app_server"}, {"message", "ok"}})
                                        .toJson(QJsonDocument::Compact));
            // Only on the first login; sent every time, it would cut each new connection as well
            // and the engine would never settle.
            if (logins == 1) {
                // Larger than the engine takes: it drops the connection and
                // comes back by itself.
                socket->sendTextMessage(QString(5 * 1024 * 1024, QLatin1Char('x')));
            }
        });
    });
    // Replaces the address set by init(), and must do so before the engine is created and logs in.
    setServiceUrl(QStringLiteral("ws://127.0.0.1:%1").arg(fake.serverPort()).toUtf8().constData());
    QVERIFY(createEngine());
    QCOMPARE(m_engine->login(rtmToken("alice").constData(), "alice"), 0);
    QVERIFY(m_recorder->waitFor("onLoginResult", 5000));
    QVERIFY(m_recorder->waitFor("onMessageReceived", 3000));
    // The test calls login() once, so a second login frame means that the engine came back and
    // logged in again by itself. Each login is followed by one good message, hence the two
    // expected next.
    QVERIFY(waitUntil([&] { return logins >= 2; }, 5000));
    QVERIFY(waitUntil([&] { return m_recorder->count("onMessageReceived") >= 2; }, 3000));
    // The login redone after the reconnect is not told again, and the
    // rubbish produced nothing.
    QCOMPARE(m_recorder->count("onLoginResult"), 1);
    // The message without a sender would show up here with a uid other than the app server's.
    for (const Event &e : m_recorder->named("onMessageReceived"))
        QCOMPARE(e.args["uid"].toString(), kAppServer);
    QCOMPARE(m_recorder->count("onServerMessageSendResult"), 0);
    // The engine goes first, so that it does not try to reconnect while the sockets are deleted,
    // and the sockets go while the variables their handlers refer to still exist.
    destroyRTCVideo();
    m_engine = nullptr;
    qDeleteAll(clients);
}

namespace {

// At file scope because a Qt message handler is a plain function and cannot carry a pointer to the
// test.
QStringList g_log;
QMutex g_logMutex;

// Called on whichever thread logs, the engine's as well as the test's, so the list is only touched
// under the lock.
void captureLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&g_logMutex);
    g_log << message;
}

} // namespace

void TestZentraEngine::noTokenInTheLog()
{
    // Three tokens that will be refused and two that will be accepted, so the log covers failed as
    // well as successful logins and joins.
    const QByteArray forged = token(TokenKind::Rtm, "alice", {}, 3600, "another key, long enough to sign!!");
    const QByteArray login = rtmToken("alice");
    const QString url = QStringLiteral("http://127.0.0.1:18080/rts");
    const QByteArray badSignature = srvToken("bob", url);
    const QByteArray wrongRoom = rtcToken("alice", "call_99");
    const QByteArray room = rtcToken("alice", "call_8");
    {
        QMutexLocker lock(&g_logMutex);
        g_log.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(captureLog);
    QVERIFY(createEngine());
    m_engine->login(forged.constData(), "alice");
    QVERIFY(m_recorder->waitFor("onLoginResult", 5000));
    m_engine->login(login.constData(), "alice");
    // The refused login is still recorded, so the wait asks for code 0 to be sure that the second
    // attempt is the one answered.
    QVERIFY(m_recorder->waitFor("onLoginResult", [](const QJsonObject &o) { return o["code"].toInt() == 0; }, 5000));
    m_engine->setServerParams(badSignature.constData(), url.toUtf8().constData());
    QVERIFY(m_recorder->waitFor("onServerParamsSetResult", 5000));
    m_room = m_engine->createRTCRoom("call_8");
    m_room->setRTCRoomEventHandler(m_recorder.get());
    zentra::UserInfo info;
    info.uid = "alice";
    info.extra_info = "{}";
    m_room->joinRoom(wrongRoom.constData(), info, zentra::RTCRoomConfig());
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", 5000));
    m_room->joinRoom(room.constData(), info, zentra::RTCRoomConfig());
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", [](const QJsonObject &o) { return o["state"].toInt() == 0; }, 5000));
    // Room and engine are torn down by hand, before the old handler is put back, so what they log
    // on the way out is searched too.
    m_room->destroy();
    m_room = nullptr;
    destroyRTCVideo();
    m_engine = nullptr;
    qInstallMessageHandler(previous);

    QMutexLocker lock(&g_logMutex);
    const QString all = g_log.join('\n');
    // Shows that the engine's messages were really captured; with an empty log the search below
    // would pass without having looked at anything.
    QVERIFY2(all.contains("zentra: messaging login refused"), "the engine logs a refused login");
    QVERIFY2(all.contains("zentra: joining room"), "the engine logs a refused join");
    for (const QByteArray &secret : {forged, login, badSignature, wrongRoom, room}) {
        // Searched piece by piece between the dots, so a token logged only in part is found too,
        // as long as one whole piece of it is there.
        for (const QByteArray &part : secret.split('.'))
            QVERIFY2(!all.contains(QString::fromLatin1(part)), "a token reached the log");
    }
}

// Runs with an event loop, which the sockets and helper processes need, but without a GUI, so no
// display is required.
QTEST_GUILESS_MAIN(TestZentraEngine)
#include "tst_zentra_engine.moc"

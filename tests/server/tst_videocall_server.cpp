// The real merisk-demo-server on free loopback ports, driven as the client
// drives it: sign-in over HTTP, then the engine (zentra, in this process)
// logs in to messaging and sends the video-call events; a second user runs
// in zentra_peer, since a process holds one engine.

#include "../zentra/zentra_test_support.h"

#include "server/common/signed_token.h"
#include "server/engine_service/engine_service.h"
#include "zentra/rtc_video.h"
#include "zentra/testing.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QHostAddress>
#include <QMutex>
#include <QScopeGuard>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <httplib.h>

#include <memory>

using namespace zentra_test;

namespace {

// Used for two checks: the server_url that joinRTS hands out must equal it, and a message counts
// as the app server's only when its sender uid does.
const QString kAppServer = QStringLiteral("merisk_app_server");
// Given to the server on its command line, and also the bound for the duration checked after the
// join. A larger value makes the test wait longer for the close; a smaller one leaves less room
// for the steps between Alice's join and the close.
constexpr int kRoomTimeLimitSecs = 3;
// Applied twice, to the process start and to the wait for its ports, so a failing start can take
// about twice this long.
constexpr int kStartTimeoutMs = 10000;

const char *const kFastEngine = R"({"stats_interval_ms": 500, "ping_interval_ms": 200, "dead_after_ms": 3000,
    "reconnect_initial_ms": 50, "reconnect_max_ms": 200, "reconnect_give_up_ms": 3000})";

// Filled by signIn() in two steps: the first two fields come from passwordFreeLogin, the rest from
// joinRTS. The login token then travels inside message contents, while the rtm token, signature
// and server URL go to the engine.
struct Account {
    QString userId;
    QString loginToken;
    QString appId;
    QString rtmToken;
    QString serverUrl;
    QString signature;
};

// Id128 gives 32 hex digits without braces or dashes. Each request needs its own id, since replies
// to different requests arrive at the same recorder and are told apart by it.
QString newRequestId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// The RTS envelope as the client's session builds it: indented JSON, the
// content as indented JSON text inside.
QString rtsEnvelope(const Account &a, const QString &event, const QJsonObject &content, const QString &requestId)
{
    // The envelope's room_id stays empty; the room is named only inside the content, which is a
    // JSON string and not a nested object, so a reader has to parse twice.
    const QJsonObject envelope{{"app_id", a.appId}, {"room_id", ""}, {"user_id", a.userId}, {"event_name", event},
        {"content", QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Indented))},
        {"request_id", requestId}, {"device_id", "0123456789abcdef0123456789abcdef"}};
    return QString::fromUtf8(QJsonDocument(envelope).toJson(QJsonDocument::Indented));
}

QJsonObject roomContent(const Account &a, const QString &roomId)
{
    return QJsonObject{{"login_token", a.loginToken}, {"user_id", a.userId}, {"room_id", roomId}};
}

// Text that is not a JSON object gives an empty object, so a matcher looking up fields in it finds
// nothing and simply doesn't match.
QJsonObject parsed(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace

// The slots share one server process: initTestCase() starts it and learns its ports,
// cleanupTestCase() stops it and searches its log. The recorder and engine belong to a single
// test: init() makes the recorder, the test creates the engine, and cleanup() takes the engine
// down while the recorder still exists. Requests go out through request(), and waitForReturn()
// picks the matching answer from the recorded events.
class TestVideoCallServer : public QObject {
    Q_OBJECT

private:
    // Holds the key file and the database. Members are destroyed in reverse order, so the server
    // process declared below is gone before the directory is removed.
    QTemporaryDir m_dir;
    // The hex text exactly as written to the key file, kept so that the test can verify tokens the
    // server signed.
    QByteArray m_key;
    QProcess m_server;
    QByteArray m_serverLog;
    // Zero means not announced yet; the start loop runs until both ports are set.
    int m_httpPort = 0;
    int m_servicePort = 0;
    std::unique_ptr<Recorder> m_recorder;
    // Set back to null as soon as the engine is destroyed, so that cleanup() doesn't destroy it a
    // second time.
    zentra::IRTCVideo *m_engine = nullptr;
    zentra::IRTCRoom *m_room = nullptr;
    QStringList m_secrets; // must never reach the server's log

    QString serviceUrl() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_servicePort); }

    // A failed connection or a status other than 200 gives an empty object. Its "code" reads as 0,
    // so the callers' single comparison with 200 covers transport errors as well as refusals.
    QJsonObject post(const char *path, const QString &event, const QJsonObject &content)
    {
        httplib::Client http("127.0.0.1", m_httpPort);
        http.set_connection_timeout(2);
        http.set_read_timeout(5);
        const QJsonObject envelope{{"event_name", event},
            {"content", QString::fromUtf8(QJsonDocument(content).toJson())},
            {"device_id", "0123456789abcdef0123456789abcdef"}, {"language", "english"}};
        const auto res = http.Post(path, QJsonDocument(envelope).toJson().toStdString(), "application/json");
        if (!res || res->status != 200)
            return {};
        return QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
    }

    bool signIn(const QString &name, Account *a)
    {
        const QJsonObject login = post("/merisk_demo/login", "passwordFreeLogin", {{"user_name", name}});
        if (login.value("code").toInt() != 200)
            return false;
        a->userId = login["response"].toObject().value("user_id").toString();
        a->loginToken = login["response"].toObject().value("login_token").toString();
        const QJsonObject rts = post("/merisk_demo/login", "joinRTS",
            {{"scenes_name", "videocall"}, {"login_token", a->loginToken}});
        if (rts.value("code").toInt() != 200)
            return false;
        const QJsonObject r = rts["response"].toObject();
        a->appId = r.value("app_id").toString();
        a->rtmToken = r.value("rtm_token").toString();
        a->serverUrl = r.value("server_url").toString();
        a->signature = r.value("server_signature").toString();
        // Only the credentials are checked here; the app id and server URL are compared with their
        // expected values in the test itself.
        return !a->userId.isEmpty() && !a->rtmToken.isEmpty() && !a->signature.isEmpty();
    }

    // Sends one server message from this process's engine. The app server
    // logs in to the service just after the service announces itself, so the
    // very first message may find it not there yet (send result 3).
    QString request(const Account &a, const QString &event, const QJsonObject &content)
    {
        // The id and text stay the same over all attempts, so the id returned fits whichever
        // attempt got through. Any nonzero send result is retried, with 30 pauses of 100 ms adding
        // up to about 3 seconds; an empty string means failure.
        const QString requestId = newRequestId();
        const QByteArray text = rtsEnvelope(a, event, content, requestId).toUtf8();
        for (int attempt = 0; attempt < 30; ++attempt) {
            const int64_t id = m_engine->sendServerMessage(text.constData());
            if (id < 1)
                return QString();
            Event result;
            // Matched on this attempt's message id, so that the failed result of an earlier
            // attempt isn't taken for this one.
            if (!m_recorder->waitFor("onServerMessageSendResult",
                    [id](const QJsonObject &o) { return o["id"].toInt() == id; }, 3000, &result))
                return QString();
            if (result.args["error"].toInt() == 0)
                return requestId;
            QTest::qWait(100);
        }
        return QString();
    }

    // The app server's message to this process's engine matching `match`.
    bool waitForAppServer(const std::function<bool(const QJsonObject &)> &match, QJsonObject *found, int timeoutMs)
    {
        // The sender is checked before the text is parsed and matched. On a timeout *found is left
        // as it was, and callers that need only the yes or no pass null.
        Event e;
        const bool ok = m_recorder->waitFor("onMessageReceived",
            [&](const QJsonObject &o) {
                return o["uid"].toString() == kAppServer && match(parsed(o["message"].toString()));
            },
            timeoutMs, &e);
        if (ok && found)
            *found = parsed(e.args["message"].toString());
        return ok;
    }
    bool waitForReturn(const QString &requestId, QJsonObject *reply)
    {
        return waitForAppServer(
            [&](const QJsonObject &m) { return m["message_type"] == "return" && m["request_id"] == requestId; }, reply,
            5000);
    }

    QByteArray serverLog()
    {
        // Reading empties the process's buffer, so the pieces are collected here and each call
        // returns the whole log so far.
        m_serverLog += m_server.readAllStandardError();
        return m_serverLog;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QByteArray raw(32, Qt::Uninitialized);
        // Fills whole 32-bit words: 32 / 4 = 8 of them cover the buffer exactly, and the hex form
        // is 64 characters long.
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), raw.size() / 4);
        m_key = raw.toHex();
        QFile key(m_dir.filePath("signing.key"));
        QVERIFY(key.open(QIODevice::WriteOnly));
        // The rights are narrowed while the file is still empty, so the key is never in it under
        // wider ones.
        QVERIFY(key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        key.write(m_key + '\n');
        key.close();

        m_server.setProgram(QStringLiteral(MERISK_SERVER_PATH));
        // Port 0 lets the system choose free ports, which is why they have to be read from the
        // server's output afterwards.
        m_server.setArguments({"--http-port", "0", "--service-port", "0", "--bind", "127.0.0.1", "--key-file",
            key.fileName(), "--db", m_dir.filePath("server.sqlite"), "--room-time-limit",
            QString::number(kRoomTimeLimitSecs)});
        m_server.start();
        QVERIFY(m_server.waitForStarted(kStartTimeoutMs));
        const QRegularExpression line(QStringLiteral("^merisk-demo-server: (http|service) 127\\.0\\.0\\.1:(\\d+)$"));
        QElapsedTimer timer;
        timer.start();
        while ((m_httpPort == 0 || m_servicePort == 0) && timer.elapsed() < kStartTimeoutMs
            && m_server.state() == QProcess::Running) {
            // Only complete lines are read, so a port number that has arrived in part is never
            // matched. The short wait also lets the loop notice soon that the server has exited.
            if (!m_server.canReadLine()) {
                m_server.waitForReadyRead(100);
                continue;
            }
            const auto m = line.match(QString::fromUtf8(m_server.readLine()).trimmed());
            if (m.hasMatch())
                (m.captured(1) == "http" ? m_httpPort : m_servicePort) = m.captured(2).toInt();
        }
        QVERIFY2(m_httpPort > 0 && m_servicePort > 0, serverLog().constData());
    }

    void init()
    {
        m_recorder = std::make_unique<Recorder>();
        // Set again for each test, because the logout test points the engine at a service of its
        // own.
        setServiceUrl(serviceUrl().toUtf8().constData());
    }

    void cleanup()
    {
        // Runs after a failed check too, so either pointer may be null. The room goes before its
        // engine, and the recorder is flagged only once both are gone.
        if (m_room)
            m_room->destroy();
        m_room = nullptr;
        if (m_engine)
            destroyRTCVideo();
        m_engine = nullptr;
        m_recorder->destroyed = true;
        QCOMPARE(m_recorder->afterDestroy.load(), 0);
    }

    void cleanupTestCase()
    {
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
        QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_server.exitCode(), 0);
        // Read after the server has ended, so its last lines are included.
        const QByteArray log = serverLog();
        // Shows that the log does record requests; without this an empty log would pass the search
        // for secrets below.
        QVERIFY(log.contains("videocallJoinRoom"));
        for (const QString &secret : qAsConst(m_secrets))
            QVERIFY2(!secret.isEmpty() && !log.contains(secret.toUtf8()), "a credential reached the server's log");
    }

    void callFromJoinToClose()
    {
        Account alice;
        Account bob;
        QVERIFY(signIn("Alice", &alice));
        QVERIFY(signIn("Bob", &bob));
        // Despite the field's name this is the app server's uid, not an address.
        QCOMPARE(alice.serverUrl, kAppServer);
        QCOMPARE(alice.appId, QString::fromLatin1(appId()));

        // Messaging as the client's session brings it up.
        m_engine = createRTCVideo(alice.appId.toUtf8().constData(), m_recorder.get(), kFastEngine);
        QVERIFY(m_engine);
        // A return of 0 only says that the call was accepted; whether the login worked arrives
        // later as onLoginResult.
        QCOMPARE(m_engine->login(alice.rtmToken.toUtf8().constData(), alice.userId.toUtf8().constData()), 0);
        QVERIFY(m_recorder->waitFor(
            "onLoginResult", [](const QJsonObject &o) { return o["code"].toInt() == 0; }, 5000));
        m_engine->setServerParams(alice.signature.toUtf8().constData(), alice.serverUrl.toUtf8().constData());
        Event params;
        QVERIFY(m_recorder->waitFor("onServerParamsSetResult", 5000, &params));
        QCOMPARE(params.args["code"].toInt(), 200);

        PeerProcess bobEngine;
        QVERIFY(bobEngine.start(serviceUrl(), QString::fromLatin1(kFastEngine)));
        bobEngine.send({{"cmd", "login"}, {"token", bob.rtmToken}, {"uid", bob.userId}});
        QVERIFY(bobEngine.waitFor("onLoginResult", [](const QJsonObject &o) { return o["code"].toInt() == 0; }, 5000));
        bobEngine.send({{"cmd", "server_params"}, {"signature", bob.signature}, {"url", bob.serverUrl}});
        QVERIFY(bobEngine.waitFor(
            "onServerParamsSetResult", [](const QJsonObject &o) { return o["code"].toInt() == 200; }, 5000));

        const QString roomId = QStringLiteral("call_%1").arg(QRandomGenerator::global()->bounded(1000000));
        m_secrets << alice.loginToken << alice.rtmToken << alice.signature << bob.loginToken << bob.rtmToken;
        // Alice has joined no room yet, so this also shows that clearing a user with nothing to
        // clear is answered with 200.
        const QString clearId = request(alice, "videocallClearUser",
            {{"login_token", alice.loginToken}, {"user_id", alice.userId}});
        QVERIFY(!clearId.isEmpty());
        QJsonObject reply;
        QVERIFY(waitForReturn(clearId, &reply));
        QCOMPARE(reply["code"].toInt(), 200);

        const QString aliceJoin = request(alice, "videocallJoinRoom", roomContent(alice, roomId));
        QVERIFY(!aliceJoin.isEmpty());
        QVERIFY(waitForReturn(aliceJoin, &reply));
        QCOMPARE(reply["code"].toInt(), 200);
        const QJsonObject response = reply["response"].toObject();
        // A missing duration would read as 0 and slip through the next check, so its type is
        // tested first.
        QVERIFY(response["duration"].isDouble());
        QVERIFY(response["duration"].toDouble() < kRoomTimeLimitSecs);
        const QByteArray rtcToken = response["rtc_token"].toString().toLatin1();
        m_secrets << QString::fromLatin1(rtcToken);
        // Checked with the test's own copy of the key, which ties the token to the key file, and
        // then to this user, room and app.
        const merisk::TokenCheck check
            = merisk::verifyToken(m_key, rtcToken, merisk::TokenKind::Rtc, QDateTime::currentSecsSinceEpoch());
        QVERIFY2(check.ok(), qPrintable(merisk::tokenStatusName(check.status)));
        QCOMPARE(check.claims.userId, alice.userId);
        QCOMPARE(check.claims.roomId, roomId);
        QCOMPARE(check.claims.appId, alice.appId);

        // The engine room takes that token.
        m_room = m_engine->createRTCRoom(roomId.toUtf8().constData());
        QVERIFY(m_room);
        m_room->setRTCRoomEventHandler(m_recorder.get());
        // UserInfo holds bare pointers, so both byte arrays need names that live until joinRoom()
        // has been called.
        const QByteArray uid = alice.userId.toUtf8();
        const QByteArray extra = QJsonDocument(QJsonObject{{"user_id", alice.userId}, {"user_name", "Alice"}}).toJson();
        zentra::UserInfo info;
        info.uid = uid.constData();
        info.extra_info = extra.constData();
        QCOMPARE(m_room->joinRoom(rtcToken.constData(), info, zentra::RTCRoomConfig()), 0);
        Event joined;
        QVERIFY(m_recorder->waitFor("onRoomStateChanged", 5000, &joined));
        QCOMPARE(joined.args["room"].toString(), roomId);
        QCOMPARE(joined.args["state"].toInt(), 0);

        // Bob's answer goes to Bob only.
        const QString bobJoin = newRequestId();
        // Sent without the retries of request(): the app server has already answered Alice, so it
        // is known to be logged in.
        bobEngine.send(
            {{"cmd", "send_server"},
                {"message", rtsEnvelope(bob, "videocallJoinRoom", roomContent(bob, roomId), bobJoin)}});
        QJsonObject bobReply;
        QVERIFY(bobEngine.waitFor("onMessageReceived",
            [&](const QJsonObject &o) {
                return o["uid"].toString() == kAppServer && parsed(o["message"].toString())["request_id"] == bobJoin;
            },
            5000, &bobReply));
        QCOMPARE(parsed(bobReply["message"].toString())["code"].toInt(), 200);

        const QString unknown = request(alice, "videocallDance", roomContent(alice, roomId));
        QVERIFY(!unknown.isEmpty());
        QVERIFY(waitForReturn(unknown, &reply));
        QCOMPARE(reply["message_type"].toString(), QStringLiteral("return"));
        QVERIFY(reply["code"].toInt() != 200);
        QVERIFY(!reply["message"].toString().isEmpty());
        // A timeout of 0 looks only at what has already been recorded. Alice has received a later
        // answer by now, so a stray copy of Bob's would have had time to show up.
        QVERIFY(!waitForAppServer([&](const QJsonObject &m) { return m["request_id"] == bobJoin; }, nullptr, 0));

        // The time limit ends the room for both members.
        auto isClose = [&](const QJsonObject &m) {
            return m["message_type"] == "inform" && m["event"] == "videocallOnCloseRoom"
                && m["data"].toObject()["room_id"] == roomId;
        };
        // Allows 3 seconds beyond the limit: (3 + 3) * 1000 = 6000 ms.
        QVERIFY(waitForAppServer(isClose, nullptr, (kRoomTimeLimitSecs + 3) * 1000));
        QVERIFY(bobEngine.waitFor("onMessageReceived",
            [&](const QJsonObject &o) {
                return o["uid"].toString() == kAppServer && isClose(parsed(o["message"].toString()));
            },
            3000));

        // Once the room has been closed, reconnecting to it must still get an answer, but a
        // refusal.
        const QString late = request(alice, "videocallReconnect", roomContent(alice, roomId));
        QVERIFY(!late.isEmpty());
        QVERIFY(waitForReturn(late, &reply));
        QCOMPARE(reply["code"].toInt(), 422);
    }

    // An engine destroyed right after its logout, with a backlog still on
    // its way to the service, must not lose the logout with the backlog:
    // the service would take the user as dropped. The service here runs in
    // a thread of its own (so that it answers while this thread waits in
    // the destroy) and lets a connection send far more at once than the
    // demo server does, so that the backlog is more than the kernel takes.
    void logoutReachesTheServiceWhenDestroyedAtOnce()
    {
        merisk::EngineServiceConfig config;
        config.signingKey = signingKey();
        // The backlog below is 120 * 61,440 = 7,372,800 bytes, far under these 64 MiB limits, so
        // throttling doesn't interfere.
        config.initialInboundBytes = 64 * 1024 * 1024;
        config.maxInboundBurstBytes = 64 * 1024 * 1024;
        config.maxInboundBytesPerSec = 64 * 1024 * 1024;
        QThread thread;
        thread.start();
        auto *service = new merisk::EngineService(config);
        service->moveToThread(&thread);
        quint16 port = 0;
        // From the move on, the service is touched only in its own thread. Blocking calls make it
        // safe to capture locals by reference, and a failed listen leaves the port at 0.
        QMetaObject::invokeMethod(
            service, [&] { port = service->listen(QHostAddress::LocalHost, 0) ? service->port() : 0; },
            Qt::BlockingQueuedConnection);
        // Also runs when a check fails. The service is deleted in its own thread while that still
        // has an event loop, and the thread must have finished before the QThread object is
        // destroyed.
        auto stopService = qScopeGuard([&] {
            QMetaObject::invokeMethod(service, [service] { delete service; }, Qt::BlockingQueuedConnection);
            thread.quit();
            thread.wait();
        });
        QVERIFY(port != 0);
        setServiceUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port).toUtf8().constData());

        // Static because a message handler is a plain function pointer and can't capture. The lock
        // is needed as the service's thread logs while this one reads.
        static QMutex lock;
        static QStringList warnings;
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type == QtWarningMsg) {
                QMutexLocker locked(&lock);
                warnings << text;
            }
        });
        auto restoreHandler = qScopeGuard([previous] { qInstallMessageHandler(previous); });

        m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
        QVERIFY(m_engine);
        QCOMPARE(m_engine->login(token(merisk::TokenKind::Rtm, "carol").constData(), "carol"), 0);
        QVERIFY(m_recorder->waitFor(
            "onLoginResult", [](const QJsonObject &o) { return o["code"].toInt() == 0; }, 5000));
        const QByteArray bulk(60 * 1024, 'x');
        for (int i = 0; i < 120; ++i)
            QVERIFY(m_engine->sendUserMessageOutsideRoom("nobody_here", bulk.constData()) > 0);
        // Nothing may wait between these two calls: the backlog must still be queued when the
        // destroy begins.
        m_engine->logout();
        destroyRTCVideo();
        m_engine = nullptr;

        // The service has read it all once the connection is gone.
        QVERIFY(waitUntil(
            [&] {
                // Starts at -1 so that a call that didn't run can't pass for zero connections.
                int connections = -1;
                QMetaObject::invokeMethod(
                    service, [&] { connections = service->connectionCount(); }, Qt::BlockingQueuedConnection);
                return connections == 0;
            },
            5000));
        QMutexLocker locked(&lock);
        QVERIFY2(!warnings.join('\n').contains("dropped without logging out"), qPrintable(warnings.join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestVideoCallServer)
#include "tst_videocall_server.moc"

// The app server's link to the engine service, both in this process and
// talking over loopback sockets: users are plain WebSocket peers speaking
// the service's protocol, as engines do.

#include "server/app_server/app_handlers.h"
#include "server/app_server/app_messaging.h"
#include "server/app_server/app_store.h"
#include "server/app_server/room_store.h"
#include "server/app_server/rts_events.h"
#include "server/app_server/videocall_rooms.h"
#include "server/common/signed_token.h"
#include "server/engine_service/engine_service.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Runs a real engine service, an in-memory login store and the app server's messaging link
// together, and drives them with WebSocket peers that exchange JSON frames. Before each test,
// init() builds service, rooms, events and messaging in that order and waits until the link is
// logged in; cleanup() releases them in reverse. User sends frames and searches what it has
// received for the answer, with the waits keeping the event loop turning. Tests compare what the
// users were told, the seats in m_rooms and the members of the engine room in m_service. Tests
// needing other limits or timings swap parts of the fixture in place and keep the port.
const QByteArray kKey = QByteArrayLiteral("app-messaging-test-signing-key-0123456789");
const QString kAppId = QStringLiteral("merisk_demo_app");
// One name in three roles that must agree: the uid the service expects for the app server, the url
// a user names in server_params, and the sender that fromAppServer() filters on.
const QString kAppServer = QStringLiteral("merisk_app_server");
const QString kAlice = QStringLiteral("1111111111");
const QString kBob = QStringLiteral("2222222222");
const QString kAliceToken = QStringLiteral("alice-login-token-abcdefghijklmnop");
const QString kBobToken = QStringLiteral("bob-login-token-abcdefghijklmnopqr");
// Short enough for a room to close by itself within the 3000 ms waits. Tests with more steps than
// fit in it switch to useLongRooms() or build their own rooms.
constexpr qint64 kRoomLimitMs = 400;

// Polls the condition and runs the event loop for 5 ms between checks; a blocking sleep would stop
// the sockets and timers the condition depends on. The condition is checked before the clock, so
// one that already holds succeeds even with a timeout of 0.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(5);
    }
    return true;
}

// Signs with the same key, app id and one-hour lifetime that the fixture's service is configured
// to meet. The server claim is filled only for the server_params signature and stays empty for a
// login.
QByteArray sign(merisk::TokenKind kind, const QString &userId, const QString &server = QString())
{
    merisk::TokenClaims claims;
    claims.kind = kind;
    claims.appId = kAppId;
    claims.userId = userId;
    claims.server = server;
    claims.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
    return merisk::signToken(kKey, claims);
}

QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A user's engine reduced to the frames it sends and receives.
class User {
public:
    // The handler captures this, so a User has to stay at one address; tests that need many or
    // replaceable users hold them by unique_ptr. Received frames are only ever appended. Text that
    // is not a JSON object becomes an empty object, which matches no frame type.
    User(QString id, QString loginToken)
        : m_id(std::move(id))
        , m_loginToken(std::move(loginToken))
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            m_frames << QJsonDocument::fromJson(text.toUtf8()).object();
        });
    }

    // Goes through connect, login and server_params in turn, each waiting for its answer, and
    // gives up at the first that fails. Sequence numbers 1 and 2 are used here, which is why m_seq
    // starts higher.
    bool connectAndLogIn(quint16 port)
    {
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        // open() returns before the connection exists, so the login frame has to wait for the
        // connected state.
        if (!waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 3000))
            return false;
        send({{"type", "login"}, {"seq", 1}, {"app_id", kAppId}, {"user_id", m_id},
            {"token", QString::fromLatin1(sign(merisk::TokenKind::Rtm, m_id))}});
        // The default of -1 keeps a result without a code from passing as 0, the value for
        // success. The check for 200 below needs no such default.
        if (!waitFor("login_result", [](const QJsonObject &f) { return f.value("code").toInt(-1) == 0; }))
            return false;
        send({{"type", "server_params"}, {"seq", 2}, {"url", kAppServer},
            {"signature", QString::fromLatin1(sign(merisk::TokenKind::Srv, m_id, kAppServer))}});
        return waitFor("server_params_result", [](const QJsonObject &f) { return f.value("code").toInt() == 200; });
    }

    // A server message as the client's session builds it; the send result
    // tells whether the app server was there to take it.
    int request(const QString &event, const QString &requestId, const QString &roomId)
    {
        // The content is nested as text twice: it becomes a JSON string inside the envelope, and
        // the envelope becomes a string inside the frame's message field.
        const QJsonObject content{{"login_token", m_loginToken}, {"user_id", m_id}, {"room_id", roomId}};
        const QJsonObject envelope{{"app_id", kAppId}, {"room_id", ""}, {"user_id", m_id}, {"event_name", event},
            {"content", QString::fromUtf8(QJsonDocument(content).toJson())}, {"request_id", requestId},
            {"device_id", "fedcba9876543210fedcba9876543210"}};
        // A fresh id for each message keeps waitFor() from matching the send_result of an earlier
        // one, since old frames stay in the list.
        const int id = ++m_msgId;
        send({{"type", "server_message"}, {"msg_id", id}, {"message", compact(envelope)}});
        QJsonObject result;
        // Both a missing send_result and one without an error field come out as -1, so only an
        // explicit 0 counts as delivered. This says nothing of the app server's own answer, which
        // arrives later as a message.
        if (!waitFor("send_result", [id](const QJsonObject &f) { return f.value("msg_id").toInt() == id; }, &result))
            return -1;
        return result.value("error").toInt(-1);
    }

    // The app server's messages to this user, parsed.
    QList<QJsonObject> fromAppServer() const
    {
        // Filters and parses the whole history on each call, so the result is a snapshot in order
        // of arrival.
        QList<QJsonObject> out;
        for (const QJsonObject &f : m_frames) {
            if (f.value("type").toString() == "message" && f.value("from").toString() == kAppServer)
                out << QJsonDocument::fromJson(f.value("message").toString().toUtf8()).object();
        }
        return out;
    }
    bool waitForAppServer(const std::function<bool(const QJsonObject &)> &match, QJsonObject *found = nullptr,
        int timeoutMs = 3000) const
    {
        // Messages that came before the call count too, and the oldest match wins. A caller
        // therefore has to match on something unique, such as a request id, when similar messages
        // may already be there. On a timeout, found is left as it was.
        return waitUntil(
            [&] {
                for (const QJsonObject &m : fromAppServer()) {
                    if (match(m)) {
                        if (found)
                            *found = m;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }

    // A request and its answer from the app server.
    QJsonObject ask(const QString &event, const QString &roomId)
    {
        // The ids run per User, for example 1111111111-1 and then 1111111111-2, so each reply can
        // be told from earlier ones.
        const QString requestId = QStringLiteral("%1-%2").arg(m_id).arg(++m_requests);
        // An undelivered request gives an empty object, and so does a reply that never comes. Its
        // code reads as 0, so callers comparing with 200 or 409 fail rather than pass by accident.
        if (request(event, requestId, roomId) != 0)
            return {};
        QJsonObject reply;
        waitForAppServer([&](const QJsonObject &m) { return m.value("request_id") == requestId; }, &reply);
        return reply;
    }
    // The room token of a seat the app server gave, empty when refused.
    QString takeSeat(const QString &roomId)
    {
        const QJsonObject reply = ask("videocallJoinRoom", roomId);
        return reply.value("code").toInt() == 200 ? reply["response"].toObject().value("rtc_token").toString()
                                                    : QString();
    }
    // The engine room's answer, as the engine sees it.
    int joinEngineRoom(const QString &roomId, const QString &token) { return joinResult(sendJoin(roomId, token)); }
    // Sending is kept apart from joinResult() so that a test can look at the service while a join
    // is still unanswered. The returned sequence number is what ties the later answer to this
    // frame.
    int sendJoin(const QString &roomId, const QString &token)
    {
        const int seq = ++m_seq;
        send({{"type", "join"}, {"seq", seq}, {"room_id", roomId}, {"user_id", m_id}, {"app_id", kAppId},
            {"token", token}, {"extra_info", "{}"}, {"streams", QJsonObject{}}});
        return seq;
    }
    // Gives -9999 when no answer comes in time or it has no code, which keeps silence apart from
    // the refusals -1000 and -1001 that tests expect.
    int joinResult(int seq)
    {
        QJsonObject result;
        if (!waitFor("join_result", [seq](const QJsonObject &f) { return f.value("seq").toInt() == seq; }, &result))
            return -9999;
        return result.value("code").toInt(-9999);
    }
    // Waits for nothing; a caller has to watch for the effect, such as the seat disappearing from
    // m_rooms.
    void leaveEngineRoom(const QString &roomId) { send({{"type", "leave"}, {"room_id", roomId}}); }
    // What only the app server may send; the code of the error it gets.
    QString sendSeatFrame(const QString &roomId)
    {
        // The user tries to seat itself. If no error about seat_add arrives, the result is an
        // empty string, so a frame that was silently accepted fails the comparison.
        send({{"type", "seat_add"}, {"room_id", roomId}, {"user_id", m_id}});
        QJsonObject error;
        waitFor("error", [](const QJsonObject &f) { return f.value("about") == "seat_add"; }, &error);
        return error.value("code").toString();
    }
    bool wasRemovedFrom(const QString &roomId, const QString &reason)
    {
        // Room and reason must both match, so being removed by the app server is not mistaken for
        // the room closing at its limit.
        return waitFor("room_removed", [&](const QJsonObject &f) {
            return f.value("room_id").toString() == roomId && f.value("reason").toString() == reason;
        });
    }
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // abort() drops the connection at once without a closing handshake, so the service sees a lost
    // connection rather than a polite goodbye.
    void close() { m_socket.abort(); }

private:
    void send(const QJsonObject &frame) { m_socket.sendTextMessage(compact(frame)); }
    // Searches from the oldest frame and never removes a match, so a second wait with the same
    // condition finds the same frame again. Conditions for repeated exchanges need a sequence
    // number or message id.
    bool waitFor(const QString &type, const std::function<bool(const QJsonObject &)> &match,
        QJsonObject *found = nullptr)
    {
        return waitUntil(
            [&] {
                // qAsConst keeps the loop from detaching the shared list. The loop does not run
                // events, so no frame can be appended while it iterates.
                for (const QJsonObject &f : qAsConst(m_frames)) {
                    if (f.value("type").toString() == type && match(f)) {
                        if (found)
                            *found = f;
                        return true;
                    }
                }
                return false;
            },
            3000);
    }

    QString m_id;
    QString m_loginToken;
    QWebSocket m_socket;
    QList<QJsonObject> m_frames;
    int m_msgId = 0;
    // Joins start at 11, clear of the 1 and 2 used while logging in.
    int m_seq = 10;
    int m_requests = 0;
};

// Pads to two digits so that ids have ten digits like the other users': 3 gives 3000000003 and 12
// gives 3000000012.
QString crowdMember(int i)
{
    return QStringLiteral("30000000%1").arg(i, 2, 10, QLatin1Char('0'));
}

// The number is not padded here, so 3 gives crowd-login-token-3 and the fixed tail. initTestCase()
// stores the hash of this same text, so both sides have to use this function.
QString crowdToken(int i)
{
    return QStringLiteral("crowd-login-token-%1-abcdefghijklmnop").arg(i);
}

constexpr int kCrowd = 13; // one more than a room holds

} // namespace

class TestAppMessaging : public QObject {
    Q_OBJECT

private:
    // Opened once and shared by all tests, while the parts below are rebuilt for each one.
    // m_events is built on *m_rooms and m_messaging on *m_events, so they must be released from
    // the bottom up.
    merisk::AppStore m_store;
    std::unique_ptr<merisk::EngineService> m_service;
    std::unique_ptr<merisk::VideoCallRooms> m_rooms;
    std::unique_ptr<merisk::RtsEvents> m_events;
    std::unique_ptr<merisk::AppMessaging> m_messaging;
    // The port actually bound. options() builds the link's address from it, so the service has to
    // be listening before options() is called.
    quint16 m_port = 0;

    static merisk::EngineServiceConfig serviceConfig()
    {
        merisk::EngineServiceConfig config;
        config.signingKey = kKey;
        config.appServerUid = kAppServer;
        config.appId = kAppId;
        return config;
    }

    bool startService(quint16 port, const merisk::EngineServiceConfig &config = serviceConfig())
    {
        // The assignment destroys any previous service before listen() runs, which frees its port
        // for the new one. Port 0 lets the system choose a free port; a given port brings the
        // service back where the link expects it.
        m_service = std::make_unique<merisk::EngineService>(config);
        if (!m_service->listen(QHostAddress::LocalHost, port))
            return false;
        m_port = m_service->port();
        return true;
    }

    merisk::AppMessagingOptions options() const
    {
        // Two tests lean on these times: comesBackAfterTheServiceRestarts() measures against the
        // 200 ms reconnect maximum, and keepsTheLinkAliveWhileIdle() needs the 100 ms ping to be
        // shorter than its 300 ms idle limit.
        merisk::AppMessagingOptions o;
        o.serviceUrl = QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(m_port));
        o.appServerUid = kAppServer;
        o.appId = kAppId;
        o.signingKey = kKey;
        o.pingIntervalMs = 100;
        o.deadAfterMs = 1000;
        o.connectTimeoutMs = 1000;
        o.reconnectInitialMs = 50;
        o.reconnectMaxMs = 200;
        return o;
    }

private slots:
    void initTestCase()
    {
        // Logins are stored as hashes, while users send the plain token in their requests. They
        // last an hour, so none runs out during the tests.
        QString error;
        QVERIFY2(m_store.open(QStringLiteral(":memory:"), &error), qPrintable(error));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        using H = merisk::AppHandlers;
        QCOMPARE(m_store.addLogin(kAlice, "Alice", H::hashLoginToken(kAliceToken), now, now + 3600),
            merisk::AppStore::Insert::Ok);
        QCOMPARE(m_store.addLogin(kBob, "Bob", H::hashLoginToken(kBobToken), now, now + 3600),
            merisk::AppStore::Insert::Ok);
        for (int i = 0; i < kCrowd; ++i)
            QCOMPARE(m_store.addLogin(crowdMember(i), "Crowd", H::hashLoginToken(crowdToken(i)), now, now + 3600),
                merisk::AppStore::Insert::Ok);
    }

    // Rooms that outlive the test's steps, for the tests that are not about
    // the time limit.
    bool useLongRooms()
    {
        // Messaging and events refer to the rooms about to be replaced, so they go first. Qt Test
        // does not run this slot as a test because it returns a value.
        m_messaging.reset();
        m_events.reset();
        m_rooms = std::make_unique<merisk::VideoCallRooms>(merisk::VideoCallRooms::Limits());
        merisk::RtsSettings settings;
        settings.signingKey = kKey;
        settings.appId = kAppId;
        m_events = std::make_unique<merisk::RtsEvents>(m_store, *m_rooms, settings);
        m_messaging = std::make_unique<merisk::AppMessaging>(*m_events, options());
        // The spy has to attach to the new link, and before start(), or the login could go
        // unnoticed.
        QSignalSpy loggedIn(m_messaging.get(), &merisk::AppMessaging::loggedIn);
        m_messaging->start();
        return loggedIn.wait(3000);
    }

    // The same app server meets a new service on the same port, as after a
    // restart of the service alone; it logs in again and tells its rooms.
    bool replaceService(const merisk::EngineServiceConfig &config)
    {
        // Watches the link that exists now, so a test that also calls useLongRooms() must do that
        // first. Otherwise the new service would be told the rooms of a link that is then thrown
        // away.
        QSignalSpy loggedIn(m_messaging.get(), &merisk::AppMessaging::loggedIn);
        const quint16 port = m_port;
        // The old service has to let go of the port before the new one can listen on it.
        m_service.reset();
        if (!startService(port, config))
            return false;
        // Being logged in is not enough: the service follows the app server's rooms only as a
        // second step, and tests about seats depend on it.
        return loggedIn.wait(3000) && waitUntil([this] { return m_service->followsAppServerRooms(); }, 2000);
    }

    void init()
    {
        // Comes first because options() below needs the port.
        QVERIFY(startService(0));
        merisk::VideoCallRooms::Limits limits;
        limits.timeLimitMs = kRoomLimitMs;
        m_rooms = std::make_unique<merisk::VideoCallRooms>(limits);
        merisk::RtsSettings settings;
        settings.signingKey = kKey;
        settings.appId = kAppId;
        m_events = std::make_unique<merisk::RtsEvents>(m_store, *m_rooms, settings);
        m_messaging = std::make_unique<merisk::AppMessaging>(*m_events, options());
        QSignalSpy loggedIn(m_messaging.get(), &merisk::AppMessaging::loggedIn);
        m_messaging->start();
        QVERIFY(loggedIn.wait(3000));
        QVERIFY(m_service->isOnline(kAppServer));
        // Waits for the rooms to be handed over as well, so that no test starts with joins held
        // back or judged without seats.
        QVERIFY(waitUntil([this] { return m_service->followsAppServerRooms(); }, 2000));
    }

    void cleanup()
    {
        // Takes the chain down from its users to what they use, with the service last. Qt Test
        // calls this after a failed test too, and resetting a pointer that is already empty does
        // nothing.
        m_messaging.reset();
        m_events.reset();
        m_rooms.reset();
        m_service.reset();
    }

    void answersGoToTheSenderAndNoticesToTheMembers()
    {
        User alice(kAlice, kAliceToken);
        User bob(kBob, kBobToken);
        QVERIFY(alice.connectAndLogIn(m_port));
        QVERIFY(bob.connectAndLogIn(m_port));

        // The first letter of a request id names its sender, which lets the checks at the end spot
        // an answer that went to the wrong user.
        QCOMPARE(alice.request("videocallJoinRoom", "a1", "call_7"), 0);
        QJsonObject reply;
        QVERIFY(alice.waitForAppServer([](const QJsonObject &m) { return m.value("request_id") == "a1"; }, &reply));
        QCOMPARE(reply.value("message_type").toString(), QStringLiteral("return"));
        QCOMPARE(reply.value("code").toInt(), 200);
        QVERIFY(!reply.value("response").toObject().value("rtc_token").toString().isEmpty());

        QCOMPARE(bob.request("videocallJoinRoom", "b1", "call_7"), 0);
        QVERIFY(bob.waitForAppServer([](const QJsonObject &m) { return m.value("request_id") == "b1"; }));
        // The service passes on an event name it need not know, so sending succeeds with 0; it is
        // the app server that answers 400.
        QCOMPARE(bob.request("videocallTeleport", "b2", "call_7"), 0);
        QVERIFY(bob.waitForAppServer([](const QJsonObject &m) { return m.value("request_id") == "b2"; }, &reply));
        QCOMPARE(reply.value("code").toInt(), 400);

        // The room's time runs out without any request: the timer sends the
        // notice to both.
        auto isClose = [](const QJsonObject &m) {
            return m.value("message_type") == "inform" && m.value("event") == "videocallOnCloseRoom"
                && m.value("data").toObject().value("room_id") == "call_7";
        };
        QVERIFY(alice.waitForAppServer(isClose));
        QVERIFY(bob.waitForAppServer(isClose));
        // Each saw its own answers only.
        for (const QJsonObject &m : alice.fromAppServer())
            QVERIFY(!m.value("request_id").toString().startsWith('b'));
        for (const QJsonObject &m : bob.fromAppServer())
            QVERIFY(!m.value("request_id").toString().startsWith('a'));
        // The room itself is gone, not merely announced as closed.
        QCOMPARE(m_rooms->roomCount(), 0);
    }

    void comesBackAfterTheServiceRestarts_data()
    {
        QTest::addColumn<int>("outageMs");
        QTest::newRow("back at once") << 0;
        // Long enough for several doublings past the cap: without it the
        // next attempt would come about 650 ms after the service is back.
        QTest::newRow("after a long outage") << 2500;
    }
    void comesBackAfterTheServiceRestarts()
    {
        QFETCH(int, outageMs);
        // Both spies are in place before the service goes away, so neither the loss nor the new
        // login can slip past.
        QSignalSpy lost(m_messaging.get(), &merisk::AppMessaging::linkLost);
        QSignalSpy loggedIn(m_messaging.get(), &merisk::AppMessaging::loggedIn);
        const quint16 port = m_port;
        m_service.reset();
        QVERIFY(lost.wait(2000));
        QVERIFY(!m_messaging->isLoggedIn());
        // The event loop runs on during the outage, so attempts to reconnect keep failing and the
        // pauses grow. Uncapped pauses of 50, 100, 200, 400, 800 and 1600 ms would end 3150 ms
        // after the loss, which is 650 ms after a 2500 ms outage. A cap of 200 ms brings the next
        // attempt much sooner.
        QTest::qWait(outageMs);
        QVERIFY(startService(port));

        // Within the longest pause plus a little, however long it was away.
        QElapsedTimer back;
        back.start();
        QVERIFY(loggedIn.wait(2000));
        // 200 is reconnectMaxMs from options() and 250 is the allowance for connecting and logging
        // in, so the two places have to change together.
        QVERIFY2(back.elapsed() < 200 + 250, qPrintable(QString::number(back.elapsed())));
        QVERIFY(m_service->isOnline(kAppServer));

        User alice(kAlice, kAliceToken);
        QVERIFY(alice.connectAndLogIn(m_port));
        QCOMPARE(alice.request("videocallClearUser", "again", ""), 0);
        QJsonObject reply;
        QVERIFY(alice.waitForAppServer([](const QJsonObject &m) { return m.value("request_id") == "again"; }, &reply));
        QCOMPARE(reply.value("code").toInt(), 200);
    }

    void keepsTheLinkAliveWhileIdle()
    {
        // The service drops peers silent for its idle time; the pings keep
        // the app server in even when no user writes.
        QSignalSpy lost(m_messaging.get(), &merisk::AppMessaging::linkLost);
        merisk::EngineServiceConfig config;
        config.signingKey = kKey;
        config.appServerUid = kAppServer;
        config.appId = kAppId;
        config.idleTimeoutMs = 300;
        // Replaces the running service in place, which costs the link its connection once; the
        // count at the end allows for exactly that.
        m_service = std::make_unique<merisk::EngineService>(config);
        QVERIFY(m_service->listen(QHostAddress::LocalHost, m_port));
        QVERIFY(waitUntil([this] { return m_service->isOnline(kAppServer); }, 2000));
        // More than three idle limits of 300 ms with no user traffic, so a link without pings
        // would have been dropped by now.
        QTest::qWait(1000);
        QVERIFY(m_service->isOnline(kAppServer));
        QCOMPARE(lost.count(), 1); // only the replacement of the first service
    }

    // What the app server decided binds the engine room: a seat given back,
    // never given, or of a closed room does not let anyone in, whatever
    // token they hold.
    void engineRoomFollowsTheSeats_data()
    {
        QTest::addColumn<QString>("story");
        QTest::newRow("left the call, old token") << "left";
        QTest::newRow("13 took a seat and left") << "crowd";
        QTest::newRow("room closed at its limit") << "closed";
        QTest::newRow("valid token, no seat ever") << "no seat";
        QTest::newRow("left, then seats itself") << "self-seated";
    }
    void engineRoomFollowsTheSeats()
    {
        QFETCH(QString, story);
        const QString room = QStringLiteral("call_31");
        // The answer to a token that is still valid but has no seat behind it. An expired token
        // without a seat gives -1000 instead, as oldTokenRejoinsOnlyWhileSeated() checks.
        constexpr int kRefused = -1001;
        if (story == "crowd") {
            // A User cannot be moved, so the vector holds pointers and can grow without touching
            // the objects.
            std::vector<std::unique_ptr<User>> crowd;
            QStringList tokens;
            for (int i = 0; i < kCrowd; ++i) {
                crowd.push_back(std::make_unique<User>(crowdMember(i), crowdToken(i)));
                QVERIFY(crowd.back()->connectAndLogIn(m_port));
                const QString token = crowd.back()->takeSeat(room);
                QVERIFY2(!token.isEmpty(), qPrintable(crowdMember(i)));
                // Each one gives the seat back before the next arrives, so all 13 get in although
                // a room holds 12. What remains is 13 tokens and no seat.
                QCOMPARE(crowd.back()->ask("videocallLeaveRoom", room).value("code").toInt(), 200);
                tokens << token;
            }
            for (int i = 0; i < kCrowd; ++i)
                QCOMPARE(crowd[i]->joinEngineRoom(room, tokens[i]), kRefused);
            QVERIFY(m_service->roomMembers(room).isEmpty());
            return;
        }

        User alice(kAlice, kAliceToken);
        QVERIFY(alice.connectAndLogIn(m_port));
        QString token;
        if (story == "no seat") {
            // Key, app, user, room and lifetime are all right, so the missing seat is the only
            // ground for the refusal at the end.
            merisk::TokenClaims claims;
            claims.kind = merisk::TokenKind::Rtc;
            claims.appId = kAppId;
            claims.userId = kAlice;
            claims.roomId = room;
            claims.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
            token = QString::fromLatin1(merisk::signToken(kKey, claims));
        } else {
            token = alice.takeSeat(room);
            QVERIFY(!token.isEmpty());
            // Shows that the token works while the seat is held, so the later refusal comes from
            // losing the seat and not from a bad token.
            QCOMPARE(alice.joinEngineRoom(room, token), 0);
            QCOMPARE(m_service->roomMembers(room), QStringList{kAlice});
            if (story == "left" || story == "self-seated") {
                QCOMPARE(alice.ask("videocallLeaveRoom", room).value("code").toInt(), 200);
                QVERIFY(alice.wasRemovedFrom(room, "removed"));
                if (story == "self-seated")
                    QCOMPARE(alice.sendSeatFrame(room), QStringLiteral("not_allowed"));
            } else {
                // Alice does nothing here; the wait simply outlasts the room's 400 ms.
                QVERIFY(alice.wasRemovedFrom(room, "closed")); // kRoomLimitMs
                QVERIFY(alice.waitForAppServer(
                    [](const QJsonObject &m) { return m.value("event") == "videocallOnCloseRoom"; }));
            }
            QVERIFY(m_service->roomMembers(room).isEmpty());
        }
        // Every story but the crowd's ends here with the same token that was issued or signed
        // above. After the self-seating attempt it also proves that the refused frame had no
        // effect.
        QCOMPARE(alice.joinEngineRoom(room, token), kRefused);
        QVERIFY(m_service->roomMembers(room).isEmpty());
    }

    // A member who leaves the engine room without telling the app server,
    // or whose connection dropped for longer than the grace period, frees
    // its seat and the screen it shared.
    void memberLeavingFreesSeatAndScreen_data()
    {
        QTest::addColumn<bool>("drops");
        QTest::newRow("left") << false;
        QTest::newRow("dropped, grace over") << true;
    }
    void memberLeavingFreesSeatAndScreen()
    {
        QFETCH(bool, drops);
        merisk::EngineServiceConfig config = serviceConfig();
        config.graceMs = 200;
        // Long rooms first, then the new service: replaceService() watches the current link, and
        // the 400 ms limit would close the room in the middle of the steps.
        QVERIFY(useLongRooms());
        QVERIFY(replaceService(config));
        const QString room = QStringLiteral("call_32");
        User alice(kAlice, kAliceToken);
        User bob(kBob, kBobToken);
        QVERIFY(alice.connectAndLogIn(m_port));
        QVERIFY(bob.connectAndLogIn(m_port));
        const QString aliceToken = alice.takeSeat(room);
        const QString bobToken = bob.takeSeat(room);
        QCOMPARE(alice.joinEngineRoom(room, aliceToken), 0);
        QCOMPARE(bob.joinEngineRoom(room, bobToken), 0);
        QCOMPARE(alice.ask("videocallStartShareScreen", room).value("code").toInt(), 200);
        // Bob is refused while Alice shares, which gives meaning to his success with the same
        // request after she has gone.
        QCOMPARE(bob.ask("videocallStartShareScreen", room).value("code").toInt(), 409);

        if (drops)
            alice.close();
        else
            alice.leaveEngineRoom(room);
        // The wait covers both rows: leaving takes effect at once, a dropped connection only after
        // the 200 ms grace period.
        QVERIFY(waitUntil([&] { return m_rooms->members(room) == QStringList{kBob}; }, 2000));
        QVERIFY(m_rooms->sharer(room).isEmpty());
        QCOMPARE(bob.ask("videocallStartShareScreen", room).value("code").toInt(), 200);
        QCOMPARE(m_service->roomMembers(room), QStringList{kBob});
    }

    // A seat whose user never brings an engine is given back.
    void seatNobodyTakesIsGivenBack()
    {
        merisk::EngineServiceConfig config = serviceConfig();
        // How long a seat may wait for its engine before it is given back; only Bob's is meant to
        // run into it.
        config.arrivalMs = 200;
        QVERIFY(useLongRooms());
        QVERIFY(replaceService(config));
        const QString room = QStringLiteral("call_33");
        User alice(kAlice, kAliceToken);
        User bob(kBob, kBobToken);
        QVERIFY(alice.connectAndLogIn(m_port));
        QVERIFY(bob.connectAndLogIn(m_port));
        QCOMPARE(alice.joinEngineRoom(room, alice.takeSeat(room)), 0);
        QVERIFY(!bob.takeSeat(room).isEmpty());
        // Checked straight away, while Bob's 200 ms are still running, to show that he did hold a
        // seat.
        QCOMPARE(m_rooms->members(room), (QStringList{kAlice, kBob}));
        QVERIFY(waitUntil([&] { return m_rooms->members(room) == QStringList{kAlice}; }, 2000));
        // Longer than arrivalMs, so a timer still running for Alice's seat would have gone off by
        // now.
        QTest::qWait(300);
        QCOMPARE(m_rooms->members(room), QStringList{kAlice}); // the one who came stays
    }

    // Room tokens are short-lived; an engine that comes back later with the
    // one it holds is let in while the seat is still its own.
    void oldTokenRejoinsOnlyWhileSeated()
    {
        qint64 offset = 0;
        merisk::EngineServiceConfig config = serviceConfig();
        // Long enough for Alice's seat to outlast the moment between her connection dropping and
        // her new one joining.
        config.graceMs = 5000;
        // The function reads offset anew on each call, so changing the variable moves the clock of
        // the service while it runs.
        config.nowSecs = [&offset] { return QDateTime::currentSecsSinceEpoch() + offset; };
        QVERIFY(useLongRooms());
        QVERIFY(replaceService(config));
        const QString room = QStringLiteral("call_34");
        auto alice = std::make_unique<User>(kAlice, kAliceToken);
        User bob(kBob, kBobToken);
        QVERIFY(alice->connectAndLogIn(m_port));
        QVERIFY(bob.connectAndLogIn(m_port));
        const QString aliceToken = alice->takeSeat(room);
        const QString bobToken = bob.takeSeat(room);
        QCOMPARE(alice->joinEngineRoom(room, aliceToken), 0);
        QCOMPARE(bob.ask("videocallLeaveRoom", room).value("code").toInt(), 200);

        // A jump of 600 s still leaves login tokens good, as sign() gives them 3600 s, so Alice
        // can log in again and only the room tokens are put to the test.
        offset = 600; // both tokens expired
        alice->close();
        alice = std::make_unique<User>(kAlice, kAliceToken);
        QVERIFY(alice->connectAndLogIn(m_port));
        // Both tokens are equally old; the seat alone makes the difference. Alice still has hers
        // and gets 0, while Bob gave his back and gets -1000.
        QCOMPARE(alice->joinEngineRoom(room, aliceToken), 0);
        QCOMPARE(bob.joinEngineRoom(room, bobToken), -1000);
        QCOMPARE(m_service->roomMembers(room), QStringList{kAlice});
    }

    // The rooms in the database carry a call over a restart of the whole
    // server: the engines come back with the tokens they hold, possibly
    // before the app server has logged in, and the app server still knows
    // its members and sharer.
    void callsSurviveARestartOfTheServer()
    {
        // Declared before the store so that it is destroyed after it, and the database is closed
        // by the time its directory is removed.
        QTemporaryDir dir;
        const QString dbPath = dir.filePath("rooms.sqlite");
        auto store = std::make_unique<merisk::RoomStore>();
        QString error;
        QVERIFY2(store->open(dbPath, &error), qPrintable(error));
        merisk::VideoCallRooms::Limits limits; // the whole 20 minutes
        // Captures store by reference, so the second call uses the store reopened after the
        // restart. It leaves out start(), which lets the test look at the rooms before the link is
        // up.
        auto startAppServer = [&] {
            m_rooms = std::make_unique<merisk::VideoCallRooms>(limits, merisk::VideoCallRooms::Clock(), store.get());
            merisk::RtsSettings settings;
            settings.signingKey = kKey;
            settings.appId = kAppId;
            m_events = std::make_unique<merisk::RtsEvents>(m_store, *m_rooms, settings);
            m_messaging = std::make_unique<merisk::AppMessaging>(*m_events, options());
        };
        // startAppServer() assigns m_rooms first, so the link and events built on the old rooms
        // have to be gone before it is called.
        m_messaging.reset();
        m_events.reset();
        m_rooms.reset();
        startAppServer();
        QSignalSpy loggedIn(m_messaging.get(), &merisk::AppMessaging::loggedIn);
        m_messaging->start();
        QVERIFY(loggedIn.wait(3000));

        const QString room = QStringLiteral("call_35");
        auto alice = std::make_unique<User>(kAlice, kAliceToken);
        auto bob = std::make_unique<User>(kBob, kBobToken);
        QVERIFY(alice->connectAndLogIn(m_port));
        QVERIFY(bob->connectAndLogIn(m_port));
        const QString aliceToken = alice->takeSeat(room);
        const QString bobToken = bob->takeSeat(room);
        QCOMPARE(alice->joinEngineRoom(room, aliceToken), 0);
        QCOMPARE(bob->joinEngineRoom(room, bobToken), 0);
        QCOMPARE(alice->ask("videocallStartShareScreen", room).value("code").toInt(), 200);

        // Everything in memory goes at once, as with kill -9.
        const quint16 port = m_port;
        m_messaging.reset();
        m_events.reset();
        m_rooms.reset();
        store.reset();
        m_service.reset();
        alice->close();
        bob->close();

        merisk::EngineServiceConfig config = serviceConfig();
        // A join may be held this long for the app server's rooms. It must exceed the 100 ms pause
        // below plus the time to reopen the store and log in.
        config.roomSyncWaitMs = 3000;
        QVERIFY(startService(port, config));
        alice = std::make_unique<User>(kAlice, kAliceToken);
        bob = std::make_unique<User>(kBob, kBobToken);
        QVERIFY(alice->connectAndLogIn(m_port));
        QVERIFY(bob->connectAndLogIn(m_port));
        // Joins sent before the app server is back wait for its rooms.
        const int aliceJoin = alice->sendJoin(room, aliceToken);
        QTest::qWait(100);
        // Confirms that the join really is early: the service has no rooms to judge it by, and has
        // not let Alice in on her token alone.
        QVERIFY(!m_service->followsAppServerRooms());
        QVERIFY(m_service->roomMembers(room).isEmpty());

        store = std::make_unique<merisk::RoomStore>();
        QVERIFY2(store->open(dbPath, &error), qPrintable(error));
        startAppServer();
        // The link has not been started yet, so these members can only have come from the
        // database.
        QCOMPARE(m_rooms->members(room), (QStringList{kAlice, kBob}));
        m_messaging->start();
        // Picks up the answer to the join sent before the restart was complete, by its sequence
        // number, instead of sending a new one.
        QCOMPARE(alice->joinResult(aliceJoin), 0);
        QCOMPARE(bob->joinEngineRoom(room, bobToken), 0);
        QCOMPARE(alice->ask("videocallReconnect", room).value("code").toInt(), 200);
        QCOMPARE(bob->ask("videocallReconnect", room).value("code").toInt(), 200);
        // The refusal shows that Alice's screen sharing came back along with the seats.
        QCOMPARE(bob->ask("videocallStartShareScreen", room).value("code").toInt(), 409);
        QCOMPARE(m_service->roomMembers(room), (QStringList{kAlice, kBob}));
        // The rooms were given a pointer to the local store, so they and what is built on them go
        // before it leaves scope; cleanup() would run too late.
        m_messaging.reset();
        m_events.reset();
        m_rooms.reset();
    }
};

// Runs the tests under a QCoreApplication, whose event loop the sockets and timers need, without
// any GUI. The moc output is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestAppMessaging)
#include "tst_app_messaging.moc"

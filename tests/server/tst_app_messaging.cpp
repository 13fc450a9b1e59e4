// The app server's link to the engine service, both in this process and
// talking over loopback sockets: users are plain WebSocket peers speaking
// the service's protocol, as engines do.

#include "server/app_server/app_handlers.h"
#include "server/app_server/app_messaging.h"
#include "server/app_server/app_store.h"
#include "server/app_server/rts_events.h"
#include "server/app_server/videocall_rooms.h"
#include "server/common/signed_token.h"
#include "server/engine_service/engine_service.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QWebSocket>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const QByteArray kKey = QByteArrayLiteral("app-messaging-test-signing-key-0123456789");
const QString kAppId = QStringLiteral("merisk_demo_app");
const QString kAppServer = QStringLiteral("merisk_app_server");
const QString kAlice = QStringLiteral("1111111111");
const QString kBob = QStringLiteral("2222222222");
const QString kAliceToken = QStringLiteral("alice-login-token-abcdefghijklmnop");
const QString kBobToken = QStringLiteral("bob-login-token-abcdefghijklmnopqr");
constexpr qint64 kRoomLimitMs = 400;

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
    User(QString id, QString loginToken)
        : m_id(std::move(id))
        , m_loginToken(std::move(loginToken))
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            m_frames << QJsonDocument::fromJson(text.toUtf8()).object();
        });
    }

    bool connectAndLogIn(quint16 port)
    {
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        if (!waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 3000))
            return false;
        send({{"type", "login"}, {"seq", 1}, {"app_id", kAppId}, {"user_id", m_id},
            {"token", QString::fromLatin1(sign(merisk::TokenKind::Rtm, m_id))}});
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
        const QJsonObject content{{"login_token", m_loginToken}, {"user_id", m_id}, {"room_id", roomId}};
        const QJsonObject envelope{{"app_id", kAppId}, {"room_id", ""}, {"user_id", m_id}, {"event_name", event},
            {"content", QString::fromUtf8(QJsonDocument(content).toJson())}, {"request_id", requestId},
            {"device_id", "fedcba9876543210fedcba9876543210"}};
        const int id = ++m_msgId;
        send({{"type", "server_message"}, {"msg_id", id}, {"message", compact(envelope)}});
        QJsonObject result;
        if (!waitFor("send_result", [id](const QJsonObject &f) { return f.value("msg_id").toInt() == id; }, &result))
            return -1;
        return result.value("error").toInt(-1);
    }

    // The app server's messages to this user, parsed.
    QList<QJsonObject> fromAppServer() const
    {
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

    void close() { m_socket.abort(); }

private:
    void send(const QJsonObject &frame) { m_socket.sendTextMessage(compact(frame)); }
    bool waitFor(const QString &type, const std::function<bool(const QJsonObject &)> &match,
        QJsonObject *found = nullptr)
    {
        return waitUntil(
            [&] {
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
};

} // namespace

class TestAppMessaging : public QObject {
    Q_OBJECT

private:
    merisk::AppStore m_store;
    std::unique_ptr<merisk::EngineService> m_service;
    std::unique_ptr<merisk::VideoCallRooms> m_rooms;
    std::unique_ptr<merisk::RtsEvents> m_events;
    std::unique_ptr<merisk::AppMessaging> m_messaging;
    quint16 m_port = 0;

    bool startService(quint16 port)
    {
        merisk::EngineServiceConfig config;
        config.signingKey = kKey;
        config.appServerUid = kAppServer;
        config.appId = kAppId;
        m_service = std::make_unique<merisk::EngineService>(config);
        if (!m_service->listen(QHostAddress::LocalHost, port))
            return false;
        m_port = m_service->port();
        return true;
    }

    merisk::AppMessagingOptions options() const
    {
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
        QString error;
        QVERIFY2(m_store.open(QStringLiteral(":memory:"), &error), qPrintable(error));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        using H = merisk::AppHandlers;
        QCOMPARE(m_store.addLogin(kAlice, "Alice", H::hashLoginToken(kAliceToken), now, now + 3600),
            merisk::AppStore::Insert::Ok);
        QCOMPARE(m_store.addLogin(kBob, "Bob", H::hashLoginToken(kBobToken), now, now + 3600),
            merisk::AppStore::Insert::Ok);
    }

    void init()
    {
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
    }

    void cleanup()
    {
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

        QCOMPARE(alice.request("videocallJoinRoom", "a1", "call_7"), 0);
        QJsonObject reply;
        QVERIFY(alice.waitForAppServer([](const QJsonObject &m) { return m.value("request_id") == "a1"; }, &reply));
        QCOMPARE(reply.value("message_type").toString(), QStringLiteral("return"));
        QCOMPARE(reply.value("code").toInt(), 200);
        QVERIFY(!reply.value("response").toObject().value("rtc_token").toString().isEmpty());

        QCOMPARE(bob.request("videocallJoinRoom", "b1", "call_7"), 0);
        QVERIFY(bob.waitForAppServer([](const QJsonObject &m) { return m.value("request_id") == "b1"; }));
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
        QSignalSpy lost(m_messaging.get(), &merisk::AppMessaging::linkLost);
        QSignalSpy loggedIn(m_messaging.get(), &merisk::AppMessaging::loggedIn);
        const quint16 port = m_port;
        m_service.reset();
        QVERIFY(lost.wait(2000));
        QVERIFY(!m_messaging->isLoggedIn());
        QTest::qWait(outageMs);
        QVERIFY(startService(port));

        // Within the longest pause plus a little, however long it was away.
        QElapsedTimer back;
        back.start();
        QVERIFY(loggedIn.wait(2000));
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
        m_service = std::make_unique<merisk::EngineService>(config);
        QVERIFY(m_service->listen(QHostAddress::LocalHost, m_port));
        QVERIFY(waitUntil([this] { return m_service->isOnline(kAppServer); }, 2000));
        QTest::qWait(1000);
        QVERIFY(m_service->isOnline(kAppServer));
        QCOMPARE(lost.count(), 1); // only the replacement of the first service
    }
};

QTEST_GUILESS_MAIN(TestAppMessaging)
#include "tst_app_messaging.moc"

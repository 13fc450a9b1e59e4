// The engine service with real Janus media servers: where rooms are placed,
// when media rooms come and go, what a join answer hands out, and that no
// one without those credentials gets into a media room. Runs in a network
// namespace of its own (scripts/netns-run) with Janus from scripts/media-server.

#include "integration/test_pki.h"
#include "media_server_process.h"
#include "test_tokens.h"

#include "server/engine_service/engine_service.h"
#include "server/engine_service/janus_token.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <cstdio>
#include <memory>

using namespace zentra_test;

namespace {

const char kVideoRoom[] = "janus.plugin.videoroom";
constexpr int kGraceMs = 200;
constexpr int kRequestTimeoutMs = 1500;
constexpr int kKeepaliveMs = 200;
// VideoRoom error codes
constexpr int kMissingElement = 429;
constexpr int kUnauthorized = 433;
constexpr int kNoSuchFeed = 428;

QStringList g_log;
QMutex g_logMutex;

void captureLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&g_logMutex);
    g_log << message;
}

int logLinesWith(const QString &text)
{
    QMutexLocker lock(&g_logMutex);
    return int(std::count_if(g_log.cbegin(), g_log.cend(), [&](const QString &l) { return l.contains(text); }));
}

// An engine as the service sees it: join and leave frames.
class EngineClient
{
public:
    explicit EngineClient(quint16 port)
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            m_frames << QJsonDocument::fromJson(text.toUtf8()).object();
        });
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    // The join answer, or an empty object when none came in time.
    QJsonObject join(const QString &room, const QString &uid)
    {
        const int seq = ++m_seq;
        send({{"type", "join"}, {"seq", seq}, {"room_id", room}, {"user_id", uid}, {"app_id", appId()},
              {"token", QString::fromLatin1(rtcToken(uid, room))}, {"extra_info", ""}, {"streams", QJsonObject()}});
        QJsonObject found;
        waitUntil(
            [&] {
                for (const QJsonObject &f : qAsConst(m_frames)) {
                    if (f["type"] == "join_result" && f["seq"].toInt() == seq) {
                        found = f;
                        return true;
                    }
                }
                return false;
            },
            8000);
        return found;
    }
    void leave(const QString &room) { send({{"type", "leave"}, {"room_id", room}}); }
    void drop() { m_socket.abort(); }

private:
    void send(const QJsonObject &f) { m_socket.sendTextMessage(QJsonDocument(f).toJson(QJsonDocument::Compact)); }

    QWebSocket m_socket;
    QList<QJsonObject> m_frames;
    int m_seq = 0;
};

// What a wss:// client that trusts only `caFile` verifies against.
QSslConfiguration trusting(const QString &caFile)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return tls;
}

// Speaks the Janus API the way an engine does: a session, a VideoRoom
// handle, plugin requests. `token` goes into every request when not empty.
class JanusClient
{
public:
    JanusClient(const QString &url, QString token, const QSslConfiguration &tls = QSslConfiguration())
        : m_token(std::move(token))
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            m_frames << QJsonDocument::fromJson(text.toUtf8()).object();
        });
        if (!tls.isNull())
            m_socket.setSslConfiguration(tls);
        bool refused = false;
        QObject::connect(&m_socket, &QWebSocket::disconnected, [&refused] { refused = true; });
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("Sec-WebSocket-Protocol", "janus-protocol");
        m_socket.open(request);
        waitUntil([&] { return refused || m_socket.state() == QAbstractSocket::ConnectedState; }, 5000);
        m_socket.disconnect(&m_socket, &QWebSocket::disconnected, nullptr, nullptr);
    }

    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // 0 when Janus accepted, else its error code (-1: no answer).
    int createSession()
    {
        const QJsonObject a = call({{"janus", "create"}});
        m_session = a["data"].toObject()["id"].toVariant().toLongLong();
        return code(a);
    }
    int attach()
    {
        const QJsonObject a = call({{"janus", "attach"}, {"plugin", kVideoRoom}});
        m_handle = a["data"].toObject()["id"].toVariant().toLongLong();
        return code(a);
    }
    // The VideoRoom's answer ("plugindata.data"); asynchronous requests
    // (join) answer with an event after an ack.
    QJsonObject plugin(const QJsonObject &body)
    {
        const QJsonObject a = call({{"janus", "message"}, {"body", body}});
        return a["plugindata"].toObject()["data"].toObject();
    }
    bool exists(qint64 room) { return plugin({{"request", "exists"}, {"room", room}})["exists"].toBool(); }

private:
    static int code(const QJsonObject &a)
    {
        if (a.isEmpty())
            return -1;
        return a["janus"] == "success" ? 0 : a["error"].toObject()["code"].toInt(-1);
    }

    QJsonObject call(QJsonObject message)
    {
        const QString transaction = QString::number(++m_transaction);
        message.insert("transaction", transaction);
        if (!m_token.isEmpty())
            message.insert("token", m_token);
        if (m_session)
            message.insert("session_id", m_session);
        if (m_handle)
            message.insert("handle_id", m_handle);
        m_socket.sendTextMessage(QJsonDocument(message).toJson(QJsonDocument::Compact));
        QJsonObject found;
        waitUntil(
            [&] {
                for (const QJsonObject &f : qAsConst(m_frames)) {
                    if (f["transaction"] == transaction && f["janus"] != "ack") {
                        found = f;
                        return true;
                    }
                }
                return false;
            },
            5000);
        return found;
    }

    QWebSocket m_socket;
    QString m_token;
    QList<QJsonObject> m_frames;
    qint64 m_session = 0;
    qint64 m_handle = 0;
    int m_transaction = 0;
};

QJsonObject publisherJoin(qint64 room, const QJsonValue &pin, const QString &uid)
{
    QJsonObject body{{"request", "join"}, {"ptype", "publisher"}, {"room", room},
                     {"display", QString::fromUtf8(QJsonDocument(QJsonObject{{"uid", uid}, {"stream", 0}})
                                                       .toJson(QJsonDocument::Compact))}};
    if (!pin.isUndefined())
        body.insert("pin", pin);
    return body;
}

} // namespace

class TestMediaRooms : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void roomsSpreadOverServers();
    void mediaRoomLivesAsLongAsTheRoom();
    void outsidersAreRefused_data();
    void outsidersAreRefused();
    void unreachableServerMeansNoMedia();
    void silentServerDoesNotHoldJoins();
    void roomComesBackWithItsServer();
    void mediaServerOverTls_data();
    void mediaServerOverTls();

private:
    std::unique_ptr<merisk::EngineService> startService(const QStringList &urls, const QString &caFile = QString());
    // A token as the service signs it, for checking what Janus holds.
    QString ownToken(qint64 lifetimeSecs = 600, const QByteArray &secret = QByteArray()) const;

    QTemporaryDir m_dir;
    QString m_secrets;
    std::unique_ptr<MediaServerProcess> m_janus[2];
    merisk::MediaRoomsConfig m_media;
    // Janus on wss:// with a certificate of m_pki's CA; m_otherPki is a CA
    // that did not sign it.
    TestPki m_pki;
    TestPki m_otherPki;
    std::unique_ptr<MediaServerProcess> m_tlsJanus;
};

void TestMediaRooms::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("MERISK_NETNS"))
        qWarning("not inside scripts/netns-run: Janus listens on this machine's loopback");
    qInstallMessageHandler(captureLog);
    QVERIFY(m_dir.isValid());
    m_secrets = m_dir.filePath("media.secrets");
    for (int i = 0; i < 2; ++i) {
        m_janus[i] = std::make_unique<MediaServerProcess>(m_dir.filePath(QStringLiteral("janus%1").arg(i)), m_secrets);
        QString why;
        QVERIFY2(m_janus[i]->start(&why), qPrintable(why));
    }
    QString error;
    QVERIFY2(merisk::MediaRoomsConfig::load({m_janus[0]->url()}, m_secrets, &m_media, &error), qPrintable(error));

    QString why;
    QVERIFY2(TestPki::make(m_dir.filePath("pki"), QStringLiteral("Media test CA"), &m_pki, &why), qPrintable(why));
    QVERIFY2(TestPki::make(m_dir.filePath("other-pki"), QStringLiteral("Another CA"), &m_otherPki, &why),
             qPrintable(why));
    m_tlsJanus = std::make_unique<MediaServerProcess>(m_dir.filePath("janus-tls"), m_secrets);
    m_tlsJanus->useTls(m_pki.certFile(), m_pki.keyFile());
    QVERIFY2(m_tlsJanus->start(&why), qPrintable(why));
    QVERIFY2(m_tlsJanus->url().startsWith("wss://127.0.0.1:"), qPrintable(m_tlsJanus->url()));
}

void TestMediaRooms::init()
{
    QMutexLocker lock(&g_logMutex);
    g_log.clear();
}

void TestMediaRooms::cleanup()
{
    // Whatever a test did, none of the credentials reached the log.
    QMutexLocker lock(&g_logMutex);
    const QString all = g_log.join('\n');
    if (QTest::currentTestFailed())
        std::fprintf(stderr, "service log:\n%s\n", qPrintable(all));
    for (const auto *j : {m_janus[0].get(), m_janus[1].get(), m_tlsJanus.get()})
        QVERIFY2(j->running(), qPrintable(QStringLiteral("Janus ended: %1").arg(QString::fromUtf8(j->log().right(3000)))));
    QVERIFY(!all.contains(QString::fromUtf8(m_media.tokenSecret)));
    QVERIFY(!all.contains(QString::fromUtf8(m_media.adminKey)));
    QVERIFY(!all.contains(QStringLiteral(",janus,")));
}

void TestMediaRooms::cleanupTestCase()
{
    qInstallMessageHandler(nullptr);
    // Janus's own log, at the level the script sets, holds no credential
    // either. (It does print a refused token that names another plugin, as
    // the test's own "token for another plugin" row; ours name the VideoRoom.)
    for (auto *j : {m_janus[0].get(), m_janus[1].get(), m_tlsJanus.get()}) {
        if (!j)
            continue;
        j->stop();
        const QByteArray log = j->log();
        QVERIFY(log.contains("VideoRoom"));
        QVERIFY(!log.contains(m_media.tokenSecret));
        QVERIFY(!log.contains(m_media.adminKey));
        const int at = log.indexOf(",janus,janus.plugin.videoroom:");
        QVERIFY2(at < 0, log.mid(std::max(0, at - 300), 400).constData());
    }
}

std::unique_ptr<merisk::EngineService> TestMediaRooms::startService(const QStringList &urls, const QString &caFile)
{
    merisk::EngineServiceConfig config;
    config.signingKey = signingKey();
    config.graceMs = kGraceMs;
    QString error;
    if (!merisk::MediaRoomsConfig::load(urls, m_secrets, &config.media, &error, caFile))
        qWarning("%s", qPrintable(error));
    config.media.retryMs = 0;
    config.media.requestTimeoutMs = kRequestTimeoutMs;
    config.media.keepaliveMs = kKeepaliveMs;
    auto service = std::make_unique<merisk::EngineService>(config);
    if (!service->listen(QHostAddress::LocalHost, 0))
        return nullptr;
    return service;
}

QString TestMediaRooms::ownToken(qint64 lifetimeSecs, const QByteArray &secret) const
{
    return QString::fromLatin1(merisk::signJanusToken(secret.isEmpty() ? m_media.tokenSecret : secret,
                                                      QDateTime::currentSecsSinceEpoch() + lifetimeSecs,
                                                      {QLatin1String(kVideoRoom)}));
}

// Two servers, rooms joined one after the other: each goes to the server
// with fewer rooms, and each call works there and only there.
void TestMediaRooms::roomsSpreadOverServers()
{
    auto service = startService({m_janus[0]->url(), m_janus[1]->url()});
    QVERIFY(service);
    EngineClient a(service->port()), b(service->port()), c(service->port());
    const QJsonObject first = a.join("spread1", "alice");
    const QJsonObject second = b.join("spread2", "bob");
    const QJsonObject third = c.join("spread1", "carol");
    for (const QJsonObject &answer : {first, second, third}) {
        QCOMPARE(answer["code"].toInt(-1), 0);
        QVERIFY2(answer["media"].isObject(), QJsonDocument(answer).toJson().constData());
    }
    const QJsonObject m1 = first["media"].toObject();
    const QJsonObject m2 = second["media"].toObject();
    QCOMPARE(QSet<QString>({m1["url"].toString(), m2["url"].toString()}),
             QSet<QString>({m_janus[0]->url(), m_janus[1]->url()}));
    // A second member of a room gets that room's media room.
    const QJsonObject m3 = third["media"].toObject();
    QCOMPARE(m3["url"], m1["url"]);
    QCOMPARE(m3["room"], m1["room"]);
    QCOMPARE(m3["pin"], m1["pin"]);

    for (const auto &[media, uid] : {std::make_pair(m1, QStringLiteral("alice")), std::make_pair(m2, QStringLiteral("bob"))}) {
        const qint64 room = media["room"].toVariant().toLongLong();
        JanusClient janus(media["url"].toString(), media["token"].toString());
        QCOMPARE(janus.createSession(), 0);
        QCOMPARE(janus.attach(), 0);
        const QJsonObject joined = janus.plugin(publisherJoin(room, media["pin"], uid));
        QCOMPARE(joined["videoroom"].toString(), QStringLiteral("joined"));
        const QString other = media["url"] == m_janus[0]->url() ? m_janus[1]->url() : m_janus[0]->url();
        JanusClient elsewhere(other, ownToken());
        QCOMPARE(elsewhere.createSession(), 0);
        QCOMPARE(elsewhere.attach(), 0);
        QVERIFY(!elsewhere.exists(room));
    }
}

// Created with the first join, kept while anyone is in the room (also
// across a dropped connection that rejoins), destroyed when it empties or
// the service stops.
void TestMediaRooms::mediaRoomLivesAsLongAsTheRoom()
{
    auto service = startService({m_janus[0]->url()});
    QVERIFY(service);
    JanusClient observer(m_janus[0]->url(), ownToken());
    QCOMPARE(observer.createSession(), 0);
    QCOMPARE(observer.attach(), 0);

    auto a = std::make_unique<EngineClient>(service->port());
    auto b = std::make_unique<EngineClient>(service->port());
    const QJsonObject media = a->join("life", "alice")["media"].toObject();
    const qint64 room = media["room"].toVariant().toLongLong();
    QVERIFY(room > 0);
    QVERIFY(!media["pin"].toString().isEmpty());
    QVERIFY(observer.exists(room));
    QCOMPARE(b->join("life", "bob")["media"].toObject()["room"], media["room"]);

    a->leave("life");
    // Quiet for longer than a request may take, across several keepalives:
    // the service's link to Janus stays up.
    QTest::qWait(kRequestTimeoutMs + 2 * kKeepaliveMs);
    QVERIFY(observer.exists(room));
    QCOMPARE(logLinesWith("unreachable"), 0);

    // A dropped connection that comes back within the grace period gets a
    // fresh media object for the same media room.
    b->drop();
    b = std::make_unique<EngineClient>(service->port());
    const QJsonObject again = b->join("life", "bob");
    QCOMPARE(again["media"].toObject()["room"], media["room"]);
    QCOMPARE(again["media"].toObject()["pin"], media["pin"]);
    QVERIFY(!again["media"].toObject()["token"].toString().isEmpty());

    // The last member drops for good: after the grace period the room and
    // its media room are gone, and a new first join makes a new one.
    b->drop();
    QVERIFY(waitUntil([&] { return service->roomMembers("life").isEmpty(); }, kGraceMs + 3000));
    QVERIFY(waitUntil([&] { return !observer.exists(room); }, 3000));
    EngineClient c(service->port());
    const qint64 next = c.join("life", "carol")["media"].toObject()["room"].toVariant().toLongLong();
    QVERIFY(next > 0);
    QVERIFY(next != room);
    QVERIFY(observer.exists(next));

    // A service that shuts down takes its media rooms with it.
    service.reset();
    QVERIFY(waitUntil([&] { return !observer.exists(next); }, 3000));
}

enum class TokenCase { None, OtherSecret, Expired, OtherPlugin, Handed };
enum class PinCase { None, Wrong, Handed };
Q_DECLARE_METATYPE(TokenCase)
Q_DECLARE_METATYPE(PinCase)

void TestMediaRooms::outsidersAreRefused_data()
{
    QTest::addColumn<TokenCase>("token");
    QTest::addColumn<QString>("ptype");
    QTest::addColumn<PinCase>("pin");
    QTest::addColumn<QString>("refusedAt"); // session, attach, join; empty: let in
    QTest::addColumn<int>("code");

    QTest::newRow("no token") << TokenCase::None << "publisher" << PinCase::Handed << "session" << 403;
    QTest::newRow("token of another secret") << TokenCase::OtherSecret << "publisher" << PinCase::Handed << "session" << 403;
    QTest::newRow("expired token") << TokenCase::Expired << "publisher" << PinCase::Handed << "session" << 403;
    QTest::newRow("token for another plugin") << TokenCase::OtherPlugin << "publisher" << PinCase::Handed << "attach" << 405;
    QTest::newRow("publisher, no pin") << TokenCase::Handed << "publisher" << PinCase::None << "join" << kMissingElement;
    QTest::newRow("publisher, wrong pin") << TokenCase::Handed << "publisher" << PinCase::Wrong << "join" << kUnauthorized;
    QTest::newRow("subscriber, no pin") << TokenCase::Handed << "subscriber" << PinCase::None << "join" << kMissingElement;
    QTest::newRow("subscriber, wrong pin") << TokenCase::Handed << "subscriber" << PinCase::Wrong << "join" << kUnauthorized;
    QTest::newRow("member publishes") << TokenCase::Handed << "publisher" << PinCase::Handed << "" << 0;
    // Past the pin: the feed it asks for sends no media yet (that needs ICE),
    // which is the next thing Janus checks.
    QTest::newRow("member subscribes") << TokenCase::Handed << "subscriber" << PinCase::Handed << "join" << kNoSuchFeed;
}

// Someone who knows the server and the room id but did not join the engine
// room has neither the token nor the pin; Janus itself refuses them.
void TestMediaRooms::outsidersAreRefused()
{
    QFETCH(TokenCase, token);
    QFETCH(QString, ptype);
    QFETCH(PinCase, pin);
    QFETCH(QString, refusedAt);
    QFETCH(int, code);

    auto service = startService({m_janus[0]->url()});
    QVERIFY(service);
    EngineClient member(service->port());
    const QJsonObject media = member.join("guarded", "alice")["media"].toObject();
    const qint64 room = media["room"].toVariant().toLongLong();
    QVERIFY(room > 0);

    // The member publishes, so that a subscriber has a feed to ask for.
    JanusClient publisher(media["url"].toString(), media["token"].toString());
    QCOMPARE(publisher.createSession(), 0);
    QCOMPARE(publisher.attach(), 0);
    const QJsonObject published = publisher.plugin(publisherJoin(room, media["pin"], "alice"));
    QCOMPARE(published["videoroom"].toString(), QStringLiteral("joined"));
    const qint64 feed = published["id"].toVariant().toLongLong();

    QString tokenText;
    switch (token) {
    case TokenCase::None: break;
    case TokenCase::OtherSecret: tokenText = ownToken(600, "not-the-media-servers-secret"); break;
    case TokenCase::Expired: tokenText = ownToken(-5); break;
    case TokenCase::OtherPlugin:
        tokenText = QString::fromLatin1(merisk::signJanusToken(m_media.tokenSecret, QDateTime::currentSecsSinceEpoch() + 600,
                                                               {QStringLiteral("janus.plugin.echotest")}));
        break;
    case TokenCase::Handed: tokenText = media["token"].toString(); break;
    }
    JanusClient outsider(media["url"].toString(), tokenText);
    QVERIFY(outsider.connected());
    const int session = outsider.createSession();
    if (refusedAt == "session") {
        QCOMPARE(session, code);
        return;
    }
    QCOMPARE(session, 0);
    const int attached = outsider.attach();
    if (refusedAt == "attach") {
        QCOMPARE(attached, code);
        return;
    }
    QCOMPARE(attached, 0);

    QJsonValue pinValue = QJsonValue::Undefined;
    if (pin == PinCase::Wrong)
        pinValue = QStringLiteral("0123456789abcdef0123456789abcdef");
    else if (pin == PinCase::Handed)
        pinValue = media["pin"];
    QJsonObject body;
    if (ptype == "publisher") {
        body = publisherJoin(room, pinValue, "mallory");
    } else {
        body = {{"request", "join"}, {"ptype", "subscriber"}, {"room", room}, {"streams", QJsonArray{QJsonObject{{"feed", feed}}}}};
        if (!pinValue.isUndefined())
            body.insert("pin", pinValue);
    }
    const QJsonObject answer = outsider.plugin(body);
    if (refusedAt == "join") {
        QCOMPARE(answer["error_code"].toInt(), code);
        return;
    }
    QVERIFY2(!answer.contains("error_code"), QJsonDocument(answer).toJson().constData());
    QCOMPARE(answer["videoroom"].toString(), QStringLiteral("joined"));
}

// A media server that does not answer: joins still succeed, without a
// "media" object, the outage is logged once, and a later join tries again.
void TestMediaRooms::unreachableServerMeansNoMedia()
{
    MediaServerProcess late(m_dir.filePath("late"), m_secrets);
    QString why;
    QVERIFY2(late.start(&why), qPrintable(why));
    const quint16 port = late.port();
    late.stop();

    auto service = startService({QStringLiteral("ws://127.0.0.1:%1").arg(port)});
    QVERIFY(service);
    EngineClient a(service->port()), b(service->port());
    const QJsonObject first = a.join("dark1", "alice");
    QCOMPARE(first["code"].toInt(-1), 0);
    QVERIFY(!first.contains("media"));
    QTest::qWait(150); // past the retry interval: the next join tries again
    const QJsonObject second = b.join("dark2", "bob");
    QCOMPARE(second["code"].toInt(-1), 0);
    QVERIFY(!second.contains("media"));
    QCOMPARE(logLinesWith("unreachable"), 1);

    QVERIFY2(late.start(&why, port), qPrintable(why));
    QTest::qWait(150);
    EngineClient c(service->port());
    const QJsonObject third = c.join("dark1", "carol");
    QCOMPARE(third["code"].toInt(-1), 0);
    QVERIFY2(third["media"].isObject(), QJsonDocument(third).toJson().constData());
    QCOMPARE(logLinesWith("reachable again"), 1);
}

// A server that takes connections and never answers: the join is answered
// after the request timeout, without media, not held for each step.
void TestMediaRooms::silentServerDoesNotHoldJoins()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    auto service = startService({QStringLiteral("ws://127.0.0.1:%1").arg(silent.serverPort())});
    QVERIFY(service);
    EngineClient a(service->port());
    QElapsedTimer timer;
    timer.start();
    const QJsonObject answer = a.join("mute", "alice");
    const qint64 waited = timer.elapsed();
    QCOMPARE(answer["code"].toInt(-1), 0);
    QVERIFY(!answer.contains("media"));
    QVERIFY2(waited < kRequestTimeoutMs + 1000, qPrintable(QString::number(waited)));
    // Leaving while the create is still on its way, then a later member.
    a.leave("mute");
    EngineClient b(service->port());
    QCOMPARE(b.join("mute", "bob")["code"].toInt(-1), 0);
}

// Janus restarts under a running call: the service makes the same media
// room again, so the credentials its members hold work once more.
void TestMediaRooms::roomComesBackWithItsServer()
{
    MediaServerProcess janus(m_dir.filePath("restart"), m_secrets);
    QString why;
    QVERIFY2(janus.start(&why), qPrintable(why));
    auto service = startService({janus.url()});
    QVERIFY(service);
    EngineClient a(service->port());
    const QJsonObject media = a.join("phoenix", "alice")["media"].toObject();
    const qint64 room = media["room"].toVariant().toLongLong();
    QVERIFY(room > 0);

    const quint16 port = janus.port();
    janus.stop();
    QVERIFY(waitUntil([] { return logLinesWith("unreachable") == 1; }, 30000));
    QVERIFY2(janus.start(&why, port), qPrintable(why));
    QVERIFY(waitUntil([] { return logLinesWith("reachable again") == 1; }, 5000));

    JanusClient member(media["url"].toString(), media["token"].toString());
    QCOMPARE(member.createSession(), 0);
    QCOMPARE(member.attach(), 0);
    QVERIFY(waitUntil([&] { return member.exists(room); }, 3000));
    QCOMPARE(member.plugin(publisherJoin(room, media["pin"], "alice"))["videoroom"].toString(), QStringLiteral("joined"));
}

enum class TrustCase { MediaCa, OtherCa, SystemStoreOnly };
Q_DECLARE_METATYPE(TrustCase)

void TestMediaRooms::mediaServerOverTls_data()
{
    QTest::addColumn<TrustCase>("trust");
    QTest::newRow("the service trusts the media server's CA") << TrustCase::MediaCa;
    QTest::newRow("certificate of a CA the service does not know") << TrustCase::OtherCa;
    QTest::newRow("system store only") << TrustCase::SystemStoreOnly;
}

// Janus on wss:// with a certificate of a local CA, as in the demo: the
// service verifies it against the CA it was given, and members reach the
// room over wss:// with what the join answer hands out. A certificate the
// service cannot verify makes the server unreachable, said once with the
// reason, and joins go on without media after no more than a request's time.
void TestMediaRooms::mediaServerOverTls()
{
    QFETCH(TrustCase, trust);
    QString caFile;
    if (trust == TrustCase::MediaCa)
        caFile = m_pki.caFile();
    else if (trust == TrustCase::OtherCa)
        caFile = m_otherPki.caFile();
    auto service = startService({m_tlsJanus->url()}, caFile);
    QVERIFY(service);
    EngineClient a(service->port());
    QElapsedTimer timer;
    timer.start();
    const QJsonObject answer = a.join(QStringLiteral("tls%1").arg(int(trust)), "alice");
    const qint64 waited = timer.elapsed();
    QCOMPARE(answer["code"].toInt(-1), 0);

    if (trust != TrustCase::MediaCa) {
        QVERIFY2(!answer.contains("media"), QJsonDocument(answer).toJson().constData());
        QVERIFY2(waited < kRequestTimeoutMs + 1000, qPrintable(QString::number(waited)));
        QCOMPARE(logLinesWith("unreachable"), 1);
        QCOMPARE(logLinesWith("certificate of " + m_tlsJanus->url()), 1);
        return;
    }
    const QJsonObject media = answer["media"].toObject();
    QCOMPARE(media["url"].toString(), m_tlsJanus->url());
    const qint64 room = media["room"].toVariant().toLongLong();
    QVERIFY(room > 0);
    JanusClient member(media["url"].toString(), media["token"].toString(), trusting(m_pki.caFile()));
    QVERIFY(member.connected());
    QCOMPARE(member.createSession(), 0);
    QCOMPARE(member.attach(), 0);
    QCOMPARE(member.plugin(publisherJoin(room, media["pin"], "alice"))["videoroom"].toString(),
             QStringLiteral("joined"));
    // A client that trusts another CA gets no further than the handshake.
    JanusClient stranger(media["url"].toString(), media["token"].toString(), trusting(m_otherPki.caFile()));
    QVERIFY(!stranger.connected());
    QCOMPARE(logLinesWith("unreachable"), 0);
}

QTEST_GUILESS_MAIN(TestMediaRooms)
#include "tst_media_rooms.moc"

// The engine service on its own, driven frame by frame through plain
// WebSocket clients: token checks, routing, rooms, the grace period, and
// what it does with frames it cannot use.

#include "test_tokens.h"

#include "server/engine_service/engine_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

#include <memory>

using namespace zentra_test;
using merisk::TokenKind;

namespace {

// Goes into the config in init(), and droppedMember measures against it: a lost member has to stay
// in the room for about this long. Short enough for a quick test, long enough for a client to
// connect again over loopback.
constexpr int kGraceMs = 300;
// init() does not pass this identity to the service, so it has to equal the one the service
// delivers server messages to by default; the delivered rows of serverMessages fail if the two
// differ.
const QString kAppServer = QStringLiteral("merisk_app_server");

// One WebSocket connection that keeps what it receives. The service runs in the same thread, so
// nothing is sent, answered or closed until the event loop turns; the waits below turn it through
// waitUntil. Waiting does not take a frame out of the list, so later waits see old frames too, and
// requests carry a number that ties an answer to them.
class Client
{
public:
    // Returns once connected or after five seconds. A failure is not reported here, so a test that
    // depends on the connection itself checks opened().
    explicit Client(quint16 port)
    {
        // Both handlers are in place before open(), so a frame or a close right after the
        // handshake is not missed.
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            // Text that is not a JSON object becomes an empty object, which has no type and so
            // matches none of the types the tests ask for.
            m_frames << QJsonDocument::fromJson(text.toUtf8()).object();
        });
        QObject::connect(&m_socket, &QWebSocket::disconnected, [this] {
            m_closed = true;
            // Stays 0 until the connection has ended, so closeCode() means something only after
            // closed() is true.
            m_closeCode = m_socket.closeCode();
        });
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        m_opened = waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    bool opened() const { return m_opened; }
    bool closed() const { return m_closed; }
    int closeCode() const { return m_closeCode; }
    QWebSocket &socket() { return m_socket; }
    void send(const QJsonObject &frame) { m_socket.sendTextMessage(QJsonDocument(frame).toJson(QJsonDocument::Compact)); }
    void sendText(const QString &text) { m_socket.sendTextMessage(text); }

    // In order of arrival, as copies; the tests also count these to prove that something was sent
    // once or not at all.
    QList<QJsonObject> frames(const QString &type) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : m_frames)
            if (f["type"].toString() == type)
                out << f;
        return out;
    }
    // Searches the frames already received before it turns the event loop, so an answer that came
    // during an earlier wait is found at once. The oldest match wins. An empty match accepts any
    // frame of the type, and found is left as it was when the time runs out.
    bool waitFor(const QString &type, const std::function<bool(const QJsonObject &)> &match, int timeoutMs,
                 QJsonObject *found = nullptr)
    {
        return waitUntil(
            [&] {
                for (const QJsonObject &f : frames(type)) {
                    if (!match || match(f)) {
                        if (found)
                            *found = f;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }
    bool waitFor(const QString &type, int timeoutMs, QJsonObject *found = nullptr)
    {
        // With no match function this yields the oldest frame of the type, even one a test has
        // read before. Where several can arrive, such as two send_result frames, use the overload
        // with a match.
        return waitFor(type, nullptr, timeoutMs, found);
    }
    void clear() { m_frames.clear(); }

    // Gives the service's code, 0 for success. No answer, or an answer without a code, gives 1,
    // which no test expects, so silence cannot pass for a success or for a particular refusal.
    int login(const QString &uid, const QByteArray &token)
    {
        // login, params, join and alive draw from the same counter, so within a connection each of
        // their requests has its own number and a late answer to one is not taken for the answer
        // to another.
        const int seq = ++m_seq;
        send({{"type", "login"}, {"seq", seq}, {"app_id", appId()}, {"user_id", uid}, {"token", QString::fromLatin1(token)}});
        QJsonObject result;
        if (!waitFor("login_result", [seq](const QJsonObject &f) { return f["seq"].toInt() == seq; }, 5000, &result))
            return 1;
        return result["code"].toInt(1);
    }
    bool loginAs(const QString &uid) { return login(uid, rtmToken(uid)) == 0; }
    // The codes here look like HTTP statuses (200, 401, 403), so 0 is free to mean that no answer
    // came. The signature is made for the same uid and url, so a refusal comes from the state of
    // the connection and not from a bad signature.
    int params(const QString &uid, const QString &url)
    {
        const int seq = ++m_seq;
        send({{"type", "server_params"}, {"seq", seq}, {"signature", QString::fromLatin1(srvToken(uid, url))}, {"url", url}});
        QJsonObject result;
        if (!waitFor("server_params_result", [seq](const QJsonObject &f) { return f["seq"].toInt() == seq; }, 5000, &result))
            return 0;
        return result["code"].toInt();
    }
    // Returns the whole answer because the member list in it matters to some tests. It is an empty
    // object after a timeout, and a missing code reads as 0 unless toInt() is given another
    // default.
    QJsonObject join(const QString &room, const QString &uid, const QByteArray &token, const QString &extra = QString(),
                     const QJsonObject &streams = QJsonObject())
    {
        const int seq = ++m_seq;
        send({{"type", "join"},
              {"seq", seq},
              {"room_id", room},
              {"user_id", uid},
              {"app_id", appId()},
              {"token", QString::fromLatin1(token)},
              {"extra_info", extra},
              {"streams", streams}});
        QJsonObject result;
        waitFor("join_result", [seq](const QJsonObject &f) { return f["seq"].toInt() == seq; }, 5000, &result);
        return result;
    }
    bool joinAs(const QString &room, const QString &uid, const QString &extra = QString(),
                const QJsonObject &streams = QJsonObject())
    {
        // The default of -1 keeps a join that got no answer from counting as a success.
        return join(room, uid, rtcToken(uid, room), extra, streams)["code"].toInt(-1) == 0;
    }
    // A ping answered means the connection still works.
    bool alive()
    {
        // A fresh number each time: the pong to an earlier ping does not count, and a pong without
        // a number reads as 0, which the counter has left behind by the first call.
        const int t = ++m_seq;
        send({{"type", "ping"}, {"t", t}});
        return waitFor("pong", [t](const QJsonObject &f) { return f["t"].toInt() == t; }, 3000);
    }

private:
    QWebSocket m_socket;
    QList<QJsonObject> m_frames;
    bool m_opened = false;
    bool m_closed = false;
    int m_closeCode = 0;
    int m_seq = 0;
};

// A client written on a bare TCP socket, for what QWebSocket never does:
// stop reading, or send frames without a mask.
class RawClient
{
public:
    // withHandshake: frames sent in the same write as the handshake, before
    // its answer.
    explicit RawClient(quint16 port, const QByteArray &withHandshake = QByteArray())
    {
        // waitForConnected does not run the event loop the service needs, yet it succeeds: the
        // kernel completes the TCP connection for a listening socket on its own. The answer to the
        // handshake does need the service, hence waitUntil further down.
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.waitForConnected(3000);
        m_socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                       + withHandshake);
        // peek leaves the bytes in the socket, so the test for the blank line can be repeated
        // until the whole header is there. Only the 101 status is checked, not the accept key in
        // the answer.
        m_upgraded = waitUntil([this] { return m_socket.peek(4096).contains("\r\n\r\n"); }, 3000)
            && m_socket.peek(4096).startsWith("HTTP/1.1 101");
        // Takes exactly the header and its blank line of four bytes. Frames that arrived together
        // with it stay in the socket for received().
        if (m_upgraded)
            m_socket.read(m_socket.peek(4096).indexOf("\r\n\r\n") + 4);
    }

    // One frame as a client sends it, masked unless told otherwise.
    static QByteArray frame(int opcode, const QByteArray &payload, bool masked = true)
    {
        // 0x80 marks the frame as final, so every message is a single frame: opcode 0x1 gives the
        // byte 0x81.
        QByteArray out(1, char(0x80 | opcode));
        const char maskBit = masked ? char(0x80) : char(0);
        // Up to 125 bytes the length sits in the second byte itself. Above that the byte holds 126
        // and two bytes follow, high byte first: 300 becomes 01 2c. The 64-bit form is not
        // written, so a payload has to stay below 65536 bytes.
        if (payload.size() < 126) {
            out.append(char(maskBit | payload.size()));
        } else {
            out.append(char(maskBit | 126));
            out.append(char((payload.size() >> 8) & 0xff));
            out.append(char(payload.size() & 0xff));
        }
        if (!masked)
            return out + payload;
        // The mask is four bytes sent in front of the payload, and payload byte i is XORed with
        // key byte i % 4, so byte 4 uses key[0] again. A fixed key keeps the bytes the same from
        // run to run.
        const char key[4] = {0x1f, 0x2e, 0x3d, 0x4c};
        out.append(key, 4);
        for (int i = 0; i < payload.size(); ++i)
            out.append(char(payload[i] ^ key[i % 4]));
        return out;
    }
    // A byte at a time lets the service read every header in pieces.
    void sendRaw(const QByteArray &bytes, bool byteByByte)
    {
        if (!byteByByte) {
            m_socket.write(bytes);
            return;
        }
        // flush() hands the byte to the kernel and qWait() lets the service, in the same thread,
        // read it before the next one is written. Without both, the bytes would gather and arrive
        // together.
        for (char c : bytes) {
            m_socket.write(&c, 1);
            m_socket.flush();
            QTest::qWait(1);
        }
    }
    // The frames the service sent so far, (opcode, payload); its frames
    // carry no mask.
    QList<QPair<int, QByteArray>> received()
    {
        // m_in is never cut, and each call parses it again from the start. That is why sawPong and
        // closeCode can be asked repeatedly and in any order without losing a frame to each other.
        m_in += m_socket.readAll();
        QList<QPair<int, QByteArray>> out;
        int at = 0;
        // A frame needs at least its two header bytes. When the header or the payload is still
        // incomplete the loop stops, and the rest is parsed on a later call, once more has
        // arrived.
        while (m_in.size() - at >= 2) {
            const int opcode = m_in[at] & 0x0f;
            quint64 length = quint8(m_in[at + 1]) & 0x7f;
            int header = 2;
            // 126 announces a 16-bit length. The mark for a 64-bit length, 127, is not treated
            // specially, so this parser is for answers shorter than 64 KiB.
            if (length == 126) {
                if (m_in.size() - at < 4)
                    break;
                length = (quint8(m_in[at + 2]) << 8) | quint8(m_in[at + 3]);
                header = 4;
            }
            // Compared as unsigned 64-bit values; the left side cannot wrap, as the checks above
            // made sure that the header is there.
            if (quint64(m_in.size() - at - header) < length)
                break;
            out << qMakePair(opcode, m_in.mid(at + header, int(length)));
            at += header + int(length);
        }
        return out;
    }
    bool sawPong(int t)
    {
        // Looks at JSON pongs in text frames only. The protocol's own pong, the answer to a 0x9
        // control frame, has another opcode and is passed over. A missing t reads as 0, so ask for
        // a number other than 0.
        for (const auto &f : received()) {
            const QJsonObject o = QJsonDocument::fromJson(f.second).object();
            if (f.first == 0x1 && o["type"] == "pong" && o["t"].toInt() == t)
                return true;
        }
        return false;
    }
    // The status of the close frame the service sent, or 0.
    int closeCode()
    {
        // A close frame starts with its status, high byte first: 03 ea is 1002. A close frame
        // without a status gives 0, the same as no close frame.
        for (const auto &f : received()) {
            if (f.first == 0x8 && f.second.size() >= 2)
                return (quint8(f.second[0]) << 8) | quint8(f.second[1]);
        }
        return 0;
    }
    bool upgraded() const { return m_upgraded; }
    QTcpSocket &socket() { return m_socket; }
    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // Qt stops taking data from the kernel once this much is buffered, so
    // the service's side of the connection fills up.
    void stopReading() { m_socket.setReadBufferSize(1024); }

    void sendText(const QByteArray &payload, bool masked = true) { m_socket.write(frame(0x1, payload, masked)); }

private:
    QTcpSocket m_socket;
    bool m_upgraded = false;
    QByteArray m_in;
};

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Filled only while captureLog is installed. A test empties it first, as it outlives the single
// test.
QStringList g_log;
QMutex g_logMutex;

// Qt may call a message handler from whichever thread logs, hence the mutex. The mutex is not
// recursive: code that holds it must not log, or it would wait for itself. While installed, this
// takes the place of the previous handler, so the messages are not printed.
void captureLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&g_logMutex);
    g_log << message;
}

} // namespace

// Qt Test calls init() and cleanup() around every test and every data row, so each starts with a
// new service that has no users, rooms or connections from the one before. Tests that need other
// limits build a second service of their own. A slot ending in _data supplies the rows for the
// test of the same name.
class TestEngineService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void badFrames_data();
    void badFrames();
    void binaryFrame();
    void oversizedFrameClosesOnlyThatConnection();
    void tooManyBadFramesCloseTheConnection();
    void pingEchoesOnlyANumber();
    void largeFramesNeedALogin();
    void floodingConnectionIsThrottled();
    void connectionThatDoesNotReadIsClosed();
    void unmaskedFrameClosesTheConnection_data();
    void unmaskedFrameClosesTheConnection();
    void login_data();
    void login();
    void newerLoginOfTheSameUserWins();
    void serverParamsNeedALogin();
    void serverMessages_data();
    void serverMessages();
    void userMessageCarriesTheRealSender();
    void joinChecks_data();
    void joinChecks();
    void membersSeeEachOtherAndTheirStreams();
    void droppedMember_data();
    void droppedMember();
    void silentConnectionIsDropped();
    void noTokenInTheLog();

private:
    std::unique_ptr<merisk::EngineService> m_service;
};

void TestEngineService::init()
{
    merisk::EngineServiceConfig config;
    config.signingKey = signingKey();
    config.graceMs = kGraceMs;
    // Longer than the pauses in the tests that use this service, so a client that only listens is
    // not dropped in between. silentConnectionIsDropped sets its own, shorter time.
    config.idleTimeoutMs = 5000;
    m_service = std::make_unique<merisk::EngineService>(config);
    // Port 0 lets the system pick a free one, so test runs side by side do not collide. If this
    // fails, Qt Test skips the test function itself.
    QVERIFY(m_service->listen(QHostAddress::LocalHost, 0));
}

void TestEngineService::cleanup()
{
    // The clients are locals of the test function, so they are gone before the service is.
    m_service.reset();
}

// Three kinds of refusal: text that is not an acceptable JSON object gives bad_json, an object
// without a known type gives unknown_type, and a known type that lacks a needed field gives
// bad_field.
void TestEngineService::badFrames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("code");

    QTest::newRow("not json") << "hello" << "bad_json";
    QTest::newRow("json array") << "[1, 2]" << "bad_json";
    QTest::newRow("truncated object") << "{\"type\": \"login\"" << "bad_json";
    QTest::newRow("no type") << "{\"user_id\": \"alice\"}" << "unknown_type";
    QTest::newRow("type not a string") << "{\"type\": 7}" << "unknown_type";
    QTest::newRow("unknown type") << "{\"type\": \"shutdown\"}" << "unknown_type";
    QTest::newRow("server message without id") << "{\"type\": \"server_message\", \"message\": \"x\"}" << "bad_field";
    QTest::newRow("user message without target")
        << "{\"type\": \"user_message\", \"msg_id\": 1, \"message\": \"x\"}" << "bad_field";
    // Qt would keep the replaced value of a repeated key for good.
    QTest::newRow("repeated key") << R"({"type": "ping", "t": {"": ""}, "t": 1})" << "bad_json";
    // The raw string keeps the escape as it is, so the two keys differ as bytes and are both "t"
    // only once unescaped. A comparison of the raw text would miss it.
    QTest::newRow("repeated key once unescaped") << R"({"type": "ping", "\u0074": 1, "t": 2})" << "bad_json";
    QTest::newRow("repeated key nested") << R"({"type": "join", "streams": {"audio": true, "audio": false}})"
                                         << "bad_json";
    // Forty arrays inside the object. The brackets are balanced, so the depth alone is what gets
    // this refused.
    QTest::newRow("nested too deep")
        << QStringLiteral("{\"type\": \"ping\", \"t\": %1%2}").arg(QString(40, '['), QString(40, ']')) << "bad_json";
}

void TestEngineService::badFrames()
{
    QFETCH(QString, text);
    QFETCH(QString, code);
    Client client(m_service->port());
    QVERIFY(client.opened());
    client.sendText(text);
    QJsonObject error;
    QVERIFY(client.waitFor("error", 3000, &error));
    QCOMPARE(error["code"].toString(), code);
    // One bad frame costs an error and not the connection; tooManyBadFramesCloseTheConnection
    // covers the case of many.
    QVERIFY(client.alive());
}

void TestEngineService::binaryFrame()
{
    Client client(m_service->port());
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end.
    client.socket().sendBinaryMessage(QByteArray("\x00\x01", 2));
    QJsonObject error;
    QVERIFY(client.waitFor("error", 3000, &error));
    QCOMPARE(error["code"].toString(), QStringLiteral("binary_not_supported"));
    QVERIFY(client.alive());
}

void TestEngineService::oversizedFrameClosesOnlyThatConnection()
{
    Client big(m_service->port());
    Client other(m_service->port());
    QVERIFY(other.loginAs("bob"));
    // One byte over 1 MiB: the letter is a single byte in UTF-8, so this is 1048577 bytes.
    big.sendText(QString(1024 * 1024 + 1, QLatin1Char('a')));
    // The service closes while the client is still sending, so the client
    // may lose the close frame (and its code 1009) to the reset.
    QVERIFY(waitUntil([&] { return big.closed(); }, 5000));
    QVERIFY(other.alive());
    QVERIFY(m_service->isOnline("bob"));
}

void TestEngineService::tooManyBadFramesCloseTheConnection()
{
    Client client(m_service->port());
    // All 25 are queued before the event loop turns. The count has to stay above the number of bad
    // frames the service puts up with on one connection.
    for (int i = 0; i < 25; ++i)
        client.sendText(QStringLiteral("junk"));
    QVERIFY(waitUntil([&] { return client.closed(); }, 5000));
    QCOMPARE(client.closeCode(), int(QWebSocketProtocol::CloseCodePolicyViolated));
}

void TestEngineService::pingEchoesOnlyANumber()
{
    Client client(m_service->port());
    QVERIFY(client.opened());
    // A string of 32 KiB in place of the number. The pong must come without it, so that a sender
    // cannot have arbitrary data sent back.
    client.send({{"type", "ping"}, {"t", QString(32 * 1024, QLatin1Char('x'))}});
    QJsonObject pong;
    QVERIFY(client.waitFor("pong", 3000, &pong));
    QVERIFY(!pong.contains("t"));
    QVERIFY(client.alive()); // and a number still comes back
}

void TestEngineService::largeFramesNeedALogin()
{
    // 102400 bytes lies between the two limits: too much before a login, accepted after it. The
    // text is not JSON, so alice's bad_json proves that her frame was read and parsed, while the
    // stranger is cut off for its size.
    const QString large(100 * 1024, QLatin1Char('a'));
    Client stranger(m_service->port());
    stranger.sendText(large);
    QVERIFY(waitUntil([&] { return stranger.closed(); }, 5000));
    QCOMPARE(stranger.closeCode(), int(QWebSocketProtocol::CloseCodeTooMuchData));

    Client alice(m_service->port());
    QVERIFY(alice.loginAs("alice"));
    alice.sendText(large);
    QJsonObject error;
    QVERIFY(alice.waitFor("error", 3000, &error));
    QCOMPARE(error["code"].toString(), QStringLiteral("bad_json"));
    QVERIFY(alice.alive());
}

void TestEngineService::floodingConnectionIsThrottled()
{
    merisk::EngineServiceConfig config;
    config.signingKey = signingKey();
    // Ten frames of a little over 60 KiB make more than 600 KiB. Even three seconds of refill at
    // 64 KiB, added to the burst of 256 KiB, come to 448 KiB, so some of them have to be refused.
    config.maxInboundBytesPerSec = 64 * 1024;
    config.maxInboundBurstBytes = 256 * 1024;
    merisk::EngineService service(config);
    QVERIFY(service.listen(QHostAddress::LocalHost, 0));
    Client flooder(service.port());
    Client other(service.port());
    QVERIFY(flooder.loginAs("alice"));
    const QString padding(60 * 1024, QLatin1Char('p'));
    // Numbers from 100 up keep these pings apart from those of alive(), whose numbers come from
    // the small request counter.
    for (int i = 100; i < 110; ++i)
        flooder.send({{"type", "ping"}, {"t", i}, {"padding", padding}});
    QJsonObject error;
    QVERIFY(flooder.waitFor("error", 3000, &error));
    QCOMPARE(error["code"].toString(), QStringLiteral("rate_limited"));
    QVERIFY(flooder.alive()); // small frames still count, a logout among them
    const QList<QJsonObject> pongs = flooder.frames("pong");
    // Some of the ten may be answered before the allowance is used up; what must not happen is
    // that all are.
    QVERIFY(std::count_if(pongs.begin(), pongs.end(), [](const QJsonObject &f) { return f["t"].toInt() >= 100; }) < 10);
    // The allowance belongs to the connection, so the flood of one client does not slow another.
    QVERIFY(other.alive());
}

void TestEngineService::connectionThatDoesNotReadIsClosed()
{
    merisk::EngineServiceConfig config;
    config.signingKey = signingKey();
    config.maxQueuedBytes = 256 * 1024;
    // Alice's sending is not what is tested.
    config.maxInboundBurstBytes = 64 * 1024 * 1024;
    // Raised along with the burst, so that the allowance is large from the start. Alice sends up
    // to 200 messages of 60 KiB, about 12 MiB, well below 64 MiB.
    config.initialInboundBytes = config.maxInboundBurstBytes;
    merisk::EngineService service(config);
    QVERIFY(service.listen(QHostAddress::LocalHost, 0));

    RawClient bob(service.port());
    QVERIFY(bob.upgraded());
    bob.stopReading();
    bob.sendText(compact({{"type", "login"}, {"seq", 1}, {"app_id", appId()}, {"user_id", "bob"},
        {"token", QString::fromLatin1(rtmToken("bob"))}}));
    // Asks the service and not bob's socket, which is meant to stay unread.
    QVERIFY(waitUntil([&] { return service.isOnline("bob"); }, 3000));

    Client alice(service.port());
    QVERIFY(alice.loginAs("alice"));
    const QString chunk(60 * 1024, QLatin1Char('m'));
    // Far more than the kernel buffers of both sides hold, so most of it
    // would have to wait in the service.
    for (int i = 1; i <= 200 && service.isOnline("bob"); ++i) {
        alice.send({{"type", "user_message"}, {"msg_id", i}, {"to", "bob"}, {"message", chunk}});
        // Waiting for each result runs the service and paces alice, so her own messages do not
        // pile up. The error in the result is not looked at, because bob may go offline at any
        // point in the loop.
        QVERIFY(alice.waitFor("send_result", [i](const QJsonObject &f) { return f["msg_id"].toInt() == i; }, 3000));
    }
    QVERIFY(waitUntil([&] { return !service.isOnline("bob"); }, 3000));
    QVERIFY(alice.alive());
}

void TestEngineService::unmaskedFrameClosesTheConnection_data()
{
    QTest::addColumn<int>("unmaskedOpcode"); // 0: every frame masked
    QTest::addColumn<bool>("byteByByte");
    QTest::addColumn<bool>("withHandshake");

    QTest::newRow("all masked") << 0 << false << false;
    QTest::newRow("all masked, a byte at a time") << 0 << true << false;
    QTest::newRow("all masked, with the handshake") << 0 << false << true;
    QTest::newRow("unmasked text") << 0x1 << false << false;
    QTest::newRow("unmasked text, a byte at a time") << 0x1 << true << false;
    QTest::newRow("unmasked text, with the handshake") << 0x1 << false << true;
    QTest::newRow("unmasked ping") << 0x9 << false << false;
}

// A client's frames must be masked: the first one that is not ends the
// connection with 1002 before the service acts on it, wherever it falls
// (with the handshake, after frames of both short length forms and a
// control frame, split into single bytes). Masked frames in the same
// shapes are all served.
void TestEngineService::unmaskedFrameClosesTheConnection()
{
    QFETCH(int, unmaskedOpcode);
    QFETCH(bool, byteByByte);
    QFETCH(bool, withHandshake);
    {
        QMutexLocker lock(&g_logMutex);
        g_log.clear();
    }
    // Installed before the client connects, so everything the service says about this connection
    // is caught.
    const QtMessageHandler previous = qInstallMessageHandler(captureLog);
    // QVERIFY and QCOMPARE leave the function when they fail; the guard puts the handler back on
    // those paths too.
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });

    auto ping = [](int t, int padding = 0) {
        return compact({{"type", "ping"}, {"t", t}, {"padding", QString(padding, QLatin1Char('p'))}});
    };
    // The order is ping 1, a control frame, ping 2, the unmasked frame if there is one, then ping
    // 4. Ping 4 is well formed, so an answer to it would show that the service went on reading
    // after the unmasked frame.
    QByteArray bytes = RawClient::frame(0x1, ping(1))
        + RawClient::frame(0x9, "are you there") // a control frame between them
        + RawClient::frame(0x1, ping(2, 300));  // a 16-bit length
    // The unmasked text is itself a valid ping 3, so acting on it would show as a pong with that
    // number.
    if (unmaskedOpcode == 0x1)
        bytes += RawClient::frame(0x1, ping(3), false);
    else if (unmaskedOpcode)
        bytes += RawClient::frame(unmaskedOpcode, "hello", false);
    bytes += RawClient::frame(0x1, ping(4));

    RawClient raw(m_service->port(), withHandshake ? bytes : QByteArray());
    QVERIFY(raw.upgraded());
    if (!withHandshake)
        raw.sendRaw(bytes, byteByByte);
    if (unmaskedOpcode == 0) {
        QVERIFY(waitUntil([&] { return raw.sawPong(1) && raw.sawPong(2) && raw.sawPong(4); }, 3000));
        QVERIFY(raw.connected());
        QCOMPARE(raw.closeCode(), 0);
        return;
    }
    // Frames that came in the same read as the unmasked one may go
    // unanswered; none after it is answered.
    QVERIFY(waitUntil([&] { return !raw.connected(); }, 3000));
    // What arrived before the connection ended can still be read from the socket, the close frame
    // included.
    QCOMPARE(raw.closeCode(), int(QWebSocketProtocol::CloseCodeProtocolError));
    QVERIFY(!raw.sawPong(3));
    QVERIFY(!raw.sawPong(4));
    QVERIFY(waitUntil([&] { return m_service->connectionCount() == 0; }, 3000));
    // Declared last, so it is released first on return. The client is then destroyed and the
    // handler restored without the mutex held, and a message logged meanwhile does not block.
    QMutexLocker lock(&g_logMutex);
    // Exactly one: the connection is refused once, although another frame follows the unmasked
    // one. The service's message has to keep these words.
    QCOMPARE(g_log.filter("without a mask").size(), 1);
}

// -1000 stands for a token that is not valid for a login here: wrong key, expired, altered, of
// another kind, for another app, or absent. -1002 stands for a valid token whose user is not the
// one named in the frame.
void TestEngineService::login_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("code");

    QTest::newRow("valid") << "alice" << rtmToken("alice") << 0;
    QTest::newRow("forged") << "alice" << token(TokenKind::Rtm, "alice", {}, 3600, "a different key of enough length!") << -1000;
    // A lifetime of -1 puts the expiry one second into the past, while the signature is right.
    QTest::newRow("expired") << "alice" << token(TokenKind::Rtm, "alice", {}, -1) << -1000;
    // Bob's token with its payload changed to name alice, signature kept.
    const QList<QByteArray> parts = rtmToken("bob").split('.');
    // The first part of a token is its payload in base64url, the second its signature. The name is
    // replaced together with its quotes, so only a whole JSON string matches.
    const QByteArray payload = QByteArray::fromBase64(parts[0], QByteArray::Base64UrlEncoding).replace("\"bob\"", "\"alice\"");
    const QByteArray altered = payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + '.' + parts[1];
    QTest::newRow("altered payload") << "alice" << altered << -1000;
    QTest::newRow("someone else's token") << "alice" << rtmToken("bob") << -1002;
    QTest::newRow("server signature as login") << "alice" << srvToken("alice", "http://x") << -1000;
    QTest::newRow("another app") << "alice" << token(TokenKind::Rtm, "alice", {}, 3600, signingKey(), "other") << -1000;
    QTest::newRow("no token") << "alice" << QByteArray() << -1000;
    QTest::newRow("no user id") << "" << rtmToken("alice") << -1002;
}

void TestEngineService::login()
{
    QFETCH(QString, uid);
    QFETCH(QByteArray, token);
    QFETCH(int, code);
    Client client(m_service->port());
    QCOMPARE(client.login(uid, token), code);
    // Alice is online exactly when the login succeeded; a refused one must leave nothing behind.
    QCOMPARE(m_service->isOnline("alice"), code == 0);
}

void TestEngineService::newerLoginOfTheSameUserWins()
{
    Client first(m_service->port());
    Client second(m_service->port());
    QVERIFY(first.loginAs("alice"));
    QVERIFY(second.loginAs("alice"));
    QJsonObject kicked;
    QVERIFY(first.waitFor("logged_out", 3000, &kicked));
    QCOMPARE(kicked["reason"].toString(), QStringLiteral("replaced"));
    QVERIFY(second.frames("logged_out").isEmpty());
    // The first connection speaks for nobody now.
    first.send({{"type", "server_message"}, {"msg_id", 1}, {"message", "x"}});
    QJsonObject result;
    QVERIFY(first.waitFor("send_result", 3000, &result));
    // 1 is the same error a connection that never logged in gets, as in the first row of
    // serverMessages_data.
    QCOMPARE(result["error"].toInt(), 1);
    // A connection once alice's cannot become bob's.
    QCOMPARE(first.login("bob", rtmToken("bob")), -1001);
}

void TestEngineService::serverParamsNeedALogin()
{
    Client client(m_service->port());
    // The signature is valid both times; only the login in between turns 403 into 200.
    QCOMPARE(client.params("alice", "http://server"), 403);
    QVERIFY(client.loginAs("alice"));
    QCOMPARE(client.params("alice", "http://server"), 200);
}

// The errors have an order: 1 for no login, 2 for no server params, 3 for a receiver who is
// offline. The first row lacks the params as well and still expects 1, and the second has the app
// server online so that 2 cannot be confused with 3.
void TestEngineService::serverMessages_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("params");
    QTest::addColumn<bool>("appServerOnline");
    QTest::addColumn<QString>("frame");
    QTest::addColumn<int>("error");

    QTest::newRow("not logged in") << false << false << true << "server_message" << 1;
    QTest::newRow("no server params") << true << false << true << "server_message" << 2;
    QTest::newRow("app server offline") << true << true << false << "server_message" << 3;
    QTest::newRow("delivered") << true << true << true << "server_message" << 0;
    // A user message to the app server's identity passes the same rule.
    QTest::newRow("user message, no server params") << true << false << true << "user_message" << 2;
    QTest::newRow("user message, delivered") << true << true << true << "user_message" << 0;
}

void TestEngineService::serverMessages()
{
    QFETCH(bool, loggedIn);
    QFETCH(bool, params);
    QFETCH(bool, appServerOnline);
    QFETCH(QString, frame);
    QFETCH(int, error);
    Client appServer(m_service->port());
    if (appServerOnline)
        QVERIFY(appServer.loginAs(kAppServer));
    Client alice(m_service->port());
    if (loggedIn)
        QVERIFY(alice.loginAs("alice"));
    if (params)
        QCOMPARE(alice.params("alice", "http://server"), 200);

    // The false sender must be ignored: the app server has to see alice, the user logged in on
    // this connection. The message is JSON inside a string and has to arrive character for
    // character.
    alice.send({{"type", frame}, {"msg_id", 7}, {"to", kAppServer}, {"message", "{\"event_name\":\"x\"}"},
        {"from", "mallory"}});
    QJsonObject result;
    QVERIFY(alice.waitFor("send_result", 3000, &result));
    QCOMPARE(result["msg_id"].toInt(), 7);
    QCOMPARE(result["error"].toInt(), error);
    if (error != 0) {
        // There is no event to wait for when nothing should come, so a wrongly delivered message
        // gets 50 ms to show up.
        QTest::qWait(50);
        QVERIFY(appServer.frames("message").isEmpty());
        return;
    }
    if (frame == QLatin1String("server_message"))
        QVERIFY(result["ack"].toString().contains("delivered"));
    QJsonObject message;
    QVERIFY(appServer.waitFor("message", 3000, &message));
    QCOMPARE(message["from"].toString(), QStringLiteral("alice"));
    QCOMPARE(message["message"].toString(), QStringLiteral("{\"event_name\":\"x\"}"));
}

void TestEngineService::userMessageCarriesTheRealSender()
{
    Client appServer(m_service->port());
    Client alice(m_service->port());
    QVERIFY(appServer.loginAs(kAppServer));
    QVERIFY(alice.loginAs("alice"));
    appServer.send({{"type", "user_message"}, {"msg_id", 1}, {"to", "alice"}, {"message", "answer"}, {"from", "bob"}});
    // Carol never logs in, so this one must come back with error 3.
    appServer.send({{"type", "user_message"}, {"msg_id", 2}, {"to", "carol"}, {"message", "lost"}});
    QJsonObject message;
    QVERIFY(alice.waitFor("message", 3000, &message));
    QCOMPARE(message["from"].toString(), kAppServer);
    QCOMPARE(message["message"].toString(), QStringLiteral("answer"));
    QVERIFY(appServer.waitFor("send_result", [](const QJsonObject &f) { return f["msg_id"].toInt() == 2; }, 3000, &message));
    QCOMPARE(message["error"].toInt(), 3);
    // The first result belongs to message 1, which reached alice: the failure of the second does
    // not touch it.
    QCOMPARE(appServer.frames("send_result").first()["error"].toInt(), 0);
}

// An empty loggedInAs means joining without a login, which is allowed: the room token is enough.
// -1000 is for a token that does not fit this room and user, -1001 for a user id that is empty or
// not the one logged in.
void TestEngineService::joinChecks_data()
{
    QTest::addColumn<QString>("loggedInAs");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("code");

    QTest::newRow("valid, not logged in") << "" << "alice" << rtcToken("alice", "call_1") << 0;
    QTest::newRow("valid, logged in") << "alice" << "alice" << rtcToken("alice", "call_1") << 0;
    QTest::newRow("another room's token") << "" << "alice" << rtcToken("alice", "call_2") << -1000;
    QTest::newRow("another user's token") << "" << "alice" << rtcToken("bob", "call_1") << -1000;
    QTest::newRow("expired") << "" << "alice" << token(TokenKind::Rtc, "alice", "call_1", -1) << -1000;
    QTest::newRow("forged") << "" << "alice" << token(TokenKind::Rtc, "alice", "call_1", 60, "some other key, 32 bytes or more")
                            << -1000;
    QTest::newRow("login token") << "" << "alice" << rtmToken("alice") << -1000;
    // Bob's token is valid here, so the refusal comes only from the connection being alice's.
    QTest::newRow("claims another user's id") << "alice" << "bob" << rtcToken("bob", "call_1") << -1001;
    QTest::newRow("no user id") << "" << "" << rtcToken("alice", "call_1") << -1001;
}

void TestEngineService::joinChecks()
{
    QFETCH(QString, loggedInAs);
    QFETCH(QString, uid);
    QFETCH(QByteArray, token);
    QFETCH(int, code);
    Client client(m_service->port());
    if (!loggedInAs.isEmpty())
        QVERIFY(client.loginAs(loggedInAs));
    const QJsonObject result = client.join("call_1", uid, token);
    QCOMPARE(result["code"].toInt(1), code);
    // A refused join must not leave a member behind.
    QCOMPARE(m_service->roomMembers("call_1"), code == 0 ? QStringList{uid} : QStringList());
}

void TestEngineService::membersSeeEachOtherAndTheirStreams()
{
    Client alice(m_service->port());
    Client bob(m_service->port());
    // The escape takes exactly four hex digits, so the letters after it are plain text. The
    // character outside ASCII shows that extra_info survives the trip unchanged.
    const QString aliceExtra = QStringLiteral("{\"user_id\": \"alice\", \"user_name\": \"Al\u00efce\"}");
    const QString bobExtra = QStringLiteral("{\"user_name\": \"Bob\"}");
    QVERIFY(alice.joinAs("call_1", "alice", aliceExtra, {{"audio", true}, {"video", true}, {"video_capture", true}}));
    const QJsonObject joined = bob.join("call_1", "bob", rtcToken("bob", "call_1"), bobExtra, {{"audio", true}});
    QCOMPARE(joined["code"].toInt(-1), 0);

    // The joiner learns who is there and what they publish.
    const QJsonArray members = joined["members"].toArray();
    // Only alice: the joiner does not find himself in the list.
    QCOMPARE(members.size(), 1);
    QCOMPARE(members[0]["user_id"].toString(), QStringLiteral("alice"));
    QCOMPARE(members[0]["extra_info"].toString(), aliceExtra);
    QCOMPARE(members[0]["streams"].toObject()["video"].toBool(), true);
    QCOMPARE(members[0]["streams"].toObject()["video_capture"].toBool(), true);
    QCOMPARE(members[0]["streams"].toObject()["screen_video"].toBool(), false);

    QJsonObject seen;
    QVERIFY(alice.waitFor("user_joined", 3000, &seen));
    QCOMPARE(seen["user_id"].toString(), QStringLiteral("bob"));
    QCOMPARE(seen["extra_info"].toString(), bobExtra);
    QCOMPARE(seen["streams"].toObject()["audio"].toBool(), true);
    QCOMPARE(seen["streams"].toObject()["video"].toBool(), false);

    // A stream state replaces the whole set and is not merged into it: bob joined with audio,
    // names only screen_video now, and alice must then see his audio as off.
    bob.send({{"type", "stream_state"}, {"seq", 50}, {"room_id", "call_1"}, {"streams", QJsonObject{{"screen_video", true}}}});
    QVERIFY(bob.waitFor("stream_state_result", [](const QJsonObject &f) { return f["seq"].toInt() == 50; }, 3000, &seen));
    QCOMPARE(seen["code"].toInt(-1), 0);
    QVERIFY(alice.waitFor("stream_state", 3000, &seen));
    QCOMPARE(seen["user_id"].toString(), QStringLiteral("bob"));
    QCOMPARE(seen["streams"].toObject()["screen_video"].toBool(), true);
    QCOMPARE(seen["streams"].toObject()["audio"].toBool(), false);
    // An unchanged state is not repeated.
    bob.send({{"type", "stream_state"}, {"seq", 51}, {"room_id", "call_1"}, {"streams", QJsonObject{{"screen_video", true}}}});
    QVERIFY(bob.waitFor("stream_state_result", [](const QJsonObject &f) { return f["seq"].toInt() == 51; }, 3000));
    QCOMPARE(alice.frames("stream_state").size(), 1);
    // Not in the room, no say in it.
    bob.send({{"type", "stream_state"}, {"seq", 52}, {"room_id", "call_2"}, {"streams", QJsonObject{{"audio", true}}}});
    QVERIFY(bob.waitFor("stream_state_result", [](const QJsonObject &f) { return f["seq"].toInt() == 52; }, 3000, &seen));
    QCOMPARE(seen["code"].toInt(), -1001);

    alice.send({{"type", "leave"}, {"room_id", "call_1"}});
    QVERIFY(bob.waitFor("user_left", 3000, &seen));
    QCOMPARE(seen["user_id"].toString(), QStringLiteral("alice"));
    // 0 is a member who left by himself; droppedMember expects 1 for one whose connection was
    // lost.
    QCOMPARE(seen["reason"].toInt(-1), 0);
    QCOMPARE(m_service->roomMembers("call_1"), QStringList{"bob"});
}

void TestEngineService::droppedMember_data()
{
    QTest::addColumn<bool>("rejoins");
    QTest::newRow("gone for good") << false;
    QTest::newRow("back within the grace period") << true;
}

void TestEngineService::droppedMember()
{
    QFETCH(bool, rejoins);
    Client alice(m_service->port());
    QVERIFY(alice.joinAs("call_1", "alice"));
    // On the heap so that this client can be destroyed in the middle of the test.
    auto bob = std::make_unique<Client>(m_service->port());
    QVERIFY(bob->joinAs("call_1", "bob", QString(), {{"audio", true}}));
    QVERIFY(alice.waitFor("user_joined", 3000));

    QElapsedTimer sinceDrop;
    // abort() drops the connection without a closing handshake or a leave, as a lost network
    // would. The event loop does not turn before the timer starts, so the service cannot notice
    // the drop ahead of the measurement.
    bob->socket().abort();
    sinceDrop.start();
    bob.reset();
    if (!rejoins) {
        QJsonObject left;
        QVERIFY(alice.waitFor("user_left", kGraceMs + 3000, &left));
        // Allows 50 ms for a timer that fires a little early: 250 ms is the least that passes.
        QVERIFY(sinceDrop.elapsed() >= kGraceMs - 50);
        QCOMPARE(left["user_id"].toString(), QStringLiteral("bob"));
        QCOMPARE(left["reason"].toInt(), 1);
        QCOMPARE(m_service->roomMembers("call_1"), QStringList{"alice"});
        return;
    }
    Client again(m_service->port());
    const QJsonObject result = again.join("call_1", "bob", rtcToken("bob", "call_1"), QString(), {{"audio", true}, {"video", true}});
    QCOMPARE(result["code"].toInt(-1), 0);
    // 600 ms is well past the 300 ms after which bob would have been removed, so a removal that
    // the rejoin failed to cancel would show by now.
    QTest::qWait(kGraceMs * 2);
    QVERIFY(alice.frames("user_left").isEmpty());
    // The one from his first join: coming back within the grace period is not announced as a new
    // arrival.
    QCOMPARE(alice.frames("user_joined").size(), 1);
    // What changed while he was away is told as a stream state.
    QJsonObject state;
    QVERIFY(alice.waitFor("stream_state", 100, &state));
    QCOMPARE(state["streams"].toObject()["video"].toBool(), true);
}

void TestEngineService::silentConnectionIsDropped()
{
    merisk::EngineServiceConfig config;
    config.signingKey = signingKey();
    config.idleTimeoutMs = 300;
    merisk::EngineService service(config);
    QVERIFY(service.listen(QHostAddress::LocalHost, 0));
    Client silent(service.port());
    Client talking(service.port());
    QVERIFY(silent.opened() && talking.opened());
    QElapsedTimer timer;
    timer.start();
    // Four times the idle limit. The talking client pings about every 100 ms, well inside the 300
    // ms, while the silent one sends nothing and has to be gone at the end.
    while (timer.elapsed() < 1200) {
        QVERIFY(talking.alive());
        QTest::qWait(100);
    }
    QVERIFY(silent.closed());
    QVERIFY(!talking.closed());
    QCOMPARE(service.connectionCount(), 1);
}

void TestEngineService::noTokenInTheLog()
{
    // The tokens cover both outcomes, accepted and refused, since a refusal is where a log message
    // would be tempted to quote its input.
    const QByteArray login = rtmToken("alice");
    const QByteArray forged = token(TokenKind::Rtm, "bob", {}, 3600, "yet another signing key, 32 bytes");
    const QByteArray room = rtcToken("alice", "call_1");
    const QByteArray wrongRoom = rtcToken("alice", "call_2");
    const QByteArray signature = srvToken("bob", "http://server");
    {
        QMutexLocker lock(&g_logMutex);
        g_log.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(captureLog);
    {
        Client alice(m_service->port());
        Client bob(m_service->port());
        QCOMPARE(alice.login("alice", login), 0);
        QCOMPARE(bob.login("bob", forged), -1000);
        // The signature names bob but the connection is alice's, hence 401 and not the 403 of a
        // connection without a login.
        QCOMPARE(alice.params("bob", "http://server"), 401);
        QCOMPARE(alice.join("call_1", "alice", wrongRoom)["code"].toInt(), -1000);
        QCOMPARE(alice.join("call_1", "alice", room)["code"].toInt(), 0);
    }
    // The clients have just been destroyed; this lets the service notice and log it while the
    // messages are still captured.
    QTest::qWait(50);
    qInstallMessageHandler(previous);
    QMutexLocker lock(&g_logMutex);
    // An empty log would pass the search below without proving anything.
    QVERIFY2(g_log.size() >= 4, "the service logs what it refuses");
    const QString all = g_log.join('\n');
    for (const QByteArray &secret : {login, forged, room, wrongRoom, signature}) {
        // Each part is looked for by itself, so a log that shows just the payload or just the
        // signature fails too.
        for (const QByteArray &part : secret.split('.'))
            QVERIFY2(!all.contains(QString::fromLatin1(part)), "a token reached the log");
    }
}

// The event loop the sockets need comes from a QCoreApplication, so the test runs without a
// display.
QTEST_GUILESS_MAIN(TestEngineService)
#include "tst_engine_service.moc"

// The app server's messaging events without any socket: the envelope the
// client sends, the login-token and identity checks, the answers, the room
// tokens and the close-room notices.

#include "server/app_server/app_handlers.h"
#include "server/app_server/app_store.h"
#include "server/app_server/rts_events.h"
#include "server/app_server/videocall_rooms.h"
#include "server/common/signed_token.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>
#include <mutex>

using merisk::RtsEvents;
using merisk::RtsOutgoing;

namespace {

// Seconds since the epoch, used as the present by the events under test and by the token checks.
// With a fixed time, expiry can be compared exactly and no test depends on the real clock.
const qint64 kNow = 1700000000;
// Signs the room tokens inside RtsEvents and verifies them in the tests, so a token that passes
// was really made with the configured key.
const QByteArray kKey = QByteArrayLiteral("rts-events-test-signing-key-0123456789");
const QString kAppId = QStringLiteral("merisk_demo_app");
const QString kAlice = QStringLiteral("1111111111");
const QString kBob = QStringLiteral("2222222222");
const QString kAliceToken = QStringLiteral("alice-login-token-abcdefghijklmnop");
const QString kBobToken = QStringLiteral("bob-login-token-abcdefghijklmnopqr");
const QString kOldToken = QStringLiteral("expired-login-token-abcdefghijklm");
const QString kRequestId = QStringLiteral("0123456789abcdef0123456789abcdef");
// An accepted form: the prefix and then digits. The refusals use "42", "call_4a" and "call_" as
// near misses.
const QString kRoom = QStringLiteral("call_42");
constexpr qint64 kLimitMs = 30000;

// Indented by default, so the messages carry line breaks and spaces, also inside the nested
// content string.
QString text(const QJsonObject &o, QJsonDocument::JsonFormat format = QJsonDocument::Indented)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(format));
}

// What the client's session puts around a request.
QJsonObject envelope(const QString &event, const QJsonObject &content, const QString &userId = kAlice)
{
    // The content travels as text, not as a nested object. The room_id out here is empty and the
    // one in the content decides, while userId is independent of the user in the content, so that
    // tests can make the two disagree.
    return QJsonObject{{"app_id", kAppId}, {"room_id", ""}, {"user_id", userId}, {"event_name", event},
        {"content", text(content)}, {"request_id", kRequestId}, {"device_id", "fedcba9876543210fedcba9876543210"}};
}

// With no arguments this is a valid request by Alice for kRoom. Token and user are separate
// parameters, so a caller acting as Bob has to pass both, and the envelope's user as well.
QJsonObject roomContent(const QString &token = kAliceToken, const QString &userId = kAlice, const QString &room = kRoom)
{
    return QJsonObject{{"login_token", token}, {"user_id", userId}, {"room_id", room}};
}

// Qt may call a message handler from several threads, so the list is guarded by a mutex.
struct Captured {
    std::mutex mutex;
    QStringList lines;
};
// A Qt message handler is a plain function with no room for a context argument, so it finds its
// target through this pointer. Null means that nothing is being captured.
Captured *g_captured = nullptr;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (!g_captured)
        return;
    std::lock_guard<std::mutex> lock(g_captured->mutex);
    g_captured->lines << message;
}

} // namespace

// The store with its three logins lives for the whole class, while rooms and events are made anew
// for each test function and data row. Two clocks are at work: the fixed kNow, in seconds, for
// logins and tokens, and m_roomClockMs, in milliseconds, for the age of rooms.
class TestRtsEvents : public QObject {
    Q_OBJECT

private:
    merisk::AppStore m_store;
    // Tests move this by hand instead of waiting; the rooms read it through the lambda given to
    // them in init().
    qint64 m_roomClockMs = 0;
    std::unique_ptr<merisk::VideoCallRooms> m_rooms;
    std::unique_ptr<RtsEvents> m_events;

    std::vector<RtsOutgoing> send(const QString &from, const QString &message)
    {
        return m_events->handleMessage(from, message);
    }
    // Returns the first message, which is the reply to the sender; notices for room members come
    // after it. With no output the object is empty, its code reads as 0 and the comparison in the
    // caller fails.
    QJsonObject answer(const QString &from, const QJsonObject &env)
    {
        const std::vector<RtsOutgoing> out = send(from, text(env));
        if (out.empty())
            return {};
        return out.front().message;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_store.open(QStringLiteral(":memory:"), &error), qPrintable(error));
        using H = merisk::AppHandlers;
        // The store is given the hash of the login token, while requests carry the token itself.
        // The last argument is the expiry: Alice and Bob have an hour left at kNow.
        QCOMPARE(m_store.addLogin(kAlice, "Alice", H::hashLoginToken(kAliceToken), kNow, kNow + 3600),
            merisk::AppStore::Insert::Ok);
        QCOMPARE(m_store.addLogin(kBob, "Bob", H::hashLoginToken(kBobToken), kNow, kNow + 3600),
            merisk::AppStore::Insert::Ok);
        // Expired one second before kNow, so this login is known to the store and yet no longer
        // valid.
        QCOMPARE(m_store.addLogin("3333333333", "Carol", H::hashLoginToken(kOldToken), kNow - 7200, kNow - 1),
            merisk::AppStore::Insert::Ok);
    }

    void init()
    {
        // Data rows share the test object, so the clock has to be set back or a row would start
        // with the time its predecessor left.
        m_roomClockMs = 0;
        merisk::VideoCallRooms::Limits limits;
        limits.timeLimitMs = kLimitMs;
        m_rooms = std::make_unique<merisk::VideoCallRooms>(limits, [this] { return m_roomClockMs; });
        merisk::RtsSettings settings;
        settings.signingKey = kKey;
        settings.appId = kAppId;
        // Added to kNow this gives 1700007200, the expiry that the join test expects in the room
        // token.
        settings.rtcTokenLifetimeSecs = 7200;
        m_events = std::make_unique<RtsEvents>(m_store, *m_rooms, settings, [] { return kNow; });
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("echoesRequestId");

        const QString join = QStringLiteral("videocallJoinRoom");
        // For messages whose request_id can be read, so the refusal has to repeat it. Rows that
        // break the request_id or the JSON around it call newRow directly and expect false.
        auto row = [](const char *name, const QString &from, const QJsonObject &env, int code) {
            QTest::newRow(name) << from << text(env) << code << true;
        };
        // Works on a copy, so the valid message stays unchanged for the next row. Undefined stands
        // for taking the key away, which gives the "no ..." rows.
        auto with = [](QJsonObject env, const char *key, const QJsonValue &value) {
            if (value.isUndefined())
                env.remove(QLatin1String(key));
            else
                env.insert(QLatin1String(key), value);
            return env;
        };
        // The same for the inner object, which has to be changed before envelope() turns it into
        // text.
        auto content = [](QJsonObject c, const char *key, const QJsonValue &value) {
            if (value.isUndefined())
                c.remove(QLatin1String(key));
            else
                c.insert(QLatin1String(key), value);
            return c;
        };
        // A join that would be accepted. Most rows change one thing in it, so that the expected
        // code can be put down to that change.
        const QJsonObject good = envelope(join, roomContent());

        QTest::newRow("not JSON") << kAlice << "{\"event_name\": " << 400 << false;
        QTest::newRow("a JSON array") << kAlice << "[1, 2]" << 400 << false;
        QTest::newRow("empty text") << kAlice << "" << 400 << false;
        QTest::newRow("no request_id") << kAlice << text(with(good, "request_id", QJsonValue::Undefined)) << 400
                                       << false;
        // A number is not turned into text: the reply carries an empty request_id, as if none had
        // been sent.
        QTest::newRow("numeric request_id") << kAlice << text(with(good, "request_id", 7)) << 400 << false;
        row("unknown event", kAlice, with(good, "event_name", "videocallDance"), 400);
        row("event name of the HTTP side", kAlice, with(good, "event_name", "joinRTS"), 400);
        row("no event_name", kAlice, with(good, "event_name", QJsonValue::Undefined), 400);
        row("numeric event_name", kAlice, with(good, "event_name", 3), 400);
        // Holds the same fields as the valid request but as an object instead of a string, and
        // that alone is refused.
        row("content as an object", kAlice, with(good, "content", roomContent()), 400);
        row("content not JSON", kAlice, with(good, "content", "{login_token"), 400);
        row("content a JSON array", kAlice, with(good, "content", "[]"), 400);
        row("no login_token", kAlice, envelope(join, content(roomContent(), "login_token", QJsonValue::Undefined)),
            450);
        // An empty token counts as missing and gives 450, like an unknown or expired one. A token
        // of the wrong type is a malformed request and gives 400.
        row("empty login_token", kAlice, envelope(join, roomContent(QString())), 450);
        row("numeric login_token", kAlice, envelope(join, content(roomContent(), "login_token", 12)), 400);
        row("unknown login_token", kAlice, envelope(join, roomContent("no-such-token")), 450);
        // Sender, envelope, content and token all agree on the same user, so nothing but the
        // expiry can cause the 450.
        row("expired login_token", "3333333333",
            envelope(join, roomContent(kOldToken, "3333333333"), "3333333333"), 450);
        row("no user_id in the content", kAlice,
            envelope(join, content(roomContent(), "user_id", QJsonValue::Undefined)), 400);
        // The same digits as kAlice, sent as a number: the type alone makes it 400.
        row("numeric user_id in the content", kAlice, envelope(join, content(roomContent(), "user_id", 1111111111)),
            400);
        row("no user_id in the envelope", kAlice, with(good, "user_id", QJsonValue::Undefined), 400);
        // Four things have to name the same user: the sender, the envelope, the content and the
        // owner of the token. This row and the next three break the match in different places and
        // expect 403.
        row("another user in the content", kAlice, envelope(join, roomContent(kAliceToken, kBob)), 403);
        row("another user in the envelope", kAlice, envelope(join, roomContent(), kBob), 403);
        row("sent by another user", kBob, good, 403);
        // Envelope, content and token agree on Bob and are valid together, but the message comes
        // from Alice. It shows that a consistent message is not enough without the matching
        // sender.
        row("another user's token throughout", kAlice, envelope(join, roomContent(kBobToken, kBob), kBob), 403);
        row("no room_id", kAlice, envelope(join, content(roomContent(), "room_id", QJsonValue::Undefined)), 400);
        row("numeric room_id", kAlice, envelope(join, content(roomContent(), "room_id", 42)), 400);
        row("room_id outside the rule", kAlice, envelope(join, roomContent(kAliceToken, kAlice, "call_4a")), 400);
        row("room_id without its prefix", kAlice, envelope(join, roomContent(kAliceToken, kAlice, "42")), 400);
        // Leaving and reconnecting check the room_id too, not just joining.
        row("leave with a bad room_id", kAlice,
            envelope("videocallLeaveRoom", roomContent(kAliceToken, kAlice, "call_")), 400);
        row("reconnect without room_id", kAlice,
            envelope("videocallReconnect", content(roomContent(), "room_id", QJsonValue::Undefined)), 400);
    }
    void refusals()
    {
        QFETCH(QString, from);
        QFETCH(QString, message);
        QFETCH(int, code);
        QFETCH(bool, echoesRequestId);

        const std::vector<RtsOutgoing> out = send(from, message);
        // Exactly one message, addressed to the sender: a refusal sends nothing to others.
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0].to, from);
        const QJsonObject reply = out[0].message;
        QCOMPARE(reply.value("message_type").toString(), QStringLiteral("return"));
        QCOMPARE(reply.value("code").toInt(), code);
        QVERIFY(reply.value("code").isDouble());
        QVERIFY(!reply.value("message").toString().isEmpty());
        // The response has to be present as an object and be empty, so that a refusal hands out no
        // room token.
        QVERIFY(reply.value("response").isObject());
        QVERIFY(reply.value("response").toObject().isEmpty());
        QCOMPARE(reply.value("request_id").toString(), echoesRequestId ? kRequestId : QString());
        // A missing key also reads as an empty string in the comparison above; this makes sure the
        // field is there, as text.
        QVERIFY(reply.value("request_id").isString());
        // Nothing of a refused request may change the rooms.
        QCOMPARE(m_rooms->roomCount(), 0);
    }

    void joinAnswersWithARoomTokenAndTheRoomsAge()
    {
        const QJsonObject first = answer(kAlice, envelope("videocallJoinRoom", roomContent()));
        QCOMPARE(first.value("code").toInt(), 200);
        QCOMPARE(first.value("request_id").toString(), kRequestId);
        const QJsonObject response = first.value("response").toObject();
        QVERIFY(response.value("duration").isDouble());
        QCOMPARE(response.value("duration").toDouble(), 0.0);

        // Checks signature, kind and expiry with the same key and time the events were given; the
        // claims must then name the user and room of the request.
        const merisk::TokenCheck check = merisk::verifyToken(
            kKey, response.value("rtc_token").toString().toLatin1(), merisk::TokenKind::Rtc, kNow);
        QVERIFY2(check.ok(), qPrintable(merisk::tokenStatusName(check.status)));
        QCOMPARE(check.claims.userId, kAlice);
        QCOMPARE(check.claims.roomId, kRoom);
        QCOMPARE(check.claims.appId, kAppId);
        QCOMPARE(check.claims.expiresAt, kNow + 7200);

        // The room is 21900 ms old when Bob joins. The answer is expected to be 21, in whole
        // seconds and rounded down, where rounding to the nearest would give 22.
        m_roomClockMs += 21900;
        const QJsonObject second
            = answer(kBob, envelope("videocallJoinRoom", roomContent(kBobToken, kBob), kBob));
        QCOMPARE(second.value("code").toInt(), 200);
        QCOMPARE(second.value("response").toObject().value("duration").toDouble(), 21.0);
        // Lists are compared with their order, here Alice before Bob.
        QCOMPARE(m_rooms->members(kRoom), (QStringList{kAlice, kBob}));
    }

    void eventsReachTheRooms_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("who");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("membersAfter");
        QTest::addColumn<QString>("sharerAfter");

        // Alice and Bob are in the room and Bob shares, before each row.
        QTest::newRow("clear user") << "videocallClearUser" << kAlice << 200 << QStringList{kBob} << kBob;
        // Bob is the sharer, so his leaving has to end the sharing too; otherwise the room would
        // name a sharer who is no longer a member.
        QTest::newRow("leave") << "videocallLeaveRoom" << kBob << 200 << QStringList{kAlice} << QString();
        // The refusal must not disturb the present state: Bob still shares and both stay members.
        QTest::newRow("share while another shares")
            << "videocallStartShareScreen" << kAlice << 409 << QStringList{kAlice, kBob} << kBob;
        // Repeating the request is no conflict for the one who already shares, so it answers 200
        // and not 409.
        QTest::newRow("sharer asks again")
            << "videocallStartShareScreen" << kBob << 200 << QStringList{kAlice, kBob} << kBob;
        QTest::newRow("end share by the sharer")
            << "videocallEndShareScreen" << kBob << 200 << QStringList{kAlice, kBob} << QString();
        // Answered with 200 although it changes nothing: Alice cannot end the sharing of Bob.
        QTest::newRow("end share by someone else")
            << "videocallEndShareScreen" << kAlice << 200 << QStringList{kAlice, kBob} << kBob;
        QTest::newRow("reconnect of a member")
            << "videocallReconnect" << kAlice << 200 << QStringList{kAlice, kBob} << kBob;
    }
    void eventsReachTheRooms()
    {
        QFETCH(QString, event);
        QFETCH(QString, who);
        QFETCH(int, code);
        QFETCH(QStringList, membersAfter);
        QFETCH(QString, sharerAfter);

        // The three preparing requests are checked as well, since a row would otherwise run
        // against a different state from the one it describes.
        QCOMPARE(answer(kAlice, envelope("videocallJoinRoom", roomContent())).value("code").toInt(), 200);
        QCOMPARE(answer(kBob, envelope("videocallJoinRoom", roomContent(kBobToken, kBob), kBob)).value("code").toInt(),
            200);
        QCOMPARE(answer(kBob, envelope("videocallStartShareScreen", roomContent(kBobToken, kBob), kBob))
                     .value("code")
                     .toInt(),
            200);

        // The token has to belong to the acting user, or the request would end in 403 before it
        // reached the rooms.
        const QString token = who == kAlice ? kAliceToken : kBobToken;
        QJsonObject content = roomContent(token, who);
        // The client's clear request names no room.
        if (event == QLatin1String("videocallClearUser"))
            content.remove("room_id");
        const QJsonObject reply = answer(who, envelope(event, content, who));
        QCOMPARE(reply.value("code").toInt(), code);
        QCOMPARE(reply.value("request_id").toString(), kRequestId);
        // Checked after refused requests too, so the 409 row also proves that nothing was changed.
        QCOMPARE(m_rooms->members(kRoom), membersAfter);
        QCOMPARE(m_rooms->sharer(kRoom), sharerAfter);
    }

    void reconnectCodes_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("code");
        // Four outcomes are told apart: still a member, left a room that goes on, a room closed by
        // its time limit, and a room that does not exist.
        QTest::newRow("member") << "join" << 200;
        QTest::newRow("left") << "join,leave" << 419;
        QTest::newRow("closed") << "join,expire" << 422;
        QTest::newRow("unknown") << "" << 404;
    }
    void reconnectCodes()
    {
        QFETCH(QString, setup);
        QFETCH(int, code);
        // Bob keeps the room open after Alice leaves.
        answer(kBob, envelope("videocallJoinRoom", roomContent(kBobToken, kBob), kBob));
        // The row without steps has Bob leave again. He was the last member, so the room is gone
        // and Alice gets 404; if he stayed, the room would exist.
        if (setup.isEmpty())
            answer(kBob, envelope("videocallLeaveRoom", roomContent(kBobToken, kBob), kBob));
        // Carries out the comma-separated steps in order: "join,expire" lets Alice join and then
        // moves the clock by 30000 ms. closeExpiredRooms() is not called, so the reconnect request
        // itself has to find the room expired and answer 422.
        for (const QString &step : setup.split(',', Qt::SkipEmptyParts)) {
            if (step == QLatin1String("join"))
                answer(kAlice, envelope("videocallJoinRoom", roomContent()));
            else if (step == QLatin1String("leave"))
                answer(kAlice, envelope("videocallLeaveRoom", roomContent()));
            else if (step == QLatin1String("expire"))
                m_roomClockMs += kLimitMs;
        }
        const QJsonObject reply = answer(kAlice, envelope("videocallReconnect", roomContent()));
        QCOMPARE(reply.value("code").toInt(), code);
        // Missing keys along this chain end in an empty string, so the check for the failing codes
        // holds whether the token is absent or empty.
        const QString token = reply.value("response").toObject().value("rtc_token").toString();
        if (code == 200) {
            const merisk::TokenCheck check
                = merisk::verifyToken(kKey, token.toLatin1(), merisk::TokenKind::Rtc, kNow);
            QVERIFY(check.ok());
            QCOMPARE(check.claims.userId, kAlice);
            QCOMPARE(check.claims.roomId, kRoom);
        } else {
            QVERIFY(token.isEmpty());
        }
    }

    void closeNoticeGoesToEveryMember_data()
    {
        QTest::addColumn<bool>("byTimer");
        QTest::newRow("from the timer") << true;
        QTest::newRow("after a request that came first") << false;
    }
    void closeNoticeGoesToEveryMember()
    {
        QFETCH(bool, byTimer);
        answer(kAlice, envelope("videocallJoinRoom", roomContent()));
        answer(kBob, envelope("videocallJoinRoom", roomContent(kBobToken, kBob), kBob));
        // The clock has not moved since the joins, so the full 30000 ms are left.
        QCOMPARE(m_events->msUntilNextClose(), std::optional<qint64>(kLimitMs));
        // One millisecond short of the limit, at 29999, nothing may close; at exactly 30000 the
        // room is due.
        m_roomClockMs += kLimitMs - 1;
        QVERIFY(m_events->closeExpiredRooms().empty());
        m_roomClockMs += 1;

        std::vector<RtsOutgoing> notices;
        if (byTimer) {
            notices = m_events->closeExpiredRooms();
        } else {
            // Here a request arrives before the timer has run. It has to close the room itself:
            // first comes the 422 for Bob, then the notices that the timer would have sent.
            std::vector<RtsOutgoing> out = send(kBob, text(envelope("videocallStartShareScreen",
                                                              roomContent(kBobToken, kBob), kBob)));
            QVERIFY(!out.empty());
            QCOMPARE(out.front().to, kBob);
            QCOMPARE(out.front().message.value("code").toInt(), 422);
            // Skips the reply, so that the checks below see the same list in both rows.
            notices.assign(out.begin() + 1, out.end());
        }
        // Both members are told, including Bob, whose request set off the closing in the second
        // row.
        QCOMPARE(notices.size(), size_t(2));
        QStringList receivers;
        for (const RtsOutgoing &n : notices) {
            receivers << n.to;
            QCOMPARE(n.message.value("message_type").toString(), QStringLiteral("inform"));
            QCOMPARE(n.message.value("event").toString(), QStringLiteral("videocallOnCloseRoom"));
            QCOMPARE(n.message.value("data").toObject().value("room_id").toString(), kRoom);
        }
        QCOMPARE(receivers, (QStringList{kAlice, kBob}));
        // A closed room is announced once, and with no room left there is nothing to wait for, so
        // the next closing time is empty.
        QVERIFY(m_events->closeExpiredRooms().empty());
        QCOMPARE(m_events->msUntilNextClose(), std::optional<qint64>());
        // The closed room is remembered: reconnecting gives 422, not the 404 of an unknown room.
        QCOMPARE(answer(kAlice, envelope("videocallReconnect", roomContent())).value("code").toInt(), 422);
    }

    void noCredentialInTheLog()
    {
        Captured captured;
        // Set before the handler is installed and cleared after the old one is back, so the
        // handler never points at a list that has gone out of scope.
        g_captured = &captured;
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        // Switches on the debug messages of the server's categories as well, so that the search
        // covers the most detailed log.
        QLoggingCategory::setFilterRules(QStringLiteral("merisk.*=true"));

        QString rtcToken;
        {
            const QJsonObject joined = answer(kAlice, envelope("videocallJoinRoom", roomContent()));
            rtcToken = joined.value("response").toObject().value("rtc_token").toString();
            answer(kAlice, envelope("videocallReconnect", roomContent()));
            // A token pasted where the event name goes, and one of another user.
            answer(kAlice, envelope(kAliceToken, roomContent()));
            answer(kAlice, envelope("videocallLeaveRoom", roomContent(kBobToken, kBob)));
            // An unknown token that contains the real one, so a log line quoting refused tokens
            // would be found by the search for kAliceToken.
            answer(kAlice, envelope("videocallLeaveRoom", roomContent("not-" + kAliceToken)));
        }

        // Restored before the checks, because a failing one returns at once and would leave the
        // handler installed with a pointer to a dead local.
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        g_captured = nullptr;
        QVERIFY(!rtcToken.isEmpty());
        // Without captured lines the search for secrets would pass for no reason. The event name
        // looked for at the end shows in the same way that the requests themselves were logged.
        QVERIFY(!captured.lines.isEmpty());
        const QString log = captured.lines.join('\n');
        for (const QString &secret : {kAliceToken, kBobToken, rtcToken})
            QVERIFY2(!log.contains(secret), qPrintable(log));
        QVERIFY(log.contains("videocallJoinRoom"));
    }
};

QTEST_GUILESS_MAIN(TestRtsEvents)
#include "tst_rts_events.moc"

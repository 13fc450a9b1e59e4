/*
 * Checks the zentrabot message helpers on bytes alone, with no server behind them: requests are
 * built from fixed values and parsed back, and replies are written as JSON here and handed to the
 * readers. Most cases are table-driven: Qt Test runs the slot ending in _data first, then the slot
 * of the same name once per row, and QFETCH looks each column up by name and type. The json() and
 * parse() helpers sit between objects and text, so contents are compared as parsed values and key
 * order does not matter. Cases share no state; each builds its own output objects.
 */
#include "bot_messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

using zentrabot::RtsCredentials;
using zentrabot::RtsIdentity;
using zentrabot::ServerMessage;
using zentrabot::SignIn;

namespace {

// Takes an object so that a row can pass a braced list of pairs, which converts to QJsonObject by
// itself.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Malformed text and a top-level array both give an empty object, so a failed parse shows up as
// missing keys in the comparison that follows.
QJsonObject parse(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Only the room varies between rows. The other values are repeated as expectations in envelope(),
// so change both together.
RtsIdentity identity(const QString &roomId)
{
    RtsIdentity id;
    id.appId = QStringLiteral("app-1");
    id.userId = QStringLiteral("1234567890");
    id.roomId = roomId;
    id.deviceId = QStringLiteral("0123456789abcdef0123456789abcdef");
    return id;
}

} // namespace

// A case has to be declared under private slots, since Qt Test finds the functions to run through
// the meta-object.
class TestZentraBotMessages : public QObject
{
    Q_OBJECT
private slots:
    void engineRoomKeepsTheDigits();
    void envelope_data();
    void envelope();
    void contentsAreStrings();
    void extraInfo();
    void signIn_data();
    void signIn();
    void rtsCredentials_data();
    void rtsCredentials();
    void serverMessages_data();
    void serverMessages();
};

// "0123" has to give "call_0123": passing the digits through an integer would give "call_123" and
// merge two different rooms.
void TestZentraBotMessages::engineRoomKeepsTheDigits()
{
    QCOMPARE(zentrabot::engineRoomId(QStringLiteral("123")), QStringLiteral("call_123"));
    QCOMPARE(zentrabot::engineRoomId(QStringLiteral("0123")), QStringLiteral("call_0123"));
}

// The expected content has a column of its own because it is not always what was passed in: the
// last row passes an empty object and expects the login token in it.
void TestZentraBotMessages::envelope_data()
{
    QTest::addColumn<QString>("roomId");
    QTest::addColumn<QJsonObject>("content");
    QTest::addColumn<QJsonObject>("sentContent");

    const QJsonObject join{{"login_token", "LT"}, {"user_id", "1234567890"}, {"room_id", "call_7"}};
    // The null QString stands for a room not known yet; envelope() expects it as an empty JSON
    // string, with the key present.
    QTest::newRow("before the room is known") << QString() << join << join;
    QTest::newRow("in a room") << QStringLiteral("call_7") << join << join;
    QTest::newRow("empty content carries the login token") << QString() << QJsonObject()
                                                           << QJsonObject{{"login_token", "LT"}};
}

void TestZentraBotMessages::envelope()
{
    QFETCH(QString, roomId);
    QFETCH(QJsonObject, content);
    QFETCH(QJsonObject, sentContent);

    const QByteArray text = zentrabot::rtsEnvelope(identity(roomId), QStringLiteral("videocallJoinRoom"), content,
                                                   QStringLiteral("LT"), QStringLiteral("req-1"));
    // A newline inside a JSON string is written as an escape, so a raw one can only come from the
    // layout between tokens.
    QVERIFY2(text.contains('\n'), "sent in indented form");
    const QJsonObject envelope = parse(text);
    const QStringList keys = envelope.keys();
    // Comparing sets catches an extra key as well as a missing one. The parentheses around the
    // expected set keep the preprocessor from splitting it at its commas.
    QCOMPARE(QSet<QString>(keys.begin(), keys.end()),
             (QSet<QString>{"app_id", "room_id", "user_id", "event_name", "content", "request_id", "device_id"}));
    QCOMPARE(envelope.value("app_id").toString(), QStringLiteral("app-1"));
    QCOMPARE(envelope.value("room_id").toString(), roomId);
    // toString() also gives an empty string for null or a number, so with an empty room the
    // comparison above would pass for those too.
    QVERIFY(envelope.value("room_id").isString());
    QCOMPARE(envelope.value("user_id").toString(), QStringLiteral("1234567890"));
    QCOMPARE(envelope.value("event_name").toString(), QStringLiteral("videocallJoinRoom"));
    QCOMPARE(envelope.value("request_id").toString(), QStringLiteral("req-1"));
    QCOMPARE(envelope.value("device_id").toString(), QStringLiteral("0123456789abcdef0123456789abcdef"));
    // The content travels as JSON text inside the envelope, not as an object.
    QVERIFY(envelope.value("content").isString());
    // The second parse undoes the inner layer of JSON.
    QCOMPARE(parse(envelope.value("content").toString().toUtf8()), sentContent);
}

void TestZentraBotMessages::contentsAreStrings()
{
    const QJsonObject user = zentrabot::userContent(QStringLiteral("LT"), QStringLiteral("42"));
    // Object equality is strict about types and keys: the number 42 in place of "42", or one key
    // more, fails it.
    QCOMPARE(user, (QJsonObject{{"login_token", "LT"}, {"user_id", "42"}}));
    const QJsonObject room = zentrabot::roomContent(QStringLiteral("LT"), QStringLiteral("42"), QStringLiteral("call_1"));
    QCOMPARE(room, (QJsonObject{{"login_token", "LT"}, {"user_id", "42"}, {"room_id", "call_1"}}));
    for (const QJsonValue &value : room)
        QVERIFY(value.isString());
}

void TestZentraBotMessages::extraInfo()
{
    // The name has a letter outside ASCII because JSON is read back as UTF-8; text written in
    // another encoding would not compare equal.
    const QJsonObject extra = parse(zentrabot::joinExtraInfo(QStringLiteral("42"), QString::fromUtf8("Zoë")));
    QCOMPARE(extra, (QJsonObject{{"user_id", "42"}, {"user_name", QString::fromUtf8("Zoë")}}));
}

void TestZentraBotMessages::signIn_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("read");
    QTest::addColumn<int>("code");

    const QJsonObject identity{{"user_id", "42"}, {"user_name", "Bot"}, {"login_token", "LT"}};
    QTest::newRow("signed in") << json({{"code", 200}, {"message", "ok"}, {"response", identity}}) << true << 200;
    // The refusal carries a complete identity, so only the code can make the reader turn it down.
    QTest::newRow("refused name") << json({{"code", 430}, {"message", "no"}, {"response", identity}}) << false << 430;
    QTest::newRow("no token")
        << json({{"code", 200}, {"response", QJsonObject{{"user_id", "42"}, {"user_name", "Bot"}}}}) << false << 200;
    QTest::newRow("numeric user id")
        << json({{"code", 200}, {"response", QJsonObject{{"user_id", 42}, {"login_token", "LT"}}}}) << false << 200;
    // The expected code is 0 and not the -1 that signIn() starts from, so the reader has to write
    // the code even when there is nothing to parse.
    QTest::newRow("not JSON") << QByteArray("<html>") << false << 0;
}

void TestZentraBotMessages::signIn()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, read);
    QFETCH(int, code);

    SignIn out;
    // No row expects "before" or -1, so a write that should not happen, or one that is missing,
    // becomes visible.
    out.userId = QStringLiteral("before");
    int answered = -1;
    QCOMPARE(zentrabot::readSignIn(body, &out, &answered), read);
    QCOMPARE(answered, code);
    if (read) {
        QCOMPARE(out.userId, QStringLiteral("42"));
        QCOMPARE(out.userName, QStringLiteral("Bot"));
        QCOMPARE(out.loginToken, QStringLiteral("LT"));
    } else {
        // A refused body must leave the caller's sign-in data alone, while the code above is still
        // reported.
        QCOMPARE(out.userId, QStringLiteral("before"));
    }
}

void TestZentraBotMessages::rtsCredentials_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("businessId");

    const QJsonObject full{{"app_id", "app-1"},
                           {"rtm_token", "RTM"},
                           {"server_url", "merisk_app_server"},
                           {"server_signature", "SIG"},
                           {"bid", "bid-1"}};
    // Removing a key detaches the copy, so full stays complete for the rows that use it later.
    QJsonObject noBid = full;
    noBid.remove("bid");
    QJsonObject noSignature = full;
    noSignature.remove("server_signature");
    QTest::newRow("complete") << json({{"code", 200}, {"response", full}}) << true << "bid-1";
    // The business id is optional and reads as empty, whereas the next row shows that a missing
    // signature refuses the whole answer.
    QTest::newRow("without business id") << json({{"code", 200}, {"response", noBid}}) << true << "";
    QTest::newRow("without signature") << json({{"code", 200}, {"response", noSignature}}) << false << "";
    QTest::newRow("expired login") << json({{"code", 450}, {"response", full}}) << false << "";
}

void TestZentraBotMessages::rtsCredentials()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, read);
    QFETCH(QString, businessId);

    RtsCredentials out;
    // The null pointer requires the reader to work for a caller that does not want the code.
    QCOMPARE(zentrabot::readRtsCredentials(body, &out, nullptr), read);
    // In refused rows the businessId column is only filler.
    if (!read)
        return;
    QCOMPARE(out.appId, QStringLiteral("app-1"));
    QCOMPARE(out.rtmToken, QStringLiteral("RTM"));
    QCOMPARE(out.serverUrl, QStringLiteral("merisk_app_server"));
    QCOMPARE(out.serverSignature, QStringLiteral("SIG"));
    QCOMPARE(out.businessId, businessId);
}

void TestZentraBotMessages::serverMessages_data()
{
    QTest::addColumn<QByteArray>("text");
    // The kind travels as int, which needs no meta type registration for the enum.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("requestId");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QJsonObject>("payload");

    // The fractional duration has to survive as it is, because the payload is compared whole.
    const QJsonObject response{{"rtc_token", "RTC"}, {"duration", 61.9}};
    QTest::newRow("answer") << json({{"message_type", "return"},
                                     {"request_id", "req-1"},
                                     {"code", 200},
                                     {"message", "ok"},
                                     {"response", response}})
                            << int(ServerMessage::Return) << "req-1" << 200 << "" << response;
    QTest::newRow("refusal") << json({{"message_type", "return"}, {"request_id", "req-2"}, {"code", 406}})
                             << int(ServerMessage::Return) << "req-2" << 406 << "" << QJsonObject();
    const QJsonObject closed{{"room_id", "call_7"}};
    QTest::newRow("notice") << json({{"message_type", "inform"}, {"event", "videocallOnCloseRoom"}, {"data", closed}})
                            << int(ServerMessage::Inform) << "" << 0 << "videocallOnCloseRoom" << closed;
    // The text has a request id and a code, yet the row expects neither: fields of an unknown type
    // are not taken over.
    QTest::newRow("other type") << json({{"message_type", "chat"}, {"request_id", "req-3"}, {"code", 200}})
                                << int(ServerMessage::Other) << "" << 0 << "" << QJsonObject();
    // Valid JSON that is not an object counts as Other, just like text that does not parse.
    QTest::newRow("array") << QByteArray("[1,2]") << int(ServerMessage::Other) << "" << 0 << "" << QJsonObject();
    QTest::newRow("not JSON") << QByteArray("hello") << int(ServerMessage::Other) << "" << 0 << "" << QJsonObject();
}

void TestZentraBotMessages::serverMessages()
{
    QFETCH(QByteArray, text);
    QFETCH(int, kind);
    QFETCH(QString, requestId);
    QFETCH(int, code);
    QFETCH(QString, event);
    QFETCH(QJsonObject, payload);

    const ServerMessage message = zentrabot::parseServerMessage(text);
    QCOMPARE(int(message.kind), kind);
    QCOMPARE(message.requestId, requestId);
    QCOMPARE(message.code, code);
    QCOMPARE(message.event, event);
    // One payload column serves two fields: data for Inform, response for the other kinds, where
    // Other has to leave it empty.
    QCOMPARE(kind == ServerMessage::Inform ? message.data : message.response, payload);
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestZentraBotMessages)
#include "tst_zentrabotmessages.moc"

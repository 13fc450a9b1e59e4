/*
 * Exercises token signing and checking from both sides. The helpers build complete claims, sign
 * them with a fixed key and clock, and compute a second HMAC straight through libsodium. Valid
 * tokens are signed, verified and compared field by field, and their wire form is taken apart. For
 * refusals, a genuine token passes through a mutation before it is verified, and the resulting
 * status is compared with the row's. The remaining tests cover claims and keys that the signer
 * itself must turn down. libsodium is initialised in initTestCase, before the other tests run.
 */
#include "server/common/signed_token.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <sodium.h>

#include <functional>

using merisk::TokenCheck;
using merisk::TokenClaims;
using merisk::TokenKind;
using merisk::TokenStatus;

// QTest carries column values in QVariant, which needs these types known to the meta-type system.
// The macro specialises a Qt template, so it has to stand at global scope, outside the anonymous
// namespace.
Q_DECLARE_METATYPE(TokenKind)
Q_DECLARE_METATYPE(TokenStatus)
Q_DECLARE_METATYPE(TokenClaims)

namespace {

// independentMac asserts this length, so a replacement key must also have 32 bytes.
const QByteArray kKey = QByteArrayLiteral("0123456789abcdef0123456789abcdef"); // 32 bytes
// The tests pass the time in as an argument, so nothing depends on the wall clock. The
// hand-written payloads in rejected_data spell out 1700000060, which is this value plus 60; change
// them together.
const qint64 kNow = 1700000000;
constexpr auto kB64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// Builds a claim set that signToken accepts: the room is filled in for Rtc alone and the server
// for Srv alone. Tests that need an incomplete set start here and clear one field.
TokenClaims claims(TokenKind kind)
{
    TokenClaims c;
    c.kind = kind;
    c.appId = QStringLiteral("app1");
    c.userId = QStringLiteral("1234567890");
    c.expiresAt = kNow + 60;
    if (kind == TokenKind::Rtc)
        c.roomId = QStringLiteral("call_42");
    if (kind == TokenKind::Srv)
        c.server = QStringLiteral("merisk_app_server");
    return c;
}

// HMAC through libsodium's one-shot call, so the format check does not lean
// on the code path under test.
QByteArray independentMac(const QByteArray &key, const QByteArray &message)
{
    // The one-shot call takes no key length and always reads KEYBYTES bytes, so a shorter key
    // would be read past its end.
    Q_ASSERT(key.size() == crypto_auth_hmacsha256_KEYBYTES);
    QByteArray mac(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
    crypto_auth_hmacsha256(reinterpret_cast<unsigned char *>(mac.data()),
        reinterpret_cast<const unsigned char *>(message.constData()),
        static_cast<unsigned long long>(message.size()), reinterpret_cast<const unsigned char *>(key.constData()));
    return mac;
}

// Signs arbitrary bytes with the right key, going around signToken and its refusal of incomplete
// claims. This lets a bad payload arrive with a good signature, so the refusal has to come from
// the payload check.
QByteArray signRaw(const QByteArray &payload)
{
    return payload.toBase64(kB64) + '.' + independentMac(kKey, payload).toBase64(kB64);
}

// Gives back the decoded JSON bytes of the first part, ready for a mutation to edit and encode
// again.
QByteArray payloadOf(const QByteArray &token)
{
    return QByteArray::fromBase64(token.split('.').value(0), QByteArray::Base64UrlEncoding);
}

using Mutation = std::function<QByteArray(const QByteArray &)>;

} // namespace

// Declared after the alias, and outside the namespace for the same template reason as the types
// above, so that a mutation can be a table column.
Q_DECLARE_METATYPE(Mutation)

class TestSignedToken : public QObject {
    Q_OBJECT

private slots:
    // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure, so both 0 and 1 are accepted.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    void roundTrip_data()
    {
        QTest::addColumn<TokenKind>("kind");
        QTest::newRow("rtm") << TokenKind::Rtm;
        QTest::newRow("rtc with room") << TokenKind::Rtc;
        QTest::newRow("srv with server") << TokenKind::Srv;
    }
    void roundTrip()
    {
        QFETCH(TokenKind, kind);
        const TokenClaims in = claims(kind);
        const QByteArray token = merisk::signToken(kKey, in);
        QVERIFY(!token.isEmpty());

        // One second before expiry is the last moment it is accepted.
        const TokenCheck check = merisk::verifyToken(kKey, token, kind, in.expiresAt - 1);
        // Comparing the names instead of the enum values makes a failed check print readable text.
        QCOMPARE(merisk::tokenStatusName(check.status), merisk::tokenStatusName(TokenStatus::Valid));
        QCOMPARE(check.claims.kind, kind);
        QCOMPARE(check.claims.appId, in.appId);
        QCOMPARE(check.claims.userId, in.userId);
        QCOMPARE(check.claims.expiresAt, in.expiresAt);
        // For a kind without a room or server the input field is empty, so these two lines also
        // demand that the field comes back empty.
        QCOMPARE(check.claims.roomId, in.roomId);
        QCOMPARE(check.claims.server, in.server);
    }

    // The engine service verifies these tokens with its own reading of the
    // format, so the wire form is checked field by field.
    void wireFormat_data()
    {
        QTest::addColumn<TokenKind>("kind");
        QTest::addColumn<QString>("extraKey");
        QTest::addColumn<QString>("extraValue");
        // An empty extraKey tells wireFormat that this kind carries the four common fields and
        // nothing more.
        QTest::newRow("rtm") << TokenKind::Rtm << QString() << QString();
        QTest::newRow("rtc") << TokenKind::Rtc << QStringLiteral("room_id") << QStringLiteral("call_42");
        QTest::newRow("srv") << TokenKind::Srv << QStringLiteral("server") << QStringLiteral("merisk_app_server");
    }
    void wireFormat()
    {
        QFETCH(TokenKind, kind);
        QFETCH(QString, extraKey);
        QFETCH(QString, extraValue);
        const QByteArray token = merisk::signToken(kKey, claims(kind));
        const QList<QByteArray> parts = token.split('.');
        QCOMPARE(parts.size(), 2);
        QVERIFY2(!token.contains('=') && !token.contains('+') && !token.contains('/'), token.constData());

        const QByteArray payload = QByteArray::fromBase64(parts[0], QByteArray::Base64UrlEncoding);
        // The MAC covers the decoded JSON bytes, not their base64url text. A verifier that hashed
        // the encoded part would disagree here.
        QCOMPARE(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding), independentMac(kKey, payload));

        const QJsonObject o = QJsonDocument::fromJson(payload).object();
        // Serialising the parsed object again must reproduce the payload byte for byte, which pins
        // it to compact form with the sorted keys QJsonObject writes: app_id, exp, kind, user_id.
        QCOMPARE(QJsonDocument(o).toJson(QJsonDocument::Compact), payload);
        // JSON numbers are doubles in Qt. 1700000060 is far below 2^53, so the conversion is exact
        // and the comparison can be too.
        QJsonObject expected{{"kind", merisk::tokenKindName(kind)}, {"app_id", "app1"}, {"user_id", "1234567890"},
            {"exp", double(kNow + 60)}};
        if (!extraKey.isEmpty())
            expected.insert(extraKey, extraValue);
        // Comparing whole objects catches a surplus field as well as a missing or wrong one.
        QCOMPARE(o, expected);
    }

    // Each row signs good claims of signedKind, passes the token through mutate, then verifies it
    // as expectedKind at the time now.
    void rejected_data()
    {
        QTest::addColumn<TokenKind>("signedKind");
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<TokenKind>("expectedKind");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<TokenStatus>("status");

        // The variable is typed as Mutation because QTest matches a value's type against its
        // column. A bare lambda has a type of its own and would not fit.
        const Mutation same = [](const QByteArray &t) { return t; };
        // Together with roundTrip this fixes the boundary: 1700000059 is accepted, while
        // 1700000060, equal to exp, is already expired.
        QTest::newRow("expired exactly at exp")
            << TokenKind::Rtm << same << TokenKind::Rtm << kNow + 60 << TokenStatus::Expired;
        QTest::newRow("expired long ago")
            << TokenKind::Rtc << same << TokenKind::Rtc << kNow + 86400 << TokenStatus::Expired;
        // The signature is genuine and the time is early enough, so the kind is the sole reason
        // for refusal.
        QTest::newRow("rtm presented as srv")
            << TokenKind::Rtm << same << TokenKind::Srv << kNow << TokenStatus::WrongKind;
        QTest::newRow("srv presented as rtc")
            << TokenKind::Srv << same << TokenKind::Rtc << kNow << TokenStatus::WrongKind;
        QTest::newRow("payload: other user, old signature") << TokenKind::Rtm << Mutation([](const QByteArray &t) {
            QByteArray payload = payloadOf(t);
            payload.replace("1234567890", "1234567891");
            return payload.toBase64(kB64) + '.' + t.split('.')[1];
        }) << TokenKind::Rtm << kNow << TokenStatus::BadSignature;
        // At 1700000120 the original token has expired, while the forged exp of 1700999999 has
        // not. The expected answer is BadSignature, so the altered expiry must not decide the
        // outcome.
        QTest::newRow("payload: later exp, old signature") << TokenKind::Rtm << Mutation([](const QByteArray &t) {
            QJsonObject o = QJsonDocument::fromJson(payloadOf(t)).object();
            o["exp"] = double(kNow + 999999);
            return QJsonDocument(o).toJson(QJsonDocument::Compact).toBase64(kB64) + '.' + t.split('.')[1];
        }) << TokenKind::Rtm << kNow + 120 << TokenStatus::BadSignature;
        // The flip is made on the decoded bytes, which are then encoded afresh. The text stays
        // well formed and the fault lies in the MAC alone.
        QTest::newRow("signature: one bit flipped") << TokenKind::Rtm << Mutation([](const QByteArray &t) {
            QByteArray mac = QByteArray::fromBase64(t.split('.')[1], QByteArray::Base64UrlEncoding);
            mac[5] = char(mac[5] ^ 0x01);
            return t.split('.')[0] + '.' + mac.toBase64(kB64);
        }) << TokenKind::Rtm << kNow << TokenStatus::BadSignature;
        // The 43 signature characters shrink to 39, which decode to 29 bytes instead of 32. That
        // counts as a bad signature, not as malformed text.
        QTest::newRow("signature: truncated")
            << TokenKind::Rtm << Mutation([](const QByteArray &t) { return t.left(t.size() - 4); })
            << TokenKind::Rtm << kNow << TokenStatus::BadSignature;
        // Ignores the token it is given and signs the same claims anew. The phrase stops at "byt"
        // because that makes exactly 32 characters.
        QTest::newRow("signed with another key") << TokenKind::Srv << Mutation([](const QByteArray &) {
            return merisk::signToken(
                QByteArrayLiteral("another key, also thirty-two byt"), claims(TokenKind::Srv));
        }) << TokenKind::Srv << kNow << TokenStatus::BadSignature;
        QTest::newRow("no dot") << TokenKind::Rtm
                                << Mutation([](const QByteArray &t) { return QByteArray(t).replace('.', ""); })
                                << TokenKind::Rtm << kNow << TokenStatus::Malformed;
        QTest::newRow("three parts") << TokenKind::Rtm << Mutation([](const QByteArray &t) { return t + ".x"; })
                                     << TokenKind::Rtm << kNow << TokenStatus::Malformed;
        // By default Qt's base64 decoder skips characters outside the alphabet, so a lenient
        // reader would recover the original payload here. The verifier has to refuse instead.
        QTest::newRow("not base64url") << TokenKind::Rtm << Mutation([](const QByteArray &t) { return "*" + t; })
                                       << TokenKind::Rtm << kNow << TokenStatus::Malformed;
        QTest::newRow("empty") << TokenKind::Rtm << Mutation([](const QByteArray &) { return QByteArray(); })
                               << TokenKind::Rtm << kNow << TokenStatus::Malformed;
        // Other spellings of the same bytes: only the one the signer writes counts.
        QTest::newRow("signature: padded") << TokenKind::Rtm << Mutation([](const QByteArray &t) { return t + '='; })
                                           << TokenKind::Rtm << kNow << TokenStatus::Malformed;
        // 256 bits fill 42 characters of six bits and leave four for the 43rd, whose two low bits
        // are zero. Its alphabet index is thus a multiple of four, at most 60, and adding one
        // cannot run off the end. An A turned into B decodes to the same bytes.
        QTest::newRow("signature: unused bits set") << TokenKind::Rtm << Mutation([](const QByteArray &t) {
            static const QByteArray alphabet
                = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
            QByteArray out = t;
            // 32 bytes end in a character whose two low bits carry nothing.
            out[out.size() - 1] = alphabet[alphabet.indexOf(out.back()) + 1];
            return out;
        }) << TokenKind::Rtm << kNow << TokenStatus::Malformed;

        // Correctly signed, yet not a claim set: refused all the same.
        QTest::newRow("signed text that is not JSON")
            << TokenKind::Rtm << Mutation([](const QByteArray &) { return signRaw("not json"); }) << TokenKind::Rtm
            << kNow << TokenStatus::Malformed;
        QTest::newRow("signed rtc without room_id") << TokenKind::Rtc << Mutation([](const QByteArray &) {
            return signRaw(R"({"app_id":"app1","exp":1700000060,"kind":"rtc","user_id":"1"})");
        }) << TokenKind::Rtc << kNow << TokenStatus::Malformed;
        // Found by the fuzzer: the cast of such an expiry was undefined.
        QTest::newRow("signed exp beyond any integer") << TokenKind::Rtm << Mutation([](const QByteArray &) {
            // This is a valid JSON number, but qint64 ends near 9.2e18, so the range has to be
            // checked before any conversion.
            return signRaw(R"({"app_id":"app1","exp":1.7e40,"kind":"rtm","user_id":"1"})");
        }) << TokenKind::Rtm << kNow << TokenStatus::Malformed;
        // The digits would be a good expiry as a number; the JSON type alone makes the token
        // malformed.
        QTest::newRow("signed exp as text") << TokenKind::Rtm << Mutation([](const QByteArray &) {
            return signRaw(R"({"app_id":"app1","exp":"1700000060","kind":"rtm","user_id":"1"})");
        }) << TokenKind::Rtm << kNow << TokenStatus::Malformed;
        QTest::newRow("signed unknown kind") << TokenKind::Rtm << Mutation([](const QByteArray &) {
            return signRaw(R"({"app_id":"app1","exp":1700000060,"kind":"admin","user_id":"1"})");
        }) << TokenKind::Rtm << kNow << TokenStatus::Malformed;
    }
    void rejected()
    {
        QFETCH(TokenKind, signedKind);
        QFETCH(Mutation, mutate);
        QFETCH(TokenKind, expectedKind);
        QFETCH(qint64, now);
        QFETCH(TokenStatus, status);
        const QByteArray token = mutate(merisk::signToken(kKey, claims(signedKind)));
        const TokenCheck check = merisk::verifyToken(kKey, token, expectedKind, now);
        QCOMPARE(merisk::tokenStatusName(check.status), merisk::tokenStatusName(status));
        QVERIFY(!check.ok());
        // Holds for the expired and wrong-kind rows too, where the payload was genuine: a refused
        // token hands out no user id.
        QVERIFY(check.claims.userId.isEmpty());
    }

    // Every row takes a complete claim set and removes one required field, so each refusal has a
    // single cause. An expiry of 0 counts as missing.
    void incompleteClaimsAreNotSigned_data()
    {
        QTest::addColumn<TokenClaims>("claims");
        TokenClaims rtcNoRoom = claims(TokenKind::Rtc);
        rtcNoRoom.roomId.clear();
        TokenClaims srvNoServer = claims(TokenKind::Srv);
        srvNoServer.server.clear();
        TokenClaims noUser = claims(TokenKind::Rtm);
        noUser.userId.clear();
        TokenClaims noExpiry = claims(TokenKind::Rtm);
        noExpiry.expiresAt = 0;
        QTest::newRow("rtc without room") << rtcNoRoom;
        QTest::newRow("srv without server") << srvNoServer;
        QTest::newRow("no user") << noUser;
        QTest::newRow("no expiry") << noExpiry;
    }
    void incompleteClaimsAreNotSigned()
    {
        QFETCH(TokenClaims, claims);
        // The signer reports refusal through an empty token, so callers have to test for that.
        QVERIFY(merisk::signToken(kKey, claims).isEmpty());
    }

    void emptyKeyNeitherSignsNorVerifies()
    {
        QVERIFY(merisk::signToken(QByteArray(), claims(TokenKind::Rtm)).isEmpty());
        // This token is signed with the good key, so the empty key passed to verifyToken is the
        // one thing that can make the check fail.
        const QByteArray token = merisk::signToken(kKey, claims(TokenKind::Rtm));
        QVERIFY(!merisk::verifyToken(QByteArray(), token, TokenKind::Rtm, kNow).ok());
    }
};

// These tests need no event loop, so this main creates no application object.
QTEST_APPLESS_MAIN(TestSignedToken)
#include "tst_signed_token.moc"

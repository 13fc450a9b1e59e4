/*
 * Makes and checks the signed tokens that both server components exchange. signToken() turns
 * complete claims into a JSON payload and appends an HMAC over its bytes; verifyToken() walks the
 * same way back, from framing to signature to payload to kind and expiry, and stops at the first
 * failure. Both use claimsComplete(), so what one side refuses to sign the other refuses to
 * accept. Both are without state of their own apart from the one-time libsodium start.
 */
#include "server/common/signed_token.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <sodium.h>

#include <cmath>

namespace merisk {
namespace {

constexpr auto kBase64Options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

bool sodiumReady()
{
    // sodium_init() may be called any number of times, from any thread.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

QByteArray hmac(const QByteArray &key, const QByteArray &message)
{
    crypto_auth_hmacsha256_state state;
    QByteArray mac(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
    crypto_auth_hmacsha256_init(
        &state, reinterpret_cast<const unsigned char *>(key.constData()), static_cast<size_t>(key.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(message.constData()),
        static_cast<unsigned long long>(message.size()));
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char *>(mac.data()));
    // The state holds values derived from the key, so it is wiped before the stack memory is
    // reused.
    sodium_memzero(&state, sizeof state);
    return mac;
}

// Accepts a text only if encoding the result again gives the same text. Both "QQ" and "QR" decode
// to the single byte "A", but that byte encodes to "QQ", so "QR" is refused, and so is the padded
// "QQ==".
bool decodePart(const QByteArray &text, QByteArray *out)
{
    if (text.isEmpty())
        return false;
    const auto result = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    // One spelling per token: a decoder forgives padding and the unused low
    // bits of the last character, so several texts would carry the same
    // signature and compare as different tokens everywhere else.
    if (result.decoded.toBase64(kBase64Options) != text)
        return false;
    *out = result.decoded;
    return true;
}

bool kindFromName(const QString &name, TokenKind *kind)
{
    for (TokenKind k : {TokenKind::Rtm, TokenKind::Rtc, TokenKind::Srv}) {
        if (tokenKindName(k) == name) {
            *kind = k;
            return true;
        }
    }
    return false;
}

// Used before signing and after parsing. The expiry must be above 0, which also lets a caller of
// verifyToken() pass 0 as the time to leave expiry out of the check.
bool claimsComplete(const TokenClaims &c)
{
    if (c.appId.isEmpty() || c.userId.isEmpty() || c.expiresAt <= 0)
        return false;
    if (c.kind == TokenKind::Rtc && c.roomId.isEmpty())
        return false;
    if (c.kind == TokenKind::Srv && c.server.isEmpty())
        return false;
    return true;
}

QString stringField(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

} // namespace

QString tokenKindName(TokenKind kind)
{
    switch (kind) {
    case TokenKind::Rtm:
        return QStringLiteral("rtm");
    case TokenKind::Rtc:
        return QStringLiteral("rtc");
    case TokenKind::Srv:
        return QStringLiteral("srv");
    }
    return QString();
}

QString tokenStatusName(TokenStatus status)
{
    switch (status) {
    case TokenStatus::Valid:
        return QStringLiteral("valid");
    case TokenStatus::Malformed:
        return QStringLiteral("malformed");
    case TokenStatus::BadSignature:
        return QStringLiteral("bad signature");
    case TokenStatus::WrongKind:
        return QStringLiteral("wrong kind");
    case TokenStatus::Expired:
        return QStringLiteral("expired");
    }
    return QString();
}

QByteArray signToken(const QByteArray &key, const TokenClaims &claims)
{
    if (key.isEmpty() || !claimsComplete(claims) || !sodiumReady())
        return QByteArray();

    QJsonObject payload{
        {QStringLiteral("kind"), tokenKindName(claims.kind)},
        {QStringLiteral("app_id"), claims.appId},
        {QStringLiteral("user_id"), claims.userId},
        {QStringLiteral("exp"), static_cast<double>(claims.expiresAt)},
    };
    if (claims.kind == TokenKind::Rtc)
        payload.insert(QStringLiteral("room_id"), claims.roomId);
    if (claims.kind == TokenKind::Srv)
        payload.insert(QStringLiteral("server"), claims.server);

    // The signature covers exactly these bytes. verifyToken() computes its HMAC over the decoded
    // bytes before parsing them, so key order and spacing need not be reproduced there.
    const QByteArray body = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    return body.toBase64(kBase64Options) + '.' + hmac(key, body).toBase64(kBase64Options);
}

TokenCheck verifyToken(const QByteArray &key, const QByteArray &token, TokenKind expectedKind, qint64 nowSecs)
{
    // The status starts as Malformed, so each early return that sets nothing else reports that,
    // including the one for an empty key.
    TokenCheck check;
    if (key.isEmpty() || !sodiumReady())
        return check;

    const QList<QByteArray> parts = token.split('.');
    QByteArray body;
    QByteArray mac;
    if (parts.size() != 2 || !decodePart(parts[0], &body) || !decodePart(parts[1], &mac))
        return check;

    // The comparison below reads a fixed number of bytes from both buffers, so a shorter signature
    // has to be turned away first.
    if (mac.size() != crypto_auth_hmacsha256_BYTES) {
        check.status = TokenStatus::BadSignature;
        return check;
    }
    const QByteArray expected = hmac(key, body);
    if (sodium_memcmp(expected.constData(), mac.constData(), crypto_auth_hmacsha256_BYTES) != 0) {
        check.status = TokenStatus::BadSignature;
        return check;
    }

    // From here on the payload is ours; a malformed one means a signing bug
    // or a leaked key, and is still refused.
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return check;
    const QJsonObject payload = doc.object();

    TokenClaims claims;
    if (!kindFromName(stringField(payload, "kind"), &claims.kind))
        return check;
    const QJsonValue exp = payload.value(QStringLiteral("exp"));
    // Within what a double holds exactly: beyond that the cast to an integer
    // is undefined, and no expiry of ours gets near it.
    constexpr double kMaxExp = 9007199254740992.0; // 2^53
    // An expiry of 1700000000 passes and 1700000000.5 does not. A negative whole number passes
    // here and is refused by claimsComplete().
    if (!exp.isDouble() || exp.toDouble() != std::floor(exp.toDouble()) || std::fabs(exp.toDouble()) > kMaxExp)
        return check;
    claims.expiresAt = static_cast<qint64>(exp.toDouble());
    claims.appId = stringField(payload, "app_id");
    claims.userId = stringField(payload, "user_id");
    claims.roomId = stringField(payload, "room_id");
    claims.server = stringField(payload, "server");
    if (!claimsComplete(claims))
        return check;

    // Kind comes before expiry: an expired token of the wrong kind reports WrongKind.
    if (claims.kind != expectedKind) {
        check.status = TokenStatus::WrongKind;
        return check;
    }
    // The expiry second itself is already too late: with an expiry of 1000, a check at 999 passes
    // and one at 1000 fails.
    if (nowSecs >= claims.expiresAt) {
        check.status = TokenStatus::Expired;
        return check;
    }
    check.status = TokenStatus::Valid;
    check.claims = claims;
    return check;
}

} // namespace merisk

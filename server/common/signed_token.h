#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Credentials handed out by the app server and checked by the engine service.
// Both sides share one signing key, so this format is the whole contract
// between them:
//   base64url(compact JSON payload) "." base64url(HMAC-SHA256(key, payload))
// The payload holds "kind", "app_id", "user_id" and "exp" (unix seconds),
// plus "room_id" for room tokens and "server" for server signatures.
namespace merisk {

enum class TokenKind {
    Rtm, // messaging login of one user
    Rtc, // joining one room
    Srv, // the user's permission to talk to one server identity
};

QString tokenKindName(TokenKind kind);

struct TokenClaims {
    TokenKind kind = TokenKind::Rtm;
    QString appId;
    QString userId;
    qint64 expiresAt = 0; // unix seconds; the token is valid while now < expiresAt
    QString roomId;       // kind Rtc only
    QString server;       // kind Srv only
};

enum class TokenStatus {
    Valid,
    Malformed,    // not two base64url parts, or a payload that is not a complete claim set
    BadSignature, // signed with another key, or altered
    WrongKind,
    Expired,
};

QString tokenStatusName(TokenStatus status);

struct TokenCheck {
    TokenStatus status = TokenStatus::Malformed;
    TokenClaims claims; // filled only when status is Valid
    bool ok() const { return status == TokenStatus::Valid; }
};

// Shortest key either side accepts; shorter keys are refused at start-up.
constexpr int kMinSigningKeyBytes = 32;

// An empty key, or claims missing a field their kind needs, give an empty result.
QByteArray signToken(const QByteArray &key, const TokenClaims &claims);

// The signature is checked first, in constant time, so nothing of an
// unsigned payload is looked at beyond its framing.
TokenCheck verifyToken(const QByteArray &key, const QByteArray &token, TokenKind expectedKind, qint64 nowSecs);

} // namespace merisk

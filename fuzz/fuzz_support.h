#pragma once

// Shared by the harnesses: the signing key they all use, and tokens signed
// with it, so that inputs can get past the signature checks. An input names
// a token by a placeholder ("@rtm@", "@rtc@", "@srv@", "@login@") and the
// harness puts a valid one in its place.

#include "server/common/signed_token.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace merisk_fuzz {

inline QByteArray signingKey()
{
    return QByteArrayLiteral("fuzz-harness-signing-key-9f3c1a7e5b2d4c6e8a0b");
}

constexpr qint64 kNow = 1700000000;

inline QByteArray token(merisk::TokenKind kind, const QString &user, const QString &extra = QString())
{
    merisk::TokenClaims claims;
    claims.kind = kind;
    claims.appId = QStringLiteral("fuzz_app");
    claims.userId = user;
    claims.expiresAt = kNow + 3600;
    if (kind == merisk::TokenKind::Rtc)
        claims.roomId = extra;
    if (kind == merisk::TokenKind::Srv)
        claims.server = extra;
    return merisk::signToken(signingKey(), claims);
}

inline QByteArray withTokens(QByteArray text, const QByteArray &loginToken = QByteArray())
{
    if (!text.contains('@'))
        return text;
    text.replace("@rtm@", token(merisk::TokenKind::Rtm, QStringLiteral("u1")));
    text.replace("@rtc@", token(merisk::TokenKind::Rtc, QStringLiteral("u1"), QStringLiteral("call_1")));
    text.replace("@srv@", token(merisk::TokenKind::Srv, QStringLiteral("u1"), QStringLiteral("merisk_app_server")));
    if (!loginToken.isEmpty())
        text.replace("@login@", loginToken);
    return text;
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

} // namespace merisk_fuzz

#pragma once

// Tokens signed with the tests' key, and a wait that keeps the test
// thread's event loop (where an in-process service lives) running.

#include "server/common/signed_token.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>

#include <functional>

namespace zentra_test {

inline QByteArray signingKey()
{
    return QByteArrayLiteral("zentra-test-signing-key-0123456789abcdef");
}

inline const char *appId()
{
    return "merisk_demo_app";
}

inline QByteArray token(merisk::TokenKind kind, const QString &userId, const QString &extra = QString(),
                        qint64 lifetimeSecs = 3600, const QByteArray &key = signingKey(),
                        const QString &app = QString::fromLatin1(appId()))
{
    merisk::TokenClaims claims;
    claims.kind = kind;
    claims.appId = app;
    claims.userId = userId;
    claims.expiresAt = QDateTime::currentSecsSinceEpoch() + lifetimeSecs;
    if (kind == merisk::TokenKind::Rtc)
        claims.roomId = extra;
    if (kind == merisk::TokenKind::Srv)
        claims.server = extra;
    return merisk::signToken(key, claims);
}

inline QByteArray rtmToken(const QString &userId)
{
    return token(merisk::TokenKind::Rtm, userId);
}
inline QByteArray rtcToken(const QString &userId, const QString &roomId)
{
    return token(merisk::TokenKind::Rtc, userId, roomId);
}
inline QByteArray srvToken(const QString &userId, const QString &server)
{
    return token(merisk::TokenKind::Srv, userId, server);
}

// Runs the test thread's event loop (the in-process service lives there)
// until `done` holds or the time is up.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs)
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

} // namespace zentra_test

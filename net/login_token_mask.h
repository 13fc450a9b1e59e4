#pragma once

#include <QByteArray>

// What a login token's value is replaced with wherever a request body is logged.
inline constexpr char kLoginTokenMask[] = "******";

// `body` fit for a log line: the value of every "login_token" is masked, also
// inside JSON text carried as a string value (the envelope's "content"). A
// body that is JSON comes back as compact JSON; any other text is masked by
// pattern, so that a truncated or malformed body still leaks no token.
QByteArray maskLoginTokens(const QByteArray &body);

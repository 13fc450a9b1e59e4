#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QList>

// What a credential's value is replaced with wherever a message is logged.
inline constexpr char kLoginTokenMask[] = "******";

// Keys whose values are credentials wherever they appear in a logged message.
QList<QLatin1String> credentialKeys();

// `text` fit for a log line: the value of every key of `keys` is masked,
// also inside JSON text carried as a string value (the envelope's
// "content"). Plain JSON is masked in place, keeping its layout; JSON with a
// credential nested in a string comes back as compact JSON; any other text is
// masked by pattern, so that a truncated or malformed body leaks nothing.
QByteArray maskCredentials(const QByteArray &text, const QList<QLatin1String> &keys = credentialKeys());

// The request bodies of the HTTP client: only "login_token" travels there.
QByteArray maskLoginTokens(const QByteArray &body);

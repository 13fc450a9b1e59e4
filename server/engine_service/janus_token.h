#pragma once

#include <QByteArray>
#include <QStringList>
#include <QtGlobal>

namespace merisk {

// A Janus signed token (token_auth with token_auth_secret):
//   "<expiry>,janus,<plugin>[,<plugin>...]:" base64(HMAC-SHA1(secret, data))
// where data is the text before the colon and expiry is in unix seconds.
// Janus accepts it in every request until the expiry, for the plugins it
// names. An empty secret or plugin list gives an empty result.
QByteArray signJanusToken(const QByteArray &secret, qint64 expiresAt, const QStringList &plugins);

} // namespace merisk

#include "server/engine_service/janus_token.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

namespace merisk {

QByteArray signJanusToken(const QByteArray &secret, qint64 expiresAt, const QStringList &plugins)
{
    if (secret.isEmpty() || plugins.isEmpty())
        return {};
    for (const QString &plugin : plugins) {
        // Janus splits the data at commas and the token at the first colon.
        if (plugin.isEmpty() || plugin.contains(QLatin1Char(',')) || plugin.contains(QLatin1Char(':')))
            return {};
    }
    const QByteArray data = QByteArray::number(expiresAt) + ",janus," + plugins.join(QLatin1Char(',')).toUtf8();
    return data + ':' + QMessageAuthenticationCode::hash(data, secret, QCryptographicHash::Sha1).toBase64();
}

} // namespace merisk

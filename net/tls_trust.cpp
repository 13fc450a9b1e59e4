/*
 * Builds the TLS configuration on first use and hands out copies of the cached result. The extra
 * CA path and the cache share one mutex, and changing the path drops the cache, so the next call
 * builds from the new file.
 */
#include "net/tls_trust.h"

#include "app/build_settings.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>

#include <optional>

namespace {

QMutex g_mutex;
QString g_extraCaFile = QString::fromUtf8(hux::build::kExtraCaFile);
std::optional<QSslConfiguration> g_configuration;

} // namespace

QSslConfiguration clientTlsConfiguration()
{
    QMutexLocker lock(&g_mutex);
    if (g_configuration)
        return *g_configuration;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Setting any CA list turns off Qt's loading of the system store on
    // demand, so the system's certificates are listed here explicitly.
    QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    if (!g_extraCaFile.isEmpty()) {
        // FixedString takes the path literally, so a * or [ in it is not read as a wildcard.
        const QList<QSslCertificate> extra =
            QSslCertificate::fromPath(g_extraCaFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (extra.isEmpty())
            qWarning().noquote() << QStringLiteral("no CA certificate in %1; only the system's are trusted")
                                        .arg(g_extraCaFile);
        authorities += extra;
    }
    configuration.setCaCertificates(authorities);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Cached even when the extra file gave no certificate; the file is not read again until
    // setExtraCaFile() resets this.
    g_configuration = configuration;
    return configuration;
}

void setExtraCaFile(const QString &path)
{
    QMutexLocker lock(&g_mutex);
    g_extraCaFile = path;
    g_configuration.reset();
}

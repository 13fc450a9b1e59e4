#include "tls_trust.h"

#include "log.h"

#include <QSslCertificate>

#include <mutex>
#include <optional>

namespace zentra::internal {
namespace {

std::mutex g_mutex;
QString g_caFile = QStringLiteral(ZENTRA_EXTRA_CA_FILE);
std::optional<QSslConfiguration> g_configuration;

} // namespace

QSslConfiguration serviceTlsConfiguration()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_configuration)
        return *g_configuration;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // A CA list of our own turns off Qt's loading of the system store on
    // demand: the system's certificates go into the list too.
    QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    if (!g_caFile.isEmpty()) {
        const QList<QSslCertificate> extra =
            QSslCertificate::fromPath(g_caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (extra.isEmpty())
            qCWarning(lcZentra).noquote() << QStringLiteral("zentra: no CA certificate in %1").arg(g_caFile);
        authorities += extra;
    }
    configuration.setCaCertificates(authorities);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    g_configuration = configuration;
    return configuration;
}

void setServiceCaFilePath(const QString &path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_caFile = path;
    g_configuration.reset();
}

} // namespace zentra::internal

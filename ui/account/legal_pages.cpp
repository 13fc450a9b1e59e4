#include "ui/account/legal_pages.h"

#include "app/build_settings.h"

#include <QString>

namespace hux {

namespace {

QUrl legalPage(const char *path)
{
    QString base = QString::fromUtf8(build::kLegalSiteUrl);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + QLatin1String(path));
}

} // namespace

QUrl termsOfServiceUrl()
{
    return legalPage("/legal/docs/terms-of-service");
}

QUrl privacyPolicyUrl()
{
    return legalPage("/legal/docs/privacy-policy");
}

} // namespace hux

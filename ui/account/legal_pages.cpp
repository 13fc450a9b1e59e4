/*
 * Builds the addresses of the two legal documents from the build's site setting and hands a page
 * to the desktop to open.
 */
#include "ui/account/legal_pages.h"

#include "app/build_settings.h"
#include "ui/common/toast.h"

#include <QDesktopServices>
#include <QObject>
#include <QString>
#include <QtDebug>

namespace hux {

namespace {

QUrl legalPage(const char *path)
{
    QString base = QString::fromUtf8(build::kLegalSiteUrl);
    // The paths begin with a slash, so trailing ones are cut from the base; the result has exactly
    // one between them however the setting is written.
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

bool openLegalPage(const QUrl &url)
{
    if (QDesktopServices::openUrl(url))
        return true;
    qWarning().noquote() << "the desktop could not open" << url.toDisplayString();
    Toast::showTip(QObject::tr("operation_failed_message"), 2000);
    return false;
}

} // namespace hux

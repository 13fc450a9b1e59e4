/*
 * Finds translation files by joining family and locale name with an underscore, such as
 * common_zh_CN for "common".
 */
#include "catalogue.h"

#include <QTranslator>

namespace hux {

bool loadCatalogue(QTranslator &translator, const QString &family, const QString &dir,
                   const QLocale &locale)
{
    if (translator.load(locale, family, QStringLiteral("_"), dir))
        return true;
    return translator.load(family + QStringLiteral("_zh_CN"), dir);
}

} // namespace hux

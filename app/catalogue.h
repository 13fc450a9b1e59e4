#pragma once

#include <QLocale>
#include <QString>

class QTranslator;

namespace hux {

// Loads the catalogue family `family` (for example "common") from the resource
// folder `dir` (for example ":/translations") into `translator`: first for the
// preferred UI languages of `locale`, then the fixed Chinese catalogue, which is
// the fallback for every language without a catalogue of its own. Returns
// whether either load succeeded; the caller installs the translator only then.
bool loadCatalogue(QTranslator &translator, const QString &family, const QString &dir,
                   const QLocale &locale = QLocale());

} // namespace hux

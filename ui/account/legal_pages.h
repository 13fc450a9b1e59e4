#pragma once

#include <QUrl>

// The two legal documents on the legal site chosen at build time. The login
// page links to both; the home screen's account menu opens them.
namespace hux {

QUrl termsOfServiceUrl();
QUrl privacyPolicyUrl();

// Opens a legal page in the desktop's browser. When the desktop cannot, the
// user is told so with the operation-failed tip instead of nothing happening.
bool openLegalPage(const QUrl &url);

} // namespace hux

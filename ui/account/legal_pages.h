#pragma once

#include <QUrl>

// The two legal documents on the legal site chosen at build time. The login
// page links to both; the home screen's account menu opens them.
namespace hux {

QUrl termsOfServiceUrl();
QUrl privacyPolicyUrl();

} // namespace hux

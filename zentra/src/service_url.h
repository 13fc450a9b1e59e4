#pragma once

#include <QUrl>

namespace zentra::internal {

// The address setServiceUrl() gave, or the one built in.
QUrl currentServiceUrl();

} // namespace zentra::internal

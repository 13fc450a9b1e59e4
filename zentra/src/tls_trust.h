#pragma once

#include <QSslConfiguration>
#include <QString>

namespace zentra::internal {

// What a wss:// connection to the engine service, or to a media server it
// hands out, trusts: the system's
// certificate store plus the CA file built in (ZENTRA_EXTRA_CA_FILE) or
// given by setServiceCaFile(). A certificate that does not verify ends the
// attempt like a refused connection; errors are never ignored.
QSslConfiguration serviceTlsConfiguration();
void setServiceCaFilePath(const QString &path);

} // namespace zentra::internal

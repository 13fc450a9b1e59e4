#pragma once

#include <QSslConfiguration>
#include <QString>

// What the client's HTTPS requests trust: the system's certificate store
// plus the CA certificates of the build setting MERISK_EXTRA_CA_FILE (a
// private deployment's or the demo's local authority). Certificate errors
// are never ignored: a server whose certificate does not verify against
// these fails like an unreachable one.
QSslConfiguration clientTlsConfiguration();

// For tools (zentra-bot --ca-file): trust this file instead of the build's
// extra CA file. The client itself never calls it.
void setExtraCaFile(const QString &path);

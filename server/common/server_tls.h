#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

class QHostAddress;

namespace merisk {

// The certificate and key a server presents, as Qt needs them for WSS. The
// HTTP side hands the same two files to its own TLS library.
struct ServerTls {
    QString certFile; // PEM, the server's certificate first, then its chain
    QString keyFile;  // PEM private key (RSA or EC), unencrypted
    QSslConfiguration configuration;

    bool enabled() const { return !certFile.isEmpty(); }
    QSslCertificate certificate() const { return configuration.localCertificate(); }
};

// Reads both files; false with `error` saying which file and why. Refuses a
// key that does not belong to the certificate, which would otherwise only
// show up as failing handshakes.
bool loadServerTls(const QString &certFile, const QString &keyFile, ServerTls *tls, QString *error);

// Without TLS everything a server says crosses the network in clear, tokens
// and signatures included: such a server listens on loopback only. Empty
// when `address` may be used, else the reason to refuse.
QString plainBindRefusal(const QHostAddress &address, const QString &flagName);

} // namespace merisk

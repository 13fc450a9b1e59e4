#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>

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

// A listener whose pending connections are QSslSockets that finished their
// server handshake: what comes out of nextPendingConnection() reads and
// writes plain bytes, ready for QWebSocketServer::handleConnection(). A
// peer that does not finish its handshake in `handshakeTimeoutMs` is
// dropped, so half-open handshakes cannot pile up.
class TlsTcpServer : public QTcpServer
{
public:
    TlsTcpServer(QSslConfiguration configuration, int handshakeTimeoutMs, QObject *parent = nullptr);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration m_configuration;
    int m_handshakeTimeoutMs;
};

// Without TLS everything a server says crosses the network in clear, tokens
// and signatures included: such a server listens on loopback only. Empty
// when `address` may be used, else the reason to refuse.
QString plainBindRefusal(const QHostAddress &address, const QString &flagName);

} // namespace merisk

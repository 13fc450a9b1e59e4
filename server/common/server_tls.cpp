/*
 * Loads a PEM certificate chain with its private key and runs a TCP listener that finishes the TLS
 * handshake before handing a socket on. loadServerTls() checks the files against each other and
 * builds the QSslConfiguration that a TlsTcpServer applies to its sockets. A connection then goes
 * from incomingConnection() through a handshake under a deadline into the pending queue, and one
 * that stalls or fails is deleted without being queued. plainBindRefusal() covers the case without
 * a certificate.
 */
#include "server/common/server_tls.h"

#include "server/common/private_files.h"

#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace merisk {
namespace {

// X509_check_private_key() compares the public key in the certificate with the one that belongs to
// the private key, so two files that each parse but come from different pairs give false.
bool keyMatches(const QSslCertificate &certificate, const QByteArray &keyPem)
{
    const QByteArray certDer = certificate.toDer();
    const auto *certBytes = reinterpret_cast<const unsigned char *>(certDer.constData());
    X509 *x509 = d2i_X509(nullptr, &certBytes, certDer.size());
    // The BIO reads straight from keyPem, which must outlive it. With no callback OpenSSL would
    // prompt on the terminal for an encrypted key; loadServerTls() gets here only after QSslKey
    // read the key without a passphrase.
    BIO *bio = BIO_new_mem_buf(keyPem.constData(), keyPem.size());
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    const bool matches = x509 && key && X509_check_private_key(x509, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(bio);
    X509_free(x509);
    return matches;
}

} // namespace

bool loadServerTls(const QString &certFile, const QString &keyFile, ServerTls *tls, QString *error)
{
    const QList<QSslCertificate> chain =
        QSslCertificate::fromPath(certFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (chain.isEmpty() || chain.first().isNull()) {
        *error = QStringLiteral("--tls-cert %1 holds no PEM certificate").arg(certFile);
        return false;
    }
    // The same rule as for the signing key: a private key others can read
    // lets them pose as this server.
    if (!checkOwnerOnly(keyFile, error))
        return false;
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the TLS key %1: %2").arg(keyFile, file.errorString());
        return false;
    }
    const QByteArray pem = file.readAll();
    QSslKey key;
    // QSslKey has to be told the algorithm and is null for any other, so both are tried.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        *error = QStringLiteral("--tls-key %1 holds no unencrypted RSA or EC private key in PEM form").arg(keyFile);
        return false;
    }
    if (!keyMatches(chain.first(), pem)) {
        *error = QStringLiteral("--tls-key %1 is not the key of the certificate in %2").arg(keyFile, certFile);
        return false;
    }

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // Peers are not asked for certificates; they prove who they are with
    // signed tokens inside the connection.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);

    // Written only after the last check: a failed call leaves *tls as it was.
    tls->certFile = certFile;
    tls->keyFile = keyFile;
    tls->configuration = configuration;
    return true;
}

TlsTcpServer::TlsTcpServer(QSslConfiguration configuration, int handshakeTimeoutMs, QObject *parent)
    : QTcpServer(parent)
    , m_configuration(std::move(configuration))
    , m_handshakeTimeoutMs(handshakeTimeoutMs)
{
}

void TlsTcpServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(m_configuration);
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] {
        qWarning("TLS handshake not finished in time; closing the connection");
        socket->abort();
        socket->deleteLater();
    });
    connect(socket, &QSslSocket::encrypted, this, [this, socket, deadline] {
        deadline->stop();
        // Drops the server's encrypted and error handlers, so later errors are left to whoever
        // takes the socket. The timeout handler has the socket as its receiver and survives this,
        // which is why the deadline is stopped separately.
        socket->disconnect(this);
        addPendingConnection(socket);
        // QTcpServer's own signal belongs to the return of incomingConnection(), before the
        // handshake is done, so receivers need this one to learn of the queued socket.
        emit newConnection();
    });
    // A client that does not trust the certificate hangs up here.
    connect(socket, &QAbstractSocket::errorOccurred, this, [socket] {
        if (!socket->isEncrypted()) {
            qWarning().noquote() << QStringLiteral("TLS handshake failed: %1").arg(socket->errorString());
            socket->deleteLater();
        }
    });
    deadline->start(m_handshakeTimeoutMs);
    socket->startServerEncryption();
}

QString plainBindRefusal(const QHostAddress &address, const QString &flagName)
{
    if (address.isLoopback())
        return QString();
    return QStringLiteral("%1 %2 is not a loopback address; without --tls-cert and --tls-key the server "
                          "speaks plain HTTP and WebSocket, so it listens on loopback only (127.0.0.1 or ::1). "
                          "Give a certificate and its key to serve other addresses over HTTPS and WSS.")
        .arg(flagName, address.toString());
}

} // namespace merisk

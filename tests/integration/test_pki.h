#pragma once

// Certificate authorities for tests, made by the same script the demo uses:
// DIR/ca.crt signs DIR/server.crt (localhost, 127.0.0.1, ::1) whose key is
// DIR/server.key. Needs MERISK_TLS_CERT_SCRIPT and the openssl command.

#include <QDir>
#include <QProcess>
#include <QString>

struct TestPki
{
    QString dir;
    QString caFile() const { return QDir(dir).filePath(QStringLiteral("ca.crt")); }
    QString certFile() const { return QDir(dir).filePath(QStringLiteral("server.crt")); }
    QString keyFile() const { return QDir(dir).filePath(QStringLiteral("server.key")); }

    // Bounded: two key pairs and two certificates take well under a second.
    static bool make(const QString &dir, const QString &caName, TestPki *pki, QString *why)
    {
        QProcess script;
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(QStringLiteral(MERISK_TLS_CERT_SCRIPT), {dir, caName});
        if (!script.waitForFinished(30000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
            *why = QStringLiteral("tls-cert failed: %1 %2").arg(script.errorString(),
                                                                QString::fromLocal8Bit(script.readAll()));
            return false;
        }
        pki->dir = dir;
        return true;
    }
};

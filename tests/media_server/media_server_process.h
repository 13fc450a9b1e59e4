#pragma once

// Runs one Janus media server through scripts/media-server, with its
// configuration, log and secrets in a folder of the test's own. Link the
// CMake target merisk_test_media_server to get the script's path compiled in.
// Tests that use it run inside scripts/netns-run (merisk_add_test NETNS).

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <utility>

class MediaServerProcess
{
public:
    // dir: the private folder (created); secretsFile: shared with the engine
    // service, created with fresh random secrets when it does not exist.
    MediaServerProcess(QString dir, QString secretsFile)
        : m_dir(std::move(dir))
        , m_secretsFile(std::move(secretsFile))
    {
    }
    ~MediaServerProcess() { stop(); }

    // From the next start on: WebSocket over TLS only (wss://), with this
    // PEM certificate and key.
    void useTls(QString certFile, QString keyFile)
    {
        m_tlsCert = std::move(certFile);
        m_tlsKey = std::move(keyFile);
    }
    MediaServerProcess(const MediaServerProcess &) = delete;
    MediaServerProcess &operator=(const MediaServerProcess &) = delete;

    // Waits, bounded in time, for the script's "media-server: URL" line. On
    // failure `why` holds what the script and Janus said. Port 0 picks one.
    bool start(QString *why, quint16 port = 0, int timeoutMs = 10000)
    {
        stop();
        m_url.clear();
        m_output.clear();
        m_process = std::make_unique<QProcess>();
        m_process->setProgram(QStringLiteral(MERISK_MEDIA_SERVER_SCRIPT));
        QStringList arguments{QStringLiteral("--dir"), m_dir, QStringLiteral("--secrets"), m_secretsFile,
                              QStringLiteral("--port"), QString::number(port)};
        if (!m_tlsCert.isEmpty())
            arguments << QStringLiteral("--tls-cert") << m_tlsCert << QStringLiteral("--tls-key") << m_tlsKey;
        m_process->setArguments(arguments);
        m_process->start();
        if (!m_process->waitForStarted(timeoutMs)) {
            *why = m_process->errorString();
            return false;
        }
        const QRegularExpression announcement(QStringLiteral("^media-server: (wss?://\\S+)$"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (m_process->canReadLine()) {
                const QByteArray line = m_process->readLine();
                m_output += line;
                const auto match = announcement.match(QString::fromUtf8(line).trimmed());
                if (match.hasMatch()) {
                    m_url = match.captured(1);
                    return true;
                }
                continue;
            }
            if (m_process->state() == QProcess::NotRunning)
                break;
            m_process->waitForReadyRead(100);
        }
        *why = QStringLiteral("no announcement: %1 %2")
                   .arg(QString::fromUtf8(m_output + m_process->readAllStandardError()),
                        QString::fromUtf8(log().right(2000)));
        return false;
    }

    // SIGTERM: the script stops Janus and waits for it.
    void stop()
    {
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }

    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    QString url() const { return m_url; }
    quint16 port() const { return quint16(QUrl(m_url).port()); }
    QString dir() const { return m_dir; }
    QString secretsFile() const { return m_secretsFile; }
    QByteArray log() const
    {
        QFile file(QDir(m_dir).filePath(QStringLiteral("janus.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // One value of the secrets file ("token_auth_secret", "admin_key").
    static QByteArray secret(const QString &secretsFile, const QByteArray &name)
    {
        QFile file(secretsFile);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith(name + '='))
                return line.mid(name.size() + 1).trimmed();
        }
        return {};
    }

private:
    QString m_dir;
    QString m_secretsFile;
    QString m_tlsCert;
    QString m_tlsKey;
    std::unique_ptr<QProcess> m_process;
    QString m_url;
    QByteArray m_output;
};

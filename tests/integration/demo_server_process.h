#pragma once

// Runs merisk-demo-server as a child process on free loopback ports, for
// tests that talk to the real thing instead of a stand-in.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <utility>

class DemoServerProcess
{
public:
    struct Files {
        QString keyFile;
        QString dbPath;
        QString blocklist;
        // Both set: the server serves HTTPS and WSS with them.
        QString tlsCert = QString();
        QString tlsKey = QString();
    };

    explicit DemoServerProcess(QString program) : m_program(std::move(program)) {}
    ~DemoServerProcess() { stop(); }
    DemoServerProcess(const DemoServerProcess &) = delete;
    DemoServerProcess &operator=(const DemoServerProcess &) = delete;

    // A fresh key per run: nothing signed by an earlier run may verify.
    static bool writeKeyFile(const QString &path)
    {
        QByteArray raw(32, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()),
                                              raw.size() / int(sizeof(quint32)));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return file.write(raw.toHex() + '\n') == raw.size() * 2 + 1;
    }

    static bool writeBlocklist(const QString &path, const QStringList &words)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        const QByteArray text = "# refused in names and feedback\n" + words.join('\n').toUtf8() + '\n';
        return file.write(text) == text.size();
    }

    // Waits, bounded in time, for the "http" and "service" announcements and
    // reads the ports from them. On failure `why` holds what the server said.
    // Port 0 picks free ones; a restart passes the ports it had.
    bool start(const Files &files, QString *why, int timeoutMs = 10000, quint16 httpPort = 0,
               quint16 servicePort = 0)
    {
        stop();
        m_port = 0;
        m_servicePort = 0;
        m_log.clear();
        m_process = std::make_unique<QProcess>();
        m_process->setProgram(m_program);
        QStringList arguments{"--http-port", QString::number(httpPort), "--service-port",
                              QString::number(servicePort), "--bind", "127.0.0.1", "--key-file", files.keyFile,
                              "--db", files.dbPath};
        if (!files.blocklist.isEmpty())
            arguments << "--blocklist" << files.blocklist;
        if (!files.tlsCert.isEmpty())
            arguments << "--tls-cert" << files.tlsCert << "--tls-key" << files.tlsKey;
        m_tls = !files.tlsCert.isEmpty();
        arguments << m_extraArguments;
        m_process->setArguments(arguments);
        // The engine service's per-connection lines are what some tests read.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("merisk.*.info=true"));
        m_process->setProcessEnvironment(env);
        m_process->start();
        if (!m_process->waitForStarted(timeoutMs)) {
            *why = m_process->errorString();
            return false;
        }

        const QRegularExpression announcement(
            QStringLiteral("^merisk-demo-server: (https?|service) 127\\.0\\.0\\.1:(\\d+)$"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (m_process->canReadLine()) {
                const auto match =
                    announcement.match(QString::fromUtf8(m_process->readLine()).trimmed());
                if (match.hasMatch()) {
                    (match.captured(1) != QLatin1String("service") ? m_port : m_servicePort) =
                        match.captured(2).toUShort();
                    if (m_port != 0 && m_servicePort != 0)
                        return true;
                }
                continue;
            }
            if (m_process->state() == QProcess::NotRunning)
                break;
            m_process->waitForReadyRead(100);
        }
        *why = QStringLiteral("no announcement: %1").arg(QString::fromUtf8(log()));
        return false;
    }

    // SIGTERM first, so the server closes its database before it goes.
    void stop()
    {
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
        log();
    }

    // Flags for the next start(), such as a shorter grace period.
    void setExtraArguments(const QStringList &arguments) { m_extraArguments = arguments; }

    // SIGKILL: nothing of the server's own shutdown runs.
    void killHard()
    {
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return;
        m_process->kill();
        m_process->waitForFinished(5000);
        log();
    }

    qint64 pid() const { return m_process ? m_process->processId() : 0; }

    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    bool exitedCleanly() const
    {
        return m_process && m_process->state() == QProcess::NotRunning
               && m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
    }

    quint16 port() const { return m_port; }
    quint16 servicePort() const { return m_servicePort; }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(m_tls ? "https" : "http").arg(m_port).arg(path));
    }
    QString serviceUrl() const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? "wss" : "ws").arg(m_servicePort);
    }

    qint64 processId() const { return m_process ? m_process->processId() : 0; }

    // Everything the server wrote to stderr so far.
    QByteArray log()
    {
        if (m_process)
            m_log += m_process->readAllStandardError();
        return m_log;
    }

private:
    QString m_program;
    QStringList m_extraArguments;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_log;
    quint16 m_port = 0;
    quint16 m_servicePort = 0;
    bool m_tls = false;
};

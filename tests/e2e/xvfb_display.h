#pragma once

// A private Xvfb for the tests that need a real X server. Plain fork and
// exec rather than QProcess: a test that runs the client in its own process
// must have the display before the application object exists, when Qt's
// process handling is not available yet.

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class XvfbDisplay
{
public:
    XvfbDisplay() = default;
    ~XvfbDisplay() { stop(); }
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("Xvfb")); }

    // Starts Xvfb on a free display and returns once it accepts clients.
    // On failure `why` says what Xvfb or the system said.
    bool start(QString *why)
    {
        stop();
        const QString xvfb = program();
        if (xvfb.isEmpty()) {
            *why = QStringLiteral("no Xvfb on this machine");
            return false;
        }
        // A few displays picked at random in a range that desktops leave
        // alone; one that is taken makes Xvfb exit at once, and the next is
        // tried.
        for (int attempt = 0; attempt < 6; ++attempt) {
            const int number = 100 + QRandomGenerator::global()->bounded(800);
            if (startOn(xvfb, number, why)) {
                m_name = QStringLiteral(":%1").arg(number);
                return true;
            }
        }
        return false;
    }

    // SIGTERM, then SIGKILL if Xvfb is still there after a few seconds.
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (!reap(3000)) {
                ::kill(m_pid, SIGKILL);
                reap(2000);
            }
        }
        m_pid = -1;
        m_name.clear();
    }

    bool running() const { return m_pid > 0; }
    // ":123"; empty while no server runs.
    QString name() const { return m_name; }

private:
    bool startOn(const QString &xvfb, int number, QString *why)
    {
        int ready[2] = {-1, -1};
        if (::pipe(ready) != 0) {
            *why = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        // Xvfb's chatter goes to a file: a pipe nobody reads would stall it.
        QTemporaryFile errors;
        if (!errors.open()) {
            ::close(ready[0]);
            ::close(ready[1]);
            *why = errors.errorString();
            return false;
        }

        const int errorFd = errors.handle();
        const std::string display = ":" + std::to_string(number);
        const std::string fd = std::to_string(ready[1]);
        const QByteArray path = QFile::encodeName(xvfb);
        // -displayfd tells when the display accepts clients; -terminate ends
        // the server with its last client, so a crashed test leaves none.
        std::vector<std::string> arguments = {path.toStdString(), display, "-displayfd", fd, "-nolisten", "tcp",
                                              "-screen", "0", "1280x1024x24", "-terminate"};
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            *why = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::close(ready[0]);
            const int devNull = ::open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                ::dup2(devNull, STDIN_FILENO);
                ::dup2(devNull, STDOUT_FILENO);
            }
            ::dup2(errorFd, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(ready[1]);
        m_pid = pid;

        const QByteArray announced = readLine(ready[0], 10000);
        ::close(ready[0]);
        if (announced.trimmed() == QByteArray::number(number))
            return true;

        stop();
        errors.seek(0);
        *why = QString::fromLocal8Bit(errors.readAll()).trimmed();
        if (why->isEmpty())
            *why = QStringLiteral("Xvfb did not announce display %1").arg(number);
        return false;
    }

    // What arrives on `fd` up to a newline, the end of the pipe or `timeoutMs`.
    static QByteArray readLine(int fd, int timeoutMs)
    {
        QByteArray line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!line.contains('\n')) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                break;
            pollfd entry{fd, POLLIN, 0};
            const int polled = ::poll(&entry, 1, static_cast<int>(left));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled <= 0)
                break;
            char buffer[64];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break; // Xvfb exited without a word on the pipe
            line.append(buffer, static_cast<int>(got));
        }
        return line;
    }

    bool reap(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            const pid_t done = ::waitpid(m_pid, nullptr, WNOHANG);
            if (done == m_pid || (done < 0 && errno == ECHILD))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    pid_t m_pid = -1;
    QString m_name;
};

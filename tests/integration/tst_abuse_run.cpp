// A bounded abuse run against the real demo server: repeated-key HTTP bodies
// and WebSocket frames, engine connections that never read, connections
// that drip their request headers, and a flood of bad requests, all at once
// for a few seconds. Meanwhile a control client signs in and pings the
// engine service every 100 ms. The server's resident memory must stay within
// a bound, and the control client must keep being served.

#include "demo_server_process.h"
#include "tests/loopback_connect.h"

#include "server/common/signed_token.h"

#ifndef MERISK_ABUSE_RUN_MS
#define MERISK_ABUSE_RUN_MS 6000
#endif

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kRunMs = MERISK_ABUSE_RUN_MS;
// Resident memory the run may add to the idle server: the queues of the
// non-reading connections (4 MiB each at most) and request buffers in flight.
constexpr qint64 kMaxGrowthKiB = 64 * 1024;
// What the control client must see at the 95th percentile. On a quiet
// machine sign-in answers within 50 ms and the engine ping mostly too (the
// figures are printed); these bounds leave room for a loaded CI machine
// while still failing when slow clients hold the workers.
constexpr qint64 kSignInBoundMs = 250;
constexpr qint64 kPingBoundMs = 500;

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    qint64 sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// A WebSocket client on a bare socket: it can stop reading, which
// QWebSocket cannot.
class RawWebSocket
{
public:
    explicit RawWebSocket(quint16 port)
        : m_fd(connectToLoopback(port))
    {
        if (m_fd < 0)
            return;
        sendAll(m_fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray head;
        char c;
        while (!head.endsWith("\r\n\r\n") && head.size() < 4096 && readExactly(&c, 1))
            head.append(c);
        m_open = head.startsWith("HTTP/1.1 101");
    }
    ~RawWebSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool open() const { return m_open; }

    bool sendText(const QByteArray &payload)
    {
        QByteArray frame(1, char(0x81));
        const quint64 n = quint64(payload.size());
        if (n < 126) {
            frame.append(char(0x80 | n));
        } else if (n < 65536) {
            frame.append(char(0x80 | 126));
            frame.append(char(n >> 8));
            frame.append(char(n & 0xff));
        } else {
            frame.append(char(0x80 | 127));
            for (int i = 7; i >= 0; --i)
                frame.append(char((n >> (8 * i)) & 0xff));
        }
        const char key[4] = {0x3a, 0x5c, 0x7e, 0x11};
        frame.append(key, 4);
        for (int i = 0; i < payload.size(); ++i)
            frame.append(char(payload[i] ^ key[i % 4]));
        return sendAll(m_fd, frame);
    }

    // The next text frame the server sends (unmasked, not fragmented).
    QByteArray readText(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return QByteArray();
        unsigned char h[2];
        if (!readExactly(h, 2))
            return QByteArray();
        quint64 n = h[1] & 0x7f;
        if (n == 126 || n == 127) {
            unsigned char ext[8];
            const int len = n == 126 ? 2 : 8;
            if (!readExactly(ext, len))
                return QByteArray();
            n = 0;
            for (int i = 0; i < len; ++i)
                n = (n << 8) | ext[i];
        }
        QByteArray payload(int(n), Qt::Uninitialized);
        if (n > 0 && !readExactly(payload.data(), payload.size()))
            return QByteArray();
        return payload;
    }

private:
    bool readExactly(void *out, int size)
    {
        auto *p = static_cast<char *>(out);
        int got = 0;
        while (got < size) {
            const ssize_t n = ::recv(m_fd, p + got, size_t(size - got), 0);
            if (n <= 0)
                return false;
            got += int(n);
        }
        return true;
    }

    int m_fd = -1;
    bool m_open = false;
};

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::string signInBody(const QString &name)
{
    const QJsonObject envelope{{"event_name", "passwordFreeLogin"},
        {"content", QString::fromUtf8(compact({{"user_name", name}}))}, {"device_id", "0123456789abcdef"},
        {"language", "english"}};
    return compact(envelope).toStdString();
}

struct Latencies {
    std::mutex mutex;
    std::vector<qint64> signIn;
    std::vector<qint64> ping;
    int signInFailures = 0;
    int pingFailures = 0;
};

qint64 percentile(std::vector<qint64> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace

class TestAbuseRun : public QObject
{
    Q_OBJECT

private slots:
    void serverStaysBoundedAndResponsive()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const DemoServerProcess::Files files{
            dir.filePath("signing.key"), dir.filePath("demo.sqlite"), dir.filePath("blocklist.txt")};
        QVERIFY(DemoServerProcess::writeKeyFile(files.keyFile));
        QVERIFY(DemoServerProcess::writeBlocklist(files.blocklist, {}));
        QFile keyFile(files.keyFile);
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QByteArray key = keyFile.readAll().trimmed();

        DemoServerProcess server(QStringLiteral(MERISK_SERVER_PATH));
        QString why;
        QVERIFY2(server.start(files, &why), qPrintable(why));
        const quint16 http = server.port();
        const quint16 service = server.servicePort();
        QTest::qWait(300); // the app server logs in to the service
        const qint64 baseline = residentKiB(server.processId());
        QVERIFY(baseline > 0);

        std::atomic<bool> running{true};
        std::vector<std::thread> threads;
        const auto stopAll = qScopeGuard([&] {
            running = false;
            for (auto &t : threads)
                t.join();
        });

        // Repeated-key bodies, 400 KB each, on fresh connections.
        const std::string repeatedBody
            = "{\"event_name\": {\"k\": \"" + std::string(400 * 1024, 'x') + "\"}, \"event_name\": \"x\"}";
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                httplib::Client c("127.0.0.1", http);
                while (running)
                    c.Post("/merisk_demo/login", repeatedBody, "application/json");
            });
        }
        // Repeated-key frames, 400 KB each, and a flood of bad frames: the
        // service closes such a connection after 20, so it reconnects.
        const QByteArray repeatedFrame = "{\"type\": {\"k\": \"" + QByteArray(400 * 1024, 'y') + "\"}, \"type\": \"ping\"}";
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                while (running) {
                    RawWebSocket ws(service);
                    for (int n = 0; n < 15 && running && ws.open(); ++n)
                        ws.sendText(repeatedFrame);
                }
            });
        }
        // Engine connections that log in, ask for a lot and never read.
        std::atomic<int> nonReaders{0};
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                const QString uid = QStringLiteral("nonreader%1").arg(i);
                merisk::TokenClaims claims;
                claims.kind = merisk::TokenKind::Rtm;
                claims.appId = QStringLiteral("merisk_demo_app");
                claims.userId = uid;
                claims.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
                const QByteArray token = merisk::signToken(key, claims);
                const QByteArray chunk(60 * 1024, 'm');
                while (running) {
                    RawWebSocket ws(service);
                    if (!ws.open())
                        continue;
                    ++nonReaders;
                    ws.sendText(compact({{"type", "login"}, {"seq", 1}, {"app_id", claims.appId}, {"user_id", uid},
                        {"token", QString::fromLatin1(token)}}));
                    for (int n = 1; running && n < 400; ++n) {
                        if (!ws.sendText(compact({{"type", "user_message"}, {"msg_id", n}, {"to", uid},
                                {"message", QString::fromLatin1(chunk)}})))
                            break; // closed by the service
                    }
                }
            });
        }
        // Connections that drip their headers, more than there are workers.
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                while (running) {
                    std::vector<int> fds;
                    for (int n = 0; n < 12; ++n) {
                        const int fd = connectToLoopback(http);
                        if (fd >= 0 && sendAll(fd, "POST /merisk_demo/login HTTP/1.1\r\nHost: x\r\n"))
                            fds.push_back(fd);
                    }
                    for (int round = 0; round < 40 && running; ++round) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        for (int fd : fds)
                            sendAll(fd, "X-Drip: 1\r\n");
                    }
                    for (int fd : fds)
                        ::close(fd);
                }
            });
        }
        // A flood of small bad requests.
        threads.emplace_back([&] {
            httplib::Client c("127.0.0.1", http);
            while (running)
                c.Post("/merisk_demo/common", "{\"event_name\": 1}", "application/json");
        });

        // The control client: a sign-in and an engine ping every 100 ms, each
        // on a thread of its own so that one slow answer does not hide the other.
        Latencies latencies;
        threads.emplace_back([&] {
            httplib::Client c("127.0.0.1", http);
            c.set_read_timeout(5, 0);
            for (int n = 0; running; ++n) {
                QElapsedTimer t;
                t.start();
                const auto res = c.Post("/merisk_demo/login", signInBody(QStringLiteral("control%1").arg(n)),
                    "application/json");
                const qint64 ms = t.elapsed();
                const bool ok = res && res->status == 200
                    && QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object()["code"].toInt() == 200;
                {
                    std::lock_guard<std::mutex> lock(latencies.mutex);
                    ok ? latencies.signIn.push_back(ms) : void(++latencies.signInFailures);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        threads.emplace_back([&] {
            RawWebSocket ws(service);
            for (int n = 1; running; ++n) {
                QElapsedTimer t;
                t.start();
                bool pong = ws.open() && ws.sendText(compact({{"type", "ping"}, {"t", n}}));
                pong = pong && QJsonDocument::fromJson(ws.readText(2000)).object()["t"].toInt() == n;
                const qint64 ms = t.elapsed();
                {
                    std::lock_guard<std::mutex> lock(latencies.mutex);
                    pong ? latencies.ping.push_back(ms) : void(++latencies.pingFailures);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });

        qint64 peak = baseline;
        QElapsedTimer run;
        run.start();
        while (run.elapsed() < kRunMs) {
            QTest::qWait(100);
            server.log(); // keeps the server's stderr pipe from filling up
            peak = std::max(peak, residentKiB(server.processId()));
        }
        running = false;
        for (auto &t : threads)
            t.join();
        threads.clear();
        QTest::qWait(500);
        const qint64 after = residentKiB(server.processId());

        std::lock_guard<std::mutex> lock(latencies.mutex);
        qInfo("resident memory: %lld KiB idle, %lld KiB peak, %lld KiB after the run (bound: idle + %lld KiB)",
            baseline, peak, after, kMaxGrowthKiB);
        qInfo("control sign-in: %zu served, %d failed, median %lld ms, 95th %lld ms, max %lld ms",
            latencies.signIn.size(), latencies.signInFailures, percentile(latencies.signIn, 0.5),
            percentile(latencies.signIn, 0.95), percentile(latencies.signIn, 1.0));
        qInfo("control ping: %zu answered, %d failed, median %lld ms, 95th %lld ms, max %lld ms",
            latencies.ping.size(), latencies.pingFailures, percentile(latencies.ping, 0.5),
            percentile(latencies.ping, 0.95), percentile(latencies.ping, 1.0));
        qInfo("non-reading connections opened: %d", nonReaders.load());

        QVERIFY2(peak - baseline < kMaxGrowthKiB, "resident memory grew past its bound");
        QVERIFY(latencies.signIn.size() >= kRunMs / 400);
        QCOMPARE(latencies.signInFailures, 0);
        QCOMPARE(latencies.pingFailures, 0);
        QVERIFY2(percentile(latencies.signIn, 0.95) < kSignInBoundMs, "sign-in too slow");
        QVERIFY2(percentile(latencies.ping, 0.95) < kPingBoundMs, "engine ping too slow");
        QVERIFY2(after - baseline < kMaxGrowthKiB, "memory kept after the run");
    }
};

QTEST_GUILESS_MAIN(TestAbuseRun)
#include "tst_abuse_run.moc"

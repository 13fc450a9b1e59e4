// The app server's HTTP side against clients that take their time: headers
// or bodies dripped in, bodies too large, while others keep signing in.

#include "server/app_server/app_handlers.h"
#include "server/app_server/app_http_server.h"
#include "server/app_server/app_store.h"
#include "tests/loopback_connect.h"

#include "integration/test_pki.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both servers started here get this limit. It sits well above the 300 ms allowed for a sign-in,
// so a sign-in that had to wait for a stalled connection to time out would take about 800 ms and
// fail its check.
constexpr int kHeaderTimeoutMs = 800;
// Limit for a request whose headers arrived but whose body is still on its way. drippedBodyIsCut()
// expects the close before this plus 1000 ms, that is 2500 ms after the headers went out.
constexpr int kRequestTimeoutMs = 1500;

// Builds the login message. The content field is itself JSON carried as a string, so it is
// serialised first and its quotes end up escaped inside the envelope.
std::string signInBody(const QString &name)
{
    const QJsonObject content{{"user_name", name}};
    const QJsonObject envelope{{"event_name", "passwordFreeLogin"},
        {"content", QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact))},
        {"device_id", "0123456789abcdef"}, {"language", "english"}};
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact).toStdString();
}

// A plain TCP connection, so that the test decides when each byte goes out.
class RawConnection
{
public:
    // m_fd is declared before m_connected and so is initialised first; the second initialiser
    // relies on that order. A failed connect leaves a negative descriptor, which tests look for
    // through connected().
    explicit RawConnection(quint16 port)
        : m_fd(connectToLoopback(port))
        , m_connected(m_fd >= 0)
    {
    }
    ~RawConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would close the same number twice, perhaps
    // after the system had given it to another connection. The tests keep these objects in
    // unique_ptr where they need a vector of them.
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    // The drip threads keep writing after the server has cut the connection. MSG_NOSIGNAL turns
    // that into a failed call; without it SIGPIPE would end the whole test process.
    bool send(const std::string &bytes) { return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }

    // Whatever the server sent before it closed, or "(open)" when it is still
    // open after the wait.
    std::string readUntilClosed(int timeoutMs)
    {
        std::string got;
        // The end is fixed once, before the loop, so a server that keeps sending small pieces
        // cannot stretch the wait beyond timeoutMs.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now()).count());
            pollfd p{m_fd, POLLIN, 0};
            // Time running out and a failing poll end up here alike. The marker keeps an idle open
            // connection apart from one closed without a byte, which gives an empty string.
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                return got + "(open)";
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative result is an error such as a reset, which is
            // usual when the server closes while dripped bytes are still arriving. Both count as
            // closed.
            if (n <= 0)
                return got;
            got.append(buf, size_t(n));
        }
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Joins on every way out of a test function, a failed check included.
struct JoinedThread {
    // The thread starts running during construction. What the callable captures by reference has
    // to be declared before this object, so that it is still alive when the destructor joins.
    template <typename F>
    explicit JoinedThread(F f)
        : thread(std::move(f))
    {
    }
    // Destroying a std::thread that is still joinable calls std::terminate, and a failed QVERIFY
    // or QCOMPARE returns from the test function early. The join waits for the callable to return,
    // so the loop inside it needs an end of its own.
    ~JoinedThread() { thread.join(); }
    std::thread thread;
};

} // namespace

class TestHttpGuard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("merisk.app_server.debug=false\n"
                                                        "merisk.app_server.info=false"));
        QVERIFY(m_dir.isValid());
    }

    // Qt Test runs this before each test function and again before each data row. The database
    // file is named after the function, so the three rows of bodyOverTheLimit() open the same file
    // one after another.
    void init()
    {
        m_store = std::make_unique<merisk::AppStore>();
        QString error;
        QVERIFY2(m_store->open(m_dir.filePath(QStringLiteral("%1.sqlite").arg(QTest::currentTestFunction())), &error),
            qPrintable(error));
        merisk::AppServerSettings settings;
        settings.signingKey = QByteArrayLiteral("http-guard-test-signing-key-0123456789");
        settings.appId = QStringLiteral("demo_app");
        settings.appServerUid = QStringLiteral("merisk_app_server");
        m_handlers = std::make_unique<merisk::AppHandlers>(*m_store, settings);
        merisk::AppHttpServer::Options options;
        options.headerTimeoutMs = kHeaderTimeoutMs;
        options.requestTimeoutMs = kRequestTimeoutMs;
        // The handlers are built on the store and the server on the handlers, which fixes the
        // order here. No port is chosen in the options; tests ask port() once start() has
        // succeeded.
        m_http = std::make_unique<merisk::AppHttpServer>(*m_handlers, options);
        QVERIFY2(m_http->start(&error), qPrintable(error));
    }

    void cleanup()
    {
        // Reverse of the order in init(): the server goes before the handlers it was given, and
        // the handlers before their store. Resetting a pointer that init() never filled after a
        // failed check does nothing.
        m_http.reset();
        m_handlers.reset();
        m_store.reset();
    }

    // On HTTPS the handshake is part of the wait for the headers: clients
    // that connect and never finish it hold no worker, kept-alive HTTPS
    // connections carry request after request, and the stallers are cut.
    void stalledTlsHandshakesDoNotStopSignIn()
    {
        TestPki pki;
        QString error;
        QVERIFY2(TestPki::make(m_dir.filePath(QStringLiteral("pki")), QStringLiteral("Guard CA"), &pki, &error),
            qPrintable(error));
        merisk::AppHttpServer::Options options;
        options.headerTimeoutMs = kHeaderTimeoutMs;
        options.requestTimeoutMs = kRequestTimeoutMs;
        options.tlsCertFile = pki.certFile();
        options.tlsKeyFile = pki.keyFile();
        // A second server beside m_http, sharing its handlers. Being local, it is destroyed when
        // the function returns, before cleanup() resets m_handlers.
        merisk::AppHttpServer https(*m_handlers, options);
        QVERIFY2(https.start(&error), qPrintable(error));

        std::vector<std::unique_ptr<RawConnection>> stallers;
        // Even numbers connect and stay silent, odd ones send the start of a handshake, so twelve
        // of each kind are waiting when the sign-ins begin.
        for (int i = 0; i < 24; ++i) {
            stallers.push_back(std::make_unique<RawConnection>(https.port()));
            QVERIFY(stallers.back()->connected());
            // Half of them start a TLS record and stop.
            if (i % 2)
                stallers.back()->send(std::string("\x16\x03\x01\x02\x00", 5));
        }

        // The certificate is checked against the CA made for this test, so a sign-in succeeds only
        // after a full, verified handshake.
        httplib::SSLClient control("127.0.0.1", https.port());
        control.set_ca_cert_path(pki.caFile().toStdString().c_str());
        control.enable_server_certificate_verification(true);
        // The five sign-ins can share one connection, so the handshake falls into the first
        // measurement and the later ones show that a kept-alive connection is still served.
        control.set_keep_alive(true);
        control.set_read_timeout(5, 0);
        qint64 slowest = 0;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer timer;
            timer.start();
            const auto res = control.Post("/merisk_demo/login", signInBody(QStringLiteral("secure%1").arg(i)),
                "application/json");
            // Taken before the checks and covering just the request, so the time spent on parsing
            // and comparing the answer stays out of it.
            slowest = std::max(slowest, timer.elapsed());
            QVERIFY2(res, httplib::to_string(res.error()).c_str());
            QCOMPARE(res->status, 200);
            // The HTTP status and the code inside the JSON body are separate values; a refusal
            // could be carried by either, so both are compared.
            QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object()["code"].toInt(), 200);
        }
        QVERIFY2(slowest < 300, qPrintable(QStringLiteral("slowest sign-in took %1 ms").arg(slowest)));
        // An empty string means closed without a single byte sent. A connection still open after
        // 2300 ms would give "(open)" and fail.
        for (auto &s : stallers)
            QCOMPARE(s->readUntilClosed(kHeaderTimeoutMs + 1500), std::string());
    }

    // A request whose TLS records come in several TCP pieces, a pause between
    // them, as on a slow link: the server waits for the rest of the record.
    void tlsRecordsInPiecesAreRead()
    {
        TestPki pki;
        QString error;
        QVERIFY2(TestPki::make(m_dir.filePath(QStringLiteral("pki")), QStringLiteral("Guard CA"), &pki, &error),
            qPrintable(error));
        merisk::AppHttpServer::Options options;
        options.headerTimeoutMs = kHeaderTimeoutMs;
        options.requestTimeoutMs = kRequestTimeoutMs;
        options.tlsCertFile = pki.certFile();
        options.tlsKeyFile = pki.keyFile();
        merisk::AppHttpServer https(*m_handlers, options);
        QVERIFY2(https.start(&error), qPrintable(error));

        // Declared before the SSL object and therefore destroyed after it. SSL_set_fd does not
        // take over the descriptor; closing it stays with RawConnection.
        RawConnection raw(https.port());
        QVERIFY(raw.connected());
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
        QVERIFY(SSL_CTX_load_verify_locations(context.get(), pki.caFile().toLocal8Bit().constData(), nullptr) == 1);
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
        SSL_set_fd(ssl.get(), raw.fd());
        QCOMPARE(SSL_connect(ssl.get()), 1);

        // Headers and body are two TLS records, encrypted into memory; the
        // body's record goes out in three parts, after the headers were taken.
        BIO *encrypted = BIO_new(BIO_s_mem());
        // Just the writing side moves to memory, while SSL_read goes on reading from the socket.
        // The switch has to follow SSL_connect, whose own messages would otherwise never leave the
        // process.
        SSL_set0_wbio(ssl.get(), encrypted); // the connection owns it from here
        const std::string body = signInBody(QStringLiteral("pieces"));
        // "Connection: close" makes the server hang up after its answer, which is what ends the
        // SSL_read loop below.
        const std::string headers = "POST /merisk_demo/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/json\r\nConnection: close\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n";
        // Returns the encrypted bytes of one write, or an empty string on failure, which is
        // checked after both calls. The bytes are copied out before the reset, since the pointer
        // leads into the BIO's own buffer; without the reset the second result would hold the
        // first record too.
        const auto encrypt = [&](const std::string &plain) {
            if (SSL_write(ssl.get(), plain.data(), int(plain.size())) != int(plain.size()))
                return std::string();
            char *bytes = nullptr;
            const long size = BIO_get_mem_data(encrypted, &bytes);
            std::string wire(bytes, size_t(size));
            (void)BIO_reset(encrypted);
            return wire;
        };
        // TLS numbers its records, so they have to be encrypted in the order in which they are
        // sent: headers first, then the body.
        const std::string headerRecord = encrypt(headers);
        const std::string bodyRecord = encrypt(body);
        QVERIFY(!headerRecord.empty() && !bodyRecord.empty());
        QVERIFY(raw.send(headerRecord));
        // Integer division can leave a remainder: 150 bytes go out as 50, 50, 50, but 151 bytes as
        // 50, 50, 50, 1. With 150 ms before each piece that is 450 or 600 ms of pauses, below both
        // time limits.
        const std::size_t third = bodyRecord.size() / 3;
        for (std::size_t at = 0; at < bodyRecord.size(); at += third) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            QVERIFY(raw.send(bodyRecord.substr(at, third)));
        }

        std::string answer;
        char chunk[4096];
        for (int n; (n = SSL_read(ssl.get(), chunk, sizeof chunk)) > 0;)
            answer.append(chunk, size_t(n));
        QVERIFY2(answer.rfind("HTTP/1.1 200", 0) == 0, answer.c_str());
        QVERIFY(answer.find("\"code\":200") != std::string::npos);
    }

    // More dripping connections than the server has workers: sign-in still
    // answers at once, and the drippers are cut when their time is up.
    void drippedHeadersDoNotStopSignIn()
    {
        constexpr int kDrippers = 24;
        std::vector<std::unique_ptr<RawConnection>> drippers;
        for (int i = 0; i < kDrippers; ++i) {
            drippers.push_back(std::make_unique<RawConnection>(m_http->port()));
            QVERIFY(drippers.back()->connected());
            // The empty line that ends the headers is never sent, so the server cannot start on
            // the request and has to keep waiting.
            drippers.back()->send("POST /merisk_demo/login HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
        // Written by the test function and read by the drip thread, hence atomic.
        std::atomic<bool> dripping{true};
        JoinedThread drip([&] {
            // Twenty rounds of 100 ms last about two seconds, well past the 800 ms header limit,
            // so the server has to cut connections that are still active rather than idle ones.
            for (int round = 0; round < 20 && dripping; ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                for (auto &d : drippers)
                    d->send("X-Drip: 1\r\n");
            }
        });
        // Locals are destroyed in reverse order: this guard clears the flag, then JoinedThread
        // joins, then the connections close. Declared above the thread, it would clear the flag
        // too late and the join would sit through the remaining rounds.
        const auto stopDripping = qScopeGuard([&] { dripping = false; }); // before the join

        httplib::Client control("127.0.0.1", m_http->port());
        control.set_read_timeout(5, 0);
        qint64 slowest = 0;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer timer;
            timer.start();
            const auto res = control.Post("/merisk_demo/login", signInBody(QStringLiteral("control%1").arg(i)),
                "application/json");
            slowest = std::max(slowest, timer.elapsed());
            QVERIFY(res);
            QCOMPARE(res->status, 200);
            QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object()["code"].toInt(), 200);
            // Five pauses spread the sign-ins over about 250 ms, so they meet several drip rounds
            // while the drippers are still within their 800 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        QVERIFY2(slowest < 300, qPrintable(QStringLiteral("slowest sign-in took %1 ms").arg(slowest)));

        // Still dripping, yet past the header deadline: closed.
        for (auto &d : drippers)
            QCOMPARE(d->readUntilClosed(kHeaderTimeoutMs + 1500), std::string());
    }

    void drippedBodyIsCut()
    {
        RawConnection slow(m_http->port());
        const std::string body = signInBody(QStringLiteral("slowbody"));
        // The headers are complete and go out at once with five body bytes, so it is the body that
        // keeps this request unfinished.
        slow.send("POST /merisk_demo/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
        QElapsedTimer timer;
        timer.start();
        // Held by pointer so that it can be joined by hand before the checks, while an early
        // return would still join it.
        std::unique_ptr<JoinedThread> drip = std::make_unique<JoinedThread>([&] {
            // The condition leaves out the last byte, so the request can never become complete. At
            // 100 ms a byte the body of over a hundred bytes would take more than ten seconds; the
            // time check ends the loop after about 2500 ms even if the server never closes.
            for (size_t at = 5; at + 1 < body.size() && timer.elapsed() < kRequestTimeoutMs + 1000; ++at) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                slow.send(body.substr(at, 1));
            }
        });
        const std::string answer = slow.readUntilClosed(kRequestTimeoutMs + 1500);
        // Read before the join, which may last until the drip loop notices its own time limit and
        // would be counted as the server's delay.
        const qint64 closedAfter = timer.elapsed();
        drip.reset();
        // The server may send an error or nothing at all before it closes; what is ruled out is a
        // successful answer to a body that never arrived in full.
        QVERIFY2(answer.find("200 OK") == std::string::npos, answer.c_str());
        QVERIFY2(answer.find("(open)") == std::string::npos, answer.c_str());
        QVERIFY(closedAfter < kRequestTimeoutMs + 1000);
    }

    // Bodies that stall may hold only some of the workers.
    void stalledBodiesLeaveWorkersFree()
    {
        constexpr int kStalled = 16;
        std::vector<std::unique_ptr<RawConnection>> stalled;
        for (int i = 0; i < kStalled; ++i) {
            stalled.push_back(std::make_unique<RawConnection>(m_http->port()));
            // Promises 100 bytes and sends one, then nothing more, so each of the 16 requests
            // stays open until the server gives up on it or the test ends.
            stalled.back()->send("POST /merisk_demo/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Length: 100\r\n\r\n{");
        }
        // Gives the server time to take up the stalled requests; without the pause the sign-in
        // might be served before they occupy anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        httplib::Client control("127.0.0.1", m_http->port());
        QElapsedTimer timer;
        timer.start();
        const auto res = control.Post("/merisk_demo/login", signInBody(QStringLiteral("control")), "application/json");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        // Far below the 1500 ms request limit, so an answer that came only after a stalled body
        // had timed out would fail.
        QVERIFY2(timer.elapsed() < 300, qPrintable(QString::number(timer.elapsed())));
    }

    void bodyOverTheLimit_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("bytes");
        QTest::newRow("content length") << false << 1024 * 1024 + 4096;
        QTest::newRow("chunked") << true << 1024 * 1024 + 4096;
        // Past where the server stops reading, not only past the limit.
        QTest::newRow("chunked, eight megabytes") << true << 8 * 1024 * 1024;
    }
    void bodyOverTheLimit()
    {
        QFETCH(bool, chunked);
        QFETCH(int, bytes);
        const std::string big(size_t(bytes), ' ');
        RawConnection c(m_http->port());
        if (chunked) {
            std::string request = "POST /merisk_demo/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n";
            // Each chunk is its size in hexadecimal, a line break, the data and another line
            // break. For 1052672 bytes that makes 128 chunks marked 2000 and a last one of 4096
            // bytes marked 1000; the zero chunk sent afterwards ends the body.
            for (size_t at = 0; at < big.size(); at += 8192) {
                const std::string part = big.substr(at, 8192);
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                request += size + part + "\r\n";
            }
            c.send(request + "0\r\n\r\n");
        } else {
            c.send("POST /merisk_demo/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                + std::to_string(big.size()) + "\r\n\r\n" + big);
        }
        const std::string answer = c.readUntilClosed(5000);
        // Tests for a prefix, so it makes no difference whether the server has closed by then or
        // readUntilClosed() added its "(open)". The client writes the body before it reads, so the
        // refusal must still reach a sender that did not stop early.
        QVERIFY2(answer.rfind("HTTP/1.1 413", 0) == 0, answer.substr(0, 200).c_str());
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<merisk::AppStore> m_store;
    std::unique_ptr<merisk::AppHandlers> m_handlers;
    std::unique_ptr<merisk::AppHttpServer> m_http;
};

// Runs the tests with a QCoreApplication and no GUI. The class is declared in this source file, so
// the moc output has to be included below it.
QTEST_GUILESS_MAIN(TestHttpGuard)
#include "tst_http_guard.moc"

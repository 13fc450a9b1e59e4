#include "server/app_server/guarded_http_server.h"

#include <QDebug>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace merisk {

using Clock = std::chrono::steady_clock;

namespace {

thread_local std::size_t t_bodyBytes = 0;

int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 3600));
}

bool addressOf(int fd, bool peer, std::string &ip, int &port)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (rc != 0)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    } else {
        return false;
    }
    ip = text;
    return true;
}

} // namespace

struct GuardedHttpServer::Connection {
    explicit Connection(int socket)
        : fd(socket)
    {
    }
    ~Connection()
    {
        if (ssl) {
            // A close_notify if it fits; nobody waits for the answer. OpenSSL
            // forbids it after a fatal error.
            if (handshakeDone && !tlsBroken)
                SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const int fd;
    std::string buffer;        // received and not yet read by the parser
    std::size_t headerEnd = 0; // length of the headers at the front of buffer, once complete
    Clock::time_point headerDeadline;
    Clock::time_point requestDeadline;
    std::size_t served = 0;
    SSL *ssl = nullptr; // null for plain HTTP
    bool handshakeDone = false;
    bool tlsBroken = false;

    // The socket turns non-blocking, as TLS reads and writes it in records
    // that poll() cannot see the end of.
    bool startTls(SSL_CTX *context)
    {
        ssl = SSL_new(context);
        if (!ssl || SSL_set_fd(ssl, fd) != 1)
            return false;
        const int flags = ::fcntl(fd, F_GETFL);
        return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    }

    // Decrypted bytes that TLS holds beyond what poll() reports.
    bool pending() const { return ssl && SSL_pending(ssl) > 0; }

    // recv()/send() without waiting, for plain and TLS connections alike:
    // -1 with EAGAIN when the socket has nothing now (or, during a TLS
    // handshake, until the handshake is through), 0 when the peer closed.
    ssize_t receiveSome(char *data, std::size_t size)
    {
        if (!ssl)
            return ::recv(fd, data, size, MSG_DONTWAIT);
        if (!handshakeDone) {
            const int rc = SSL_accept(ssl);
            if (rc != 1)
                return tlsFailure(rc, "handshake");
            handshakeDone = true;
        }
        const int n = SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        return n > 0 ? n : tlsFailure(n, "read");
    }

    ssize_t sendSome(const char *data, std::size_t size)
    {
        if (!ssl)
            return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        return n > 0 ? n : tlsFailure(n, "write");
    }

    ssize_t tlsFailure(int rc, const char *during)
    {
        const int error = SSL_get_error(ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        tlsBroken = true;
        // A client that does not trust the certificate ends here: worth a
        // line, never with anything of the connection's content.
        if (error == SSL_ERROR_SSL) {
            const char *reason = ERR_reason_error_string(ERR_peek_last_error());
            qWarning("HTTP: TLS %s failed: %s", during, reason ? reason : "unknown reason");
        }
        ERR_clear_error();
        errno = ECONNRESET;
        return -1;
    }

    // Restarts the clocks for the next request on this connection.
    void awaitRequest(const Limits &limits)
    {
        const auto now = Clock::now();
        headerDeadline = now + std::chrono::milliseconds(limits.headerTimeoutMs);
        requestDeadline = now + std::chrono::milliseconds(limits.requestTimeoutMs);
        headerEnd = 0;
    }

    // True once the buffer holds a whole header block.
    bool findHeaderEnd()
    {
        // Blank lines before a request line are allowed; they end nothing.
        const std::size_t lead = buffer.find_first_not_of("\r\n");
        if (lead == std::string::npos)
            return false;
        std::size_t end = std::string::npos;
        for (const char *marker : {"\r\n\r\n", "\n\n"}) {
            const std::size_t at = buffer.find(marker, lead);
            if (at != std::string::npos)
                end = std::min(end, at + std::strlen(marker));
        }
        if (end == std::string::npos)
            return false;
        headerEnd = end;
        return true;
    }
};

// The state the workers, the waiting room and the library's task queue share;
// the pool of a listen() run registers here and leaves when it shuts down.
struct GuardedHttpServer::Shared {
    std::mutex mutex;
    httplib::TaskQueue *pool = nullptr;
};

class GuardedHttpServer::Pool : public httplib::ThreadPool {
public:
    Pool(std::size_t workers, std::shared_ptr<Shared> shared)
        : httplib::ThreadPool(workers)
        , m_shared(std::move(shared))
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->pool = this;
    }
    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            if (m_shared->pool == this)
                m_shared->pool = nullptr;
        }
        httplib::ThreadPool::shutdown();
    }

private:
    std::shared_ptr<Shared> m_shared;
};

class GuardedHttpServer::WaitingRoom {
public:
    explicit WaitingRoom(GuardedHttpServer &server)
        : m_server(server)
    {
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            m_wake[0] = m_wake[1] = -1;
        m_thread = std::thread([this] { run(); });
    }
    ~WaitingRoom()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        wake();
        m_thread.join();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    void add(std::shared_ptr<Connection> connection)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_incoming.size() + m_count >= m_server.m_limits.maxWaitingConnections) {
                qWarning("HTTP: too many connections waiting for their request; closing one");
                return; // the connection closes as it goes out of scope
            }
            m_incoming.push_back(std::move(connection));
        }
        wake();
    }

    void closeAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_incoming.clear();
        m_dropAll = true;
        wake();
    }

private:
    void wake()
    {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
    }

    void run()
    {
        std::vector<std::shared_ptr<Connection>> waiting;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_quit)
                    return;
                if (m_dropAll) {
                    waiting.clear();
                    m_dropAll = false;
                }
                for (auto &c : m_incoming)
                    waiting.push_back(std::move(c));
                m_incoming.clear();
                m_count = waiting.size();
            }
            // TLS may hold decrypted bytes that poll() cannot see.
            waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                              [this](const std::shared_ptr<Connection> &c) { return c->pending() && !receive(*c); }),
                waiting.end());
            // A pipelined request may already be in the buffer.
            admitComplete(waiting);

            fds.clear();
            fds.push_back(pollfd{m_wake[0], POLLIN, 0});
            int timeout = 1000;
            for (const auto &c : waiting) {
                fds.push_back(pollfd{c->fd, POLLIN, 0});
                timeout = std::min(timeout, msUntil(c->headerDeadline));
            }
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0 && errno != EINTR)
                return;
            if (fds[0].revents & POLLIN) {
                char drain[64];
                while (::read(m_wake[0], drain, sizeof drain) > 0) {
                }
            }
            const auto now = Clock::now();
            std::vector<std::shared_ptr<Connection>> still;
            still.reserve(waiting.size());
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                auto &c = waiting[i];
                if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    if (!receive(*c))
                        continue; // closed by the peer, or sent too much
                }
                if (c->findHeaderEnd()) {
                    m_server.handOver(c);
                    continue;
                }
                if (now >= c->headerDeadline) {
                    qWarning("HTTP: request headers not complete in %d ms; closing the connection",
                        m_server.m_limits.headerTimeoutMs);
                    continue;
                }
                still.push_back(std::move(c));
            }
            waiting.swap(still);
        }
    }

    void admitComplete(std::vector<std::shared_ptr<Connection>> &waiting)
    {
        auto complete = [this](const std::shared_ptr<Connection> &c) {
            if (c->buffer.empty() || !c->findHeaderEnd())
                return false;
            m_server.handOver(c);
            return true;
        };
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), complete), waiting.end());
    }

    bool receive(Connection &c)
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = c.receiveSome(chunk, sizeof chunk);
            if (n > 0) {
                c.buffer.append(chunk, static_cast<std::size_t>(n));
                // The body is the worker's to read, under its own deadline.
                if (c.findHeaderEnd())
                    return true;
                if (c.buffer.size() > m_server.m_limits.maxHeaderBytes) {
                    qWarning("HTTP: request headers over %zu bytes; closing the connection",
                        m_server.m_limits.maxHeaderBytes);
                    return false;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
    }

    GuardedHttpServer &m_server;
    std::thread m_thread;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Connection>> m_incoming;
    std::size_t m_count = 0;
    bool m_quit = false;
    bool m_dropAll = false;
};

namespace {

// The library's view of one request on a connection: first what the waiting
// room already received, then the socket, never past the request deadline.
class GuardedStream : public httplib::Stream {
public:
    GuardedStream(GuardedHttpServer::Connection &c, const GuardedHttpServer::Limits &limits,
        std::atomic<int> &stalled, int maxStalled, const std::atomic<bool> &stopping)
        : m_c(c)
        , m_writeTimeoutMs(limits.writeTimeoutMs)
        , m_maxBodyBytes(limits.maxBodyBytes)
        , m_stalled(stalled)
        , m_maxStalled(maxStalled)
        , m_stopping(stopping)
    {
    }

    bool is_readable() const override { return !m_c.buffer.empty() || m_c.pending() || waitFor(POLLIN, 0); }
    bool is_writable() const override { return waitFor(POLLOUT, m_writeTimeoutMs); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (t_bodyBytes > m_maxBodyBytes)
            return -1;
        for (;;) {
            if (m_c.buffer.empty() && !awaitBody())
                return -1;
            if (!m_c.buffer.empty()) {
                const std::size_t n = std::min(size, m_c.buffer.size());
                std::memcpy(ptr, m_c.buffer.data(), n);
                m_c.buffer.erase(0, n);
                count(n);
                return static_cast<ssize_t>(n);
            }
            const ssize_t n = m_c.receiveSome(ptr, size);
            if (n > 0)
                count(static_cast<std::size_t>(n));
            // A TLS record can arrive in pieces: the socket was readable, yet
            // there is nothing to decrypt until the rest is in.
            if (n < 0 && errno == EAGAIN && m_c.ssl)
                continue;
            return n;
        }
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        std::size_t sent = 0;
        while (sent < size) {
            if (!waitFor(POLLOUT, m_writeTimeoutMs))
                return sent > 0 ? static_cast<ssize_t>(sent) : -1;
            const ssize_t n = m_c.sendSome(ptr + sent, size - sent);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return sent > 0 ? static_cast<ssize_t>(sent) : -1;
            sent += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(sent);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { addressOf(m_c.fd, true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { addressOf(m_c.fd, false, ip, port); }
    socket_t socket() const override { return m_c.fd; }

private:
    // Bytes past the headers belong to the body.
    void count(std::size_t n)
    {
        const std::size_t headerLeft = m_c.headerEnd > m_consumed ? m_c.headerEnd - m_consumed : 0;
        m_consumed += n;
        if (n > headerLeft)
            t_bodyBytes += n - headerLeft;
    }

    // Waits for more of the body, unless too many workers already do.
    bool awaitBody()
    {
        if (m_c.pending() || waitFor(POLLIN, 0))
            return true;
        if (++m_stalled > m_maxStalled) {
            --m_stalled;
            qWarning("HTTP: too many requests waiting for their body; closing one");
            return false;
        }
        bool ready = false;
        while (!m_stopping.load()) {
            const int left = msUntil(m_c.requestDeadline);
            if (left == 0)
                break;
            if (waitFor(POLLIN, std::min(left, 200))) {
                ready = true;
                break;
            }
        }
        --m_stalled;
        if (!ready)
            qWarning("HTTP: request not complete before its deadline; closing the connection");
        return ready;
    }

    bool waitFor(short events, int timeoutMs) const
    {
        pollfd p{m_c.fd, events, 0};
        for (;;) {
            const int rc = ::poll(&p, 1, timeoutMs);
            if (rc < 0 && errno == EINTR)
                continue;
            return rc > 0 && (p.revents & (events | POLLHUP | POLLERR));
        }
    }

    GuardedHttpServer::Connection &m_c;
    const int m_writeTimeoutMs;
    const std::size_t m_maxBodyBytes;
    std::atomic<int> &m_stalled;
    const int m_maxStalled;
    const std::atomic<bool> &m_stopping;
    std::size_t m_consumed = 0;
};

} // namespace

GuardedHttpServer::GuardedHttpServer(Limits limits, SSL_CTX *tls)
    : m_limits(limits)
    , m_tls(tls)
    , m_shared(std::make_shared<Shared>())
{
    // OpenSSL writes to its socket with write(), not send(MSG_NOSIGNAL): a
    // client gone mid-answer would end the process with SIGPIPE instead of
    // failing that one write with EPIPE.
    if (m_tls)
        std::signal(SIGPIPE, SIG_IGN);
    const std::size_t workers = std::max<std::size_t>(2, m_limits.workers);
    new_task_queue = [workers, shared = m_shared] { return new Pool(workers, shared); };
    m_room = std::make_unique<WaitingRoom>(*this);
}

GuardedHttpServer::~GuardedHttpServer()
{
    m_stopping = true;
    m_room.reset();
}

void GuardedHttpServer::closeWaiting()
{
    m_stopping = true;
    m_room->closeAll();
}

void GuardedHttpServer::widenBacklog()
{
    // listen() again on a listening socket only changes its backlog.
    if (svr_sock_ != INVALID_SOCKET)
        ::listen(svr_sock_, SOMAXCONN);
}

std::size_t GuardedHttpServer::bodyBytesReadHere()
{
    return t_bodyBytes;
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock)
{
    // Runs on a worker right after accept: the connection leaves it at once
    // and waits for its headers in the waiting room.
    auto connection = std::make_shared<Connection>(sock);
    if (m_tls && !connection->startTls(m_tls)) {
        qWarning("HTTP: cannot start TLS on a connection; closing it");
        return true;
    }
    connection->awaitRequest(m_limits);
    m_room->add(std::move(connection));
    return true;
}

void GuardedHttpServer::handOver(const std::shared_ptr<Connection> &connection)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (!m_shared->pool)
        return; // stopping: the connection closes
    m_shared->pool->enqueue([this, connection] { serve(connection); });
}

void GuardedHttpServer::serve(const std::shared_ptr<Connection> &connection)
{
    t_bodyBytes = 0;
    const int maxStalled = static_cast<int>(std::max<std::size_t>(1, m_limits.workers / 2));
    GuardedStream stream(*connection, m_limits, m_stalled, maxStalled, m_stopping);
    ++connection->served;
    const bool lastAllowed = connection->served >= m_limits.keepAliveMaxRequests || m_stopping.load();
    bool closed = false;
    const bool ok = process_request(stream, lastAllowed, closed, {});
    t_bodyBytes = 0;
    if (!ok || closed || lastAllowed)
        return;
    connection->awaitRequest(m_limits);
    m_room->add(connection);
}

} // namespace merisk

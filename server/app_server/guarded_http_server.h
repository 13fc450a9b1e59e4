#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace merisk {

// cpp-httplib serves each connection on one pool thread from its first byte
// to its last, and a read waits only for the next few bytes, so a handful of
// clients that drip a header line every few seconds hold every worker. This
// server keeps the library's parsing and routing but changes who waits:
// - a connection waits for the end of its request headers in one poll()
//   thread, not on a worker, and is closed when they do not arrive in time;
// - a worker gets the connection once its headers are in, and the rest of
//   the request (the body) must arrive before a deadline;
// - at most half of the workers may sit waiting for a body at one time,
//   so slow bodies cannot take the workers that quick requests need;
// - a kept-alive connection goes back to the poll thread between requests.
// With a TLS context every connection is HTTPS: its handshake is part of
// the wait for the headers, so it too holds no worker.
class GuardedHttpServer : public httplib::Server {
public:
    struct Limits {
        int headerTimeoutMs = 5000;   // from the first awaited byte to the end of the headers
        int requestTimeoutMs = 10000; // from the same point to the end of the body
        int writeTimeoutMs = 5000;
        std::size_t maxHeaderBytes = 16 * 1024;
        // Raw bytes after the headers. The library applies its payload limit
        // to a Content-Length body only and would buffer a chunked one of
        // any size; reading stops here instead.
        std::size_t maxBodyBytes = 2 * 1024 * 1024;
        std::size_t maxWaitingConnections = 512;
        std::size_t keepAliveMaxRequests = 100;
        std::size_t workers = 8;
    };

    // `tls`, when set, must outlive the server.
    explicit GuardedHttpServer(Limits limits, SSL_CTX *tls = nullptr);
    ~GuardedHttpServer() override;

    // Closes every waiting connection; call after stop() and after the
    // listening thread ended.
    void closeWaiting();

    // The library listens with a backlog of 5: a burst of connections then
    // loses SYNs and the next client waits a second or more for its retry.
    // Call after binding.
    void widenBacklog();

    // Bytes of the current request's body read so far on this worker (for
    // telling a chunked body over the limit from a malformed one).
    static std::size_t bodyBytesReadHere();

    struct Connection;
    class Pool;
    class WaitingRoom;

private:
    bool process_and_close_socket(socket_t sock) override;

    void serve(const std::shared_ptr<Connection> &connection);
    void handOver(const std::shared_ptr<Connection> &connection);

    const Limits m_limits;
    SSL_CTX *const m_tls;
    std::unique_ptr<WaitingRoom> m_room;
    std::atomic<int> m_stalled{0};
    std::atomic<bool> m_stopping{false};
    friend class Pool;
    friend class WaitingRoom;
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace merisk

#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

namespace merisk {

class AppHandlers;

// The app server's HTTP side: routes the two endpoints, the connectivity probe
// and the legal pages to AppHandlers. Requests are served on the HTTP
// library's worker threads, away from the Qt event loop.
class AppHttpServer {
public:
    struct Options {
        QString bindAddress = QStringLiteral("127.0.0.1");
        quint16 port = 0; // 0 picks a free port
        qint64 maxRequestBytes = 1024 * 1024;
        // Both set: HTTPS with this certificate (PEM, chain after it) and key.
        QString tlsCertFile;
        QString tlsKeyFile;
        // A request's headers must be in within the first, the whole request
        // within the second; slower connections are closed.
        int headerTimeoutMs = 5000;
        int requestTimeoutMs = 10000;
    };

    AppHttpServer(AppHandlers &handlers, Options options);
    ~AppHttpServer();
    AppHttpServer(const AppHttpServer &) = delete;
    AppHttpServer &operator=(const AppHttpServer &) = delete;

    // Binds and starts serving; connections are accepted once this returns true.
    bool start(QString *error);
    quint16 port() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace merisk

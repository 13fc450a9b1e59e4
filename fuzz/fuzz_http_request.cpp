// The app server's HTTP side as a client reaches it: the input is sent as raw
// bytes over a loopback connection to a running server (request line,
// headers, body, pipelined requests), then the write side is closed and the
// answer read. "@login@" becomes a valid login token.

#include "fuzz_support.h"

#include "server/app_server/app_handlers.h"
#include "server/app_server/app_http_server.h"
#include "server/app_server/app_store.h"
#include "tests/loopback_connect.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLoggingCategory>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct World {
    merisk::AppStore store;
    std::unique_ptr<merisk::AppHandlers> handlers;
    std::unique_ptr<merisk::AppHttpServer> http;
    QByteArray loginToken;
};

// Set once by LLVMFuzzerInitialize and never deleted, so the server keeps running between inputs
// and is not torn down at exit.
World *g_world = nullptr;

// Plain blocking sockets, with no Qt event loop turned here, so the server has to answer from a
// thread of its own.
void exchange(quint16 port, const QByteArray &request)
{
    const int fd = connectToLoopback(port);
    if (fd < 0)
        __builtin_trap(); // the server stopped accepting
    ::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    // The answer is read only to drain it; its bytes are not examined. Reading ends when the peer
    // closes, on an error, after five silent seconds (longer than both server timeouts set below)
    // or after 1000 reads, so one input cannot hold the run forever.
    for (int rounds = 0; rounds < 1000; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        if (::recv(fd, buf, sizeof buf, 0) <= 0)
            break;
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    g_world = new World;
    QString error;
    if (!g_world->store.open(QStringLiteral(":memory:"), &error))
        qFatal("cannot open the store");
    merisk::AppServerSettings settings;
    settings.signingKey = merisk_fuzz::signingKey();
    settings.appId = QStringLiteral("fuzz_app");
    settings.appServerUid = QStringLiteral("merisk_app_server");
    // No clock is passed, so the handlers keep their default one. The login token below comes from
    // these same handlers and so fits the time they go by.
    g_world->handlers = std::make_unique<merisk::AppHandlers>(g_world->store, settings);
    merisk::AppHttpServer::Options options;
    options.headerTimeoutMs = 2000;
    options.requestTimeoutMs = 3000;
    g_world->http = std::make_unique<merisk::AppHttpServer>(*g_world->handlers, options);
    if (!g_world->http->start(&error))
        qFatal("cannot start the HTTP server");
    // Called directly rather than over HTTP, so making the token does not depend on the connection
    // handling under test.
    const QJsonObject answer = g_world->handlers->handleLogin(
        QJsonObject{{"event_name", "passwordFreeLogin"}, {"content", "{\"user_name\": \"fuzzer\"}"}});
    g_world->loginToken = answer.value("response").toObject().value("login_token").toString().toUtf8();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An empty input is sent too: it becomes a connection that is opened and half-closed without a
    // byte.
    exchange(g_world->http->port(), merisk_fuzz::withTokens(merisk_fuzz::bytes(data, size), g_world->loginToken));
    return 0;
}

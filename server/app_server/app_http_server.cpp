/*
 * Serves the event handlers and two fixed pages over HTTP or HTTPS with cpp-httplib. A POST body
 * is measured, parsed and passed to AppHandlers, and the answer goes back as JSON; refusals by the
 * library and exceptions are brought into the same answer form. The constructor registers the
 * routes, start binds the port and runs the accept loop on a thread of its own, and stop ends that
 * thread. The handlers are held by reference, so they have to outlive the server.
 */
#include "server/app_server/app_http_server.h"

#include "server/app_server/app_handlers.h"
#include "server/app_server/guarded_http_server.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include <httplib.h>
#include <openssl/ssl.h>

#include <exception>
#include <memory>
#include <thread>

namespace merisk {
namespace {

const char *const kJson = "application/json";
const char *const kHtml = "text/html; charset=utf-8";

const char *const kTermsPage = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>MeriskDemo Terms of Service</title></head>
<body>
<h1>MeriskDemo Terms of Service</h1>
<p>MeriskDemo is a demonstration of group video calls. It runs against a local demo server and is
provided as is, without any warranty, for trying the features out.</p>
<p>Use a nickname that is not offensive to others. Calls are limited in length and rooms are closed
by the server when the limit is reached.</p>
<p>Do not use the demo for confidential conversations.</p>
</body></html>
)";

// Sent as it stands, so the text has to be kept in step with what the sign-in and the feedback
// event store.
const char *const kPrivacyPage = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>MeriskDemo Privacy Policy</title></head>
<body>
<h1>MeriskDemo Privacy Policy</h1>
<p>The demo server keeps the nickname you sign in with, a random user id, a fingerprint of your
login token with its expiry date, and the feedback reports you send, including whether you agree
to be contacted.</p>
<p>Audio and video of a call are passed between the participants and are not recorded.</p>
<p>All data stays in the database of the server you run; delete that file to remove it.</p>
</body></html>
)";

// The HTTP status and the "code" in the body are independent: an expired login goes out as status
// 200 with code 450.
void setJson(httplib::Response &res, int status, const QJsonObject &body)
{
    res.status = status;
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), kJson);
}

QString statusReason(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("bad request");
    case 404:
        return QStringLiteral("not found");
    case 405:
        return QStringLiteral("method not allowed");
    case 413:
        return QStringLiteral("request body too large");
    case 414:
        return QStringLiteral("request URI too long");
    default:
        return QStringLiteral("HTTP error");
    }
}

QString describe(const httplib::Request &req)
{
    // Only the method and the path: a query string or a body may carry a token.
    return QStringLiteral("%1 %2").arg(QString::fromStdString(req.method), QString::fromStdString(req.path));
}

using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Null without TLS, and when the files do not make a certificate and its key.
TlsContext makeTlsContext(const AppHttpServer::Options &options)
{
    // The deleter is a function pointer, so it has to be given even while there is no context yet.
    TlsContext context(nullptr, &SSL_CTX_free);
    if (options.tlsCertFile.isEmpty())
        return context;
    context.reset(SSL_CTX_new(TLS_server_method()));
    if (!context)
        return context;
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    const QByteArray cert = options.tlsCertFile.toLocal8Bit();
    const QByteArray key = options.tlsKeyFile.toLocal8Bit();
    // The chain and the key are loaded first, then the last call confirms that they belong
    // together. If one step fails the context is dropped, and start reports the null as an error.
    if (SSL_CTX_use_certificate_chain_file(context.get(), cert.constData()) != 1
        || SSL_CTX_use_PrivateKey_file(context.get(), key.constData(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(context.get()) != 1)
        context.reset();
    return context;
}

} // namespace

GuardedHttpServer::Limits limitsOf(const AppHttpServer::Options &options)
{
    GuardedHttpServer::Limits limits;
    limits.headerTimeoutMs = options.headerTimeoutMs;
    limits.requestTimeoutMs = options.requestTimeoutMs;
    // Twice the request limit, so the guard does not cut off a body before it has clearly passed
    // the size that is answered with 413: a limit of 1000 bytes gives the guard 2000.
    limits.maxBodyBytes = static_cast<std::size_t>(2 * options.maxRequestBytes);
    return limits;
}

// cpp-httplib refuses a Content-Length body over the limit with 413 but reads
// a chunked one in full, or fails it with 400 once the stream stops it; the
// documented answer to a body too large is 413 whichever way it was sent.
void correctChunkedOverLimit(const httplib::Request &req, httplib::Response &res, qint64 maxBytes)
{
    // A 400 without chunked encoding has another cause and keeps its status.
    if (res.status != 400 || req.get_header_value("Transfer-Encoding").find("chunked") == std::string::npos)
        return;
    // The count of bytes read tells a body that is too long from one that is malformed. With a
    // limit of 1000, a chunked request that failed after 1500 bytes becomes 413, and one that
    // failed after 300 stays 400.
    if (GuardedHttpServer::bodyBytesReadHere() > static_cast<std::size_t>(maxBytes))
        res.status = 413;
}

// The member order matters. The context and the limits are made from options, and the server takes
// the raw context pointer, so both come before it. Destruction runs in reverse and frees the
// context after the server.
struct AppHttpServer::Impl {
    AppHandlers &handlers;
    Options options;
    TlsContext tls;
    GuardedHttpServer server;
    std::thread thread;
    int port = -1;

    Impl(AppHandlers &h, Options o)
        : handlers(h)
        , options(std::move(o))
        , tls(makeTlsContext(options))
        , server(limitsOf(options), tls.get())
    {
    }

    void serveEnvelope(bool login, const httplib::Request &req, httplib::Response &res)
    {
        // A chunked body can arrive here in full although it is over the library's limit, so its
        // size is tested again before it is parsed. The log gets the size, not the text.
        if (static_cast<qint64>(req.body.size()) > options.maxRequestBytes) {
            qWarning().noquote()
                << QStringLiteral("%1: body of %2 bytes over the limit").arg(describe(req)).arg(req.body.size());
            setJson(res, 413, AppHandlers::answer(413, statusReason(413)));
            return;
        }
        const auto envelope = AppHandlers::parseBody(QByteArray::fromStdString(req.body));
        if (!envelope) {
            qWarning().noquote()
                << QStringLiteral("%1: unreadable body of %2 bytes").arg(describe(req)).arg(req.body.size());
            setJson(res, 400, AppHandlers::malformedBodyAnswer());
            return;
        }
        // Event-level failures still travel as HTTP 200: the client reads
        // "code" only from answers that succeeded at the HTTP level.
        setJson(res, 200, login ? handlers.handleLogin(*envelope) : handlers.handleCommon(*envelope));
    }

    void setUpRoutes()
    {
        server.set_payload_max_length(static_cast<size_t>(options.maxRequestBytes));
        // cpp-httplib writes a response's head and body separately; with Nagle
        // on, the body waits for the client's delayed ACK (~40 ms) on every
        // request after the first on a kept-alive connection.
        server.set_tcp_nodelay(true);

        server.Post("/merisk_demo/login",
            [this](const httplib::Request &req, httplib::Response &res) { serveEnvelope(true, req, res); });
        server.Post("/merisk_demo/common",
            [this](const httplib::Request &req, httplib::Response &res) { serveEnvelope(false, req, res); });

        // The client probes the login endpoint with a GET and only cares that
        // some HTTP answer comes back.
        const auto postOnly = [](const httplib::Request &, httplib::Response &res) {
            // HTTP requires a 405 answer to name the permitted methods in this header.
            res.set_header("Allow", "POST");
            setJson(res, 405, AppHandlers::answer(405, QStringLiteral("use POST")));
        };
        server.Get("/merisk_demo/login", postOnly);
        server.Get("/merisk_demo/common", postOnly);

        server.Get("/legal/docs/terms-of-service",
            [](const httplib::Request &, httplib::Response &res) { res.set_content(kTermsPage, kHtml); });
        server.Get("/legal/docs/privacy-policy",
            [](const httplib::Request &, httplib::Response &res) { res.set_content(kPrivacyPage, kHtml); });

        // Covers the library's own refusals too (unknown path, body over the
        // limit, unparsable request): they get a JSON answer like ours.
        server.set_error_handler(
            httplib::Server::HandlerWithResponse(
                [this](const httplib::Request &req, httplib::Response &res) {
                    // The library calls this for statuses set by our own routes as well. Their
                    // JSON, such as the 405 of postOnly, is already in place and must not be
                    // overwritten.
                    if (!res.body.empty())
                        return httplib::Server::HandlerResponse::Unhandled;
                    // Has to run before the reason is chosen, because it can turn the status from
                    // 400 into 413.
                    correctChunkedOverLimit(req, res, options.maxRequestBytes);
                    const QString reason = statusReason(res.status);
                    qWarning().noquote()
                        << QStringLiteral("%1: HTTP %2 %3").arg(describe(req)).arg(res.status).arg(reason);
                    setJson(res, res.status, AppHandlers::answer(res.status, reason));
                    return httplib::Server::HandlerResponse::Handled;
                }));
        server.set_exception_handler(
            [](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
                QString what = QStringLiteral("unknown exception");
                try {
                    // Rethrowing is the way to get at the exception behind the pointer. One not
                    // derived from std::exception keeps the default text; the details go to the
                    // log and the client sees just "internal error".
                    std::rethrow_exception(ep);
                } catch (const std::exception &e) {
                    what = QString::fromUtf8(e.what());
                } catch (...) {
                }
                qWarning().noquote() << QStringLiteral("%1: %2").arg(describe(req), what);
                setJson(res, 500, AppHandlers::answer(500, QStringLiteral("internal error")));
            });
    }
};

AppHttpServer::AppHttpServer(AppHandlers &handlers, Options options)
    : d(std::make_unique<Impl>(handlers, std::move(options)))
{
    // Done before a listening thread exists, so the route tables do not change while requests are
    // served.
    d->setUpRoutes();
}

AppHttpServer::~AppHttpServer()
{
    // Destroying a std::thread that is still joinable ends the process, so the thread is joined
    // first.
    stop();
}

bool AppHttpServer::start(QString *error)
{
    if (d->thread.joinable()) {
        *error = QStringLiteral("already started");
        return false;
    }
    // A null context also stands for plain HTTP, so the file name is what tells a certificate that
    // failed to load from one that was not asked for. The constructor cannot return an error,
    // hence the check here.
    if (!d->options.tlsCertFile.isEmpty() && !d->tls) {
        *error = QStringLiteral("cannot serve HTTPS with the certificate %1 and the key %2 "
                                "(unreadable, not PEM, or not a pair)")
                     .arg(d->options.tlsCertFile, d->options.tlsKeyFile);
        return false;
    }
    const std::string host = d->options.bindAddress.toStdString();
    // Port 0 lets the system pick a free port, and the call returns its number. bind_to_port
    // returns a bool instead, which is mapped to the port or -1 so that one test covers both.
    if (d->options.port == 0) {
        d->port = d->server.bind_to_any_port(host);
    } else {
        d->port = d->server.bind_to_port(host, d->options.port) ? d->options.port : -1;
    }
    if (d->port <= 0) {
        *error = QStringLiteral("cannot listen on %1:%2").arg(d->options.bindAddress).arg(d->options.port);
        return false;
    }
    d->server.widenBacklog();
    // Binding has already happened on the caller's thread, so a port in use is reported by start
    // itself and port() is right as soon as it returns.
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    return true;
}

quint16 AppHttpServer::port() const
{
    // Gives 0 before start and after a failed bind. The number is kept after stop.
    return d->port > 0 ? static_cast<quint16>(d->port) : 0;
}

void AppHttpServer::stop()
{
    // Makes a second stop, or one without a start, do nothing; the destructor depends on that.
    if (!d->thread.joinable())
        return;
    // The order is fixed: stop makes listen_after_bind return, and joining before that would wait
    // forever. closeWaiting runs once the listening thread is gone.
    d->server.stop();
    d->thread.join();
    d->server.closeWaiting();
}

} // namespace merisk

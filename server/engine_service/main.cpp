// merisk-engine-service: the engine service alone, for tools and tests that
// need to stop and start it independently of the app server. It prints one
// line once it accepts connections, so it can be started on port 0.

#include "server/common/server_config.h"
#include "server/common/server_tls.h"
#include "server/engine_service/engine_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

// Checks every setting before the service is built, so a bad command line ends with exit code 2
// and one line on stderr, without a port having been opened. Otherwise the exit code is the event
// loop's.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("merisk-engine-service"));
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss.zzz} %{type} %{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The zentra engine service."));
    parser.addHelpOption();
    // The default is loopback, so other machines can connect only when an address is given.
    const QCommandLineOption bind(QStringLiteral("bind"), QStringLiteral("Address to listen on."),
                                  QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port; 0 picks a free one."),
                                  QStringLiteral("port"), QStringLiteral("18081"));
    const QCommandLineOption keyFile(QStringLiteral("key-file"), QStringLiteral("File holding the signing key."),
                                     QStringLiteral("path"));
    const QCommandLineOption appServerUid(QStringLiteral("app-server-uid"),
                                          QStringLiteral("The app server's messaging identity."),
                                          QStringLiteral("uid"), QStringLiteral("merisk_app_server"));
    const QCommandLineOption appId(QStringLiteral("app-id"), QStringLiteral("Accept only tokens of this app."),
                                   QStringLiteral("id"));
    // The number options are read back even when not given, so the defaults written here replace
    // those in EngineServiceConfig; changing graceMs there alone has no effect on this program.
    const QCommandLineOption graceMs(QStringLiteral("grace-ms"),
                                     QStringLiteral("How long a dropped member keeps its seat."),
                                     QStringLiteral("ms"), QStringLiteral("10000"));
    const QCommandLineOption idleMs(QStringLiteral("idle-timeout-ms"),
                                    QStringLiteral("Drop connections silent for this long."), QStringLiteral("ms"),
                                    QStringLiteral("20000"));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
                                     QStringLiteral("PEM certificate (then its chain) for WSS; with --tls-key."),
                                     QStringLiteral("path"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"), QStringLiteral("PEM private key of --tls-cert."),
                                    QStringLiteral("path"));
    const QCommandLineOption mediaServer(QStringLiteral("media-server"),
                                         QStringLiteral("WebSocket URL of a Janus media server (repeatable)."),
                                         QStringLiteral("url"));
    const QCommandLineOption mediaSecrets(QStringLiteral("media-secrets"),
                                          QStringLiteral("File of the secrets shared with the media servers."),
                                          QStringLiteral("path"));
    const QCommandLineOption mediaCa(QStringLiteral("media-ca"),
                                     QStringLiteral("PEM CA certificates a wss:// media server may be signed by, "
                                                    "besides the system's."),
                                     QStringLiteral("path"));
    parser.addOptions({bind, port, keyFile, appServerUid, appId, graceMs, idleMs, tlsCert, tlsKey, mediaServer,
                       mediaSecrets, mediaCa});
    // Ends the process itself for --help and for unknown options, so the code below sees a
    // well-formed command line.
    parser.process(app);

    // Writes to stderr because stdout is kept for the line that announces the port.
    auto refuse = [](const QString &why) {
        std::fprintf(stderr, "merisk-engine-service: %s\n", qPrintable(why));
        return 2;
    };
    bool portOk = false;
    // toUInt() gives 0 for text it cannot read, and 0 is a valid port here, so the flag has to
    // tell "abc" from "0". The upper limit keeps the later cast to 16 bits exact: 65536 would
    // become 0 and pick a free port.
    const uint portValue = parser.value(port).toUInt(&portOk);
    if (!portOk || portValue > 65535)
        return refuse(QStringLiteral("bad --port"));
    // Takes a literal IP address; a host name such as "localhost" is not resolved, gives a null
    // address and is refused.
    const QHostAddress address(parser.value(bind));
    if (address.isNull())
        return refuse(QStringLiteral("bad --bind"));
    if (!parser.isSet(keyFile))
        return refuse(QStringLiteral("--key-file is required"));

    merisk::EngineServiceConfig config;
    QString error;
    // True when exactly one of the two was given.
    if (parser.isSet(tlsCert) != parser.isSet(tlsKey))
        return refuse(QStringLiteral("--tls-cert and --tls-key go together: give both or neither"));
    if (parser.isSet(tlsCert)) {
        merisk::ServerTls tls;
        if (!merisk::loadServerTls(parser.value(tlsCert), parser.value(tlsKey), &tls, &error))
            return refuse(error);
        config.useTls = true;
        config.tls = tls.configuration;
    } else {
        // Without a certificate the bind address itself has to be acceptable; an empty answer
        // means that it is.
        const QString refusal = merisk::plainBindRefusal(address, QStringLiteral("--bind"));
        if (!refusal.isEmpty())
            return refuse(refusal);
    }
    if (!merisk::readSigningKey(parser.value(keyFile), &config.signingKey, &error))
        return refuse(error);
    config.appServerUid = parser.value(appServerUid);
    config.appId = parser.value(appId);
    bool ok = false;
    // Zero is allowed for the grace time. It is also what toInt() returns for unreadable text,
    // hence the separate flag.
    config.graceMs = parser.value(graceMs).toInt(&ok);
    if (!ok || config.graceMs < 0)
        return refuse(QStringLiteral("bad --grace-ms"));
    config.idleTimeoutMs = parser.value(idleMs).toInt(&ok);
    // Values under 100 ms are refused, 0 among them, so 0 cannot be used to switch the timeout
    // off.
    if (!ok || config.idleTimeoutMs < 100)
        return refuse(QStringLiteral("bad --idle-timeout-ms"));

    // values() collects every repetition of --media-server, where value() would keep only the last
    // one.
    if (!merisk::MediaRoomsConfig::load(parser.values(mediaServer), parser.value(mediaSecrets), &config.media,
                                        &error, parser.value(mediaCa)))
        return refuse(error);

    // Settings without an option keep their defaults, such as arrivalMs at 30000. Declared after
    // app, the service is destroyed before it.
    merisk::EngineService service(config);
    if (!service.listen(address, static_cast<quint16>(portValue)))
        return refuse(QStringLiteral("cannot listen: %1").arg(service.errorString()));
    // Prints the port the service reports and not portValue, which is still 0 when a free port was
    // asked for.
    std::printf("merisk-engine-service: listening %s:%u\n", qPrintable(address.toString()),
                static_cast<unsigned>(service.port()));
    // Output to a pipe is buffered in blocks, so without the flush a program waiting for this line
    // would not see it while the event loop runs.
    std::fflush(stdout);
    return app.exec();
}

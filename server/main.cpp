// merisk-demo-server: the demo backend of MeriskDemo in one process. Each
// component listens on its own loopback port and prints one line once it
// accepts connections, so scripts and tests can start it on port 0.

#include "server/app_server/app_handlers.h"
#include "server/app_server/app_http_server.h"
#include "server/app_server/app_messaging.h"
#include "server/app_server/app_store.h"
#include "server/app_server/room_store.h"
#include "server/app_server/rts_events.h"
#include "server/app_server/videocall_rooms.h"
#include "server/common/server_config.h"
#include "server/common/server_tls.h"
#include "server/engine_service/engine_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalFds[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here; the event loop does the rest.
    [[maybe_unused]] const auto n = ::write(g_signalFds[0], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so the HTTP threads are joined and
// the database is closed instead of the process dying mid-write.
void quitOnTerminationSignals(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalFds) != 0) {
        qWarning("cannot watch for termination signals");
        return;
    }
    auto *notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, notifier] {
        notifier->setEnabled(false);
        char byte;
        [[maybe_unused]] const auto n = ::read(g_signalFds[1], &byte, 1);
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void announce(const char *component, const QString &address, quint16 port)
{
    std::printf("merisk-demo-server: %s %s:%u\n", component, qPrintable(address), static_cast<unsigned>(port));
    std::fflush(stdout);
}

int refuse(const QString &why)
{
    std::fprintf(stderr, "merisk-demo-server: %s\n", qPrintable(why));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("merisk-demo-server"));
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss.zzz} %{type} %{message}"));

    const QString defaultDb = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/merisk-demo-server.sqlite");
    const merisk::ConfigResult loaded = merisk::loadServerConfig(app.arguments(), defaultDb);
    if (loaded.outcome == merisk::ConfigResult::Outcome::ShowHelp) {
        std::printf("%s", qPrintable(loaded.text));
        return 0;
    }
    if (loaded.outcome == merisk::ConfigResult::Outcome::Fail)
        return refuse(loaded.text);
    const merisk::ServerConfig &config = loaded.config;
    // Info by default: the debug lines mask and format every request, which
    // costs about as much as serving it. QT_LOGGING_RULES still overrides.
    if (!config.debugLog)
        QLoggingCategory::setFilterRules(QStringLiteral("merisk.*.debug=false"));

    // The engine service needs an address, not a name; refuse before anything
    // listens, rather than with the HTTP side already up.
    const QHostAddress serviceAddress(config.bindAddress);
    if (serviceAddress.isNull())
        return refuse(QStringLiteral("--bind needs an IP address, not %1").arg(config.bindAddress));
    merisk::ServerTls tls;
    QString error;
    if (!config.tlsCertFile.isEmpty()) {
        if (!merisk::loadServerTls(config.tlsCertFile, config.tlsKeyFile, &tls, &error))
            return refuse(error);
    } else {
        const QString refusal = merisk::plainBindRefusal(serviceAddress, QStringLiteral("--bind"));
        if (!refusal.isEmpty())
            return refuse(refusal);
    }

    merisk::MediaRoomsConfig media;
    QString mediaError;
    if (!merisk::MediaRoomsConfig::load(config.mediaServers, config.mediaSecretsFile, &media, &mediaError,
                                        config.mediaCaFile))
        return refuse(mediaError);

    if (config.dbPath != QLatin1String(":memory:"))
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
    merisk::AppStore store;
    if (!store.open(config.dbPath, &error))
        return refuse(error);
    // Everything that can refuse to start does so before the first component
    // announces itself.
    merisk::RoomStore roomStore;
    if (!roomStore.open(config.dbPath, &error))
        return refuse(error);

    merisk::AppHandlers handlers(store, merisk::AppServerSettings::fromConfig(config));
    // Expired tokens are useless but harmless: clearing them hourly rather
    // than in every sign-in keeps the sign-in to its own two inserts.
    handlers.sweepExpiredTokens();
    QTimer tokenSweep;
    QObject::connect(&tokenSweep, &QTimer::timeout, [&handlers] { handlers.sweepExpiredTokens(); });
    tokenSweep.start(3600 * 1000);
    merisk::AppHttpServer http(handlers, {config.bindAddress, config.httpPort, config.maxRequestBytes,
                                          config.tlsCertFile, config.tlsKeyFile});
    if (!http.start(&error))
        return refuse(error);
    announce(tls.enabled() ? "https" : "http", config.bindAddress, http.port());

    merisk::EngineServiceConfig serviceConfig;
    serviceConfig.signingKey = config.signingKey;
    serviceConfig.appServerUid = config.appServerUid;
    serviceConfig.appId = config.appId;
    serviceConfig.tls = tls.configuration;
    serviceConfig.useTls = tls.enabled();
    serviceConfig.graceMs = config.graceMs;
    // The app server tells the service whom its rooms seat; a restarted
    // server's engines may rejoin before it has.
    serviceConfig.roomSyncWaitMs = 5000;
    serviceConfig.media = media;
    merisk::EngineService service(serviceConfig);
    if (!service.listen(serviceAddress, config.servicePort)) {
        http.stop();
        return refuse(QStringLiteral("the engine service cannot listen on %1:%2: %3")
                          .arg(config.bindAddress)
                          .arg(config.servicePort)
                          .arg(service.errorString()));
    }
    announce("service", config.bindAddress, service.port());

    // The app server reaches the service over its socket like any engine
    // does, so the two components can run in separate processes.
    merisk::VideoCallRooms::Limits limits;
    limits.timeLimitMs = static_cast<qint64>(config.roomTimeLimitSecs) * 1000;
    merisk::VideoCallRooms rooms(limits, {}, &roomStore);
    merisk::RtsEvents events(store, rooms, merisk::RtsSettings::fromConfig(config));
    merisk::AppMessagingOptions messagingOptions = merisk::AppMessagingOptions::fromConfig(config, service.port());
    if (tls.enabled())
        messagingOptions.useTls(tls.certificate());
    merisk::AppMessaging messaging(events, messagingOptions);
    messaging.start();

    quitOnTerminationSignals(app);
    const int rc = app.exec();
    messaging.stop();
    service.close();
    http.stop();
    return rc;
}

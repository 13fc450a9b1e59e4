#pragma once

// What every test and benchmark of real media starts before its engines: a
// media server of its own and an engine service that places rooms on it.

#include "media_server_process.h"
#include "server/engine_service/engine_service.h"
#include "test_tokens.h"

#include <QDir>
#include <QHostAddress>
#include <QString>

#include <memory>

// The media server's files go under `dir`. `retryMs` > 0: a media server
// that went away is looked for again that soon. On failure `why` says what
// did not start.
inline bool startMediaBackend(const QString &dir, std::unique_ptr<MediaServerProcess> &mediaServer,
                              std::unique_ptr<merisk::EngineService> &service, QString &serviceUrl, QString *why,
                              int retryMs = 0)
{
    mediaServer = std::make_unique<MediaServerProcess>(QDir(dir).filePath("janus"), QDir(dir).filePath("secrets"));
    if (!mediaServer->start(why)) {
        *why = QStringLiteral("media server: ") + *why;
        return false;
    }
    merisk::EngineServiceConfig config;
    config.signingKey = zentra_test::signingKey();
    if (!merisk::MediaRoomsConfig::load({mediaServer->url()}, mediaServer->secretsFile(), &config.media, why))
        return false;
    if (retryMs > 0)
        config.media.retryMs = retryMs;
    service = std::make_unique<merisk::EngineService>(config);
    if (!service->listen(QHostAddress::LocalHost, 0)) {
        *why = QStringLiteral("the engine service does not listen");
        return false;
    }
    serviceUrl = QStringLiteral("ws://127.0.0.1:%1").arg(service->port());
    return true;
}

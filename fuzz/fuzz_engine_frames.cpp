// The engine service's frame handling: each line of the input is one text
// frame from one of three connections (its first character picks which), so
// logins, rooms and relays between peers are reached; "@rtm@", "@rtc@" and
// "@srv@" become valid tokens for user u1. A fresh service per input keeps
// runs reproducible.

#include "fuzz_support.h"

#include "server/engine_service/engine_service.h"

#include <QCoreApplication>
#include <QLoggingCategory>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    merisk::EngineServiceConfig config;
    config.signingKey = merisk_fuzz::signingKey();
    config.nowSecs = [] { return merisk_fuzz::kNow; };
    config.graceMs = 0;
    merisk::EngineService service(config);
    const int peers[3] = {service.addDetachedPeer(), service.addDetachedPeer(), service.addDetachedPeer()};

    const QByteArray input = merisk_fuzz::withTokens(merisk_fuzz::bytes(data, size));
    for (const QByteArray &line : input.split('\n')) {
        if (line.isEmpty())
            continue;
        const int peer = peers[static_cast<unsigned char>(line[0]) % 3];
        service.feedDetachedPeer(peer, QString::fromUtf8(line.mid(1)));
    }
    return 0;
}

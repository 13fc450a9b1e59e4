// The app server's event handlers: the two HTTP endpoints' envelopes and the
// messaging side's RTS envelopes, against a real store in memory. The first
// byte picks the entry point; "@login@" and "@uid@" in the rest become a
// valid login token and its user, so the handlers behind the token check are
// reached.

#include "fuzz_support.h"

#include "server/app_server/app_handlers.h"
#include "server/app_server/app_store.h"
#include "server/app_server/rts_events.h"
#include "server/app_server/videocall_rooms.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLoggingCategory>

#include <memory>

namespace {

// One instance serves every input of the process, so whatever one input leaves in the store or the
// rooms is still there for the next.
struct World {
    merisk::AppStore store;
    std::unique_ptr<merisk::AppHandlers> handlers;
    std::unique_ptr<merisk::VideoCallRooms> rooms;
    std::unique_ptr<merisk::RtsEvents> events;
    QByteArray loginToken;
    QString userId;
};

World *world()
{
    // Built once, on the first call, and never deleted, so no destructor of the store or the
    // handlers runs at exit.
    static World *w = [] {
        auto *w = new World;
        QString error;
        if (!w->store.open(QStringLiteral(":memory:"), &error))
            qFatal("cannot open the store: %s", qPrintable(error));
        merisk::AppServerSettings settings;
        settings.signingKey = merisk_fuzz::signingKey();
        settings.appId = QStringLiteral("fuzz_app");
        settings.businessId = QStringLiteral("fuzz");
        settings.appServerUid = QStringLiteral("merisk_app_server");
        settings.blockedWords = QStringList{QStringLiteral("badword")};
        // The clock stands still at kNow, the moment the harness tokens are counted from: they
        // expire at kNow + 3600, so they do not age out during a long run.
        w->handlers = std::make_unique<merisk::AppHandlers>(w->store, settings, [] { return merisk_fuzz::kNow; });
        w->rooms = std::make_unique<merisk::VideoCallRooms>(merisk::VideoCallRooms::Limits{});
        merisk::RtsSettings rts;
        // Key and app id are copied from the HTTP side's settings, so both sides are set up for
        // the same tokens.
        rts.signingKey = settings.signingKey;
        rts.appId = settings.appId;
        w->events = std::make_unique<merisk::RtsEvents>(w->store, *w->rooms, rts, [] { return merisk_fuzz::kNow; });

        // Logging in through the handler itself yields a token and a user id that belong together.
        // If it failed, both would be empty and withTokens would leave "@login@" in the text.
        const QJsonObject answer = w->handlers->handleLogin(QJsonObject{
            {"event_name", "passwordFreeLogin"}, {"content", "{\"user_name\": \"fuzzer\"}"}});
        const QJsonObject response = answer.value("response").toObject();
        w->loginToken = response.value("login_token").toString().toUtf8();
        w->userId = response.value("user_id").toString();
        return w;
    }();
    return w;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    World *w = world();
    QByteArray text = merisk_fuzz::withTokens(merisk_fuzz::bytes(data + 1, size - 1), w->loginToken);
    text.replace("@uid@", w->userId.toUtf8());
    // For example 'a' is 97, and 97 % 3 = 1 sends the rest to handleCommon; 'b' (98) gives 2, the
    // RTS side; 'c' (99) gives 0, a login.
    switch (data[0] % 3) {
    case 0:
    case 1: {
        const auto envelope = merisk::AppHandlers::parseBody(text);
        const QJsonObject answer = !envelope ? merisk::AppHandlers::malformedBodyAnswer()
            : data[0] % 3 == 0                ? w->handlers->handleLogin(*envelope)
                                              : w->handlers->handleCommon(*envelope);
        // Qt holds JSON numbers as doubles, so a missing code and one given as a string both trap
        // here.
        if (!answer.value("code").isDouble())
            __builtin_trap(); // every answer carries a code
        break;
    }
    default:
        w->events->handleMessage(w->userId, QString::fromUtf8(text));
        break;
    }
    return 0;
}

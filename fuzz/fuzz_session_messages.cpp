// The client's handling of received messages: the input as a message from
// the app server's identity (and from someone else), with the call's
// close-room listener in place, and the posted callbacks run as the event
// loop would run them.

#include "app/build_settings.h"
#include "session/session_base.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

std::unique_ptr<hux::SessionBase> g_session;
int g_informs = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // No widget is involved in this path; a QApplication would only add the
    // platform plugin's own allocations to the leak report.
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // No reachable app server: the probe stays quiet for the whole run.
    g_session = std::make_unique<hux::SessionBase>(QUrl(QStringLiteral("http://127.0.0.1:9/")), 3600 * 1000);
    g_session->setUserId("u1");
    g_session->setLoginToken("login-token");
    g_session->addEventListener("videocallOnCloseRoom", [](const QJsonObject &data) {
        g_informs += data.value(QStringLiteral("room_id")).isString();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    g_session->onMessageReceived(hux::build::kAppServerUid, text);
    g_session->onMessageReceived("someone_else", text);
    QCoreApplication::processEvents();
    return 0;
}

// The client's handlers of app-server HTTP answers, fed through a real HTTP
// exchange with a loopback server that answers with the input: the feedback
// dialog's "coGetBasicInfos" answer (option lists, scene names) and the
// session's rename answer. The first byte picks which.

#include "app/app_data_store.h"
#include "net/local_http_server.h"
#include "session/session_base.h"
#include "ui/account/feedback_widget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

LocalHttpServer *g_server = nullptr;
QWidget *g_parent = nullptr;
std::unique_ptr<hux::SessionBase> g_session;

// Runs the event loop until `done` or a bounded time has passed.
template <typename Done>
void runUntil(Done done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 3000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Outside a running event loop, deleteLater() waits for this.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: at exit Qt's thread storage is gone before a static
    // application object would be, and destroying the windows then crashes.
    new QApplication(*argc, *argv);
    QStandardPaths::setTestModeEnabled(true);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    g_server = new LocalHttpServer;
    if (!g_server->listen())
        qFatal("cannot listen");
    g_parent = new QWidget;
    g_parent->resize(800, 700);
    g_parent->show();
    AppDataStore::instance().setUserId("u1");
    AppDataStore::instance().setLoginToken("login-token");
    AppDataStore::instance().setSceneList({"videocall"});
    g_session = std::make_unique<hux::SessionBase>(g_server->url(QStringLiteral("/merisk_demo/login")), 3600 * 1000);
    g_session->setUserId("u1");
    g_session->setLoginToken("login-token");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    g_server->answerWith(200, "OK", QByteArray(reinterpret_cast<const char *>(data + 1), int(size - 1)));
    if (data[0] % 2 == 0) {
        QPointer<FeedBackWidget> dialog = FeedBackWidget::launch(g_parent, g_server->url(QStringLiteral("/merisk_demo/common")));
        runUntil([&] { return !dialog || dialog->isVisible(); });
        delete dialog.data();
    } else {
        bool answered = false;
        g_session->changeUserName("fuzzer", [&answered](int) { answered = true; });
        runUntil([&] { return answered; });
    }
    return 0;
}

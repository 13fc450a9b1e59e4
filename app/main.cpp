#include "app/catalogue.h"
#include "app/component_registry.h"
#include "app/log_handler.h"
#include "app/module_navigator.h"
#include "app/settings_store.h"
#include "session/session_base.h"
#include "ui/account/login_widget.h"
#include "ui/account/start_decision.h"
#include "ui/common/keyboard_focus.h"

#include <QApplication>
#include <QTranslator>
#include <QtDebug>

#include <memory>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

    // No argument is interpreted: the client's settings are compiled in.
    QApplication app(argc, argv);
    KeyboardFocus::install();

    QTranslator commonTranslator;
    if (hux::loadCatalogue(commonTranslator, QStringLiteral("common"), QStringLiteral(":/translations")))
        QApplication::installTranslator(&commonTranslator);

    // Only the login page and the home screen end the program, never the
    // last call window closing.
    QApplication::setQuitOnLastWindowClosed(false);

    hux::ComponentRegistry &registry = hux::ComponentRegistry::instance();
    registry.registerComponent(HUX_COMPONENT_KEY(hux::SessionBase), std::make_shared<hux::SessionBase>());
    // Building the home screen registers scene modules with the navigator,
    // so it must be registered before any page is created.
    registry.registerComponent(HUX_COMPONENT_KEY(hux::INavigator), std::make_shared<hux::ModuleNavigator>());

    // Builds the home screen too; neither window is shown yet.
    LoginWidget loginWidget;
    hux::showFirstWindow(loginWidget, SettingsStore::instance());

    qInstallMessageHandler(logMessageHandler);
    qInfo() << "-----------app start";

    const int exitCode = QApplication::exec();

    qInfo() << "-----------app quit";
    qInstallMessageHandler(nullptr);
    return exitCode;
}

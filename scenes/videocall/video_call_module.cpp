#include "scenes/videocall/video_call_module.h"

#include "app/app_data_store.h"
#include "app/catalogue.h"
#include "app/component_registry.h"

#include <QCoreApplication>
#include <QTranslator>

namespace hux {

namespace {

const char kSceneName[] = "videocall";

void installCatalogue()
{
    // Owned by the application: it stays installed for the whole run.
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (loadCatalogue(*translator, QStringLiteral("videocall"), QStringLiteral(":/videocall_translations")))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

std::shared_ptr<INavigator> navigator()
{
    return ComponentRegistry::instance().get<INavigator>(HUX_COMPONENT_KEY(hux::INavigator));
}

} // namespace

std::shared_ptr<VideoCallModule> VideoCallModule::install()
{
    auto module = std::make_shared<VideoCallModule>();
    installCatalogue();
    navigator()->registerModule(QByteArrayLiteral("videocall"), module);

    // Two locked steps; safe because this runs once, on the GUI thread,
    // during start-up.
    QList<QByteArray> scenes = AppDataStore::instance().sceneList();
    scenes.append(QByteArray(kSceneName));
    AppDataStore::instance().setSceneList(scenes);
    return module;
}

void VideoCallModule::open()
{
    navigator()->go(QByteArrayLiteral("scene_select"));
    emit sigReturnHome();
}

void VideoCallModule::close() {}

void VideoCallModule::quit() {}

} // namespace hux

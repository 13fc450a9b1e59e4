#pragma once

#include "app/module_navigator.h"

#include <QObject>

#include <memory>

namespace hux {

// The group video call as a navigator module, under "videocall".
class VideoCallModule : public QObject, public IModule
{
    Q_OBJECT
public:
    // Makes the module, installs the scene's catalogue, registers the module
    // with the navigator and adds the scene to the data store's scene list.
    // Run once, while the home screen is built.
    static std::shared_ptr<VideoCallModule> install();

    // Until the scene's pages exist, opening it goes straight back home.
    void open() override;
    void close() override;
    void quit() override;

signals:
    // The scene has handed control back to "scene_select"; the home screen
    // shows itself.
    void sigReturnHome();
};

} // namespace hux

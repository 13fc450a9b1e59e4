#pragma once

#include "app/module_navigator.h"

#include <QObject>

namespace hux {

// The home screen as a navigator module. The window is shown and hidden by
// the code around the navigator calls, so there is nothing to do here.
class SceneSelectModule : public QObject, public IModule
{
    Q_OBJECT
public:
    void open() override {}
    void close() override {}
    void quit() override {}
};

} // namespace hux

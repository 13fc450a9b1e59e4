#pragma once

#include "component_registry.h"

#include <QByteArray>

#include <map>
#include <memory>

namespace hux {

// A scene: the home screen or the video call. The navigator opens and closes
// it; showing and hiding windows is the module's own business.
class IModule
{
public:
    virtual ~IModule() = default;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual void quit() = 0;
};

class INavigator : public IComponent
{
public:
    ~INavigator() override = default;
    virtual void registerModule(const QByteArray &name, std::shared_ptr<IModule> module) = 0;
    virtual void go(const QByteArray &name) = 0;
    virtual std::shared_ptr<IModule> getModule(const QByteArray &name) = 0;
    virtual void quit() = 0;
};

class ModuleNavigator : public INavigator
{
public:
    void registerModule(const QByteArray &name, std::shared_ptr<IModule> module) override;
    void go(const QByteArray &name) override;
    std::shared_ptr<IModule> getModule(const QByteArray &name) override;
    void quit() override;

    QByteArray currentModule() const { return m_currentModule; }

private:
    std::map<QByteArray, std::shared_ptr<IModule>> m_modules;
    QByteArray m_currentModule;
};

} // namespace hux

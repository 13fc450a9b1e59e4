#include "module_navigator.h"

namespace hux {

void ModuleNavigator::registerModule(const QByteArray &name, std::shared_ptr<IModule> module)
{
    m_modules.emplace(name, std::move(module));
}

void ModuleNavigator::go(const QByteArray &name)
{
    if (name.isEmpty())
        return;
    if (!m_currentModule.isEmpty())
        getModule(m_currentModule)->close();
    if (name != m_currentModule)
        m_currentModule = name;
    // Going to the current module closes and reopens it, which is how a
    // scene restarts itself.
    getModule(m_currentModule)->open();
}

std::shared_ptr<IModule> ModuleNavigator::getModule(const QByteArray &name)
{
    const auto it = m_modules.find(name);
    if (it == m_modules.end())
        throwInvalidKey();
    return it->second;
}

void ModuleNavigator::quit()
{
    if (!m_currentModule.isEmpty())
        getModule(m_currentModule)->quit();
}

} // namespace hux

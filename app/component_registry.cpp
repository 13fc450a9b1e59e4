/*
 * Keeps shared services in a map of shared pointers, so a registered component lives at least as
 * long as its entry.
 */
#include "component_registry.h"

#include <stdexcept>

namespace hux {

QByteArray componentKey(const char *qualifiedTypeName)
{
    // For example, hux::INavigator gives "Interface_hux::INavigator_Ptr".
    return QByteArray("Interface_") + qualifiedTypeName + "_Ptr";
}

void throwInvalidKey()
{
    throw std::out_of_range("invalid map<K, T> key");
}

ComponentRegistry &ComponentRegistry::instance()
{
    static ComponentRegistry registry;
    return registry;
}

void ComponentRegistry::registerComponent(const QByteArray &key, std::shared_ptr<IComponent> component)
{
    // emplace leaves an existing entry untouched, which lets the first registration win.
    m_components.emplace(key, std::move(component));
}

std::shared_ptr<IComponent> ComponentRegistry::getComponent(const QByteArray &key) const
{
    const auto it = m_components.find(key);
    if (it == m_components.end())
        throwInvalidKey();
    return it->second;
}

} // namespace hux

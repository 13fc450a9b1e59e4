#pragma once

#include <QByteArray>

#include <map>
#include <memory>

namespace hux {

// Base of everything kept in the component registry.
class IComponent
{
public:
    virtual ~IComponent() = default;
};

// The key under which a component is registered: "Interface_" + the fully
// qualified name of the type callers use + "_Ptr".
QByteArray componentKey(const char *qualifiedTypeName);

#define HUX_COMPONENT_KEY(Type) ::hux::componentKey(#Type)

// The process-wide table of long-lived services. Registrations and lookups
// all happen on the GUI thread, so there is no lock.
class ComponentRegistry
{
public:
    static ComponentRegistry &instance();

    // The first registration under a key wins; a later one is released.
    void registerComponent(const QByteArray &key, std::shared_ptr<IComponent> component);

    // Throws std::out_of_range("invalid map<K, T> key") for an unknown key:
    // asking for a component that start-up never registered is a programming error.
    std::shared_ptr<IComponent> getComponent(const QByteArray &key) const;

    // The caller names the type; the key alone decides it, so no run-time check.
    template <typename T>
    std::shared_ptr<T> get(const QByteArray &key) const
    {
        return std::static_pointer_cast<T>(getComponent(key));
    }

private:
    ComponentRegistry() = default;
    std::map<QByteArray, std::shared_ptr<IComponent>> m_components;
};

// The standard out-of-range error for unknown keys of the registry and the navigator.
[[noreturn]] void throwInvalidKey();

} // namespace hux

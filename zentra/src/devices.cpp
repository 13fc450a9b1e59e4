#include "devices.h"

#include <algorithm>

namespace zentra::internal {

namespace {

bool has(const std::vector<DeviceEntry> &devices, const std::string &id)
{
    return std::any_of(devices.begin(), devices.end(), [&](const DeviceEntry &d) { return d.id == id; });
}

} // namespace

DeviceRegistry &DeviceRegistry::instance()
{
    static DeviceRegistry registry;
    return registry;
}

DeviceRegistry::DeviceRegistry()
{
    m_microphones.devices = {{"zentra-virtual-microphone", "Zentra Virtual Microphone"}};
    m_cameras.devices = {{"zentra-virtual-camera", "Zentra Virtual Camera"}};
    m_microphones.current = m_microphones.devices.front().id;
    m_cameras.current = m_cameras.devices.front().id;
}

std::vector<DeviceEntry> DeviceRegistry::list(DeviceKind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return slot(kind).devices;
}

bool DeviceRegistry::contains(DeviceKind kind, const std::string &id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return has(slot(kind).devices, id);
}

std::string DeviceRegistry::current(DeviceKind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return slot(kind).current;
}

bool DeviceRegistry::select(DeviceKind kind, const std::string &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot &s = slot(kind);
    if (!has(s.devices, id))
        return false;
    s.current = id;
    s.followSystem = false;
    return true;
}

void DeviceRegistry::setFollowSystem(DeviceKind kind, bool follow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot &s = slot(kind);
    s.followSystem = follow;
    if (follow)
        s.current = s.devices.empty() ? std::string() : s.devices.front().id;
}

void DeviceRegistry::resetSelection()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Slot *s : {&m_microphones, &m_cameras}) {
        s->followSystem = true;
        s->current = s->devices.empty() ? std::string() : s->devices.front().id;
    }
}

void DeviceRegistry::replace(DeviceKind kind, std::vector<DeviceEntry> devices)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot &s = slot(kind);
    DeviceChange change;
    for (const DeviceEntry &d : s.devices) {
        if (!has(devices, d.id))
            change.removed.push_back(d.id);
    }
    for (const DeviceEntry &d : devices) {
        if (!has(s.devices, d.id))
            change.added.push_back(d.id);
    }
    s.devices = std::move(devices);
    // The system's default is the first device; a vanished choice falls back
    // to it, and so does a new first device while following the system.
    if (s.followSystem || !has(s.devices, s.current))
        s.current = s.devices.empty() ? std::string() : s.devices.front().id;
    if (m_listener && (!change.added.empty() || !change.removed.empty()))
        m_listener(kind, change);
}

void DeviceRegistry::setListener(std::function<void(DeviceKind, const DeviceChange &)> listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

} // namespace zentra::internal

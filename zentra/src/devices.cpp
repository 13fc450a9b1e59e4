/*
 * Holds, per kind of device, what is listed and which one is in use, and works out what changed
 * when a new list arrives. Lists come from a DeviceSource or from replace, and both ways end in
 * update, which compares old and new by id, settles the current choice and tells the listener. One
 * mutex covers the slots and the listener, and the listener is called with it held, so it must not
 * call back into the registry. A built-in virtual camera or microphone fills in where the source
 * has none.
 */
#include "devices.h"

#include <algorithm>

// The build says (MERISK_VIRTUAL_DEVICES); a silent default would hide a
// build that forgot.
#ifndef ZENTRA_VIRTUAL_DEVICES
#error "ZENTRA_VIRTUAL_DEVICES is not defined"
#endif

namespace zentra::internal {

namespace {

// Compares ids alone; a changed name or default mark does not make a device a different one.
bool has(const std::vector<DeviceEntry> &devices, const std::string &id)
{
    return std::any_of(devices.begin(), devices.end(), [&](const DeviceEntry &d) { return d.id == id; });
}

// The one the system marks as its default, else the first it reports.
std::string systemDefault(const std::vector<DeviceEntry> &devices)
{
    for (const DeviceEntry &d : devices) {
        if (d.isDefault)
            return d.id;
    }
    return devices.empty() ? std::string() : devices.front().id;
}

} // namespace

bool virtualDevicesBuiltIn()
{
    return ZENTRA_VIRTUAL_DEVICES;
}

// Stands in only for an empty list, and never for speakers. Being marked default, the virtual
// device is what systemDefault picks. When a real camera appears, the next list is not empty and
// lacks the virtual one, so update reports the real id as added and the virtual id as removed.
std::vector<DeviceEntry> DeviceRegistry::withVirtual(DeviceKind kind, std::vector<DeviceEntry> devices) const
{
    if (!m_virtualDevices || !devices.empty())
        return devices;
    if (kind == DeviceKind::Camera)
        devices.push_back({kVirtualCameraId, "Zentra Virtual Camera", true});
    else if (kind == DeviceKind::Microphone)
        devices.push_back({kVirtualMicrophoneId, "Zentra Virtual Microphone", true});
    return devices;
}

bool isVirtualDevice(const std::string &id)
{
    return id == kVirtualCameraId || id == kVirtualMicrophoneId;
}

// The source must outlive the registry, which keeps a reference to it and calls it again in the
// destructor.
DeviceRegistry::DeviceRegistry(DeviceSource &source, bool virtualDevices)
    : m_source(source)
    , m_virtualDevices(virtualDevices)
{
    for (DeviceKind kind : {DeviceKind::Microphone, DeviceKind::Camera, DeviceKind::Speaker}) {
        Slot &s = slot(kind);
        s.system = source.list(kind);
        s.devices = withVirtual(kind, s.system);
        s.current = systemDefault(s.devices);
    }
    // Set after the slots are filled, so that the first change is compared with a complete list.
    source.setListener([this](DeviceKind kind, std::vector<DeviceEntry> devices) { systemChanged(kind, std::move(devices)); });
}

DeviceRegistry::~DeviceRegistry()
{
    // The listener captured this object, so the source has to let go of it.
    m_source.setListener(nullptr);
}

// The caller holds the mutex; the reference returned points into the guarded state.
DeviceRegistry::Slot &DeviceRegistry::slot(DeviceKind kind)
{
    return kind == DeviceKind::Camera ? m_cameras : kind == DeviceKind::Microphone ? m_microphones : m_speakers;
}

const DeviceRegistry::Slot &DeviceRegistry::slot(DeviceKind kind) const
{
    return kind == DeviceKind::Camera ? m_cameras : kind == DeviceKind::Microphone ? m_microphones : m_speakers;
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

// A choice ends following the system, so a later change of default leaves it alone as long as the
// device is listed. An unknown id changes nothing. The listener is not told; whoever selects has
// to pass that on.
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

// Turning it on jumps to the default at once; turning it off keeps the device that is current.
void DeviceRegistry::setFollowSystem(DeviceKind kind, bool follow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot &s = slot(kind);
    s.followSystem = follow;
    if (follow)
        s.current = systemDefault(s.devices);
}

void DeviceRegistry::resetSelection()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Slot *s : {&m_microphones, &m_cameras, &m_speakers}) {
        s->followSystem = true;
        s->current = systemDefault(s->devices);
    }
}

void DeviceRegistry::replace(DeviceKind kind, std::vector<DeviceEntry> devices)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    slot(kind).simulated = true;
    update(kind, std::move(devices));
}

void DeviceRegistry::systemChanged(DeviceKind kind, std::vector<DeviceEntry> devices)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot &s = slot(kind);
    // Recorded even while a simulated list is in place, though the listed devices and the choice
    // then stay as they are.
    s.system = devices;
    if (!s.simulated)
        update(kind, withVirtual(kind, std::move(devices)));
}

// Called with the mutex held. The differences must be worked out before the old list is
// overwritten.
void DeviceRegistry::update(DeviceKind kind, std::vector<DeviceEntry> devices)
{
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
    // Catches a default that moves between devices that both stay: from a (default), b to a, b
    // (default) nothing is added or removed, yet the listener is called, with an empty change. A
    // mere rename updates the list silently.
    const bool defaultMoved = systemDefault(devices) != systemDefault(s.devices);
    s.devices = std::move(devices);
    // A vanished choice falls back to the system's default, and so does a
    // new default while following the system.
    if (s.followSystem || !has(s.devices, s.current))
        s.current = systemDefault(s.devices);
    if (m_listener && (!change.added.empty() || !change.removed.empty() || defaultMoved))
        m_listener(kind, change);
}

// As the listener runs under this mutex, taking it waits for a call in progress; once this
// returns, the previous listener is not called again.
void DeviceRegistry::setListener(std::function<void(DeviceKind, const DeviceChange &)> listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

} // namespace zentra::internal

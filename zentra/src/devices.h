#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zentra::internal {

enum class DeviceKind { Microphone, Camera };

struct DeviceEntry
{
    std::string id;
    std::string name;
};

struct DeviceChange
{
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

// The simulated capture devices of the process (there is one engine per
// process) and which of them is in use. The lists are replaced through the
// test hooks of zentra/testing.h; a running engine listens for changes.
class DeviceRegistry
{
public:
    static DeviceRegistry &instance();

    std::vector<DeviceEntry> list(DeviceKind kind) const;
    bool contains(DeviceKind kind, const std::string &id) const;
    std::string current(DeviceKind kind) const;
    bool select(DeviceKind kind, const std::string &id);
    void setFollowSystem(DeviceKind kind, bool follow);
    // A new engine starts on the first (the system's default) device.
    void resetSelection();

    // Replaces a list and tells the listener what changed. The listener runs
    // with the registry locked and must only hand the change on.
    void replace(DeviceKind kind, std::vector<DeviceEntry> devices);
    void setListener(std::function<void(DeviceKind, const DeviceChange &)> listener);

private:
    DeviceRegistry();
    struct Slot
    {
        std::vector<DeviceEntry> devices;
        std::string current;
        bool followSystem = true;
    };
    Slot &slot(DeviceKind kind) { return kind == DeviceKind::Camera ? m_cameras : m_microphones; }
    const Slot &slot(DeviceKind kind) const { return kind == DeviceKind::Camera ? m_cameras : m_microphones; }

    mutable std::mutex m_mutex;
    Slot m_microphones;
    Slot m_cameras;
    std::function<void(DeviceKind, const DeviceChange &)> m_listener;
};

} // namespace zentra::internal

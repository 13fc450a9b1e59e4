#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zentra::internal {

enum class DeviceKind { Microphone, Camera, Speaker };

struct DeviceEntry
{
    std::string id;
    std::string name;
    bool isDefault = false; // as the system marks it
};

struct DeviceChange
{
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

// Where there is no real camera or microphone, one that the engine makes
// itself stands in (a moving picture, a talking tone), unless the build
// leaves them out (MERISK_VIRTUAL_DEVICES).
inline constexpr const char kVirtualCameraId[] = "zentra-virtual-camera";
inline constexpr const char kVirtualMicrophoneId[] = "zentra-virtual-microphone";
bool isVirtualDevice(const std::string &id);
bool virtualDevicesBuiltIn();

// Where a registry learns what the system has: the device monitor
// (SystemDevices), or a test's stand-in.
class DeviceSource
{
public:
    using Listener = std::function<void(DeviceKind, std::vector<DeviceEntry>)>;
    virtual ~DeviceSource() = default;
    virtual std::vector<DeviceEntry> list(DeviceKind kind) const = 0;
    // Gets every later change of a kind's whole list.
    virtual void setListener(Listener listener) = 0;
};

// The devices of the process (there is one engine per process) and which of
// them is in use: the system's (SystemDevices), or a list a test put in
// their place through zentra/testing.h. A running engine listens for
// changes.
class DeviceRegistry
{
public:
    // The process's one, on the system's devices.
    static DeviceRegistry &instance();

    // Whether virtual devices stand in for missing real ones is the
    // build's choice unless told.
    explicit DeviceRegistry(DeviceSource &source, bool virtualDevices = virtualDevicesBuiltIn());
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry &) = delete;
    DeviceRegistry &operator=(const DeviceRegistry &) = delete;

    std::vector<DeviceEntry> list(DeviceKind kind) const;
    bool contains(DeviceKind kind, const std::string &id) const;
    std::string current(DeviceKind kind) const;
    bool select(DeviceKind kind, const std::string &id);
    void setFollowSystem(DeviceKind kind, bool follow);
    // A new engine starts on the system's default devices.
    void resetSelection();

    // Puts a simulated list in place of the system's, for good, and tells
    // the listener what changed. The listener runs with the registry locked
    // and must only hand the change on.
    void replace(DeviceKind kind, std::vector<DeviceEntry> devices);
    void setListener(std::function<void(DeviceKind, const DeviceChange &)> listener);

private:
    struct Slot
    {
        std::vector<DeviceEntry> system;
        bool simulated = false;
        std::vector<DeviceEntry> devices; // what is listed
        std::string current;
        bool followSystem = true;
    };
    Slot &slot(DeviceKind kind);
    const Slot &slot(DeviceKind kind) const;
    void systemChanged(DeviceKind kind, std::vector<DeviceEntry> devices);
    void update(DeviceKind kind, std::vector<DeviceEntry> devices);
    std::vector<DeviceEntry> withVirtual(DeviceKind kind, std::vector<DeviceEntry> devices) const;

    DeviceSource &m_source;
    const bool m_virtualDevices;
    mutable std::mutex m_mutex;
    Slot m_microphones;
    Slot m_cameras;
    Slot m_speakers;
    std::function<void(DeviceKind, const DeviceChange &)> m_listener;
};

} // namespace zentra::internal

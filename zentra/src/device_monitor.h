#pragma once

// The capture and playback devices the system has, as GStreamer's device
// monitor sees them (V4L2 and PipeWire cameras, PulseAudio and PipeWire
// sources and sinks), kept up to date while devices come and go.

#include "devices.h"

#include <functional>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstCaps GstCaps;

namespace zentra::internal {

class SystemDevices : public DeviceSource
{
public:
    // Starts watching on first use; the listener gets every later change of
    // a kind's whole list, on a GStreamer thread.
    static SystemDevices &instance();

    std::vector<DeviceEntry> list(DeviceKind kind) const override;
    void setListener(Listener listener) override;

    // A new, floating element that captures from (or plays on) the device;
    // null when the system no longer has it.
    GstElement *createElement(DeviceKind kind, const std::string &id) const;
    // What the device offers; null when unknown. The caller unrefs.
    GstCaps *caps(DeviceKind kind, const std::string &id) const;

    ~SystemDevices() override;

private:
    SystemDevices();
    struct Private;
    Private *d;
};

} // namespace zentra::internal

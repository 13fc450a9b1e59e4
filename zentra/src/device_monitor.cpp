/*
 * Keeps a list of the cameras, microphones and speakers that GStreamer's device monitor reports
 * and tells one listener when it changes. The constructor hooks a synchronous handler onto the
 * monitor's bus, starts the monitor and fills the list; from then on add, remove and change
 * messages edit the same list on whatever thread posts them. One mutex guards list and listener,
 * and notify gives it up before calling out. Devices are known to the outside by a text id built
 * from their properties, which createElement and caps look up again to reach the GstDevice.
 */
#include "device_monitor.h"

#include <gst/gst.h>

#include "gst_util.h"
#include "log.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zentra::internal {

namespace {

// Serves both as the set of monitor filters and as the order in which kindOf tries the classes, so
// a device that fits two classes counts as the earlier one.
constexpr DeviceKind kKinds[] = {DeviceKind::Camera, DeviceKind::Microphone, DeviceKind::Speaker};

// The same class string goes into the monitor's filter and into the test in kindOf, so what the
// filter lets through is recognised again there.
const char *deviceClass(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::Camera:
        return "Video/Source";
    case DeviceKind::Microphone:
        return "Audio/Source";
    case DeviceKind::Speaker:
        return "Audio/Sink";
    }
    return "";
}

// A missing structure, a missing field and a field that is not a string all come out as an empty
// string, which lets stableId try one field after the other.
std::string text(const GstStructure *s, const char *field)
{
    const char *value = s ? gst_structure_get_string(s, field) : nullptr;
    return value ? value : "";
}

// What a device is called by the provider that found it, the same each
// time it comes back: the name its sound server gives it, its node name, or
// its device file. A device seen through no known provider keeps its shown
// name.
std::string stableId(GstDevice *device)
{
    // The properties come back as a copy the caller owns, or null; hence the free at the end,
    // behind a check.
    GstStructure *props = gst_device_get_properties(device);
    std::string id;
    // Looked up before it is read: GLib warns when an object is asked for a property its class
    // lacks. The type is checked as well because the value is written through a gchar pointer.
    GParamSpec *internal = g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name");
    if (internal && G_PARAM_SPEC_VALUE_TYPE(internal) == G_TYPE_STRING) {
        gchar *name = nullptr;
        g_object_get(device, "internal-name", &name, nullptr);
        if (name && *name)
            id = std::string("pulse:") + name;
        g_free(name);
    }
    // The first field with a value wins, and the prefix keeps ids from different sources apart: a
    // node.name of "cam0" gives "pipewire:cam0", a device.path of "cam0" gives "v4l2:cam0".
    // Changing the order or a prefix changes the id of a device, and with it any id a caller has
    // kept.
    if (id.empty() && !text(props, "node.name").empty())
        id = "pipewire:" + text(props, "node.name");
    if (id.empty() && !text(props, "api.v4l2.path").empty())
        id = "v4l2:" + text(props, "api.v4l2.path");
    if (id.empty() && !text(props, "device.path").empty())
        id = "v4l2:" + text(props, "device.path");
    if (id.empty()) {
        gchar *name = gst_device_get_display_name(device);
        id = std::string("device:") + (name ? name : "");
        g_free(name);
    }
    if (props)
        gst_structure_free(props);
    return id;
}

// Writes the kind only when it returns true; on false the caller's variable is left as it was.
bool kindOf(GstDevice *device, DeviceKind *kind)
{
    for (DeviceKind k : kKinds) {
        if (gst_device_has_classes(device, deviceClass(k))) {
            *kind = k;
            return true;
        }
    }
    return false;
}

// A sound server's monitor of its own output is no microphone.
bool isMonitor(GstDevice *device)
{
    GstStructure *props = gst_device_get_properties(device);
    const bool monitor = text(props, "device.class") == "monitor";
    if (props)
        gst_structure_free(props);
    return monitor;
}

// A device without properties, or without the field, counts as not default, since the flag keeps
// its initial FALSE.
bool markedDefault(GstDevice *device)
{
    GstStructure *props = gst_device_get_properties(device);
    gboolean on = FALSE;
    if (props) {
        gst_structure_get_boolean(props, "is-default", &on);
        gst_structure_free(props);
    }
    return on;
}

} // namespace

// The state shared between callers of SystemDevices and the threads that post device messages.
struct SystemDevices::Private
{
    struct Known
    {
        DeviceKind kind;
        std::string id;
        std::string name;
        bool isDefault = false;
        // An owned reference: add takes it, remove drops it, and a change message swaps it for a
        // reference to the new object.
        GstDevice *device = nullptr;
    };

    // Guards both the list and the listener. Mutable so that the const queries can lock it.
    mutable std::mutex mutex;
    GstDeviceMonitor *monitor = nullptr;
    std::vector<Known> known; // in the order the system reported them
    Listener listener;

    // Needs the mutex held. Returns copies, so the result stays valid after the lock is gone and
    // the devices have changed.
    std::vector<DeviceEntry> listLocked(DeviceKind kind) const
    {
        std::vector<DeviceEntry> out;
        for (const Known &k : known) {
            if (k.kind == kind)
                out.push_back({k.id, k.name, k.isDefault});
        }
        return out;
    }

    // Called with the lock held. Returns whether the device's kind changed
    // its list.
    bool add(GstDevice *device, DeviceKind *changed)
    {
        DeviceKind kind;
        if (!kindOf(device, &kind) || (kind == DeviceKind::Microphone && isMonitor(device)))
            return false;
        // The device pointer stays null until the duplicate check has passed, so that a device
        // turned away leaves no reference behind.
        Known k{kind, stableId(device), std::string(), markedDefault(device), nullptr};
        gchar *name = gst_device_get_display_name(device);
        k.name = name ? name : k.id;
        g_free(name);
        const auto same = std::find_if(known.begin(), known.end(), [&](const Known &o) { return o.id == k.id; });
        // Found twice (the start reports what the list has too, or a sound
        // server is seen through its compatibility layer): the first stays.
        if (same != known.end())
            return false;
        // From here the list keeps the device alive, whatever becomes of the message or list it
        // arrived in.
        k.device = GST_DEVICE(gst_object_ref(device));
        known.push_back(std::move(k));
        *changed = kind;
        return true;
    }

    // Called with the lock held. Matches by object and not by id: when a duplicate that add turned
    // away disappears, it is not found here and the entry listed first stays.
    bool remove(GstDevice *device, DeviceKind *changed)
    {
        const auto it = std::find_if(known.begin(), known.end(), [&](const Known &o) { return o.device == device; });
        if (it == known.end())
            return false;
        *changed = it->kind;
        gst_object_unref(it->device);
        known.erase(it);
        return true;
    }

    // Copies the list and the listener under the lock, then releases it before the call, so the
    // listener may itself call list or setListener without blocking on this mutex. The lock is no
    // longer held when this returns.
    void notify(DeviceKind kind, std::unique_lock<std::mutex> &lock)
    {
        std::vector<DeviceEntry> devices = listLocked(kind);
        Listener l = listener;
        lock.unlock();
        if (l)
            l(kind, std::move(devices));
    }

    // Runs on the thread that posts the message, so changes arrive without a main loop to poll the
    // bus.
    static GstBusSyncReply onMessage(GstBus *, GstMessage *message, gpointer data)
    {
        auto *d = static_cast<Private *>(data);
        GstDevice *device = nullptr;
        // Held across the whole switch because each case reads or edits the list; notify releases
        // it early, and otherwise it ends with the function.
        std::unique_lock<std::mutex> lock(d->mutex);
        DeviceKind kind = DeviceKind::Camera;
        bool changed = false;
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_DEVICE_ADDED:
            gst_message_parse_device_added(message, &device);
            changed = d->add(device, &kind);
            break;
        case GST_MESSAGE_DEVICE_REMOVED:
            gst_message_parse_device_removed(message, &device);
            changed = d->remove(device, &kind);
            break;
        case GST_MESSAGE_DEVICE_CHANGED: {
            // A new default, a new name: the changed device takes the old
            // one's place in the order.
            GstDevice *old = nullptr;
            gst_message_parse_device_changed(message, &device, &old);
            // The entry keeps its id and kind even if the new object's properties would give
            // others, so a selection made by id survives the change. A device that was never
            // listed is ignored here.
            const auto it =
                std::find_if(d->known.begin(), d->known.end(), [&](const Known &o) { return o.device == old; });
            if (it != d->known.end()) {
                gchar *name = gst_device_get_display_name(device);
                it->name = name ? name : it->id;
                g_free(name);
                it->isDefault = markedDefault(device);
                // The old object's reference is dropped before the pointer is overwritten; the new
                // one gets a reference of its own, as the one from parsing is released below.
                gst_object_unref(it->device);
                it->device = GST_DEVICE(gst_object_ref(device));
                kind = it->kind;
                changed = true;
            }
            if (old)
                gst_object_unref(old);
            break;
        }
        default:
            break;
        }
        // Parsing handed out references of its own; the list has taken another where it needs one.
        if (device)
            gst_object_unref(device);
        if (changed)
            d->notify(kind, lock);
        // A handler that answers DROP has to release the message itself. Dropping also keeps
        // messages from piling up on a bus that nobody reads.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }
};

DeviceRegistry &DeviceRegistry::instance()
{
    // Building the registry from SystemDevices::instance() completes that static first, so it is
    // destroyed after the registry, whose destructor still calls setListener on it.
    static DeviceRegistry registry(SystemDevices::instance());
    return registry;
}

SystemDevices &SystemDevices::instance()
{
    static SystemDevices devices;
    return devices;
}

// Without GStreamer the monitor stays null and the lists stay empty; the queries still work.
SystemDevices::SystemDevices()
    : d(new Private)
{
    if (!gstReady())
        return;
    d->monitor = gst_device_monitor_new();
    for (DeviceKind kind : kKinds)
        gst_device_monitor_add_filter(d->monitor, deviceClass(kind), nullptr);
    // The handler goes in before the start, so that a device announced while the monitor starts is
    // not missed. Those that also turn up in the list below are sorted out by id in add.
    GstBus *bus = gst_device_monitor_get_bus(d->monitor);
    gst_bus_set_sync_handler(bus, &Private::onMessage, d, nullptr);
    gst_object_unref(bus);
    if (!gst_device_monitor_start(d->monitor)) {
        qCInfo(lcZentra) << "zentra: the system offers no device monitor; only virtual devices are listed";
        return;
    }
    GList *devices = gst_device_monitor_get_devices(d->monitor);
    std::lock_guard<std::mutex> lock(d->mutex);
    for (GList *l = devices; l; l = l->next) {
        DeviceKind kind;
        // The kind is not needed and nothing is notified: no listener can be set before the
        // constructor has finished.
        d->add(GST_DEVICE(l->data), &kind);
    }
    // Drops the references of the list itself; devices that add accepted have their own.
    g_list_free_full(devices, gst_object_unref);
    for (const Private::Known &k : d->known)
        qCInfo(lcZentra).noquote() << "zentra: found" << deviceClass(k.kind) << QString::fromStdString(k.id)
                                   << (k.isDefault ? "(default)" : "");
}

SystemDevices::~SystemDevices()
{
    // A static that lives to the process's exit: the providers' threads may
    // already be gone, so only the monitor is stopped.
    if (d->monitor) {
        gst_device_monitor_stop(d->monitor);
        GstBus *bus = gst_device_monitor_get_bus(d->monitor);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
}

std::vector<DeviceEntry> SystemDevices::list(DeviceKind kind) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->listLocked(kind);
}

void SystemDevices::setListener(Listener listener)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->listener = std::move(listener);
}

GstElement *SystemDevices::createElement(DeviceKind kind, const std::string &id) const
{
    GstDevice *device = nullptr;
    {
        // The lock covers just the lookup. The extra reference keeps the device alive if it is
        // removed while the element is being made outside the lock.
        std::lock_guard<std::mutex> lock(d->mutex);
        // Ids are unique in the list, as add turns away a second one, so going on after a match
        // cannot take a second reference.
        for (const Private::Known &k : d->known) {
            if (k.kind == kind && k.id == id)
                device = GST_DEVICE(gst_object_ref(k.device));
        }
    }
    if (!device)
        return nullptr;
    GstElement *element = gst_device_create_element(device, nullptr);
    gst_object_unref(device);
    return element;
}

GstCaps *SystemDevices::caps(DeviceKind kind, const std::string &id) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    for (const Private::Known &k : d->known) {
        if (k.kind == kind && k.id == id)
            return gst_device_get_caps(k.device);
    }
    return nullptr;
}

} // namespace zentra::internal

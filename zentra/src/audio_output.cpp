/*
 * Chooses the sink that remote sound plays into and exchanges it while pipelines run. The chosen
 * device id is one process-wide string behind a mutex; createAudioOutput() reads it when it builds
 * a sink, so storing a new id changes nothing that already plays. For that, moveAudioOutputs() has
 * to be called afterwards: it finds the sinks by their name prefix and leaves the exchange to an
 * idle pad probe, which calls createAudioOutput() again.
 */
#include "audio_output.h"

#include <gst/gst.h>

#include "device_monitor.h"
#include "log.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace zentra::internal {

namespace {

std::mutex g_mutex;
std::string g_device;

// The system's own choice, found once: autoaudiosink settles on a working
// output (or a fake one where there is none) only after trying each, which
// is too slow for every new stream.
const char *systemOutputFactory()
{
    static std::string name;
    static std::once_flag once;
    std::call_once(once, [] {
        // Set before the probing, so that an early way out still leaves the name of a factory.
        name = "fakesink";
        GstElement *probe = gst_element_factory_make("autoaudiosink", nullptr);
        if (!probe)
            return;
        // Going to READY makes autoaudiosink pick its real sink and hold it as a child, whose
        // factory name is what is kept.
        if (gst_element_set_state(probe, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
            GstIterator *it = gst_bin_iterate_elements(GST_BIN(probe));
            GValue item = G_VALUE_INIT;
            if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
                GstElement *child = GST_ELEMENT(g_value_get_object(&item));
                if (GstElementFactory *f = gst_element_get_factory(child))
                    name = GST_OBJECT_NAME(f);
                g_value_unset(&item);
            }
            gst_iterator_free(it);
        }
        gst_element_set_state(probe, GST_STATE_NULL);
        gst_object_unref(probe);
        qCInfo(lcZentra) << "zentra: remote sound plays through" << name.c_str() << "where no output is chosen";
    });
    return name.c_str();
}

// Runs while no buffer passes the pad: at once in the thread that adds the probe, or later in the
// streaming thread. Two quick moves can leave two probes for one sink; the second then finds it
// without a parent.
GstPadProbeReturn swapWhenIdle(GstPad *pad, GstPadProbeInfo *, gpointer data)
{
    auto *old = static_cast<GstElement *>(data);
    GstObject *parent = gst_object_get_parent(GST_OBJECT(old));
    if (!parent)
        return GST_PAD_PROBE_REMOVE; // already swapped
    GstPad *in = gst_element_get_static_pad(old, "sink");
    gst_pad_unlink(pad, in);
    gst_object_unref(in);
    // Locked, so that a state change of the parent cannot start the old sink again between here
    // and its removal.
    gst_element_set_locked_state(old, TRUE);
    gst_element_set_state(old, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(parent), old);
    GstElement *fresh = createAudioOutput();
    gst_bin_add(GST_BIN(parent), fresh);
    GstPad *freshIn = gst_element_get_static_pad(fresh, "sink");
    if (gst_pad_link(pad, freshIn) != GST_PAD_LINK_OK)
        qCWarning(lcZentra) << "zentra: remote sound does not link to the new output";
    gst_object_unref(freshIn);
    gst_element_sync_state_with_parent(fresh);
    gst_object_unref(parent);
    return GST_PAD_PROBE_REMOVE;
}

} // namespace

bool setAudioOutputDevice(const std::string &device)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (device == g_device)
        return false;
    g_device = device;
    return true;
}

std::string audioOutputDevice()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_device;
}

GstElement *createAudioOutput()
{
    const std::string device = audioOutputDevice();
    GstElement *sink = device.empty() ? nullptr : SystemDevices::instance().createElement(DeviceKind::Speaker, device);
    if (!sink)
        sink = gst_element_factory_make(systemOutputFactory(), nullptr);
    if (!sink)
        sink = gst_element_factory_make("fakesink", nullptr);
    // A null name makes GStreamer assign a unique one, such as "fakesink0", which becomes
    // "speaker_fakesink0"; moveAudioOutputs() depends on the prefix.
    gst_object_set_name(GST_OBJECT(sink), nullptr);
    gchar *unique = gst_object_get_name(GST_OBJECT(sink));
    const std::string name = std::string("speaker_") + unique;
    g_free(unique);
    gst_object_set_name(GST_OBJECT(sink), name.c_str());
    // On the clock: the echo canceller takes a sample to be heard at its
    // time plus the pipeline's latency. Without a preroll, so that a swap
    // in a playing pipeline holds nothing up.
    g_object_set(sink, "sync", TRUE, "async", FALSE, nullptr);
    return sink;
}

void moveAudioOutputs(GstElement *pipeline)
{
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    std::vector<GstElement *> outputs;
    // Collected first and swapped afterwards, since a swap changes the very bins that are being
    // iterated.
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement *e = GST_ELEMENT(g_value_get_object(&item));
        if (std::strncmp(GST_OBJECT_NAME(e), "speaker_", 8) == 0)
            outputs.push_back(GST_ELEMENT(gst_object_ref(e)));
        g_value_unset(&item);
    }
    gst_iterator_free(it);
    for (GstElement *old : outputs) {
        GstPad *in = gst_element_get_static_pad(old, "sink");
        GstPad *feed = in ? gst_pad_get_peer(in) : nullptr;
        if (feed) {
            // The probe holds its own reference to the old sink, released with the probe, so the
            // sink outlives its removal from the bin.
            gst_pad_add_probe(feed, GST_PAD_PROBE_TYPE_IDLE, &swapWhenIdle, gst_object_ref(old), gst_object_unref);
            gst_object_unref(feed);
        }
        if (in)
            gst_object_unref(in);
        gst_object_unref(old);
    }
}

} // namespace zentra::internal

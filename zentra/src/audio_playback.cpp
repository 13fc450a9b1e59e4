/*
 * Mixes decoded remote streams into one output pipeline: an appsrc per Input, an audiomixer, the
 * echo probe where there is one, and a sink from createAudioOutput(). addInput() joins a stream
 * and starts a stopped pipeline, Input::push() stamps buffers with the running time of a shared
 * clock, and removeInput() stops the pipeline after the last stream. Clock and epoch are shared by
 * the process, so running times agree between pipelines prepared by useVoiceClock(). An Input is
 * shared with the caller and can outlive the AudioPlayback, hence its own references and closed
 * flag.
 */
#include "audio_playback.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "audio_output.h"
#include "gst_util.h"
#include "log.h"

#include <algorithm>
#include <cstdio>

namespace zentra::internal {

// The rate has to equal kVoiceRate, and push() counts on two bytes per sample: 16 bits, one
// channel.
const char *const kVoiceCaps = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";

namespace {

// How long the mix waits for a stream's next buffer before it plays
// silence in its place: the hand-off from a stream's own pipeline is a
// queue and a thread switch away.
constexpr GstClockTime kMixLatency = 20 * GST_MSECOND;
// A stream's buffers are stamped one after the other, so that the mix gets
// them without gaps or overlaps, unless they fall this far behind the clock
// (the mix would take them for late) or run this far ahead of it (a burst
// after a stall would pile up as delay); then they start from now again.
constexpr GstClockTime kMaxBehind = 15 * GST_MSECOND;
constexpr GstClockTime kMaxAhead = 80 * GST_MSECOND;
// What one stream may hold queued before its oldest sound is dropped.
constexpr GstClockTime kMaxQueued = 200 * GST_MSECOND;

GstClock *voiceClock()
{
    static GstClock *clock = gst_system_clock_obtain();
    return clock;
}

// Fixed by whichever call comes first and constant from then on; a later change would shift the
// running times of pipelines already playing.
GstClockTime voiceEpoch()
{
    static const GstClockTime epoch = gst_clock_get_time(voiceClock());
    return epoch;
}

GstClockTime voiceRunningTime()
{
    // On the very first call the epoch is read after this, so it can be the later of the two; the
    // comparison below then gives 0 instead of wrapping around.
    const GstClockTime now = gst_clock_get_time(voiceClock());
    const GstClockTime epoch = voiceEpoch();
    return now > epoch ? now - epoch : 0;
}

// Handles messages in the thread that posts them and drops them all, so none pile up on the bus.
// With GST_BUS_DROP the handler has to release the message itself.
GstBusSyncReply onPlaybackMessage(GstBus *, GstMessage *message, gpointer)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError *error = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            gst_message_parse_error(message, &error, nullptr);
        else
            gst_message_parse_warning(message, &error, nullptr);
        qCWarning(lcZentra) << "zentra: remote sound:" << (error ? error->message : "");
        if (error)
            g_error_free(error);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

} // namespace

void useVoiceClock(GstElement *pipeline)
{
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), voiceClock());
    // Without a start time the pipeline does not pick a base time of its own on the way to
    // PLAYING, which would replace the one set below.
    gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(pipeline, voiceEpoch());
}

AudioPlayback::Input::~Input()
{
    if (m_mixerPad)
        gst_object_unref(m_mixerPad);
    if (m_source)
        gst_object_unref(m_source);
}

void AudioPlayback::Input::push(GstBuffer *buffer)
{
    // Checked first because the caller may still hold this Input after removeInput() or after the
    // playback is gone; the buffer is owned here and has to be released.
    if (m_closed) {
        gst_buffer_unref(buffer);
        return;
    }
    buffer = gst_buffer_make_writable(buffer);
    const GstClockTime now = voiceRunningTime();
    // For example, 1920 bytes are 960 samples, which last 20 ms at 48 kHz.
    const guint64 samples = gst_buffer_get_size(buffer) / 2;
    const GstClockTime duration = gst_util_uint64_scale_int(samples, GST_SECOND, kVoiceRate);
    // With m_next at 100 ms, a buffer arriving at 110 ms still follows on at 100, while one
    // arriving at 120 ms is over 15 ms late and restarts at 120. The unset value is tested first,
    // since adding to it would wrap around.
    if (m_next == GST_CLOCK_TIME_NONE || m_next + kMaxBehind < now || m_next > now + kMaxAhead) {
        m_next = now;
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    }
    GST_BUFFER_PTS(buffer) = m_next;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = duration;
    m_next += duration;
    gst_app_src_push_buffer(GST_APP_SRC(m_source), buffer);
}

AudioPlayback::AudioPlayback()
{
    if (!gstHasElements({"audiomixer", "appsrc", "audioconvert", "audioresample"}, "remote sound stays silent"))
        return;
    static std::atomic<unsigned> s_count{0};
    const bool probe = gstHasElements({"webrtcechoprobe"}, "the echo canceller hears nothing of what plays");
    if (probe) {
        char name[48];
        std::snprintf(name, sizeof name, "zentra_echo_probe_%u", ++s_count);
        m_probeName = name;
    }
    // With a probe the last two arguments join to "webrtcechoprobe name=zentra_echo_probe_1";
    // without one they are "identity" and an empty string, so the chain stays whole.
    char description[512];
    std::snprintf(description, sizeof description,
                  "audiomixer name=mix start-time-selection=first latency=%llu output-buffer-duration=%llu"
                  " ! %s ! %s%s ! audioconvert ! audioresample name=tail",
                  static_cast<unsigned long long>(kMixLatency), static_cast<unsigned long long>(10 * GST_MSECOND),
                  kVoiceCaps, probe ? "webrtcechoprobe name=" : "identity", m_probeName.c_str());
    m_pipeline = gstPipeline(description, "the sound output");
    if (!m_pipeline) {
        // No pipeline means no probe, so probeName() must not offer a name that webrtcdsp could
        // not find.
        m_probeName.clear();
        return;
    }
    m_mixer = gst_bin_get_by_name(GST_BIN(m_pipeline), "mix");
    GstBus *bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, onPlaybackMessage, nullptr, nullptr);
    gst_object_unref(bus);
    // The output stays in place while nothing plays; moveOutput() swaps
    // it, and a stopped one opens no device.
    GstElement *tail = gst_bin_get_by_name(GST_BIN(m_pipeline), "tail");
    GstElement *speaker = createAudioOutput();
    gst_bin_add(GST_BIN(m_pipeline), speaker);
    if (!gst_element_link(tail, speaker))
        qCWarning(lcZentra) << "zentra: remote sound does not link to its output";
    gst_object_unref(tail);
}

AudioPlayback::~AudioPlayback()
{
    if (!m_pipeline)
        return;
    // Stopped before anything is released, so that no streaming thread still runs through the
    // mixer.
    stop();
    for (const auto &input : m_inputs)
        input->m_closed = true;
    m_inputs.clear();
    GstBus *bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(m_mixer);
    gst_object_unref(m_pipeline);
}

std::shared_ptr<AudioPlayback::Input> AudioPlayback::addInput()
{
    if (!m_pipeline)
        return nullptr;
    auto input = std::make_shared<Input>();
    GstElement *source = gst_element_factory_make("appsrc", nullptr);
    GstCaps *caps = gst_caps_from_string(kVoiceCaps);
    // With block off, push() does not wait for the mix; a full queue of 200 ms, ten buffers of 20
    // ms, sheds its oldest sound instead.
    g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block",
                 FALSE, "min-latency", G_GINT64_CONSTANT(0), "max-time", static_cast<guint64>(kMaxQueued), nullptr);
    gst_caps_unref(caps);
    gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
    // Takes over the floating reference for the Input; the bin adds its own, so removing the
    // source from the bin does not free it.
    input->m_source = GST_ELEMENT(gst_object_ref_sink(source));
    gst_bin_add(GST_BIN(m_pipeline), source);
    input->m_mixerPad = gst_element_request_pad_simple(m_mixer, "sink_%u");
    GstPad *out = gst_element_get_static_pad(source, "src");
    if (!input->m_mixerPad || gst_pad_link(out, input->m_mixerPad) != GST_PAD_LINK_OK)
        qCWarning(lcZentra) << "zentra: a remote stream does not join the sound output";
    gst_object_unref(out);
    m_inputs.push_back(input);
    // A source added to a playing pipeline does not follow its state by itself; otherwise start()
    // brings it up along with the rest.
    if (m_playing)
        gst_element_sync_state_with_parent(source);
    else
        start();
    return input;
}

void AudioPlayback::removeInput(const std::shared_ptr<Input> &input)
{
    const auto it = std::find(m_inputs.begin(), m_inputs.end(), input);
    if (!input || it == m_inputs.end())
        return;
    // Closing comes before the teardown so that new pushes are dropped. The source then reaches
    // NULL while still linked, so its thread does not run into an unlinked pad.
    input->m_closed = true;
    gst_element_set_locked_state(input->m_source, TRUE);
    gst_element_set_state(input->m_source, GST_STATE_NULL);
    if (input->m_mixerPad) {
        GstPad *out = gst_element_get_static_pad(input->m_source, "src");
        gst_pad_unlink(out, input->m_mixerPad);
        gst_object_unref(out);
        gst_element_release_request_pad(m_mixer, input->m_mixerPad);
    }
    gst_bin_remove(GST_BIN(m_pipeline), input->m_source);
    m_inputs.erase(it);
    // Nothing to play: the device is let go until the next stream.
    if (m_inputs.empty())
        stop();
}

void AudioPlayback::moveOutput()
{
    if (m_pipeline)
        moveAudioOutputs(m_pipeline);
}

int AudioPlayback::inputCount() const
{
    return static_cast<int>(m_inputs.size());
}

void AudioPlayback::start()
{
    // Applied at each start with the same epoch, so running time goes on across a stop and push()
    // needs no correction.
    useVoiceClock(m_pipeline);
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        qCWarning(lcZentra) << "zentra: the sound output does not start";
    m_playing = true;
}

void AudioPlayback::stop()
{
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    m_playing = false;
}

} // namespace zentra::internal

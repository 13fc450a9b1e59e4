// Real media: local captures (a generated camera picture with the user's
// name and a running clock, a tone that talks, or the X screen) feed one
// WebRTC publisher per local stream and room, towards the Janus VideoRoom
// the service named for that room; every remote feed there gets its own
// subscription, decoded into the canvas the client bound to that user and
// stream; the sound of all of them is mixed into one output (see
// AudioPlayback), which a real microphone's echo canceller listens to.
//
// Threads: everything here runs on the engine thread, except GStreamer's
// callbacks, which only touch a stream's Link (atomics and a mutex) and
// post what the engine thread has to act on through the Relay.

// GStreamer's headers come before Qt's: GLib names struct members after
// words that Qt defines as macros.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "audio_output.h"
#include "audio_playback.h"
#include "audio_signal.h"
#include "devices.h"
#include "gst_canvas.h"
#include "gst_util.h"
#include "janus_session.h"
#include "link_quality.h"
#include "log.h"
#include "media.h"
#include "options.h"
#include "screen_sources.h"
#include "video_layers.h"
#include "voice_processing.h"
#include "x11.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zentra::internal {

// Checks the url, room and token before it writes anything, so on false *out is as the caller left
// it. The room number arrives as a JSON number, hence the way through double. The pin is optional:
// without one it becomes an empty string, and the join requests then leave it out.
bool MediaAccess::fromJson(const QJsonObject &o, MediaAccess *out)
{
    const QUrl url(o.value(QStringLiteral("url")).toString());
    const QJsonValue room = o.value(QStringLiteral("room"));
    if (!url.isValid() || (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))
        || !room.isDouble() || room.toDouble() <= 0 || !o.value(QStringLiteral("token")).isString())
        return false;
    out->url = url;
    out->token = o.value(QStringLiteral("token")).toString();
    out->room = static_cast<qint64>(room.toDouble());
    out->pin = o.value(QStringLiteral("pin")).toString();
    return true;
}

namespace {

class WebRtcMedia;

// Both numbers lie in RTP's dynamic range. Each is written twice into a publisher's chain, into
// the payloader and into the caps behind it, and the two have to agree or the chain does not
// negotiate.
constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 111;
// What the receiving jitter buffer holds back; Janus on the same network
// needs little.
constexpr int kJitterMs = 60;
// Descriptions are sent with trickle off, so the candidates have to be in them before they go.
// This bounds the wait for webrtcbin to finish gathering; after it the description goes with what
// it has.
constexpr int kGatherTimeoutMs = 3000;
// What the subscriptions get to move off a smaller picture before it stops.
constexpr int kLayersOffDelayMs = 3000;
constexpr int kJanusTimeoutMs = 10000;
// The level elements of the receiving branches report every 100 ms, so a level older than this
// means that several reports are missing. Its readers then treat the stream as silent instead of
// repeating the last loudness.
constexpr qint64 kLevelFreshMs = 500;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Hands work from GStreamer's threads to the engine thread, until the media
// engine closes it.
class Relay
{
public:
    explicit Relay(WebRtcMedia *media);
    void post(std::function<void(WebRtcMedia *)> f);
    // Takes the same mutex as post(), so when it returns no post() is halfway through handing work
    // to the engine, and later ones do nothing. Links and late GStreamer callbacks may keep the
    // relay itself alive much longer than the engine.
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_media = nullptr;
    }

private:
    std::mutex m_mutex;
    WebRtcMedia *m_media;
};

// Running totals of one direction of a WebRTC connection.
struct RtpTotals
{
    quint64 audioBytes = 0;
    quint64 videoBytes = 0;
    qint64 audioPackets = 0;
    qint64 videoPackets = 0;
    qint64 audioLost = 0;
    qint64 videoLost = 0;
    // Negative until a report from the far end has shown a round trip.
    double rttMs = -1;
};

// What one pipeline shares with its GStreamer callbacks.
struct Link
{
    // Callbacks hold the link through shared pointers of their own (see hold()), so it outlives
    // the Publisher, Subscriber or Capture that made it for as long as a streaming thread may
    // still use it. The relay is shared in the same way.
    std::shared_ptr<Relay> relay;
    // Counted up by newLink() and not reused. Work posted to the engine thread carries this number
    // instead of a pointer and looks its owner up again; if the stream has gone meanwhile, nothing
    // matches and nothing happens.
    quint64 id = 0;
    // True for publishers and for captures, false for subscriptions. It decides which statistics
    // records lossFrom() reads, whether an error is taken as a device's, and whether an end of
    // stream counts as a failure.
    bool outgoing = false;

    // In hundredths of a decibel, so that it fits an atomic int. -12700 stands for -127 dB, which
    // linearFromDb() turns into 0.
    std::atomic<int> levelCentiDb{-12700};
    // Wall-clock milliseconds of the last level message; 0 until the first one arrives.
    std::atomic<qint64> levelAt{0};
    // The loudest level since the statistics last looked; the sum and
    // count of the levels' powers (under `mutex`) for their mean.
    std::atomic<int> loudestCentiDb{-12700};
    double powerSum = 0;
    int powerCount = 0;

    // Receiving side: whether decoded pictures are wanted, whether the
    // decoder waits for a key frame after a pause.
    std::atomic<bool> videoOn{true};
    std::atomic<bool> audioOn{true};
    std::atomic<bool> needKey{true};
    std::atomic<qint64> keyAskedAt{0};
    std::atomic<bool> firstFrame{false};
    std::atomic<int> frames{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    // Time of the last decoded picture. onDepayloaded() sets it back to 0 when pictures are not
    // wanted, so that a deliberate pause counts neither as a stall nor as a gap.
    std::atomic<qint64> lastFrameAt{0};
    std::atomic<int> stalls{0};
    std::atomic<int> stallMs{0};
    std::atomic<bool> gotAudio{false};
    std::atomic<bool> gotVideo{false};
    // What the last error of a capture says of its device (MediaDeviceError).
    std::atomic<int> deviceError{kMediaDeviceErrorOK};
    // A capture's start is under way, no longer queued behind an earlier
    // pipeline's of the same capture.
    std::atomic<bool> starting{false};
    std::atomic<int> longestGapMs{0};
    // The subscription's loss handling; set before its pipeline plays.
    std::shared_ptr<ReceiveWatch> receiveWatch;
    std::atomic<bool> videoArrived{false};
    // A feed that sends its picture in several sizes (video_layers.h):
    // which stream (by this side's mid) carries which, fixed before the
    // pipeline plays; the layer drawn now and the one asked for. Pictures
    // of the asked-for layer take over with its first decoded key frame.
    std::map<std::string, int> layerOfMid;
    // -1 until chooseLayer() has run for a feed with layers. The engine thread sets it when
    // nothing is being drawn, the streaming thread when the wanted layer delivers its first
    // picture.
    std::atomic<int> shownLayer{-1};
    std::atomic<int> wantedLayer{-1};
    std::atomic<bool> layerNeedKey[kVideoLayers] = {{true}, {true}, {true}};
    std::atomic<qint64> layerKeyAskedAt[kVideoLayers] = {{0}, {0}, {0}};
    // A subscription's way into the engine's sound output; set before its
    // pipeline plays.
    std::shared_ptr<AudioPlayback::Input> playback;

    // RTP that went out or came in, counted where it passes (0 audio,
    // 1 video); the statistics of webrtcbin mix up the streams of one
    // bundle, so they serve only for what is lost and the round trip, looked
    // up by these streams' ssrc.
    std::atomic<qint64> bytes[2] = {{0}, {0}};
    std::atomic<qint64> packets[2] = {{0}, {0}};
    // A publisher's smaller pictures, each on its own (in bytes[1] too).
    std::atomic<qint64> layerBytes[kVideoLayers] = {{0}, {0}, {0}};
    // The SSRCs lossFrom() looks up in the statistics. A publisher knows its own before it starts;
    // a subscription learns them from the first packets in countRtp(). While one is 0, no record
    // is matched for that kind.
    std::atomic<quint32> ssrc[2] = {{0}, {0}};

    // Held by a streaming thread while it adds decoding to the pipeline, and
    // by the engine thread to mark the pipeline as going away before it
    // stops it: a branch added and started after the pipeline went to NULL
    // would be destroyed while it runs.
    std::mutex teardownMutex;
    // Guarded by teardownMutex. Once set, onIncomingPad() adds no further branch to this pipeline.
    bool closing = false;

    // Guards target, outputs, lost, rttMs and the power sum and count above. It is held just long
    // enough to copy or change them: frames are pushed after it is released, so that a slow
    // receiver does not block the engine thread.
    std::mutex mutex;
    std::shared_ptr<FrameTarget> target;
    std::vector<GstElement *> outputs; // appsrcs of publishers fed by a capture
    qint64 lost[2] = {0, 0};
    double rttMs = -1;

    // The byte and packet counters are separate atomics read one after the other, so a packet
    // passing meanwhile may show in one and not yet in another. The counters keep running, and
    // what one report misses is in the next one's difference.
    RtpTotals totals()
    {
        RtpTotals t;
        t.audioBytes = static_cast<quint64>(bytes[0].load());
        t.videoBytes = static_cast<quint64>(bytes[1].load());
        t.audioPackets = packets[0];
        t.videoPackets = packets[1];
        std::lock_guard<std::mutex> lock(mutex);
        t.audioLost = lost[0];
        t.videoLost = lost[1];
        t.rttMs = rttMs;
        return t;
    }

    // Returns a shared pointer by value: the streaming thread can go on drawing into the target it
    // got while the engine thread replaces or clears the one stored here.
    std::shared_ptr<FrameTarget> currentTarget()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return target;
    }
    void setTarget(std::shared_ptr<FrameTarget> t)
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = std::move(t);
    }
    // Keeps a reference of its own to the appsrc, given back by removeOutput(), clearOutputs() or
    // the destructor. A publisher disposed of while a capture still lists its source therefore
    // leaves no dangling pointer in the list.
    void addOutput(GstElement *source)
    {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back(GST_ELEMENT(gst_object_ref(source)));
    }
    // Does nothing for a source that is not listed, which lets connectCaptures() and
    // disposePublisher() call it without asking first.
    void removeOutput(GstElement *source)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = std::find(outputs.begin(), outputs.end(), source);
        if (it != outputs.end()) {
            gst_object_unref(*it);
            outputs.erase(it);
        }
    }
    void clearOutputs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (GstElement *e : outputs)
            gst_object_unref(e);
        outputs.clear();
    }
    // No lock is needed: the last shared pointer is gone, so no callback can be using the link.
    ~Link()
    {
        for (GstElement *e : outputs)
            gst_object_unref(e);
    }
};

using LinkRef = std::shared_ptr<Link>;

// Puts a shared pointer on the heap so that it can travel through a C callback's data argument.
// The caller must register release() as the matching destroy function; without it the link would
// stay alive for good.
gpointer hold(const LinkRef &link)
{
    return new LinkRef(link);
}

// One decoding branch of a subscription: its link and the layer it
// carries, -1 for a feed sent in one size.
struct Branch
{
    LinkRef link;
    int layer = -1;
};

// The same for a decoding branch or a layer's counter, which also has to know its layer. It must
// be paired with releaseBranch(), not release(), because the object behind the pointer is of
// another type.
gpointer holdBranch(const LinkRef &link, int layer)
{
    return new Branch{link, layer};
}

void releaseBranch(gpointer data)
{
    delete static_cast<Branch *>(data);
}

void release(gpointer data)
{
    delete static_cast<LinkRef *>(data);
}

Link *linkOf(gpointer data)
{
    return static_cast<LinkRef *>(data)->get();
}

// Converts decibels below full scale to 0..255: 0 dB gives 255, -6 dB gives 128, and -127 dB or
// less gives 0. The comparison is written negated so that a NaN also ends up as 0.
int linearFromDb(double db)
{
    if (!(db > -127.0))
        return 0;
    return std::clamp(static_cast<int>(std::lround(255.0 * std::pow(10.0, db / 20.0))), 0, 255);
}

// Any integer field of a statistics record, whatever integer type this
// GStreamer version gives it.
qint64 integer(const GstStructure *s, const char *field)
{
    const GValue *v = gst_structure_get_value(s, field);
    if (!v)
        return 0;
    if (G_VALUE_HOLDS_INT(v))
        return g_value_get_int(v);
    if (G_VALUE_HOLDS_UINT(v))
        return g_value_get_uint(v);
    if (G_VALUE_HOLDS_INT64(v))
        return g_value_get_int64(v);
    if (G_VALUE_HOLDS_UINT64(v))
        return static_cast<qint64>(g_value_get_uint64(v));
    return 0;
}

// What the far end and the jitter buffers say was lost on the way of two
// streams, and the round trip the far end's reports show.
void lossFrom(const GstStructure *stats, Link *link)
{
    // Copied once, so that the whole pass compares against the same two numbers even if a
    // streaming thread learns an SSRC meanwhile.
    const quint32 ssrcs[2] = {link->ssrc[0], link->ssrc[1]};
    qint64 lost[2] = {0, 0};
    double rttMs = -1;
    const int n = gst_structure_n_fields(stats);
    for (int i = 0; i < n; ++i) {
        const GValue *v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
        if (!v || !GST_VALUE_HOLDS_STRUCTURE(v))
            continue;
        const GstStructure *s = gst_value_get_structure(v);
        // Starts as a type that neither direction looks for, so that a record without a type is
        // skipped.
        GstWebRTCStatsType type = GST_WEBRTC_STATS_CODEC;
        gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr);
        // A sender learns its losses from what the receiver reports back (remote-inbound), a
        // receiver from its own inbound records.
        const bool mine = link->outgoing ? type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP
                                         : type == GST_WEBRTC_STATS_INBOUND_RTP;
        if (!mine)
            continue;
        const qint64 ssrc = integer(s, "ssrc");
        for (int k = 0; k < 2; ++k) {
            // An SSRC of 0 is not known yet and must not match a record that lacks the field,
            // since integer() gives 0 for that too.
            if (ssrcs[k] && ssrc == ssrcs[k])
                lost[k] = std::max(lost[k], std::max<qint64>(0, integer(s, "packets-lost")));
        }
        double rtt = 0;
        if (link->outgoing && gst_structure_get_double(s, "round-trip-time", &rtt) && rtt > 0)
            rttMs = std::max(rttMs, rtt * 1000.0);
    }
    std::lock_guard<std::mutex> lock(link->mutex);
    // The totals are kept from falling: the reports subtract the previous total from the current
    // one, and a record missing from one reply would otherwise look like a negative loss and then
    // like a burst.
    link->lost[0] = std::max(link->lost[0], lost[0]);
    link->lost[1] = std::max(link->lost[1], lost[1]);
    if (rttMs >= 0)
        link->rttMs = rttMs;
}

// The share lost of all that was due: 95 packets and 5 lost give 0.05. No packets, or a loss that
// is zero or negative, gives 0 and avoids a division by zero.
float lossOf(qint64 packets, qint64 lost)
{
    if (packets + lost <= 0 || lost <= 0)
        return 0.0f;
    return static_cast<float>(lost) / static_cast<float>(packets + lost);
}

// A free function declared ahead of the class, because watchBus() needs its address while
// WebRtcMedia is still an incomplete type. It forwards to the static method of the same name.
GstBusSyncReply onBusMessage(GstBus *bus, GstMessage *message, gpointer data);

// What a source's error says of its device.
MediaDeviceError deviceErrorOf(const GError *error)
{
    // Errors of other domains (a stream or negotiation error) say nothing about access to the
    // device, so they become the general failure.
    if (error->domain != GST_RESOURCE_ERROR)
        return kMediaDeviceErrorDeviceFailure;
    switch (error->code) {
    case GST_RESOURCE_ERROR_BUSY:
        return kMediaDeviceErrorDeviceBusy;
    case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
        return kMediaDeviceErrorDeviceNoPermission;
    case GST_RESOURCE_ERROR_NOT_FOUND:
        return kMediaDeviceErrorDeviceNotFound;
    // The search below leaves out the first letter, so that "Permission" and "permission" both
    // match. An open error with other words, or with no message, stays a general failure.
    case GST_RESOURCE_ERROR_OPEN_READ:
    case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
        // V4L2 and the sound servers say "permission denied" only in words.
        return error->message && (std::strstr(error->message, "ermission") || std::strstr(error->message, "denied"))
            ? kMediaDeviceErrorDeviceNoPermission
            : kMediaDeviceErrorDeviceFailure;
    default:
        return kMediaDeviceErrorDeviceFailure;
    }
}

// Uses a synchronous handler, which runs on the thread that posts the message; no GLib main loop
// is needed. The handler gets its own hold on the link, given back when the handler is replaced or
// the bus goes.
void watchBus(GstElement *pipeline, const LinkRef &link)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, onBusMessage, hold(link), release);
    gst_object_unref(bus);
}

// Taking the handler away also runs its destroy function, which releases the link held by
// watchBus(). From here on errors of this pipeline no longer reach the engine.
void unwatchBus(GstElement *pipeline)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
}

// Starts and stops the pipelines of one capture one after the other, away
// from the engine thread: a device's source may take many seconds to start
// (PipeWire waits up to 30 s for its stream, and a stream that never comes
// up may hold its start for good), and in order, so that a device let go is
// free before it is opened again. One each, so that a stuck camera holds up
// no microphone.
class CaptureStates
{
public:
    CaptureStates()
        : m_queue(std::make_shared<Queue>())
        , m_thread([queue = m_queue] { run(*queue); })
    {
    }
    // Waits a while for what is queued to finish, but no longer: an engine
    // destroyed behind a start stuck in PipeWire would otherwise never
    // return. The worker then goes on alone; it holds its own queue and
    // references to its pipelines, and what it would tell the engine goes
    // nowhere once the relay is closed.
    ~CaptureStates()
    {
        // Asks the worker to quit and waits up to kCaptureLetGoBoundMs for `finished`, which run()
        // sets once its queue is empty. Joining is done only in that case, when the thread is
        // about to return and the join cannot hang.
        std::unique_lock<std::mutex> lock(m_queue->mutex);
        m_queue->quit = true;
        // The worker and this destructor wait on the same condition variable, so wake-ups go to
        // both; each checks its own predicate.
        m_queue->wake.notify_all();
        const bool finished = m_queue->wake.wait_for(lock, std::chrono::milliseconds(kCaptureLetGoBoundMs),
                                                     [this] { return m_queue->finished; });
        lock.unlock();
        if (finished) {
            m_thread.join();
        } else {
            qCWarning(lcZentra) << "zentra: a capture still starting or stopping is left to finish on its own";
            m_thread.detach();
        }
    }
    // Called from the engine thread. It returns at once, even while an earlier task is stuck,
    // because run() does not hold the mutex while a task runs.
    void post(std::function<void()> f)
    {
        {
            std::lock_guard<std::mutex> lock(m_queue->mutex);
            m_queue->tasks.push_back(std::move(f));
        }
        m_queue->wake.notify_all();
    }

    // How long an engine going away waits for a capture's last stop.
    static constexpr int kCaptureLetGoBoundMs = 3000;

private:
    struct Queue
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool quit = false;
        bool finished = false;
    };

    // The worker's loop. It takes the queue by reference; the lambda that starts the thread owns a
    // shared pointer to it, so the queue stays valid after the CaptureStates object has been
    // destroyed and the thread detached.
    static void run(Queue &q)
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        for (;;) {
            // Quitting wakes the worker but does not skip tasks: with two stops still queued, the
            // loop runs both and ends at the third pass, when the queue is empty.
            q.wake.wait(lock, [&q] { return q.quit || !q.tasks.empty(); });
            // What is queued still runs at the end: its devices are let go.
            if (q.tasks.empty()) {
                q.finished = true;
                q.wake.notify_all();
                return;
            }
            std::function<void()> f = std::move(q.tasks.front());
            q.tasks.pop_front();
            // Unlocked while the task runs, as a start may take many seconds and post() and the
            // destructor need the mutex meanwhile.
            lock.unlock();
            f();
            // Whatever it held goes now, not when the next task comes.
            f = nullptr;
            lock.lock();
        }
    }

    // Declared before the thread, since members are initialised in this order and the thread's
    // lambda copies the pointer.
    std::shared_ptr<Queue> m_queue;
    std::thread m_thread;
};

// Longer than a device takes to give its first frame, shorter than
// PipeWire's own wait for its stream.
constexpr int kCaptureStartBoundMs = 8000;

// One camera, screen or microphone slot of the engine. The slot is a fixed member and lives on
// while its pipeline comes and goes. `pipeline` and `link` are set and cleared together once a
// start has got as far as its link, and a null pipeline means that nothing is captured.
struct Capture
{
    GstElement *pipeline = nullptr;
    GstElement *talk = nullptr; // the generated sound's loudness
    LinkRef link;
    // What the running capture was started for. setLocalSource() compares the new choice with it
    // to decide whether a restart is needed; startPublisher() takes sizes and rates from it.
    LocalSource source;
    // What a microphone's sound goes through.
    VoiceProcessing processing;
    // Set while the capture reads the X screen.
    std::shared_ptr<XCaptureGate::Capture> xframes;
    // Made on its first start; its last stop runs before it goes.
    std::unique_ptr<CaptureStates> states;
};

// Runs on the capture's streaming thread for each grabbed frame and tells the screen gate that the
// grab is over and how long the source now rests. A frame without a duration is passed on as 0.
GstPadProbeReturn onScreenFrame(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    // ximagesrc stamps each frame with the time until the next one is due.
    const GstClockTime next = GST_BUFFER_DURATION(GST_PAD_PROBE_INFO_BUFFER(info));
    static_cast<std::shared_ptr<XCaptureGate::Capture> *>(data)->get()->frameDone(
        GST_CLOCK_TIME_IS_VALID(next) ? static_cast<std::int64_t>(next) : 0);
    return GST_PAD_PROBE_OK;
}

// One publishing handle in the media room and the pipeline behind it. It goes through attach,
// join, pipeline, offer and answer, and `handle`, `joined`, `pipeline` and `offerSent` show how
// far it has come. The element pointers hold references from gst_bin_get_by_name(), which
// disposePublisher() gives back. It lives in Room::publishers and may disappear with any room
// failure, so callbacks find it by its link's id.
struct Publisher
{
    int index = 0;
    qint64 handle = 0;
    bool joined = false;
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    GstElement *videoSource = nullptr;
    GstElement *audioSource = nullptr;
    GstElement *videoValve = nullptr;
    GstElement *audioValve = nullptr;
    GstElement *videoEncoder = nullptr;
    GstElement *audioEncoder = nullptr;
    // The smaller pictures beside the top one, on the camera's publisher
    // only; their payloaders (the top's first), to find each one's stream.
    GstElement *layerEncoders[kVideoLayers - 1] = {nullptr, nullptr};
    GstElement *layerPayloaders[kVideoLayers] = {nullptr, nullptr, nullptr};
    // In layer order, top first. A zero in the first place marks a publisher without layers, for
    // which layerDescriptions() sends nothing.
    uint32_t layerSsrcs[kVideoLayers] = {0, 0, 0};
    VideoShape layerTop; // the top layer's shape the descriptions name
    // Before each smaller picture's scaler: closed while nobody can want
    // it, so that neither scaling nor encoding costs anything.
    GstElement *layerValves[kVideoLayers - 1] = {nullptr, nullptr};
    // What the layer valves were last set to. It may lag behind layersWanted() by
    // kLayersOffDelayMs, as closing is delayed and opening is not.
    bool layersOn = false;
    int layersOffPending = 0; // which delayed pause is the current one
    qint64 sentBytes = 0; // video, at sentAt
    qint64 layerSentBytes[kVideoLayers] = {0, 0, 0};
    double layerKbps[kVideoLayers] = {0, 0, 0};
    qint64 sentAt = 0;
    std::shared_ptr<SendControl> control;
    LinkRef link;
    bool offerSent = false;
    bool audio = false;
    bool video = false;
    QTimer *gatherTimer = nullptr;
    // The totals at the last takeLocalReport(); the next report is the difference from them. The
    // two counters below work the same way for encoded and captured frames.
    RtpTotals reported;
    int reportedFrames = 0;
    int reportedCaptured = 0;
    int encodedTotal = 0;
};

// One remote feed, keyed in Room::subscribers by its feed number. It is put there before Janus has
// given it a handle, so `handle`, `pipeline` and `webrtc` may all still be empty, and code that
// walks the subscribers has to allow for that.
struct Subscriber
{
    qint64 feed = 0;
    StreamKey key;
    qint64 handle = 0;
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    LinkRef link;
    bool answerSent = false;
    QTimer *gatherTimer = nullptr;
    RtpTotals reported;
    int reportedFrames = 0;
    int reportedStalls = 0;
    int reportedStallMs = 0;
    // This subscription's mid of each layer; empty for a feed sent in one
    // size. What Janus relays of each, as last asked for.
    QString layerMids[kVideoLayers];
    VideoShape layerTop;
    // All true, since the join asks for the feed as a whole and Janus relays its streams until
    // syncLayers() turns some off.
    bool layerSending[kVideoLayers] = {true, true, true};
    bool started = false; // Janus took the answer
};

// One call room and its connection to the media server. What the client wants (wantAudio,
// wantVideo) and the access data survive a lost connection; the session, publishers and
// subscribers are thrown away by tearDown() and made anew by the next openSession().
struct Room
{
    QString roomId;
    QString userId;
    MediaAccess access;
    // Whether there is something to reconnect with. Without it roomFailed() schedules no new
    // attempt and the retry timer does nothing.
    bool hasAccess = false;
    JanusSession *session = nullptr;
    std::unique_ptr<Publisher> publishers[2];
    std::map<qint64, std::unique_ptr<Subscriber>> subscribers;
    bool wantAudio[2] = {false, false};
    bool wantVideo[2] = {false, false};
    QTimer *retry = nullptr;
    // The pause before the next attempt. It doubles with each failure and returns to the initial
    // value when a publisher's connection comes up.
    int retryMs = 0;
    bool down = false; // said so in the log
    bool stalled = false; // the engine core was told the pictures stopped
};

// A client's window bound to one stream. When the window vanishes, `gone` is set and the entry
// stays, skipped by polling and drawing, until setCanvas() replaces, renews or removes it.
struct Canvas
{
    std::unique_ptr<CanvasView> view;
    int renderMode = kRenderModeHidden;
    bool gone = false;
};

// What the callback of a webrtcbin promise needs: the link to report through and a reference to
// the element for the next step. Both are held here because the publisher or subscriber may be
// disposed of before the promise is answered.
struct PromiseContext
{
    LinkRef link;
    GstElement *webrtc = nullptr;
    ~PromiseContext()
    {
        if (webrtc)
            gst_object_unref(webrtc);
    }
};

void freePromiseContext(gpointer data)
{
    delete static_cast<PromiseContext *>(data);
}

PromiseContext *promiseContext(const LinkRef &link, GstElement *webrtc)
{
    auto *c = new PromiseContext;
    c->link = link;
    c->webrtc = GST_ELEMENT(gst_object_ref(webrtc));
    return c;
}

// Reads the description back from webrtcbin instead of using the text that create-offer returned,
// since the gathered candidates have to be in what is sent. Empty while no local description has
// been set, which makes the callers wait.
QString sdpText(GstElement *webrtc)
{
    GstWebRTCSessionDescription *desc = nullptr;
    g_object_get(webrtc, "local-description", &desc, nullptr);
    if (!desc)
        return QString();
    gchar *text = gst_sdp_message_as_text(desc->sdp);
    const QString out = QString::fromUtf8(text);
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
}

// Null when the text does not parse, so that callers can fail the room. On success the new
// description owns the parsed message, and the caller frees the description alone.
GstWebRTCSessionDescription *descriptionFrom(const QString &sdp, GstWebRTCSDPType type)
{
    GstSDPMessage *message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK || !message)
        return nullptr;
    return gst_webrtc_session_description_new(type, message);
}

// Janus's "display" of a feed: which user and stream it carries.
bool feedOwner(const QJsonObject &publisher, QString *userId, int *index)
{
    // Reads the JSON that attachPublisher() writes: {"uid": ..., "stream": 0 or the like}. A feed
    // with some other display text yields an empty user or the index -1, and the function then
    // returns false.
    const QJsonObject display =
        QJsonDocument::fromJson(publisher.value(QStringLiteral("display")).toString().toUtf8()).object();
    *userId = display.value(QStringLiteral("uid")).toString();
    *index = display.value(QStringLiteral("stream")).toInt(-1);
    return !userId->isEmpty() && (*index == kStreamIndexMain || *index == kStreamIndexScreen);
}

// Missing levels turn into empty objects, so callers can read fields from the result without
// checking the answer's shape first.
QJsonObject pluginData(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("plugindata")).toObject().value(QStringLiteral("data")).toObject();
}

// An empty string means no error. Janus answers a refused plugin request as an ordinary message
// with an error_code in it, so the callers of message() have to ask here.
QString pluginError(const QJsonObject &data)
{
    if (!data.contains(QStringLiteral("error_code")))
        return QString();
    return QStringLiteral("%1 (%2)")
        .arg(data.value(QStringLiteral("error")).toString())
        .arg(data.value(QStringLiteral("error_code")).toInt());
}

} // namespace

namespace {

// Two flows meet here. Outwards, setLocalSource() starts captures, whose frames go to the canvas
// and to the appsrc of each publisher. Inwards, joinMediaRoom() opens a session, the main
// publisher's join brings the list of feeds, and each feed becomes a subscriber. refreshCanvas()
// ties pictures to windows. A failure of a session, publisher or subscription pipeline goes
// through roomFailed(), which drops the room's media and tries again later.
class WebRtcMedia : public QObject, public MediaEngine
{
public:
    WebRtcMedia(const EngineOptions &options, MediaHost *host)
        : m_options(options)
        , m_host(host)
        , m_relay(std::make_shared<Relay>(this))
    {
        m_pollTimer = new QTimer(this);
        m_pollTimer->setInterval(m_options.canvasPollMs);
        connect(m_pollTimer, &QTimer::timeout, this, &WebRtcMedia::pollCanvases);
        m_statsTimer = new QTimer(this);
        // Only what was lost and the round trip come from these; once per
        // report is enough.
        m_statsTimer->setInterval(std::clamp(m_options.statsIntervalMs, 20, 2000));
        connect(m_statsTimer, &QTimer::timeout, this, &WebRtcMedia::requestStats);
        m_talkTimer = new QTimer(this);
        // talk() sets the loudness of the generated sound twenty times a second.
        m_talkTimer->setInterval(50);
        connect(m_talkTimer, &QTimer::timeout, this, &WebRtcMedia::talk);
    }

    ~WebRtcMedia() override { shutdown(); }

    // ------------------------------------------------------ MediaEngine

    void setLocalUser(const QString &userId, const QString &label) override
    {
        const bool changed = label != m_localLabel;
        m_localUser = userId;
        m_localLabel = label;
        if (changed && m_video[kStreamIndexMain].pipeline)
            applyLabel(m_video[kStreamIndexMain]);
    }

    void setLocalSource(int index, const LocalSource &source) override
    {
        if (index < 0 || index > 1 || m_stopped)
            return;
        Capture &video = m_video[index];
        Capture &audio = m_audio[index];
        // Worked out before the new source is stored below, as it compares against the old one. A
        // capture that failed has no pipeline, so the same source chosen again starts it again.
        const bool videoChanged = !video.pipeline || !(video.source == source);
        // Another microphone, or other processing for it (which webrtcdsp
        // takes only as it starts): its pipeline replaces the old one; the
        // publishers' sources stay, so the room sees one stream throughout.
        if (source.audio && audio.pipeline
            && (audio.source.microphone != source.microphone || audio.processing != processingFor(index, source)))
            stopCapture(audio);
        // Stop before start: both are queued on the capture's own worker in this order, so the old
        // pipeline has let go of the device before the new one opens it.
        if (source.video && videoChanged) {
            stopCapture(video);
            startVideoCapture(index, source);
        } else if (!source.video) {
            stopCapture(video);
        }
        // Stored before the microphone starts, because startAudioCapture() takes the device and
        // the audio profile from the capture and not from an argument.
        video.source = source;
        audio.source = source;
        if (source.audio && !audio.pipeline)
            startAudioCapture(index);
        else if (!source.audio)
            stopCapture(audio);
        // Publishers that already run keep their pipelines and connection; their encoders are set
        // to the new size and rates.
        for (auto &entry : m_rooms) {
            if (Publisher *p = entry.second->publishers[index].get())
                applyEncoder(*p, source);
        }
        refreshCanvas(StreamKey{QString(), QString(), index});
        if (m_audio[0].pipeline || m_audio[1].pipeline)
            m_talkTimer->start();
        else
            m_talkTimer->stop();
    }

    // The flip happens in one place or the other, not in both. Mirrored and sent: the capture
    // flips and the canvas shows it unchanged. Mirrored but not sent: the canvas flips and the
    // room sees the picture as captured. So both places have to be brought up to date here.
    void setMirror(bool mirrored, bool sent) override
    {
        m_mirrored = mirrored;
        m_mirrorSent = sent;
        applyMirror();
        refreshCanvas(StreamKey{QString(), QString(), kStreamIndexMain});
    }

    // When setAudioOutputDevice() returns false the running output is left alone. Without a
    // playback nothing has to be moved either.
    void setAudioOutput(const std::string &device) override
    {
        if (!setAudioOutputDevice(device))
            return;
        qCInfo(lcZentra).noquote() << "zentra: remote sound moves to"
                                   << (device.empty() ? QStringLiteral("the system's choice") : QString::fromStdString(device));
        if (m_playback)
            m_playback->moveOutput();
    }

    // Records the wish even when the room has no session yet. updatePublisher() acts on it at once
    // if it can, and is called again when the session opens and when the join is answered, so the
    // wish also survives a reconnect.
    void setPublished(const QString &roomId, int index, bool audio, bool video) override
    {
        if (index < 0 || index > 1)
            return;
        Room &room = roomFor(roomId);
        room.wantAudio[index] = audio;
        room.wantVideo[index] = video;
        updatePublisher(room, index);
    }

    void removeRoom(const QString &roomId) override
    {
        const auto it = m_rooms.find(roomId);
        if (it == m_rooms.end())
            return;
        // Torn down while the room is still in the map, as the canvas refresh at the end of
        // tearDown() looks streams up by room. Erasing it then makes callbacks that were already
        // on their way find nothing.
        tearDown(*it->second);
        m_rooms.erase(it);
        for (auto p = m_remotePublished.begin(); p != m_remotePublished.end();) {
            if (p->first.roomId == roomId)
                p = m_remotePublished.erase(p);
            else
                ++p;
        }
        refreshRemoteCanvases(roomId);
    }

    void joinMediaRoom(const QString &roomId, const QString &userId, const MediaAccess &access) override
    {
        if (m_stopped)
            return;
        Room &room = roomFor(roomId);
        // A second join for the same room starts afresh: the old session, publishers and
        // subscribers go first. What the client wants to publish stays in the Room and is applied
        // once the new session is ready.
        tearDown(room);
        room.userId = userId;
        room.access = access;
        room.hasAccess = true;
        room.retryMs = m_options.reconnectInitialMs;
        if (!gstHasElements({"webrtcbin", "nicesrc", "vp8enc", "vp8dec", "opusenc", "opusdec", "rtpvp8pay",
                             "rtpopuspay", "appsrc", "appsink", "level"},
                            "the call runs without pictures and sound")) {
            // Without these elements a retry cannot succeed, so access is withdrawn, which also
            // keeps the retry timer from opening a session.
            room.hasAccess = false;
            return;
        }
        openSession(room);
    }

    void setRemotePublished(const StreamKey &key, bool audio, bool video) override
    {
        // The map serves as the list of known users too, even for one who publishes nothing. Only
        // a new entry can change how many others there are, so a mere change of audio or video
        // does not reconsider the layers.
        const bool known = m_remotePublished.count(key) > 0;
        m_remotePublished[key] = {audio, video};
        // The probes on the streaming threads read these two flags, so muting takes effect without
        // touching the pipeline.
        for (Subscriber *s : subscribersOf(key)) {
            s->link->audioOn = audio;
            s->link->videoOn = video;
        }
        refreshCanvas(key);
        if (!known)
            membersChanged(key.roomId);
    }

    // Forgets what the user published. The subscription itself is not ended here; that happens
    // when Janus reports the feed as gone, in onPublisherEvent(), or its own handle reports a
    // hangup.
    void removeRemote(const QString &roomId, const QString &userId) override
    {
        for (int index = 0; index < 2; ++index) {
            const StreamKey key{roomId, userId, index};
            m_remotePublished.erase(key);
            refreshCanvas(key);
        }
        membersChanged(roomId);
    }

    // How many others the engine core knows in the room, publishing or not.
    int othersIn(const QString &roomId) const
    {
        // Counts main-stream entries and leaves the screens out, so that a user who shares a
        // screen counts once.
        int n = 0;
        for (const auto &entry : m_remotePublished)
            n += entry.first.roomId == roomId && entry.first.index == kStreamIndexMain;
        return n;
    }

    // Janus does not tell a publisher who takes which of its streams; what
    // both sides know alike is who is in the room. With one other person
    // there is one picture to draw, and it is drawn large: the smaller
    // pictures are of use from two others on (a grid of tiles). The
    // subscriptions follow the same count, so that none asks for a picture
    // that is not being made.
    bool layersWanted(const QString &roomId) const
    {
        return m_options.videoLayers && othersIn(roomId) >= 2;
    }

    // The subscriptions and the publisher are reconsidered together, because both follow
    // layersWanted(): a subscription moves to the top layer when the smaller ones are about to be
    // closed.
    void membersChanged(const QString &roomId)
    {
        const auto it = m_rooms.find(roomId);
        if (it == m_rooms.end())
            return;
        for (auto &entry : it->second->subscribers)
            chooseLayer(*entry.second);
        updateLayers(*it->second);
    }

    // Opens the smaller pictures at once when they can be wanted; closes
    // them a while after they no longer can, by when the subscriptions
    // have moved to the top one (they switch at its next key frame).
    void updateLayers(Room &room)
    {
        Publisher *p = room.publishers[kStreamIndexMain].get();
        if (!p || !p->layerValves[0] || !p->control)
            return;
        const bool wanted = layersWanted(room.roomId);
        // Every call past the first check makes an earlier delayed closing stale. A pause
        // scheduled with 7 finds 8 here after someone has joined again and gives up; a second
        // reason to close starts the delay anew.
        ++p->layersOffPending;
        if (wanted == p->layersOn)
            return;
        if (!wanted) {
            const int pending = p->layersOffPending;
            const QString roomId = room.roomId;
            QTimer::singleShot(kLayersOffDelayMs, this, [this, roomId, pending] {
                // Three seconds later the room may be gone or its publisher replaced, so both are
                // looked up again by room id instead of being kept as pointers.
                const auto it = m_rooms.find(roomId);
                Publisher *p = it == m_rooms.end() ? nullptr : it->second->publishers[kStreamIndexMain].get();
                if (!p || p->layersOffPending != pending || !p->layerValves[0] || layersWanted(roomId))
                    return;
                setLayersOn(*p, false);
            });
            return;
        }
        setLayersOn(*p, true);
    }

    // Expects a publisher with control and layer valves, as updateLayers() has checked and
    // startPublisher() has set up. The control is told first, then the valves before the smaller
    // scalers are opened or closed.
    void setLayersOn(Publisher &p, bool on)
    {
        qCDebug(lcZentra) << "zentra: smaller pictures" << (on ? "on" : "off");
        p.layersOn = on;
        p.control->setLayersActive(on);
        for (int i = 0; i < kVideoLayers - 1; ++i) {
            g_object_set(p.layerValves[i], "drop", on ? FALSE : TRUE, nullptr);
            if (!on || !p.layerEncoders[i])
                continue;
            // Whoever asked for it waits for its first key frame.
            GstPad *pad = gst_element_get_static_pad(p.layerEncoders[i], "sink");
            // The event enters at the encoder's sink pad and makes it start with a key frame;
            // otherwise a receiver would drop the layer's pictures until the encoder's next
            // regular one.
            gst_pad_send_event(pad, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE,
                                                                                  GST_CLOCK_TIME_NONE,
                                                                                  GST_CLOCK_TIME_NONE, TRUE, 0));
            gst_object_unref(pad);
        }
    }

    void setCanvas(const StreamKey &key, const VideoCanvas &canvas) override
    {
        const auto window = reinterpret_cast<uintptr_t>(canvas.view);
        auto it = m_canvases.find(key);
        // No window, or another one than before, ends the old binding. The same window keeps its
        // view, so that resizing or changing the render mode does not blank the picture.
        if (it != m_canvases.end() && (!window || it->second.view->window() != window)) {
            // The streams lose their target before the view is cleared, so that no newly captured
            // or decoded picture is sent to a view that is about to be destroyed.
            unbindTarget(key);
            it->second.view->clear(x());
            m_canvases.erase(it);
            it = m_canvases.end();
        }
        if (window) {
            if (it == m_canvases.end()) {
                Canvas c;
                c.view = std::make_unique<CanvasView>(window, canvas.background_color);
                it = m_canvases.emplace(key, std::move(c)).first;
            } else {
                // Handed the same window again: the client has just placed
                // or resized it, so the picture fits it now rather than at
                // the next poll.
                it->second.view->follow(x());
            }
            // A window handed in again counts as present, even if an earlier poll found it gone.
            it->second.gone = false;
            it->second.renderMode = canvas.render_mode;
            refreshCanvas(key);
        }
        // Polling follows windows that move, change size or vanish; without canvases there is
        // nothing to follow.
        if (m_canvases.empty())
            m_pollTimer->stop();
        else if (!m_pollTimer->isActive())
            m_pollTimer->start();
    }

    // Reports what has happened since the previous call and then moves the baseline, so two
    // callers for the same room would each see a part. Publishers without a pipeline are left out.
    QVector<LocalStreamReport> takeLocalReport(const QString &roomId, int intervalMs) override
    {
        QVector<LocalStreamReport> out;
        const auto it = m_rooms.find(roomId);
        if (it == m_rooms.end())
            return out;
        // At least 1 ms, so that an interval of zero or less does not divide by zero.
        const double seconds = std::max(1, intervalMs) / 1000.0;
        for (int index = 0; index < 2; ++index) {
            Publisher *p = it->second->publishers[index].get();
            if (!p || !p->pipeline)
                continue;
            const RtpTotals now = p->link->totals();
            const int encoded = p->link->frames;
            // This counter belongs to the capture's link and begins at zero with each new capture.
            // After a change of camera the difference would be negative; the max() further down
            // turns it into 0.
            const int captured = m_video[index].link ? m_video[index].link->frames.load() : 0;
            LocalStreamReport r;
            r.index = index;
            // Bytes to kilobits per second: 50000 bytes in an interval of 2000 ms are 50000 * 8 /
            // 1000 / 2 = 200 kbps.
            r.audioKbps = std::max<qint64>(0, qint64(now.audioBytes - p->reported.audioBytes)) * 8.0 / 1000.0 / seconds;
            r.videoKbps = std::max<qint64>(0, qint64(now.videoBytes - p->reported.videoBytes)) * 8.0 / 1000.0 / seconds;
            r.sentFrameRate = static_cast<int>(std::lround(std::max(0, encoded - p->reportedFrames) / seconds));
            r.inputFrameRate =
                static_cast<int>(std::lround(std::max(0, captured - p->reportedCaptured) / seconds));
            r.renderFrameRate = localCanvasShowing(index) ? r.inputFrameRate : 0;
            r.width = m_video[index].pipeline ? m_video[index].source.width : 0;
            r.height = m_video[index].pipeline ? m_video[index].source.height : 0;
            r.encodedFrames = encoded;
            // Being published is not enough: a microphone that failed to start has no pipeline,
            // and the stream then counts as not sending.
            r.audioSending = p->audio && m_audio[index].pipeline;
            r.videoSending = p->video && m_video[index].pipeline;
            r.rttMs = now.rttMs >= 0 ? static_cast<int>(std::lround(now.rttMs)) : -1;
            const qint64 packets = (now.audioPackets - p->reported.audioPackets) + (now.videoPackets - p->reported.videoPackets);
            const qint64 lost = (now.audioLost - p->reported.audioLost) + (now.videoLost - p->reported.videoLost);
            r.loss = lossOf(packets, lost);
            p->reported = now;
            p->reportedFrames = encoded;
            p->reportedCaptured = captured;
            out << r;
        }
        return out;
    }

    // Works like takeLocalReport(), once per subscription. The round trip is the room's, taken
    // from the publishers, since lossFrom() records one for outgoing connections only.
    QVector<RemoteStreamReport> takeRemoteReport(const QString &roomId, int intervalMs) override
    {
        QVector<RemoteStreamReport> out;
        const auto it = m_rooms.find(roomId);
        if (it == m_rooms.end())
            return out;
        const double seconds = std::max(1, intervalMs) / 1000.0;
        const int rtt = roomRtt(*it->second);
        for (auto &entry : it->second->subscribers) {
            Subscriber &s = *entry.second;
            if (!s.pipeline)
                continue;
            const RtpTotals now = s.link->totals();
            const int frames = s.link->frames;
            const int stalls = s.link->stalls;
            const int stallMs = s.link->stallMs;
            RemoteStreamReport r;
            r.userId = s.key.userId;
            r.index = s.key.index;
            r.audioKbps = std::max<qint64>(0, qint64(now.audioBytes - s.reported.audioBytes)) * 8.0 / 1000.0 / seconds;
            r.videoKbps = std::max<qint64>(0, qint64(now.videoBytes - s.reported.videoBytes)) * 8.0 / 1000.0 / seconds;
            r.frameRate = static_cast<int>(std::lround(std::max(0, frames - s.reportedFrames) / seconds));
            // The size of the last picture stays in the link after pictures stop, so it is
            // reported only if frames came in this interval.
            r.width = r.frameRate > 0 ? s.link->width.load() : 0;
            r.height = r.frameRate > 0 ? s.link->height.load() : 0;
            r.audioLoss = lossOf(now.audioPackets - s.reported.audioPackets, now.audioLost - s.reported.audioLost);
            r.videoLoss = lossOf(now.videoPackets - s.reported.videoPackets, now.videoLost - s.reported.videoLost);
            r.stallCount = stalls - s.reportedStalls;
            r.stallMs = stallMs - s.reportedStallMs;
            r.rttMs = rtt;
            // Our way to the media server and the sender's are alike on one
            // server; the jitter buffer adds its hold-back.
            r.e2eDelayMs = rtt >= 0 ? rtt + kJitterMs : 0;
            r.receivingAudio = now.audioBytes > s.reported.audioBytes;
            r.receivingVideo = now.videoBytes > s.reported.videoBytes;
            // The baseline moves even when the stream is left out below for having received
            // nothing. Otherwise stalls and losses of a silent stretch would be charged to the
            // first interval after it.
            s.reported = now;
            s.reportedFrames = frames;
            s.reportedStalls = stalls;
            s.reportedStallMs = stallMs;
            if (r.receivingAudio || r.receivingVideo)
                out << r;
        }
        return out;
    }

    int localAudioLevel(int index, int *nonlinear) override
    {
        *nonlinear = 0;
        if (index < 0 || index > 1 || !m_audio[index].pipeline)
            return 0;
        const int linear = freshLevel(*m_audio[index].link);
        *nonlinear = nonlinearFromLinear(linear);
        return linear;
    }

    QVector<RemoteLevel> remoteAudioLevels() override
    {
        QVector<RemoteLevel> out;
        for (auto &room : m_rooms) {
            for (auto &entry : room.second->subscribers) {
                Subscriber &s = *entry.second;
                if (!s.link->audioOn || !s.link->gotAudio)
                    continue;
                // A stream with no fresh level is left out of the list, unlike in
                // localAudioLevel(), which reports 0 for it.
                const qint64 at = s.link->levelAt;
                if (at == 0 || nowMs() - at > kLevelFreshMs)
                    continue;
                const int linear = freshLevel(*s.link);
                out << RemoteLevel{s.key, linear, nonlinearFromLinear(linear)};
            }
        }
        return out;
    }

    // Runs once; the destructor calls it again to no effect. The order matters: rooms go before
    // captures, because disposing of a publisher takes its sources off the captures' links, and
    // canvases go after both, when no stream has a target in them.
    void shutdown() override
    {
        if (m_stopped)
            return;
        // Set before the rooms are torn down. It stops setLocalSource(), joinMediaRoom() and
        // roomFailed() from starting anything new while things are being taken apart.
        m_stopped = true;
        m_pollTimer->stop();
        m_statsTimer->stop();
        m_talkTimer->stop();
        for (auto &entry : m_rooms)
            tearDown(*entry.second);
        m_rooms.clear();
        for (int i = 0; i < 2; ++i) {
            stopCapture(m_video[i]);
            stopCapture(m_audio[i]);
        }
        m_canvases.clear();
        // After the subscriptions that fed it; a microphone's canceller
        // still starting or stopping holds a reference to the probe.
        m_playback.reset();
        // Workers left behind by a stuck device may still post after this; the relay then drops
        // what they say.
        m_relay->close();
        // The notifier watches the connection's file descriptor, so it has to go before the
        // connection closes it.
        delete m_xEvents;
        m_xEvents = nullptr;
        m_x.reset();
    }

    // ---------------------------------------- posted from GStreamer threads

    // See CanvasView::start() on why the mirror is set on the running
    // element.
    void onCaptureStarted(quint64 id)
    {
        const Capture &c = m_video[kStreamIndexMain];
        if (c.link && c.link->id == id)
            applyMirror();
    }

    // Called for captures of pictures and of sound alike. The id belongs to one link, so at most
    // one of the four comparisons holds; for sound the width and height are 0 and not used.
    void onFirstCaptured(quint64 id, int width, int height)
    {
        for (int index = 0; index < 2; ++index) {
            if (m_video[index].link && m_video[index].link->id == id)
                m_host->mediaFirstLocalVideoFrame(index, width, height);
            if (m_audio[index].link && m_audio[index].link->id == id)
                m_host->mediaFirstLocalAudioFrame(index);
        }
    }

    void onFirstDecoded(quint64 id, int width, int height)
    {
        if (Subscriber *s = subscriberById(id))
            m_host->mediaFirstRemoteVideoFrame(s->key, width, height);
    }

    void onVideoArrived(quint64 id)
    {
        if (Subscriber *s = subscriberById(id))
            m_host->mediaRemoteVideoArrives(s->key);
    }

    // `late`: the gathering's time is up; what is not there now will not be.
    void onGathered(quint64 id, bool late = false)
    {
        Room *room = nullptr;
        // Stays true when the id belongs to nobody any more. `room` is null in that case, and the
        // failure below must not be reached.
        bool sent = true;
        if (Publisher *p = publisherById(id, &room))
            sent = sendOffer(*room, *p);
        else if (Subscriber *s = subscriberById(id, &room))
            sent = sendAnswer(*room, *s);
        if (!sent && late)
            roomFailed(*room, QStringLiteral("no session description after %1 ms").arg(kGatherTimeoutMs));
    }

    // Media flows again: the next outage is news again.
    void onLinkUp(quint64 id)
    {
        // Publishers decide whether a room counts as connected: a subscription that comes up does
        // not clear the outage or reset the pause between attempts.
        Room *room = nullptr;
        if (!publisherById(id, &room))
            return;
        if (room->down)
            qCInfo(lcZentra) << "zentra: media of room" << room->roomId << "is back";
        room->down = false;
        room->retryMs = m_options.reconnectInitialMs;
    }

    void onLinkFailed(quint64 id, const QString &reason)
    {
        // One failed connection takes the whole room down, whether it was a publisher's or a
        // subscription's, and the next attempt rebuilds everything. An id found in no room may be
        // a capture's; that touches just the one device and leaves the room connected.
        Room *room = nullptr;
        if (publisherById(id, &room) || subscriberById(id, &room)) {
            roomFailed(*room, reason);
            return;
        }
        for (int index = 0; index < 2; ++index) {
            for (Capture *c : {&m_video[index], &m_audio[index]}) {
                if (c->link && c->link->id == id) {
                    qCWarning(lcZentra) << "zentra: capture failed:" << reason;
                    // Set by the bus handler when GStreamer named a reason. A start that failed
                    // without an error message still needs some error to report, hence the general
                    // one.
                    const int error = c->link->deviceError;
                    captureFailed(*c, error == kMediaDeviceErrorOK ? kMediaDeviceErrorDeviceFailure
                                                                   : MediaDeviceError(error));
                }
            }
        }
    }

private:
    // Opens the X connection on first use and keeps the object even if the connection failed, so
    // the attempt is made once. The result may be null when there is no X11, and may be a
    // connection that is not ok(); haveX() checks for both.
    XConnection *x()
    {
        if (!m_x && x11Available()) {
            m_x = std::make_unique<XConnection>();
            if (m_x->ok()) {
                // Canvases hear of their windows' exposes on it.
                m_xEvents = new QSocketNotifier(m_x->fd(), QSocketNotifier::Read, this);
                connect(m_xEvents, &QSocketNotifier::activated, this, &WebRtcMedia::takeXEvents);
            }
        }
        return m_x.get();
    }

    void takeXEvents()
    {
        if (!m_x)
            return;
        // Events are read once for all canvases; each takes the exposes of its own window, and
        // what is left is dropped so that the queue does not grow.
        m_x->readEvents();
        for (auto &entry : m_canvases) {
            if (!entry.second.gone)
                entry.second.view->takeExposes(m_x.get());
        }
        m_x->dropEvents();
    }

    // An X server to capture from, not just Xlib in the build.
    bool haveX()
    {
        XConnection *c = x();
        return c && c->ok();
    }

    // Numbers start at 1 and go up by one, so two links of this engine do not share an id. Called
    // on the engine thread, which is why the counter needs no atomic.
    LinkRef newLink(bool outgoing)
    {
        auto link = std::make_shared<Link>();
        link->relay = m_relay;
        link->id = ++m_nextId;
        link->outgoing = outgoing;
        return link;
    }

    // Finds the room or makes an empty one; setPublished() may well come before joinMediaRoom().
    // The returned reference stays valid until the room is removed, as the map holds pointers.
    Room &roomFor(const QString &roomId)
    {
        auto it = m_rooms.find(roomId);
        if (it == m_rooms.end()) {
            auto room = std::make_unique<Room>();
            room->roomId = roomId;
            room->retry = new QTimer(this);
            room->retry->setSingleShot(true);
            connect(room->retry, &QTimer::timeout, this, [this, roomId] {
                const auto r = m_rooms.find(roomId);
                // The timer may fire after the room was removed, lost its access or was joined
                // anew; a session that already exists must not be replaced here.
                if (r != m_rooms.end() && r->second->hasAccess && !r->second->session)
                    openSession(*r->second);
            });
            it = m_rooms.emplace(roomId, std::move(room)).first;
        }
        return *it->second;
    }

    // The map is keyed by feed, so more than one entry can name the same user and stream. The
    // pointers returned are good until a subscriber is removed from the room.
    std::vector<Subscriber *> subscribersOf(const StreamKey &key)
    {
        std::vector<Subscriber *> out;
        const auto room = m_rooms.find(key.roomId);
        if (room == m_rooms.end())
            return out;
        for (auto &entry : room->second->subscribers) {
            if (entry.second->key == key)
                out.push_back(entry.second.get());
        }
        return out;
    }

    // The way back from a posted id to its owner. *roomOut is written only on a hit, so callers
    // may use the room only after checking the result.
    Subscriber *subscriberById(quint64 id, Room **roomOut = nullptr)
    {
        for (auto &room : m_rooms) {
            for (auto &entry : room.second->subscribers) {
                if (entry.second->link && entry.second->link->id == id) {
                    if (roomOut)
                        *roomOut = room.second.get();
                    return entry.second.get();
                }
            }
        }
        return nullptr;
    }

    // The counterpart of subscriberById() for publishers, with the same rule for *roomOut. Slots
    // without a publisher are passed over.
    Publisher *publisherById(quint64 id, Room **roomOut = nullptr)
    {
        for (auto &room : m_rooms) {
            for (auto &p : room.second->publishers) {
                if (p && p->link && p->link->id == id) {
                    if (roomOut)
                        *roomOut = room.second.get();
                    return p.get();
                }
            }
        }
        return nullptr;
    }

    // The level on the 0..255 scale, or 0 if the last report is older than kLevelFreshMs or none
    // has come. A stopped stream thus falls silent in the reports by itself.
    int freshLevel(Link &link) const
    {
        const qint64 at = link.levelAt;
        if (at == 0 || nowMs() - at > kLevelFreshMs)
            return 0;
        return linearFromDb(link.levelCentiDb / 100.0);
    }

    // The longest round trip among the room's publishers, in whole milliseconds, or -1 before the
    // first one is known. Read under each link's mutex, since the statistics callback writes it on
    // another thread.
    int roomRtt(Room &room)
    {
        double rtt = -1;
        for (auto &p : room.publishers) {
            if (p && p->link) {
                std::lock_guard<std::mutex> lock(p->link->mutex);
                rtt = std::max(rtt, p->link->rttMs);
            }
        }
        return rtt >= 0 ? static_cast<int>(std::lround(rtt)) : -1;
    }

    // ------------------------------------------------------------ capture

    void startVideoCapture(int index, const LocalSource &s)
    {
        if (!gstHasElements({"videotestsrc", "textoverlay", "clockoverlay", "appsink", "videoconvert", "videoscale",
                             "videorate"},
                            "the camera and screen stay dark"))
            return;
        char description[1024];
        // Rounded down to an even number, as I420 keeps its colour planes at half the size: 641
        // becomes 640. startPublisher() and applyEncoder() apply the same limits, so that capture
        // and encoder agree on the shape.
        const int width = std::clamp(s.width, 16, 4096) & ~1;
        const int height = std::clamp(s.height, 16, 4096) & ~1;
        const int fps = std::clamp(s.frameRate, 1, 60);
        // One frame is kept and an older one is dropped: a consumer that falls behind gets the
        // newest picture instead of a growing delay. The name "out" is what startCapturePipeline()
        // looks for.
        const char *tail = "appsink name=out sync=false max-buffers=1 drop=true";
        Capture &c = m_video[index];
        if (index == kStreamIndexMain) {
            CameraRequest request;
            request.device = s.camera.empty() ? std::string(kVirtualCameraId) : s.camera;
            request.width = width;
            request.height = height;
            request.frameRate = fps;
            request.motion = m_options.generatedMotion;
            request.beauty = s.beauty;
            c.pipeline = buildCameraPipeline(request);
            if (!c.pipeline) {
                m_host->mediaCaptureFailed(true, request.device, kMediaDeviceErrorDeviceNotFound);
                return;
            }
        } else if ((s.screenType == kScreenCaptureSourceTypeWindow || s.screenType == kScreenCaptureSourceTypeScreen)
                   && haveX()) {
            // A window alone, without what covers it or lies around it; a
            // screen whole. Either keeps its proportions inside the stream's
            // size, with black beside it.
            const std::string display = captureDisplayName(x(), s.screenType, s.screenId);
            // Left empty for a whole screen, so that no window id gets into the description.
            char window[48] = "";
            if (s.screenType == kScreenCaptureSourceTypeWindow)
                std::snprintf(window, sizeof window, " xid=%lu", static_cast<unsigned long>(s.screenId));
            std::snprintf(description, sizeof description,
                          "ximagesrc name=src display-name=\"%s\"%s use-damage=false ! videoconvert ! videoscale"
                          " ! videorate ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1,"
                          "pixel-aspect-ratio=1/1 ! %s",
                          display.c_str(), window, width, height, fps, tail);
        } else {
            // No X server: a generated screen.
            std::snprintf(description, sizeof description,
                          "videotestsrc name=src is-live=true pattern=spokes"
                          " ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1"
                          " ! textoverlay name=label halignment=left valignment=top shaded-background=true"
                          " ! clockoverlay halignment=right valignment=top shaded-background=true ! %s",
                          width, height, fps, tail);
        }
        // The camera branch has already built its pipeline; the two screen branches only wrote a
        // description.
        if (index != kStreamIndexMain)
            c.pipeline = gstPipeline(description, "the video capture");
        if (!c.pipeline)
            return;
        // A new link for each start, so that messages and timers of an earlier pipeline no longer
        // match this capture.
        c.link = newLink(true);
        c.source = s;
        if (GstElement *src = gst_bin_get_by_name(GST_BIN(c.pipeline), "src")) {
            if (GstElementFactory *f = gst_element_get_factory(src);
                f && std::strcmp(GST_OBJECT_NAME(f), "ximagesrc") == 0) {
                // Set only when the source really is ximagesrc. It makes startCapturePipeline()
                // and stopCapture() change the state directly, with the calls to the screen gate
                // around it, in place of queueing the change.
                c.xframes = std::make_shared<XCaptureGate::Capture>();
                GstPad *pad = gst_element_get_static_pad(src, "src");
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onScreenFrame,
                                  new std::shared_ptr<XCaptureGate::Capture>(c.xframes), [](gpointer data) {
                                      delete static_cast<std::shared_ptr<XCaptureGate::Capture> *>(data);
                                  });
                gst_object_unref(pad);
            }
            gst_object_unref(src);
        }
        applyLabel(c);
        startCapturePipeline(c);
        // On the running element: see CanvasView::start().
        applyMirror();
    }

    void startAudioCapture(int index)
    {
        // Takes the device and profile from c.source, which the caller has set. The screen's sound
        // has no device: it is a generated tone and goes without voice processing.
        Capture &c = m_audio[index];
        // The virtual microphone's tone talks (see talk()); the screen's
        // sound is a steadier, higher one.
        const std::string device = index == kStreamIndexMain
            ? (c.source.microphone.empty() ? std::string(kVirtualMicrophoneId) : c.source.microphone)
            : std::string();
        c.processing = processingFor(index, c.source);
        // The probe exists before the canceller starts, which looks it up
        // once, as it starts.
        const std::string chain =
            voiceProcessingChain(c.processing, c.processing.on ? playback().probeName() : std::string());
        // The main tone's pitch is 220 plus a remainder below 120, so between 220 and 339, chosen
        // by the user's id; the screen's is 660. Sound comes in pieces of at least 10 ms, given in
        // nanoseconds.
        c.pipeline = buildMicrophonePipeline(
            device, index == kStreamIndexMain ? 220 + static_cast<int>(qHash(m_localUser) % 120) : 660,
            static_cast<long long>(std::max(10, m_options.audioFrameMs)) * GST_MSECOND, chain);
        if (!c.pipeline) {
            if (index == kStreamIndexMain)
                m_host->mediaCaptureFailed(false, device, kMediaDeviceErrorDeviceNotFound);
            return;
        }
        if (c.processing.on) {
            // The canceller is set up with delay-agnostic=false and matches playback and capture
            // by their time stamps, so this pipeline has to run on the same clock as the playback.
            useVoiceClock(c.pipeline);
            qCInfo(lcZentra).noquote()
                << "zentra: the microphone" << QString::fromStdString(device) << "goes through"
                << (playback().probeName().empty() ? QStringLiteral("no echo cancellation,")
                                                   : QStringLiteral("echo cancellation,"))
                << QStringLiteral("noise suppression (level %1)").arg(c.processing.noiseSuppression)
                << (c.processing.gainControl ? "and gain control" : "without gain control");
        } else if (index == kStreamIndexMain && device != kVirtualMicrophoneId) {
            qCInfo(lcZentra).noquote() << "zentra: the microphone" << QString::fromStdString(device)
                                       << "is sent unprocessed";
        }
        c.link = newLink(true);
        // Null when the pipeline has no such element; talk() then passes this capture by. The
        // reference is given back in stopCapture().
        c.talk = gst_bin_get_by_name(GST_BIN(c.pipeline), "talk");
        startCapturePipeline(c);
        // Sets the loudness at once instead of leaving it to the timer's next tick.
        talk();
    }

    // Only a real main microphone: see buildMicrophonePipeline().
    static VoiceProcessing processingFor(int index, const LocalSource &s)
    {
        // An empty name or the virtual microphone's means generated sound. That gets a
        // VoiceProcessing with `on` false, as does the screen's sound, and such a value compares
        // equal to any other that is off.
        const bool real = index == kStreamIndexMain && !s.microphone.empty() && s.microphone != kVirtualMicrophoneId;
        return real ? voiceProcessingFor(s.audioProfile) : VoiceProcessing();
    }

    // Made when first needed, by a subscription or by a processed microphone, and then shared. A
    // call that neither receives nor cancels echo opens no sound output.
    AudioPlayback &playback()
    {
        if (!m_playback)
            m_playback = std::make_unique<AudioPlayback>();
        return *m_playback;
    }

    // The sample callback and the bus handler are in place before the state changes, so that
    // neither the first frame nor an early error is missed. The same goes for the publishers'
    // sources.
    void startCapturePipeline(Capture &c)
    {
        GstElement *sink = gst_bin_get_by_name(GST_BIN(c.pipeline), "out");
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = &WebRtcMedia::onCapturedSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, hold(c.link), release);
        gst_object_unref(sink);
        watchBus(c.pipeline, c.link);
        // Publishers already there take this capture from now on.
        for (auto &room : m_rooms) {
            for (auto &p : room.second->publishers) {
                if (p && p->pipeline)
                    connectCaptures(*p);
            }
        }
        if (c.xframes) {
            // Its first frame comes without a gap before it; the screen
            // gate counts on the state changing here, and X answers fast.
            c.xframes->start();
            // The screen is started here on the engine thread, so a failure is known at once and
            // handled directly. The branch returns without a start timer.
            if (gst_element_set_state(c.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
                qCWarning(lcZentra) << "zentra: a capture does not start";
                const int error = c.link->deviceError;
                captureFailed(c,
                              error == kMediaDeviceErrorOK ? kMediaDeviceErrorDeviceFailure : MediaDeviceError(error));
            }
            return;
        }
        // The task gets a reference of its own: stopCapture() may give up the capture's pipeline
        // while the start still waits in the queue.
        GstElement *pipeline = GST_ELEMENT(gst_object_ref(c.pipeline));
        LinkRef link = c.link;
        if (!c.states)
            c.states = std::make_unique<CaptureStates>();
        // Runs on the capture's worker thread. It uses just the pipeline reference and the link
        // and leaves the Capture alone, which belongs to the engine thread; the outcome goes back
        // through the relay as an id.
        c.states->post([pipeline, link] {
            link->starting = true;
            if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
                const quint64 id = link->id;
                link->relay->post(
                    [id](WebRtcMedia *m) { m->onLinkFailed(id, QStringLiteral("the capture does not start")); });
            } else {
                const quint64 id = link->id;
                link->relay->post([id](WebRtcMedia *m) { m->onCaptureStarted(id); });
            }
            gst_object_unref(pipeline);
        });
        watchCaptureStart(link->id);
    }

    void watchCaptureStart(quint64 id)
    {
        // The timer carries an id, not a pointer. If the capture was stopped or replaced in the
        // meantime, no link matches and nothing happens.
        QTimer::singleShot(kCaptureStartBoundMs, this, [this, id] {
            for (Capture *c : {&m_video[0], &m_video[1], &m_audio[0], &m_audio[1]}) {
                // A first frame ends the watch: it is the proof that the device works.
                if (!c->link || c->link->id != id || c->link->firstFrame)
                    continue;
                // Still behind a stuck start before it, which ends with
                // PipeWire's own wait: it gets a bound of its own.
                if (!c->link->starting) {
                    watchCaptureStart(id);
                    continue;
                }
                // A source may start without failing and yet wait for its
                // device's stream for good: only a frame tells.
                qCWarning(lcZentra) << "zentra: a capture gives nothing within" << kCaptureStartBoundMs << "ms";
                const int error = c->link->deviceError;
                captureFailed(*c, error == kMediaDeviceErrorOK ? kMediaDeviceErrorDeviceFailure
                                                               : MediaDeviceError(error));
            }
        });
    }

    // A main camera or microphone that failed says so; the pipeline goes,
    // so that nothing keeps running on a device that is gone.
    void captureFailed(Capture &c, MediaDeviceError error)
    {
        // The capture is told apart by its address, so the reference must be to one of the four
        // members and not to a copy.
        const int index = (&c == &m_video[kStreamIndexScreen] || &c == &m_audio[kStreamIndexScreen])
            ? kStreamIndexScreen
            : kStreamIndexMain;
        const bool video = &c == &m_video[index];
        const std::string device = video ? c.source.camera : c.source.microphone;
        stopCapture(c);
        refreshCanvas(StreamKey{QString(), QString(), index});
        // The host hears of it last, when the pipeline is gone and the canvas cleared, so it can
        // choose another device from within this call.
        if (index == kStreamIndexMain)
            m_host->mediaCaptureFailed(video, device, error);
    }

    // Does nothing without a pipeline, so callers need not ask. When it returns the capture is
    // ready for a new start, though the old pipeline may still be stopping on the worker.
    void stopCapture(Capture &c)
    {
        if (!c.pipeline)
            return;
        if (c.xframes) {
            // The gate hears of the stop before and after the state change. Setting a screen
            // pipeline to NULL happens here and waits for its streaming thread; the queued task
            // below then merely repeats it and lets the pipeline go.
            c.xframes->stopping();
            gst_element_set_state(c.pipeline, GST_STATE_NULL);
            c.xframes->stop();
        }
        c.xframes.reset();
        // From here an error of the dying pipeline is not reported, so that stopping a capture is
        // not taken for a failure of it.
        unwatchBus(c.pipeline);
        if (c.talk)
            gst_object_unref(c.talk);
        c.talk = nullptr;
        // Its last frames, until it stops, go nowhere: a capture after it
        // may already feed the same publishers.
        c.link->clearOutputs();
        // Behind its start, which may still be under way.
        GstElement *pipeline = c.pipeline;
        // A screen capture was started without a worker, so there may be none yet.
        if (!c.states)
            c.states = std::make_unique<CaptureStates>();
        // The capture's reference passes to the task, which drops it after the stop. c.pipeline is
        // cleared below without an unref for this reason.
        c.states->post([pipeline] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        });
        c.pipeline = nullptr;
        // The streaming thread may still hold the link through its callbacks. The engine has
        // forgotten the id, so what they post finds no capture.
        c.link.reset();
    }

    void applyLabel(Capture &c)
    {
        GstElement *label = gst_bin_get_by_name(GST_BIN(c.pipeline), "label");
        if (!label)
            return;
        const QString name = m_localLabel.isEmpty() ? m_localUser : m_localLabel;
        const int index = &c == &m_video[kStreamIndexScreen] ? kStreamIndexScreen : kStreamIndexMain;
        const QByteArray text = (index == kStreamIndexScreen ? QStringLiteral("%1 (screen)").arg(name) : name).toUtf8();
        // Away from the edges, which the tiles crop when they fill.
        char font[48];
        // The text grows with the picture: 720 lines give size 40, and the result stays between 8
        // and 48. The margins at 1280x720 are 80 and 90 pixels.
        std::snprintf(font, sizeof font, "Sans Bold %d", std::clamp(c.source.height / 18, 8, 48));
        const int xpad = c.source.width / 16;
        const int ypad = c.source.height / 8;
        g_object_set(label, "text", text.constData(), "font-desc", font, "xpad", xpad, "ypad", ypad, nullptr);
        gst_object_unref(label);
        // The clock gets the same font and margins as the name, where the pipeline has one under
        // this name.
        if (GstElement *clock = gst_bin_get_by_name(GST_BIN(c.pipeline), "clock")) {
            g_object_set(clock, "font-desc", font, "xpad", xpad, "ypad", ypad, nullptr);
            gst_object_unref(clock);
        }
    }

    // Mirroring what is sent happens at the capture, under the name and the
    // clock, so that they stay readable; the local canvas then shows it
    // as it is.
    void applyMirror()
    {
        Capture &c = m_video[kStreamIndexMain];
        if (!c.pipeline)
            return;
        // A pipeline without an element named "mirror" is left as it is. Setting "none" matters as
        // much as the flip, since this also runs when mirroring is turned off.
        if (GstElement *mirror = gst_bin_get_by_name(GST_BIN(c.pipeline), "mirror")) {
            gst_util_set_object_arg(G_OBJECT(mirror), "method",
                                    m_mirrored && m_mirrorSent ? "horizontal-flip" : "none");
            gst_object_unref(mirror);
        }
    }

    void talk()
    {
        const double seconds = nowMs() / 1000.0;
        for (int index = 0; index < 2; ++index) {
            Capture &c = m_audio[index];
            if (!c.talk)
                continue;
            // The loudness depends on the time, and for the main stream on the user too. It is set
            // as a volume between 0 and 1 on the generated sound.
            const AudioLevel level =
                index == kStreamIndexMain ? speechLevel(m_localUser, seconds) : systemSoundLevel(seconds);
            g_object_set(c.talk, "volume", level.linear / 255.0, nullptr);
        }
    }

    // Local streams are kept under an empty room and user id, so the index alone names them.
    bool localCanvasShowing(int index) const
    {
        const auto it = m_canvases.find(StreamKey{QString(), QString(), index});
        return it != m_canvases.end() && it->second.view->showing();
    }

    // -------------------------------------------------------- media room

    void openSession(Room &room)
    {
        // The handlers below capture the room's id and not the reference, as the room can be
        // removed while the session still has signals to deliver.
        const QString roomId = room.roomId;
        room.session = new JanusSession(room.access.url, room.access.token, kJanusTimeoutMs, this);
        connect(room.session, &JanusSession::failed, this, [this, roomId](const QString &reason) {
            const auto it = m_rooms.find(roomId);
            if (it != m_rooms.end())
                roomFailed(*it->second, reason);
        });
        connect(room.session, &JanusSession::opened, this, [this, roomId] {
            const auto it = m_rooms.find(roomId);
            if (it == m_rooms.end())
                return;
            // The main publisher is attached even if nothing is published, because its handle
            // brings the list of feeds. The screen's goes through updatePublisher(), which
            // attaches it only if sound or picture is wanted.
            attachPublisher(*it->second, kStreamIndexMain);
            updatePublisher(*it->second, kStreamIndexScreen);
        });
        room.session->open();
        if (!m_statsTimer->isActive())
            m_statsTimer->start();
    }

    // Media is gone for this room until it comes back: tiles show avatars
    // meanwhile, and the room tries again with a growing pause.
    void roomFailed(Room &room, const QString &reason)
    {
        // Warned about once per outage: `down` stays set through failed attempts until onLinkUp()
        // sees a publisher's connection come up.
        if (!room.down)
            qCWarning(lcZentra).noquote() << "zentra: media of room" << room.roomId << "is unavailable:" << reason
                                          << "- the call goes on without pictures and sound meanwhile";
        room.down = true;
        // This destroys the room's publishers and subscribers. Whoever calls roomFailed() must not
        // use a Publisher or Subscriber of this room afterwards, which is why the callers return
        // right after it.
        tearDown(room);
        // The host is told once, however many attempts fail; the main publisher's next successful
        // join clears the flag and reports the room as up.
        if (!room.stalled && !m_stopped) {
            room.stalled = true;
            m_host->mediaRoomDown(room.roomId);
        }
        if (!room.hasAccess || m_stopped)
            return;
        // Backs off as the service connection does.
        room.retry->start(room.retryMs);
        // Starting at 500 ms the pauses would be 500, 1000, 2000 and so on, up to reconnectMaxMs.
        room.retryMs = std::min(room.retryMs * 2, m_options.reconnectMaxMs);
    }

    // Drops the room's connection and everything that hangs on it, and leaves the Room with its
    // wishes and access data. It may be called on a room that has no session.
    void tearDown(Room &room)
    {
        room.retry->stop();
        for (auto &p : room.publishers) {
            if (p)
                disposePublisher(*p);
            p.reset();
        }
        // Remembered because the refresh has to come after the subscribers are gone: only then
        // does refreshCanvas() find none and clear the window.
        std::vector<StreamKey> keys;
        for (auto &entry : room.subscribers) {
            keys.push_back(entry.second->key);
            disposeSubscriber(*entry.second);
        }
        room.subscribers.clear();
        if (room.session) {
            room.session->close();
            // Deleted later and not at once, as this can run inside a signal of the session
            // itself, for example its `failed`.
            room.session->deleteLater();
            room.session = nullptr;
        }
        for (const StreamKey &key : keys)
            refreshCanvas(key);
    }

    void attachPublisher(Room &room, int index)
    {
        if (!room.session || !room.session->ready() || room.publishers[index])
            return;
        // The slot is filled before Janus answers, so that a second call in the meantime sees it
        // and does not attach another handle.
        room.publishers[index] = std::make_unique<Publisher>();
        Publisher &p = *room.publishers[index];
        p.index = index;
        p.link = newLink(true);
        const QString roomId = room.roomId;
        // Each answer below looks the publisher up by this id. If the room was torn down while the
        // request was under way, the id is gone and the answer is ignored.
        const quint64 id = p.link->id;
        room.session->attach(QStringLiteral("janus.plugin.videoroom"), [this, roomId, id](const QJsonObject &answer) {
            Room *room = nullptr;
            Publisher *p = publisherById(id, &room);
            if (!p)
                return;
            p->handle = static_cast<qint64>(answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("id")).toDouble());
            // Events are subscribed to before the join is sent, so that none that follows the join
            // is missed.
            room->session->onHandleEvent(p->handle, [this, id](const QJsonObject &event) { onPublisherEvent(id, event); });
            const QString display = QString::fromUtf8(
                QJsonDocument(QJsonObject{{QStringLiteral("uid"), room->userId}, {QStringLiteral("stream"), p->index}})
                    .toJson(QJsonDocument::Compact));
            QJsonObject join{{QStringLiteral("request"), QStringLiteral("join")},
                             {QStringLiteral("ptype"), QStringLiteral("publisher")},
                             {QStringLiteral("room"), static_cast<double>(room->access.room)},
                             {QStringLiteral("display"), display}};
            if (!room->access.pin.isEmpty())
                join.insert(QStringLiteral("pin"), room->access.pin);
            room->session->message(p->handle, join, QJsonObject(), [this, id](const QJsonObject &answer) {
                Room *room = nullptr;
                Publisher *p = publisherById(id, &room);
                if (!p)
                    return;
                const QJsonObject data = pluginData(answer);
                const QString error = pluginError(data);
                // A refusal has an error code; an answer that is not "joined" counts as a refusal
                // as well, then with an empty reason.
                if (!error.isEmpty() || data.value(QStringLiteral("videoroom")).toString() != QLatin1String("joined")) {
                    roomFailed(*room, QStringLiteral("joining the media room refused: %1").arg(error));
                    return;
                }
                p->joined = true;
                // Both handles join the same room, but only the main one takes the feeds from the
                // answer and clears the stalled flag.
                if (p->index == kStreamIndexMain) {
                    if (room->stalled) {
                        room->stalled = false;
                        m_host->mediaRoomUp(room->roomId);
                    }
                    addFeeds(*room, data.value(QStringLiteral("publishers")).toArray());
                }
                // Applies what setPublished() recorded while the join was under way.
                updatePublisher(*room, p->index);
            });
        });
    }

    // Handles what Janus sends unasked on a publisher's handle. A hangup on either handle fails
    // the room. News of other feeds is taken from the main handle alone, so that it is not handled
    // twice.
    void onPublisherEvent(quint64 id, const QJsonObject &event)
    {
        Room *room = nullptr;
        Publisher *p = publisherById(id, &room);
        if (!p)
            return;
        const QString kind = event.value(QStringLiteral("janus")).toString();
        if (kind == QLatin1String("hangup")) {
            roomFailed(*room, QStringLiteral("the media server hung up: %1").arg(event.value(QStringLiteral("reason")).toString()));
            return;
        }
        if (kind != QLatin1String("event") || p->index != kStreamIndexMain)
            return;
        const QJsonObject data = pluginData(event);
        qCDebug(lcZentra).noquote() << "zentra: media room event" << QJsonDocument(data).toJson(QJsonDocument::Compact);
        addFeeds(*room, data.value(QStringLiteral("publishers")).toArray());
        for (const char *gone : {"unpublished", "leaving"}) {
            const QJsonValue feed = data.value(QLatin1String(gone));
            // These fields can also hold text instead of a number when they concern this handle
            // itself; only a number names somebody's feed.
            if (feed.isDouble())
                removeFeed(*room, static_cast<qint64>(feed.toDouble()));
        }
    }

    // Brings a publisher in line with what the client wants, and can be called at any time. It
    // stops at the first step that is still missing (session, handle, join), and the answer to
    // that step calls it again.
    void updatePublisher(Room &room, int index)
    {
        const bool audio = room.wantAudio[index];
        const bool video = room.wantVideo[index];
        Publisher *p = room.publishers[index].get();
        if (!room.session || !room.session->ready())
            return;
        if (!p) {
            // The main handle is also how this engine learns of the feeds;
            // the screen's exists only while the screen is published.
            if (index == kStreamIndexMain || audio || video)
                attachPublisher(room, index);
            return;
        }
        if (!p->joined)
            return;
        if (index == kStreamIndexScreen && !audio && !video) {
            disposePublisher(*p);
            room.publishers[index].reset();
            return;
        }
        p->audio = audio;
        p->video = video;
        // The pipeline is built the first time there is something to send. Later changes only open
        // and close its valves, so muting needs no new negotiation with Janus.
        if (!p->pipeline && (audio || video))
            startPublisher(room, *p);
        applySending(*p);
    }

    // Opens or closes the valves to match p.audio and p.video. The connection stays up with
    // nothing flowing through it.
    void applySending(Publisher &p)
    {
        if (p.videoValve) {
            gboolean dropping = FALSE;
            // The old state tells a real resume from a repeated call: key frames are asked for
            // only if the valve was closed and now opens.
            g_object_get(p.videoValve, "drop", &dropping, nullptr);
            g_object_set(p.videoValve, "drop", p.video ? FALSE : TRUE, nullptr);
            // What comes after a pause starts with a picture of its own.
            for (GstElement *encoder : {p.videoEncoder, p.layerEncoders[0], p.layerEncoders[1]}) {
                if (!dropping || !p.video || !encoder)
                    continue;
                GstPad *pad = gst_element_get_static_pad(encoder, "sink");
                gst_pad_send_event(pad, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE,
                                                                                      GST_CLOCK_TIME_NONE,
                                                                                      GST_CLOCK_TIME_NONE, TRUE, 0));
                gst_object_unref(pad);
            }
        }
        if (p.audioValve)
            g_object_set(p.audioValve, "drop", p.audio ? FALSE : TRUE, nullptr);
    }

    // The upper limit of the video rate. A configured maximum wins; otherwise 1280x720 at 30
    // frames gives 27648000 / 10000 = 2764 kbps and 640x360 at 15 gives 345. The product is
    // computed in 64 bits so that a large size does not overflow.
    static int videoKbpsFor(const LocalSource &s)
    {
        if (s.maxKbps > 0)
            return s.maxKbps;
        // About a tenth of a bit per pixel for VP8 at these sizes.
        return std::clamp(static_cast<int>(qint64(s.width) * s.height * s.frameRate / 10000), 150, 4000);
    }

    static Degradation degradationFor(int preference)
    {
        switch (preference) {
        case kVideoEncodePreferenceDisabled:
            return Degradation::None;
        case kVideoEncodePreferenceQuality:
            return Degradation::FrameRate;
        default:
            return Degradation::Resolution;
        }
    }

    void applyEncoder(Publisher &p, const LocalSource &s)
    {
        // The congestion control sets the rate within these bounds.
        if (p.control) {
            // The lower bound is at least 30 kbps but not above the upper one: a maximum of 20
            // gives 20 for both, so that the range is not reversed.
            const int maxKbps = videoKbpsFor(s);
            p.control->configure(VideoShape{std::clamp(s.width, 16, 4096) & ~1, std::clamp(s.height, 16, 4096) & ~1,
                                            std::clamp(s.frameRate, 1, 60)},
                                 std::min(maxKbps, std::max(30, s.minKbps)), maxKbps, degradationFor(s.preference));
        }
        if (p.audioEncoder) {
            // Opus takes between 6 and 510 kbps; the encoder wants bits per second.
            g_object_set(p.audioEncoder, "bitrate", std::clamp(s.audioKbps, 6, 510) * 1000, nullptr);
            // Pauses in speech cost next to nothing; music has none to
            // spare.
            g_object_set(p.audioEncoder, "dtx", s.audioProfile == kAudioProfileTypeHD ? FALSE : TRUE, nullptr);
        }
    }

    // Builds the sending pipeline, then hooks up control, counters and captures, and at last
    // starts it and asks for the offer. It needs a joined publisher. Where it fails it has called
    // roomFailed(), and the publisher is gone.
    void startPublisher(Room &room, Publisher &p)
    {
        const LocalSource &s = m_video[p.index].source;
        // One encoder thread per 640x360 pixels, at most four: 640x360 gives 1, 1280x720 gives 4,
        // and a larger picture stays at 4.
        const int threads = std::clamp(static_cast<int>(qint64(s.width) * s.height / (640 * 360)), 1, 4);
        // Fixed before the offer, so that the offer names them and the media
        // server knows the packets when the first ones arrive. The caps
        // after the payloaders are all the offer knows when no data has
        // flowed yet; Janus takes Opus only as "opus/48000/2".
        const unsigned videoSsrc = QRandomGenerator::global()->bounded(1u, 0x7fffffffu);
        // Derived by XOR with fixed, differing numbers, so the sound's SSRC and those of the
        // smaller layers below differ from the picture's and from each other without drawing
        // again.
        const unsigned audioSsrc = videoSsrc ^ 0x5a5a5a5au;
        // The camera's picture goes out in three sizes (video_layers.h); a
        // shared screen is read at full size or not at all.
        const bool layered = p.index == kStreamIndexMain;
        const VideoShape top{std::clamp(s.width, 16, 4096) & ~1, std::clamp(s.height, 16, 4096) & ~1,
                             std::clamp(s.frameRate, 1, 60)};
        const unsigned layerSsrcs[2] = {videoSsrc ^ 0x1f1f1f1fu, videoSsrc ^ 0x2e2e2e2eu};
        char description[4096];
        // The text names the elements that are looked up further down, so a name changed here has
        // to change there. The valve starts closed and applySending() opens it. `used` counts the
        // characters written, and the next parts are appended at that place. With a frame rate of
        // 30 a key frame comes at least every 120 frames.
        int used = std::snprintf(
            description, sizeof description,
            "webrtcbin name=w bundle-policy=max-bundle"
            " appsrc name=vsrc is-live=true format=time do-timestamp=true max-buffers=2 leaky-type=downstream"
            " ! queue max-size-buffers=2 leaky=downstream ! valve name=vvalve drop=true ! videoscale"
            " ! videorate name=vrate drop-only=true skip-to-first=true ! capsfilter name=vshape ! videoconvert"
            " ! tee name=vt vt. ! queue max-size-buffers=2 leaky=downstream"
            " ! vp8enc name=venc deadline=1 cpu-used=8 threads=%d end-usage=cbr lag-in-frames=0"
            " keyframe-max-dist=%d error-resilient=partitions target-bitrate=%d"
            " ! rtpvp8pay name=vpay pt=%d picture-id-mode=15-bit mtu=1200 ssrc=%u"
            " ! application/x-rtp,media=video,encoding-name=VP8,payload=%d,clock-rate=90000,ssrc=(uint)%u ! w.",
            threads, std::max(30, s.frameRate * 4), videoKbpsFor(s) * 1000, kVideoPayload, videoSsrc, kVideoPayload,
            videoSsrc);
        // Adds one branch per smaller layer behind the tee; for the screen the loop does not run.
        // The queue in front of each branch drops old frames when full, so a slow encoder does not
        // hold up the others. The valve sits before the scaler and starts closed.
        for (int layer = 1; layered && layer < kVideoLayers; ++layer) {
            const VideoShape shape = layerShape(top, layer);
            used += std::snprintf(
                description + used, sizeof description - used,
                " vt. ! queue max-size-buffers=2 leaky=downstream ! valve name=lvalve%d drop=true ! videoscale"
                " ! capsfilter name=vshape%d caps=video/x-raw,width=%d,height=%d,pixel-aspect-ratio=1/1"
                " ! vp8enc name=venc%d deadline=1 cpu-used=8 threads=1 end-usage=cbr lag-in-frames=0"
                " keyframe-max-dist=%d error-resilient=partitions target-bitrate=%d"
                " ! rtpvp8pay name=vpay%d pt=%d picture-id-mode=15-bit mtu=1200 ssrc=%u"
                " ! application/x-rtp,media=video,encoding-name=VP8,payload=%d,clock-rate=90000,ssrc=(uint)%u ! w.",
                layer, layer, shape.width, shape.height, layer, std::max(30, s.frameRate * 4),
                std::max(1, splitRate(videoKbpsFor(s), top).kbps[layer]) * 1000, layer, kVideoPayload,
                layerSsrcs[layer - 1], kVideoPayload, layerSsrcs[layer - 1]);
        }
        // The screen's publisher carries the shared sound beside it.
        std::snprintf(description + used, sizeof description - used,
                      " appsrc name=asrc is-live=true format=time do-timestamp=true max-buffers=8 leaky-type=downstream"
                      " ! queue ! valve name=avalve drop=true ! audioconvert ! audioresample"
                      " ! opusenc name=aenc bitrate=%d frame-size=20 inband-fec=true packet-loss-percentage=10"
                      " ! rtpopuspay name=apay pt=%d ssrc=%u"
                      " ! application/x-rtp,media=audio,encoding-name=OPUS,payload=%d,clock-rate=48000,"
                      "encoding-params=(string)2,ssrc=(uint)%u ! w.",
                      std::clamp(m_audio[p.index].source.audioKbps, 6, 510) * 1000, kAudioPayload, audioSsrc,
                      kAudioPayload, audioSsrc);
        p.pipeline = gstPipeline(description, "the publisher");
        if (!p.pipeline) {
            roomFailed(room, QStringLiteral("the publisher cannot be built"));
            return;
        }
        GstBin *bin = GST_BIN(p.pipeline);
        // Each lookup returns a reference, kept in the publisher until disposePublisher(). A name
        // that is not in the pipeline gives null, and the members are checked for that where it
        // can happen.
        p.webrtc = gst_bin_get_by_name(bin, "w");
        p.videoSource = gst_bin_get_by_name(bin, "vsrc");
        p.audioSource = gst_bin_get_by_name(bin, "asrc");
        p.videoValve = gst_bin_get_by_name(bin, "vvalve");
        p.audioValve = gst_bin_get_by_name(bin, "avalve");
        p.videoEncoder = gst_bin_get_by_name(bin, "venc");
        p.audioEncoder = gst_bin_get_by_name(bin, "aenc");
        p.layerTop = top;
        // Top first, in layer order; layerDescriptions() uses the position in this array as the
        // layer number.
        if (layered) {
            p.layerSsrcs[0] = videoSsrc;
            p.layerSsrcs[1] = layerSsrcs[0];
            p.layerSsrcs[2] = layerSsrcs[1];
        }
        p.layerPayloaders[0] = layered ? gst_bin_get_by_name(bin, "vpay") : nullptr;
        for (int layer = 1; layered && layer < kVideoLayers; ++layer) {
            const QByteArray encoder = "venc" + QByteArray::number(layer);
            const QByteArray payloader = "vpay" + QByteArray::number(layer);
            const QByteArray valve = "lvalve" + QByteArray::number(layer);
            p.layerEncoders[layer - 1] = gst_bin_get_by_name(bin, encoder.constData());
            p.layerPayloaders[layer] = gst_bin_get_by_name(bin, payloader.constData());
            p.layerValves[layer - 1] = gst_bin_get_by_name(bin, valve.constData());
        }
        // Only sending: nothing comes back on a publisher.
        GArray *transceivers = nullptr;
        // The direction has to be set before the offer is made, because the offer states it.
        g_signal_emit_by_name(p.webrtc, "get-transceivers", &transceivers);
        if (transceivers) {
            for (guint i = 0; i < transceivers->len; ++i)
                g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver *, i), "direction",
                             GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            g_array_unref(transceivers);
        }
        offerRetransmission(p.webrtc);
        // The elements looked up just for this struct are let go again after create(); the others
        // belong to the publisher and stay with it.
        SendControl::Elements controlled;
        controlled.webrtc = p.webrtc;
        controlled.videoEncoder = p.videoEncoder;
        controlled.videoShape = gst_bin_get_by_name(bin, "vshape");
        controlled.videoRate = gst_bin_get_by_name(bin, "vrate");
        controlled.audioEncoder = p.audioEncoder;
        for (int layer = 1; layered && layer < kVideoLayers; ++layer) {
            const QByteArray shape = "vshape" + QByteArray::number(layer);
            controlled.layerEncoders[layer - 1] = p.layerEncoders[layer - 1];
            controlled.layerShapes[layer - 1] = gst_bin_get_by_name(bin, shape.constData());
        }
        p.control = SendControl::create(controlled);
        for (GstElement *e : {controlled.videoShape, controlled.videoRate, controlled.layerShapes[0],
                              controlled.layerShapes[1]}) {
            if (e)
                gst_object_unref(e);
        }
        p.control->setSsrcs(audioSsrc, videoSsrc);
        // Gives the fresh control its bounds, so it must come after create(). The rates in the
        // description above only serve until then.
        applyEncoder(p, s);
        // The valves were built closed, so the flag and the control start as off as well.
        // updateLayers() opens them right away if the room already has enough people; it needs the
        // control and the valves to be set by now.
        p.layersOn = false;
        p.control->setLayersActive(false);
        updateLayers(room);
        // Known from the start, so statistics can be matched before the first packet has passed.
        p.link->ssrc[0] = audioSsrc;
        p.link->ssrc[1] = videoSsrc;
        // Counts packets as they leave the payloaders, ahead of webrtcbin, so headers added later
        // are not included. The probe's hold on the link is released with the probe.
        for (const char *name : {"apay", "vpay"}) {
            if (GstElement *pay = gst_bin_get_by_name(bin, name)) {
                GstPad *pad = gst_element_get_static_pad(pay, "src");
                gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                  name[0] == 'v' ? &WebRtcMedia::onVideoRtp : &WebRtcMedia::onAudioRtp, hold(p.link),
                                  release);
                gst_object_unref(pad);
                gst_object_unref(pay);
            }
        }
        // What the smaller pictures send counts as sent; the loss and the
        // round trip stay the top one's.
        for (int layer = 1; layer < kVideoLayers; ++layer) {
            if (!p.layerPayloaders[layer])
                continue;
            GstPad *pad = gst_element_get_static_pad(p.layerPayloaders[layer], "src");
            gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              &WebRtcMedia::onLayerRtp, holdBranch(p.link, layer), releaseBranch);
            gst_object_unref(pad);
        }
        // A buffer leaving the top encoder is one encoded picture. The smaller encoders are not
        // counted, so the sent frame rate is that of the top layer.
        GstPad *encoded = gst_element_get_static_pad(p.videoEncoder, "src");
        gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, &WebRtcMedia::onEncoded, hold(p.link), release);
        gst_object_unref(encoded);
        // Connected before the pipeline starts, so that a change of state right after the start is
        // not missed.
        watchWebRtc(p.webrtc, p.link);
        watchBus(p.pipeline, p.link);
        connectCaptures(p);
        // webrtcbin's network sink waits for each packet's time plus the
        // pipeline's latency, which the encoder makes one frame; the frames
        // are stamped as they arrive, so there is nothing to wait for.
        gst_pipeline_set_latency(GST_PIPELINE(p.pipeline), 0);
        if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            roomFailed(room, QStringLiteral("the publisher does not start"));
            return;
        }
        // The first link of a chain: the offer is created, set as the local description, and
        // webrtcbin then gathers candidates. The end of the gathering, or the timer below, leads
        // to sendOffer().
        GstPromise *promise = gst_promise_new_with_change_func(&WebRtcMedia::onOfferCreated,
                                                               promiseContext(p.link, p.webrtc), freePromiseContext);
        g_signal_emit_by_name(p.webrtc, "create-offer", nullptr, promise);
        startGatherTimer(p.gatherTimer, p.link->id);
    }

    void startGatherTimer(QTimer *&timer, quint64 id)
    {
        // Against a gathering that never says it is complete, go with the
        // candidates there are.
        timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, id] { onGathered(id, true); });
        timer->start(kGatherTimeoutMs);
    }

    // Removing before adding makes it harmless to call twice, and it is called whenever a capture
    // or a publisher starts. A source listed twice would get each frame twice.
    void connectCaptures(Publisher &p)
    {
        if (p.videoSource && m_video[p.index].link) {
            m_video[p.index].link->removeOutput(p.videoSource);
            m_video[p.index].link->addOutput(p.videoSource);
        }
        if (p.audioSource && m_audio[p.index].link) {
            m_audio[p.index].link->removeOutput(p.audioSource);
            m_audio[p.index].link->addOutput(p.audioSource);
        }
    }

    // Returns false only when there is no description yet, so that the caller can wait or, when
    // time is up, fail the room. An offer that was already sent gives true: the end of the
    // gathering and the timer may both come.
    bool sendOffer(Room &room, Publisher &p)
    {
        if (p.offerSent || !p.webrtc || !room.session)
            return true;
        const QString sdp = sdpText(p.webrtc);
        if (sdp.isEmpty())
            return false; // not there yet; the gathering or its time-out calls again
        qCDebug(lcZentra) << "zentra: publishing stream" << p.index << "in room" << room.roomId;
        // Set before the message goes out, so that a second call cannot send the offer again.
        p.offerSent = true;
        delete p.gatherTimer;
        p.gatherTimer = nullptr;
        const quint64 id = p.link->id;
        QJsonObject body{{QStringLiteral("request"), QStringLiteral("publish")}};
        const QJsonArray descriptions = layerDescriptions(p, sdp);
        if (!descriptions.isEmpty())
            body.insert(QStringLiteral("descriptions"), descriptions);
        QJsonObject jsep{{QStringLiteral("type"), QStringLiteral("offer")}, {QStringLiteral("sdp"), sdp},
                         {QStringLiteral("trickle"), false}};
        room.session->message(p.handle, body, jsep, [this, id](const QJsonObject &answer) {
            Room *room = nullptr;
            Publisher *p = publisherById(id, &room);
            if (!p)
                return;
            const QString error = pluginError(pluginData(answer));
            const QJsonObject jsep = answer.value(QStringLiteral("jsep")).toObject();
            // A refusal, a missing answer and an answer that does not parse all end as a null
            // description and fail the room together.
            GstWebRTCSessionDescription *desc =
                error.isEmpty() ? descriptionFrom(jsep.value(QStringLiteral("sdp")).toString(), GST_WEBRTC_SDP_TYPE_ANSWER)
                                : nullptr;
            if (!desc) {
                roomFailed(*room, QStringLiteral("publishing refused: %1").arg(error.isEmpty() ? QStringLiteral("no answer") : error));
                return;
            }
            GstPromise *promise = gst_promise_new_with_change_func(&WebRtcMedia::onDescriptionSet,
                                                                   promiseContext(p->link, p->webrtc),
                                                                   freePromiseContext);
            g_signal_emit_by_name(p->webrtc, "set-remote-description", desc, promise);
            // The signal does not take the description over, so it is freed here.
            gst_webrtc_session_description_free(desc);
        });
        return true;
    }

    // Which of the offer's streams carries which size, found by the
    // payloaders' SSRCs: the receivers pick theirs by these.
    static QJsonArray layerDescriptions(const Publisher &p, const QString &sdp)
    {
        QJsonArray out;
        if (!p.layerSsrcs[0])
            return out;
        GstSDPMessage *message = nullptr;
        if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK || !message)
            return out;
        for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
            const GstSDPMedia *media = gst_sdp_message_get_media(message, i);
            const char *mid = gst_sdp_media_get_attribute_val(media, "mid");
            int layer = -1;
            for (guint a = 0; mid && a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, a);
                if (g_strcmp0(attribute->key, "ssrc") != 0 || !attribute->value)
                    continue;
                // The attribute reads like "1234 cname:x"; strtoul() stops at the blank and gives
                // 1234.
                const auto ssrc = static_cast<uint32_t>(std::strtoul(attribute->value, nullptr, 10));
                for (int l = 0; l < kVideoLayers; ++l) {
                    if (ssrc == p.layerSsrcs[l])
                        layer = l;
                }
            }
            if (layer >= 0)
                out.append(QJsonObject{{QStringLiteral("mid"), QString::fromUtf8(mid)},
                                       {QStringLiteral("description"), layerDescription(layer, p.layerTop)}});
        }
        gst_sdp_message_free(message);
        // All or none: a receiver that cannot tell the sizes apart takes
        // the feed as one picture.
        return out.size() == kVideoLayers ? out : QJsonArray();
    }

    // Can be called at any stage, with or without a pipeline. Afterwards all element pointers are
    // null and the references given back.
    void disposePublisher(Publisher &p)
    {
        delete p.gatherTimer;
        p.gatherTimer = nullptr;
        // Taken off the captures first, so that they stop feeding sources whose pipeline is about
        // to stop. A push already under way holds its own reference to the source.
        for (Capture *c : {&m_video[p.index], &m_audio[p.index]}) {
            if (c->link) {
                if (p.videoSource)
                    c->link->removeOutput(p.videoSource);
                if (p.audioSource)
                    c->link->removeOutput(p.audioSource);
            }
        }
        if (p.pipeline) {
            // Stops the streaming threads before the control and the elements they use are let go.
            gst_element_set_state(p.pipeline, GST_STATE_NULL);
            unwatchBus(p.pipeline);
        }
        p.control.reset();
        for (GstElement **e : {&p.webrtc, &p.videoSource, &p.audioSource, &p.videoValve, &p.audioValve,
                               &p.videoEncoder, &p.audioEncoder, &p.layerEncoders[0], &p.layerEncoders[1],
                               &p.layerPayloaders[0], &p.layerPayloaders[1], &p.layerPayloaders[2],
                               &p.layerValves[0], &p.layerValves[1], &p.pipeline}) {
            if (*e)
                gst_object_unref(*e);
            *e = nullptr;
        }
    }

    // --------------------------------------------------------- receiving

    void addFeeds(Room &room, const QJsonArray &publishers)
    {
        // Gets the full list after the join and single newcomers from later events, so it must
        // cope with repeats. Skipped are feeds already subscribed to, those whose display names no
        // user and stream, and this user's own, the screen's included.
        for (const QJsonValue &v : publishers) {
            const QJsonObject publisher = v.toObject();
            const qint64 feed = static_cast<qint64>(publisher.value(QStringLiteral("id")).toDouble());
            QString userId;
            int index = 0;
            if (!feed || !feedOwner(publisher, &userId, &index) || userId == room.userId
                || room.subscribers.count(feed))
                continue;
            qCDebug(lcZentra) << "zentra: subscribing to" << userId << "stream" << index << "in room" << room.roomId;
            subscribe(room, feed, StreamKey{room.roomId, userId, index});
        }
    }

    void removeFeed(Room &room, qint64 feed)
    {
        const auto it = room.subscribers.find(feed);
        if (it == room.subscribers.end())
            return;
        // Copied, as the subscriber that holds it is erased before the canvas is refreshed.
        const StreamKey key = it->second->key;
        // Without a handle the attach has not been answered yet; its answer will find no
        // subscriber and stop there.
        if (room.session && it->second->handle)
            room.session->detach(it->second->handle);
        disposeSubscriber(*it->second);
        room.subscribers.erase(it);
        refreshCanvas(key);
    }

    void subscribe(Room &room, qint64 feed, const StreamKey &key)
    {
        auto s = std::make_unique<Subscriber>();
        s->feed = feed;
        s->key = key;
        s->link = newLink(false);
        // The service may have announced the user's sound and picture before Janus announced the
        // feed. Without an entry both flags keep their default, which is on.
        const auto published = m_remotePublished.find(key);
        if (published != m_remotePublished.end()) {
            s->link->audioOn = published->second.first;
            s->link->videoOn = published->second.second;
        }
        const quint64 id = s->link->id;
        // In the map before the request goes out, so that the same feed announced again is not
        // subscribed to twice.
        room.subscribers.emplace(feed, std::move(s));
        room.session->attach(QStringLiteral("janus.plugin.videoroom"), [this, id](const QJsonObject &answer) {
            Room *room = nullptr;
            Subscriber *s = subscriberById(id, &room);
            if (!s)
                return;
            s->handle = static_cast<qint64>(answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("id")).toDouble());
            room->session->onHandleEvent(s->handle, [this, id](const QJsonObject &event) { onSubscriberEvent(id, event); });
            QJsonObject join{{QStringLiteral("request"), QStringLiteral("join")},
                             {QStringLiteral("ptype"), QStringLiteral("subscriber")},
                             {QStringLiteral("room"), static_cast<double>(room->access.room)},
                             {QStringLiteral("streams"), QJsonArray{QJsonObject{{QStringLiteral("feed"), static_cast<double>(s->feed)}}}}};
            if (!room->access.pin.isEmpty())
                join.insert(QStringLiteral("pin"), room->access.pin);
            room->session->message(s->handle, join, QJsonObject(), [this, id](const QJsonObject &answer) {
                Room *room = nullptr;
                Subscriber *s = subscriberById(id, &room);
                if (!s)
                    return;
                const QString error = pluginError(pluginData(answer));
                const QJsonObject jsep = answer.value(QStringLiteral("jsep")).toObject();
                if (!error.isEmpty() || jsep.value(QStringLiteral("type")).toString() != QLatin1String("offer")) {
                    // The feed may have gone in the meantime; the others stay.
                    qCInfo(lcZentra) << "zentra: subscribing to a feed refused:" << error;
                    removeFeed(*room, s->feed);
                    return;
                }
                // Must come before startSubscriber(): onIncomingPad() reads the table of layers on
                // a streaming thread without a lock, which works because it is complete before the
                // pipeline plays.
                readLayers(*s, pluginData(answer).value(QStringLiteral("streams")).toArray());
                startSubscriber(*room, *s, jsep.value(QStringLiteral("sdp")).toString());
            });
        });
    }

    void onSubscriberEvent(quint64 id, const QJsonObject &event)
    {
        Room *room = nullptr;
        Subscriber *s = subscriberById(id, &room);
        if (!s)
            return;
        const QString kind = event.value(QStringLiteral("janus")).toString();
        // Here the end of one feed is no failure of the room: just this subscription goes.
        if (kind == QLatin1String("hangup") || kind == QLatin1String("detached"))
            removeFeed(*room, s->feed);
    }

    // Builds a pipeline that holds nothing but webrtcbin; the decoding branches are added by
    // onIncomingPad() once the streams show up. The roles are reversed compared with publishing:
    // Janus offers and this side answers.
    void startSubscriber(Room &room, Subscriber &s, const QString &offer)
    {
        char description[256];
        std::snprintf(description, sizeof description, "webrtcbin name=w bundle-policy=max-bundle latency=%d",
                      kJitterMs);
        s.pipeline = gstPipeline(description, "a subscription");
        GstWebRTCSessionDescription *desc = descriptionFrom(offer, GST_WEBRTC_SDP_TYPE_OFFER);
        if (!s.pipeline || !desc) {
            if (desc)
                gst_webrtc_session_description_free(desc);
            roomFailed(room, QStringLiteral("a subscription cannot be built"));
            return;
        }
        s.webrtc = gst_bin_get_by_name(GST_BIN(s.pipeline), "w");
        // The watch and the playback input are in place before the pipeline plays, since streaming
        // threads read both pointers without a lock.
        s.link->receiveWatch = std::make_shared<ReceiveWatch>(s.webrtc);
        s.link->receiveWatch->setVideoSsrcs(videoSsrcsOf(desc->sdp));
        s.link->playback = playback().addInput();
        // The answer takes retransmission where the offer has it; which
        // stream gets it asked for is the watch's to say (by SSRC, since
        // a new transceiver does not know its kind yet).
        g_signal_connect(s.webrtc, "on-new-transceiver", G_CALLBACK(+[](GstElement *, GstWebRTCRTPTransceiver *t) {
                             g_object_set(t, "do-nack", TRUE, nullptr);
                         }),
                         nullptr);
        g_signal_connect_data(s.webrtc, "pad-added", G_CALLBACK(&WebRtcMedia::onIncomingPad), hold(s.link),
                              [](gpointer data, GClosure *) { release(data); }, GConnectFlags(0));
        watchWebRtc(s.webrtc, s.link);
        watchBus(s.pipeline, s.link);
        if (gst_element_set_state(s.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            gst_webrtc_session_description_free(desc);
            roomFailed(room, QStringLiteral("a subscription does not start"));
            return;
        }
        // Starts the chain onRemoteOfferSet(), onAnswerCreated(), onDescriptionSet(); the
        // gathering that follows leads to sendAnswer().
        GstPromise *promise = gst_promise_new_with_change_func(&WebRtcMedia::onRemoteOfferSet,
                                                               promiseContext(s.link, s.webrtc), freePromiseContext);
        g_signal_emit_by_name(s.webrtc, "set-remote-description", desc, promise);
        gst_webrtc_session_description_free(desc);
        startGatherTimer(s.gatherTimer, s.link->id);
        refreshCanvas(s.key);
    }

    // The counterpart of sendOffer(), with the same meaning of the result. The answer goes out
    // with a "start" request, after which Janus begins to relay.
    bool sendAnswer(Room &room, Subscriber &s)
    {
        if (s.answerSent || !s.webrtc || !room.session)
            return true;
        const QString sdp = sdpText(s.webrtc);
        if (sdp.isEmpty())
            return false;
        s.answerSent = true;
        delete s.gatherTimer;
        s.gatherTimer = nullptr;
        const quint64 id = s.link->id;
        room.session->message(s.handle, QJsonObject{{QStringLiteral("request"), QStringLiteral("start")}},
                              QJsonObject{{QStringLiteral("type"), QStringLiteral("answer")},
                                          {QStringLiteral("sdp"), sdp},
                                          {QStringLiteral("trickle"), false}},
                              [this, id](const QJsonObject &answer) {
                                  Room *room = nullptr;
                                  Subscriber *s = subscriberById(id, &room);
                                  const QString error = pluginError(pluginData(answer));
                                  if (s && !error.isEmpty()) {
                                      qCInfo(lcZentra) << "zentra: a subscription did not start:" << error;
                                      removeFeed(*room, s->feed);
                                  } else if (s) {
                                      // Layers can be configured from here on; chooseLayer() calls
                                      // made earlier returned at once, so the choice is made now.
                                      s->started = true;
                                      chooseLayer(*s);
                                  }
                              });
        return true;
    }

    // The streams of the join answer whose publisher named them as layers.
    void readLayers(Subscriber &s, const QJsonArray &streams)
    {
        // Collected in a local array first, and stored only if a mid was found for every layer. A
        // feed with just some of them keeps its mids empty and is treated as a single picture.
        QString mids[kVideoLayers];
        VideoShape top;
        for (const QJsonValue &v : streams) {
            const QJsonObject stream = v.toObject();
            if (stream.value(QStringLiteral("type")).toString() != QLatin1String("video"))
                continue;
            const int layer = layerOfDescription(stream.value(QStringLiteral("feed_description")).toString(), &top);
            if (layer >= 0)
                mids[layer] = stream.value(QStringLiteral("mid")).toString();
        }
        for (const QString &mid : mids) {
            if (mid.isEmpty())
                return;
        }
        for (int layer = 0; layer < kVideoLayers; ++layer) {
            s.layerMids[layer] = mids[layer];
            s.link->layerOfMid[mids[layer].toStdString()] = layer;
        }
        s.layerTop = top;
    }

    // The layer the subscription's canvas calls for, asked of Janus; the
    // one shown goes on until the new one has its first picture decoded.
    void chooseLayer(Subscriber &s)
    {
        if (s.layerMids[0].isEmpty() || !s.started)
            return;
        Link &link = *s.link;
        const auto it = m_canvases.find(s.key);
        // Decides whether somebody looks at the picture: a canvas with a living window, a picture
        // that is published, and a target that wants frames. If not, layerForCanvas() gives the
        // smallest layer.
        const bool decoding = it != m_canvases.end() && !it->second.gone && link.videoOn
            && link.currentTarget() && link.currentTarget()->wanted();
        int wanted = 0;
        if (m_options.videoLayers) {
            VideoShape top = s.layerTop;
            // What is decoded tells the top's size better than what the
            // publisher named when it started.
            const int shown = link.shownLayer;
            // Calculates back from the layer on display: layer 1 decoded at 320x180 means a top of
            // 640x360. The sender may have reduced its size since it wrote its description.
            if (shown >= 0 && link.width > 0 && link.height > 0) {
                top.width = link.width << shown;
                top.height = link.height << shown;
            }
            int width = 0;
            int height = 0;
            if (decoding)
                it->second.view->windowSize(&width, &height);
            wanted = layerForCanvas(width, height, decoding, top);
            // Only the top one is made now (see layersWanted).
            if (!layersWanted(s.key.roomId))
                wanted = 0;
        }
        // Logged on a change only, although this runs at each poll. The streaming thread reads the
        // value to decide which layer may take over.
        if (wanted != link.wantedLayer.exchange(wanted))
            qCDebug(lcZentra) << "zentra: asking for layer" << wanted << "of" << s.key.userId;
        // Nothing drawn, nothing to keep going meanwhile.
        if (!decoding || link.shownLayer < 0)
            link.shownLayer = wanted;
        syncLayers(s);
    }

    // Asks Janus for the layers needed now and sends only what has changed since the last request.
    // Moving from layer 0 to 2, it first turns 2 on while 0 goes on; once layer 2 is shown,
    // onLayerShown() calls again and 0 is turned off.
    void syncLayers(Subscriber &s)
    {
        Room *room = nullptr;
        if (!subscriberById(s.link->id, &room) || !room->session || !s.handle)
            return;
        QJsonArray changes;
        for (int layer = 0; layer < kVideoLayers; ++layer) {
            const bool on = layer == s.link->wantedLayer || layer == s.link->shownLayer;
            if (on == s.layerSending[layer])
                continue;
            // Noted when asked for, not when confirmed, so that the next poll does not repeat the
            // request. A refusal is logged and nothing is undone.
            s.layerSending[layer] = on;
            // What comes again starts at a key frame; Janus asks for one.
            if (on)
                s.link->layerNeedKey[layer] = true;
            changes.append(QJsonObject{{QStringLiteral("mid"), s.layerMids[layer]}, {QStringLiteral("send"), on}});
        }
        if (changes.isEmpty())
            return;
        room->session->message(s.handle,
                               QJsonObject{{QStringLiteral("request"), QStringLiteral("configure")},
                                           {QStringLiteral("streams"), changes}},
                               QJsonObject(), [](const QJsonObject &answer) {
                                   const QString error = pluginError(pluginData(answer));
                                   if (!error.isEmpty())
                                       qCInfo(lcZentra) << "zentra: choosing a picture size refused:" << error;
                               });
    }

    // Called when the streaming thread has drawn the first picture of the wanted layer; the layer
    // shown before is no longer needed and is turned off.
    void onLayerShown(quint64 id)
    {
        if (Subscriber *s = subscriberById(id))
            syncLayers(*s);
    }

    void disposeSubscriber(Subscriber &s)
    {
        delete s.gatherTimer;
        s.gatherTimer = nullptr;
        s.link->setTarget(nullptr);
        {
            // Waits for an onIncomingPad() that is just adding a branch, and keeps later ones out.
            // The lock is released before the pipeline stops: stopping waits for the streaming
            // threads, and one of them may be waiting for this lock.
            std::lock_guard<std::mutex> lock(s.link->teardownMutex);
            s.link->closing = true;
        }
        if (s.pipeline) {
            gst_element_set_state(s.pipeline, GST_STATE_NULL);
            unwatchBus(s.pipeline);
        }
        // After the pipeline has stopped, so that no decoded sound is pushed into an input that
        // has been removed.
        if (s.link->playback && m_playback)
            m_playback->removeInput(s.link->playback);
        s.link->playback.reset();
        for (GstElement **e : {&s.webrtc, &s.pipeline}) {
            if (*e)
                gst_object_unref(*e);
            *e = nullptr;
        }
    }

    // ---------------------------------------------------------- canvases

    void unbindTarget(const StreamKey &key)
    {
        if (key.isLocal()) {
            if (m_video[key.index].link)
                m_video[key.index].link->setTarget(nullptr);
            return;
        }
        for (Subscriber *s : subscribersOf(key)) {
            s->link->setTarget(nullptr);
            // Without a target nothing is decoded, so the subscription moves to the smallest layer
            // and saves the traffic of a larger one.
            chooseLayer(*s);
        }
    }

    void refreshRemoteCanvases(const QString &roomId)
    {
        std::vector<StreamKey> keys;
        for (const auto &entry : m_canvases) {
            if (entry.first.roomId == roomId)
                keys.push_back(entry.first);
        }
        for (const StreamKey &key : keys)
            refreshCanvas(key);
    }

    // The one place that ties a stream to its window, called whenever either of them changes. It
    // works out the whole state anew, so calling it too often does no harm. With a stream to show,
    // the view is shown and handed to the link as its target; without one, the window is cleared.
    void refreshCanvas(const StreamKey &key)
    {
        const auto it = m_canvases.find(key);
        if (it == m_canvases.end() || it->second.gone) {
            unbindTarget(key);
            return;
        }
        Canvas &canvas = it->second;
        const bool fill = canvas.renderMode == kRenderModeHidden;
        if (key.isLocal()) {
            Capture &c = m_video[key.index];
            // Mirrored here only if the room does not get the mirrored picture; otherwise the
            // capture has flipped it already, and a second flip would undo that.
            canvas.view->setLook(key.index == kStreamIndexMain && m_mirrored && !m_mirrorSent, fill);
            if (c.pipeline) {
                canvas.view->show(x());
                c.link->setTarget(canvas.view->target());
            } else {
                canvas.view->clear(x());
            }
            return;
        }
        canvas.view->setLook(false, fill);
        const std::vector<Subscriber *> subs = subscribersOf(key);
        // With several feeds for the same stream the one with the lowest feed number is shown, as
        // the map is sorted by it.
        Subscriber *s = subs.empty() ? nullptr : subs.front();
        if (s && s->pipeline && s->link->videoOn) {
            canvas.view->show(x());
            s->link->setTarget(canvas.view->target());
        } else {
            if (s)
                s->link->setTarget(nullptr);
            canvas.view->clear(x());
        }
        if (s)
            chooseLayer(*s);
    }

    void pollCanvases()
    {
        for (auto &entry : m_canvases) {
            Canvas &canvas = entry.second;
            if (canvas.gone)
                continue;
            // follow() also adjusts the view to the window's present size. When it fails the
            // window is taken as gone, and its streams lose their target, so they are no longer
            // decoded for it.
            if (!canvas.view->follow(x())) {
                canvas.gone = true;
                unbindTarget(entry.first);
            }
            if (!entry.first.isLocal()) {
                // The window may have changed its size or visibility since the last poll, and the
                // fitting layer with it.
                for (Subscriber *s : subscribersOf(entry.first))
                    chooseLayer(*s);
            }
        }
        // Exposes Xlib read on the way, which the socket no longer tells.
        takeXEvents();
    }

    // -------------------------------------------------------- statistics

    void requestStats()
    {
        // Asks webrtcbin for fresh statistics and at the same time collects the figures known so
        // far. The replies come later on another thread, so losses and round trips reported here
        // stem from an earlier tick.
        QJsonArray local;
        QJsonArray remote;
        for (auto &room : m_rooms) {
            for (auto &p : room.second->publishers) {
                if (p && p->webrtc)
                    askStats(p->webrtc, p->link);
                if (p && p->control) {
                    // What went out since the last tick, every size of the
                    // picture together.
                    const qint64 bytes = p->link->bytes[1];
                    const qint64 at = nowMs();
                    qint64 layerBytes[kVideoLayers] = {bytes, p->link->layerBytes[1], p->link->layerBytes[2]};
                    // bytes[1] counts all sizes, so the top one's share is what remains: 120000 in
                    // all with 20000 and 6000 for the smaller ones leaves 94000.
                    layerBytes[0] -= layerBytes[1] + layerBytes[2];
                    // Spans under half a second are not evaluated, and the baseline stays where it
                    // is until then, so that a short statistics interval does not give jumpy
                    // rates. Bytes times 8 divided by milliseconds is kbps: 50000 bytes in 1000 ms
                    // are 400.
                    if (p->sentAt > 0 && at - p->sentAt >= 500) {
                        p->control->noteSent((bytes - p->sentBytes) * 8.0 / double(at - p->sentAt));
                        for (int layer = 0; layer < kVideoLayers; ++layer)
                            p->layerKbps[layer] = (layerBytes[layer] - p->layerSentBytes[layer]) * 8.0
                                / double(at - p->sentAt);
                    }
                    if (p->sentAt <= 0 || at - p->sentAt >= 500) {
                        p->sentBytes = bytes;
                        p->sentAt = at;
                        std::copy(std::begin(layerBytes), std::end(layerBytes), std::begin(p->layerSentBytes));
                    }
                }
                // The publisher's figures are reported only in ticks where attach() returns true;
                // until then the publisher is missing from the list.
                if (p && p->control && p->control->attach()) {
                    QJsonObject f = p->control->figures();
                    f.insert(QStringLiteral("room"), room.first);
                    f.insert(QStringLiteral("index"), p->index);
                    f.insert(QStringLiteral("audio_packets_sent"), static_cast<double>(p->link->packets[0].load()));
                    f.insert(QStringLiteral("audio_processed"),
                             m_audio[p->index].pipeline != nullptr && m_audio[p->index].processing.on);
                    f.insert(QStringLiteral("video_packets_sent"), static_cast<double>(p->link->packets[1].load()));
                    if (p->layerPayloaders[0])
                        f.insert(QStringLiteral("layer_kbps"), QJsonArray{static_cast<int>(std::lround(p->layerKbps[0])),
                                                                          static_cast<int>(std::lround(p->layerKbps[1])),
                                                                          static_cast<int>(std::lround(p->layerKbps[2]))});
                    local.append(f);
                }
            }
            for (auto &entry : room.second->subscribers) {
                Subscriber &s = *entry.second;
                if (s.webrtc)
                    askStats(s.webrtc, s.link);
                if (s.webrtc && s.link->receiveWatch) {
                    QJsonObject f = s.link->receiveWatch->figures(s.link->ssrc[0], s.link->ssrc[1]);
                    f.insert(QStringLiteral("room"), room.first);
                    f.insert(QStringLiteral("uid"), s.key.userId);
                    f.insert(QStringLiteral("index"), s.key.index);
                    f.insert(QStringLiteral("video_frames"), s.link->frames.load());
                    // A picture that stopped is a gap that is still open.
                    const qint64 lastFrame = s.link->lastFrameAt;
                    f.insert(QStringLiteral("longest_gap_ms"),
                             static_cast<double>(std::max<qint64>(s.link->longestGapMs.load(),
                                                                  lastFrame > 0 ? nowMs() - lastFrame : 0)));
                    f.insert(QStringLiteral("audio_packets"), static_cast<double>(s.link->packets[0].load()));
                    f.insert(QStringLiteral("video_bytes"), static_cast<double>(s.link->bytes[1].load()));
                    if (!s.layerMids[0].isEmpty()) {
                        f.insert(QStringLiteral("layer"), s.link->shownLayer.load());
                        f.insert(QStringLiteral("layer_wanted"), s.link->wantedLayer.load());
                    }
                    f.insert(QStringLiteral("width"), s.link->width.load());
                    f.insert(QStringLiteral("height"), s.link->height.load());
                    // Reading it also resets it, so that each report shows the loudest moment
                    // since the previous one.
                    f.insert(QStringLiteral("audio_level_db"), s.link->loudestCentiDb.exchange(-12700) / 100.0);
                    f.insert(QStringLiteral("audio_power_db"), takeMeanPowerDb(*s.link));
                    remote.append(f);
                }
            }
        }
        setQualityReport(QJsonObject{{QStringLiteral("local"), local}, {QStringLiteral("remote"), remote}});
    }

    // Averages powers and not decibels: one level of -20 dB (power 0.01) and one silent one give a
    // mean of 0.005, which is -23 dB. Starts a new average each time; without levels the result is
    // -127.
    static double takeMeanPowerDb(Link &link)
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        const double mean = link.powerCount > 0 ? link.powerSum / link.powerCount : 0;
        link.powerSum = 0;
        link.powerCount = 0;
        return mean > 0 ? std::max(-127.0, 10.0 * std::log10(mean)) : -127.0;
    }

    static std::vector<uint32_t> videoSsrcsOf(const GstSDPMessage *sdp)
    {
        std::vector<uint32_t> out;
        for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
            const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
            if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0)
                continue;
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, a);
                // An SSRC usually has several attribute lines, so the same number can be in the
                // result more than once.
                if (g_strcmp0(attribute->key, "ssrc") == 0 && attribute->value)
                    out.push_back(static_cast<uint32_t>(std::strtoul(attribute->value, nullptr, 10)));
            }
        }
        return out;
    }

    // Retransmission (NACK, and RTX where the other side takes it) for
    // pictures; sound has its own in-band FEC, and a late retransmission
    // would only hold back its concealment.
    // A transceiver's kind is still unknown before the offer: what it
    // carries is read from the caps its sink pad is fed (the sound's got
    // retransmission too, which Janus asked for and then dropped as a
    // stream it did not know).
    static void offerRetransmission(GstElement *webrtc)
    {
        GstIterator *pads = gst_element_iterate_sink_pads(webrtc);
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
            GstPad *pad = GST_PAD(g_value_get_object(&item));
            GstWebRTCRTPTransceiver *t = nullptr;
            // The property is looked up first, because asking GObject for one that does not exist
            // gives a warning.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver"))
                g_object_get(pad, "transceiver", &t, nullptr);
            GstCaps *caps = gst_pad_peer_query_caps(pad, nullptr);
            const GstStructure *st = caps && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
            const char *media = st ? gst_structure_get_string(st, "media") : nullptr;
            if (t && media && std::strcmp(media, "video") == 0)
                g_object_set(t, "do-nack", TRUE, nullptr);
            if (caps)
                gst_caps_unref(caps);
            if (t)
                gst_object_unref(t);
            // Gives back the iterator's reference to the pad, so that the value can take the next
            // one.
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(pads);
    }

    // Returns at once; onStatsReady() gets the reply. The context keeps the element and the link
    // alive should the stream be disposed of in between.
    static void askStats(GstElement *webrtc, const LinkRef &link)
    {
        GstPromise *promise = gst_promise_new_with_change_func(&WebRtcMedia::onStatsReady,
                                                               promiseContext(link, webrtc), freePromiseContext);
        g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    }

    // ------------------------------------------------ GStreamer callbacks

    static void watchWebRtc(GstElement *webrtc, const LinkRef &link)
    {
        // Signal handlers are released with a closure as second argument, so release() cannot be
        // passed directly.
        auto free = [](gpointer data, GClosure *) { release(data); };
        g_signal_connect_data(webrtc, "notify::ice-gathering-state", G_CALLBACK(&WebRtcMedia::onGatheringState),
                              hold(link), free, GConnectFlags(0));
        g_signal_connect_data(webrtc, "notify::ice-connection-state", G_CALLBACK(&WebRtcMedia::onIceState),
                              hold(link), free, GConnectFlags(0));
    }

    // Runs on a thread of webrtcbin. It copies the id and posts; sendOffer() or sendAnswer() then
    // run on the engine thread.
    static void onGatheringState(GstElement *webrtc, GParamSpec *, gpointer data)
    {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
            return;
        Link *link = linkOf(data);
        const quint64 id = link->id;
        link->relay->post([id](WebRtcMedia *m) { m->onGathered(id); });
    }

    static void onIceState(GstElement *webrtc, GParamSpec *, gpointer data)
    {
        GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "ice-connection-state", &state, nullptr);
        Link *link = linkOf(data);
        const quint64 id = link->id;
        // Both states mean that media can flow, and one often follows the other; onLinkUp() can be
        // called twice without harm. States in between, such as disconnected, are passed over, as
        // ICE may recover from them.
        if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
            link->relay->post([id](WebRtcMedia *m) { m->onLinkUp(id); });
            return;
        }
        if (state != GST_WEBRTC_ICE_CONNECTION_STATE_FAILED)
            return;
        link->relay->post([id](WebRtcMedia *m) { m->onLinkFailed(id, QStringLiteral("no connection (ICE failed)")); });
    }

    // Runs on webrtcbin's thread. It sets the offer as the local description, which starts the
    // gathering. The next promise gets a context of its own, since each context is freed with its
    // promise.
    static void onOfferCreated(GstPromise *promise, gpointer data)
    {
        auto *c = static_cast<PromiseContext *>(data);
        GstWebRTCSessionDescription *offer = nullptr;
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            if (const GstStructure *reply = gst_promise_get_reply(promise))
                gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        }
        gst_promise_unref(promise);
        if (!offer) {
            const quint64 id = c->link->id;
            c->link->relay->post([id](WebRtcMedia *m) { m->onLinkFailed(id, QStringLiteral("no offer")); });
            return;
        }
        GstPromise *set = gst_promise_new_with_change_func(&WebRtcMedia::onDescriptionSet,
                                                           promiseContext(c->link, c->webrtc), freePromiseContext);
        g_signal_emit_by_name(c->webrtc, "set-local-description", offer, set);
        // Read out of the reply as a copy that belongs to this function, hence the free after use.
        gst_webrtc_session_description_free(offer);
    }

    static void onRemoteOfferSet(GstPromise *promise, gpointer data)
    {
        // The result of setting the offer is not looked at here; the answer asked for next will be
        // missing if there is nothing to answer, and onAnswerCreated() reports that.
        auto *c = static_cast<PromiseContext *>(data);
        gst_promise_unref(promise);
        GstPromise *next = gst_promise_new_with_change_func(&WebRtcMedia::onAnswerCreated,
                                                            promiseContext(c->link, c->webrtc), freePromiseContext);
        g_signal_emit_by_name(c->webrtc, "create-answer", nullptr, next);
    }

    static void onAnswerCreated(GstPromise *promise, gpointer data)
    {
        auto *c = static_cast<PromiseContext *>(data);
        GstWebRTCSessionDescription *answer = nullptr;
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            if (const GstStructure *reply = gst_promise_get_reply(promise))
                gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        }
        gst_promise_unref(promise);
        // No answer means that the subscription cannot go on. The failure travels by id to the
        // engine thread, which takes the room down and tries again.
        if (!answer) {
            const quint64 id = c->link->id;
            c->link->relay->post([id](WebRtcMedia *m) { m->onLinkFailed(id, QStringLiteral("no answer to the offer")); });
            return;
        }
        GstPromise *set = gst_promise_new_with_change_func(&WebRtcMedia::onDescriptionSet,
                                                           promiseContext(c->link, c->webrtc), freePromiseContext);
        g_signal_emit_by_name(c->webrtc, "set-local-description", answer, set);
        gst_webrtc_session_description_free(answer);
    }

    // webrtcbin answers a description it cannot take with an error in the
    // promise's reply, and says nothing else about it.
    static void onDescriptionSet(GstPromise *promise, gpointer data)
    {
        // Ends three chains: a publisher's own offer, Janus's answer to it, and a subscription's
        // own answer. Success is silent; the next step comes from the gathering or from ICE.
        auto *c = static_cast<PromiseContext *>(data);
        QString reason;
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
            reason = QStringLiteral("a session description was not taken");
        } else if (const GstStructure *reply = gst_promise_get_reply(promise)) {
            GError *error = nullptr;
            if (gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error) {
                reason = QStringLiteral("a session description was refused: %1").arg(QString::fromUtf8(error->message));
                g_error_free(error);
            }
        }
        gst_promise_unref(promise);
        if (reason.isEmpty())
            return;
        const quint64 id = c->link->id;
        c->link->relay->post([id, reason](WebRtcMedia *m) { m->onLinkFailed(id, reason); });
    }

    static void onStatsReady(GstPromise *promise, gpointer data)
    {
        auto *c = static_cast<PromiseContext *>(data);
        // A promise that was interrupted or expired is dropped quietly; the next tick of the
        // statistics timer asks again.
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            if (const GstStructure *reply = gst_promise_get_reply(promise)) {
                lossFrom(reply, c->link.get());
            }
        }
        gst_promise_unref(promise);
    }

    // Adds up the size and number of packets passing a pad, which may come singly or as a list.
    // The first packet that can be read gives the SSRC. `own` is false for the smaller layers:
    // their bytes count, but the link must keep the top stream's SSRC for the loss figures.
    static qint64 countRtp(Link *link, int kind, GstPadProbeInfo *info, bool own = true)
    {
        qint64 bytes = 0;
        qint64 packets = 0;
        quint32 ssrc = 0;
        auto one = [&](GstBuffer *buffer) {
            bytes += static_cast<qint64>(gst_buffer_get_size(buffer));
            ++packets;
            if (!ssrc) {
                GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
                if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
                    ssrc = gst_rtp_buffer_get_ssrc(&rtp);
                    gst_rtp_buffer_unmap(&rtp);
                }
            }
        };
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            for (guint i = 0; i < gst_buffer_list_length(list); ++i)
                one(gst_buffer_list_get(list, i));
        } else {
            one(GST_PAD_PROBE_INFO_BUFFER(info));
        }
        link->bytes[kind] += bytes;
        link->packets[kind] += packets;
        if (ssrc && own)
            link->ssrc[kind] = ssrc;
        return bytes;
    }

    static GstPadProbeReturn onLayerRtp(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        const Branch *branch = static_cast<Branch *>(data);
        // Counted twice on purpose: countRtp() adds the bytes to the picture's total, and the
        // result goes to the layer's own counter. requestStats() subtracts one from the other.
        branch->link->layerBytes[branch->layer] += countRtp(branch->link.get(), 1, info, false);
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn onAudioRtp(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        countRtp(linkOf(data), 0, info);
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn onVideoRtp(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        // Serves both directions: the top stream of a publisher and the incoming stream of a
        // subscription. Only the latter reports the arrival, once per link.
        Link *link = linkOf(data);
        countRtp(link, 1, info);
        // Packets, not decoded pictures: a tile that shows the avatar
        // meanwhile has its canvas hidden, and hidden canvases decode nothing.
        if (!link->outgoing && !link->videoArrived.exchange(true)) {
            const quint64 id = link->id;
            link->relay->post([id](WebRtcMedia *m) { m->onVideoArrived(id); });
        }
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn onEncoded(GstPad *, GstPadProbeInfo *, gpointer data)
    {
        // On a publisher's link `frames` therefore means encoded pictures, on a capture's captured
        // buffers and on a subscription's decoded pictures.
        ++linkOf(data)->frames;
        return GST_PAD_PROBE_OK;
    }

    // Runs on the capture's streaming thread, for pictures and sound. It returns OK even without a
    // sample or a receiver, because an error would stop the capture.
    static GstFlowReturn onCapturedSample(GstAppSink *sink, gpointer data)
    {
        Link *link = linkOf(data);
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        if (!link->firstFrame.exchange(true)) {
            GstVideoInfo info;
            GstCaps *caps = gst_sample_get_caps(sample);
            // Sound does not parse as video caps and is reported with a size of 0x0.
            const bool video = caps && gst_video_info_from_caps(&info, caps);
            const int width = video ? info.width : 0;
            const int height = video ? info.height : 0;
            const quint64 id = link->id;
            link->relay->post([id, width, height](WebRtcMedia *m) { m->onFirstCaptured(id, width, height); });
        }
        ++link->frames;
        std::shared_ptr<FrameTarget> target;
        std::vector<GstElement *> outputs;
        {
            // Copies the receivers under the lock, with a reference to each source, and pushes
            // after releasing it. A publisher can thus be removed meanwhile without leaving a
            // dangling pointer, and without waiting for the push.
            std::lock_guard<std::mutex> lock(link->mutex);
            target = link->target;
            outputs = link->outputs;
            for (GstElement *e : outputs)
                gst_object_ref(e);
        }
        if (target)
            target->push(sample);
        for (GstElement *e : outputs) {
            pushRestamped(GST_APP_SRC(e), sample);
            gst_object_unref(e);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    // A capture's times count from its own start: a camera chosen during a
    // call starts again from zero, and the publisher's rate stage would drop
    // every frame until the new times caught up with the old. Pictures take
    // the publisher's own time as they go in; sound keeps its even spacing,
    // which the encoder needs more than a clock reading per buffer.
    static void pushRestamped(GstAppSrc *src, GstSample *sample)
    {
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        const GstCaps *caps = gst_sample_get_caps(sample);
        const bool video = caps && gst_caps_get_size(caps) > 0
            && gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw");
        // Sound, and pictures while the publisher has no running time yet, keep the stamps they
        // came with.
        const GstClockTime now = video ? gst_element_get_current_running_time(GST_ELEMENT(src)) : GST_CLOCK_TIME_NONE;
        if (!buffer || !GST_CLOCK_TIME_IS_VALID(now)) {
            gst_app_src_push_sample(src, sample);
            return;
        }
        // The same buffer also goes to the canvas and to other publishers, whose times differ, so
        // the new stamp goes on a copy. The picture data itself need not be duplicated for that.
        GstBuffer *copy = gst_buffer_copy(buffer);
        GST_BUFFER_PTS(copy) = now;
        GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
        GstSample *restamped = gst_sample_new(copy, gst_sample_get_caps(sample), nullptr, nullptr);
        gst_buffer_unref(copy);
        gst_app_src_push_sample(src, restamped);
        // appsrc takes its own reference to a pushed sample, so the one made here is given back.
        gst_sample_unref(restamped);
    }

    // Runs on a decoding branch's streaming thread. It decides whether the picture belongs to the
    // layer on display, keeps the figures for the reports, and hands the picture to the canvas.
    static GstFlowReturn onDecodedSample(GstAppSink *sink, gpointer data)
    {
        const Branch *branch = static_cast<Branch *>(data);
        Link *link = branch->link.get();
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        if (branch->layer >= 0 && branch->layer != link->shownLayer) {
            // A layer on its way out, or one that came back before being
            // asked for: not drawn.
            if (branch->layer != link->wantedLayer) {
                gst_sample_unref(sample);
                return GST_FLOW_OK;
            }
            // The asked-for layer's first picture: from here on it is the
            // one drawn, and the other one can stop.
            link->shownLayer = branch->layer;
            const quint64 id = link->id;
            link->relay->post([id](WebRtcMedia *m) { m->onLayerShown(id); });
        }
        GstVideoInfo info;
        GstCaps *caps = gst_sample_get_caps(sample);
        if (caps && gst_video_info_from_caps(&info, caps)) {
            link->width = info.width;
            link->height = info.height;
        }
        const qint64 now = nowMs();
        const qint64 last = link->lastFrameAt.exchange(now);
        // The gap is capped so that it fits an int. A `last` of 0 means that there is no earlier
        // picture to measure from.
        if (last > 0 && now - last > link->longestGapMs)
            link->longestGapMs = static_cast<int>(std::min<qint64>(now - last, 1 << 30));
        // A gap of 800 ms counts as one stall of 800 ms. One of 300 ms is not a stall, and one of
        // five seconds or more shows in the longest gap alone.
        if (last > 0 && now - last > 500 && now - last < 5000) {
            ++link->stalls;
            link->stallMs += static_cast<int>(now - last);
        }
        ++link->frames;
        if (!link->firstFrame.exchange(true)) {
            const quint64 id = link->id;
            const int width = link->width;
            const int height = link->height;
            link->relay->post([id, width, height](WebRtcMedia *m) { m->onFirstDecoded(id, width, height); });
        }
        if (std::shared_ptr<FrameTarget> target = link->currentTarget())
            target->push(sample);
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    // Pictures nobody sees are not decoded; after such a pause decoding
    // starts again at a key frame, which the sender is asked for. Of a feed
    // sent in several sizes, only the layers drawn or asked for are decoded,
    // each from a key frame of its own.
    static GstPadProbeReturn onDepayloaded(GstPad *pad, GstPadProbeInfo *info, gpointer data)
    {
        // Sits between depayloader and decoder, where whole frames can still be dropped cheaply.
        // It answers three questions in turn: does anyone want the picture, is this layer wanted,
        // and does the decoder have a frame to build on.
        const Branch *branch = static_cast<Branch *>(data);
        Link *link = branch->link.get();
        const int layer = branch->layer;
        std::atomic<bool> &needKey = layer >= 0 ? link->layerNeedKey[layer] : link->needKey;
        std::atomic<qint64> &keyAskedAt = layer >= 0 ? link->layerKeyAskedAt[layer] : link->keyAskedAt;
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const std::shared_ptr<FrameTarget> target = link->currentTarget();
        if (!link->videoOn || !target || !target->wanted()) {
            // The decoders miss frames from here on, so each of them has to start again at a key
            // frame, whichever layer is chosen later.
            for (auto &k : link->layerNeedKey)
                k = true;
            link->needKey = true;
            link->lastFrameAt = 0;
            return GST_PAD_PROBE_DROP;
        }
        if (layer >= 0 && layer != link->shownLayer && layer != link->wantedLayer) {
            needKey = true;
            return GST_PAD_PROBE_DROP;
        }
        if (needKey) {
            // A delta frame builds on frames the decoder did not get. It is dropped, and a key
            // frame is asked for at most once in 300 ms, as many deltas may pass before the
            // request has gone to the sender and back.
            if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
                const qint64 now = nowMs();
                if (now - keyAskedAt > 300) {
                    keyAskedAt = now;
                    gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
                }
                return GST_PAD_PROBE_DROP;
            }
            needKey = false;
        }
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn onIncomingAudio(GstPad *, GstPadProbeInfo *, gpointer data)
    {
        Link *link = linkOf(data);
        // Set even while the sound is muted: it says that sound arrives, not that it is heard.
        // Muted packets are dropped before the decoder and cost no decoding.
        link->gotAudio = true;
        return link->audioOn ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }

    static GstFlowReturn onDecodedSound(GstAppSink *sink, gpointer data)
    {
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        // Passes on an additional reference, as the sample gives up its own a line further down.
        if (GstBuffer *buffer = gst_sample_get_buffer(sample))
            static_cast<std::shared_ptr<AudioPlayback::Input> *>(data)->get()->push(gst_buffer_ref(buffer));
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    // Called on a streaming thread when webrtcbin has a new incoming stream. It builds the
    // matching decoding branch, adds it to the running pipeline and links it. Streams that are
    // neither sound nor picture stay unlinked.
    static void onIncomingPad(GstElement *webrtc, GstPad *pad, gpointer data)
    {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        Link *link = linkOf(data);
        // Held to the end of the function, so that disposeSubscriber() cannot stop the pipeline
        // while the branch is half built.
        std::lock_guard<std::mutex> teardown(link->teardownMutex);
        if (link->closing)
            return;
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (!caps)
            caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
        const char *media = s ? gst_structure_get_string(s, "media") : nullptr;
        const bool video = media && std::strcmp(media, "video") == 0;
        const bool audio = media && std::strcmp(media, "audio") == 0;
        if (caps)
            gst_caps_unref(caps);
        if (!video && !audio)
            return;
        int layer = -1;
        // Finds the layer by the mid of the pad's transceiver. Should it not be found, the layer
        // is -1 and the branch is treated like that of a feed with a single size.
        if (video && !link->layerOfMid.empty()) {
            GstWebRTCRTPTransceiver *transceiver = nullptr;
            g_object_get(pad, "transceiver", &transceiver, nullptr);
            gchar *mid = nullptr;
            if (transceiver)
                g_object_get(transceiver, "mid", &mid, nullptr);
            const auto found = mid ? link->layerOfMid.find(mid) : link->layerOfMid.end();
            layer = found != link->layerOfMid.end() ? found->second : -1;
            g_free(mid);
            if (transceiver)
                gst_object_unref(transceiver);
        }
        qCDebug(lcZentra) << "zentra: receiving" << media << "on link" << link->id << "layer" << layer;
        // The sinks join a pipeline that is already playing, or on its way
        // there: one that waited for a preroll would hold its branch.
        // The decoder's I420 goes on as it is: the canvas converts it, at
        // whichever size costs less.
        char description[512];
        // After a loss the depayloader asks for a keyframe and goes on
        // decoding: waiting for the keyframe held the picture 2-4 s at a
        // tenth lost each way (keyframes are many packets, and get hit
        // too), while pictures decoded on a damaged reference still move.
        if (video)
            std::snprintf(description, sizeof description,
                          "rtpvp8depay name=depay request-keyframe=true ! vp8dec"
                          " ! appsink name=out sync=false async=false max-buffers=1 drop=true");
        else
            std::snprintf(description, sizeof description,
                          "rtpopusdepay ! opusdec name=adec plc=true use-inband-fec=true ! audioconvert"
                          " ! level name=level interval=100000000 post-messages=true"
                          " ! audioconvert ! audioresample ! %s"
                          " ! appsink name=aout sync=false async=false max-buffers=4 drop=true",
                          kVoiceCaps);
        GError *error = nullptr;
        // TRUE gives the bin a ghost pad for the unlinked input, the "sink" that is fetched
        // further down.
        GstElement *bin = gst_parse_bin_from_description(description, TRUE, &error);
        if (!bin) {
            qCWarning(lcZentra) << "zentra: cannot decode a remote stream:" << (error ? error->message : "");
            if (error)
                g_error_free(error);
            return;
        }
        // The pipeline is reached through the element, since the callback knows only the link.
        // gst_bin_add() takes over the new bin, and the reference from get_parent() is given back.
        GstElement *pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
        gst_bin_add(GST_BIN(pipeline), bin);
        gst_object_unref(pipeline);
        LinkRef ref = *static_cast<LinkRef *>(data);
        // The callback holds the playback input itself and not the link, so decoded sound goes
        // straight into the mix without a lookup.
        if (audio && link->playback) {
            GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "aout");
            GstAppSinkCallbacks callbacks = {};
            callbacks.new_sample = &WebRtcMedia::onDecodedSound;
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                                       new std::shared_ptr<AudioPlayback::Input>(link->playback), [](gpointer data) {
                                           delete static_cast<std::shared_ptr<AudioPlayback::Input> *>(data);
                                       });
            gst_object_unref(sink);
        }
        if (audio && link->receiveWatch) {
            GstElement *decoder = gst_bin_get_by_name(GST_BIN(bin), "adec");
            link->receiveWatch->watchAudioDecoder(decoder);
            gst_object_unref(decoder);
        }
        if (video) {
            GstElement *depay = gst_bin_get_by_name(GST_BIN(bin), "depay");
            GstPad *out = gst_element_get_static_pad(depay, "src");
            gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &WebRtcMedia::onDepayloaded, holdBranch(ref, layer),
                              releaseBranch);
            gst_object_unref(out);
            if (link->receiveWatch)
                link->receiveWatch->watchVideoDepayloader(depay);
            gst_object_unref(depay);
            GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "out");
            GstAppSinkCallbacks callbacks = {};
            callbacks.new_sample = &WebRtcMedia::onDecodedSample;
            // The sink gets its own copy of the branch data; the probe above has another. Each is
            // released with the element that uses it.
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, holdBranch(ref, layer), releaseBranch);
            gst_object_unref(sink);
        }
        GstPad *in = gst_element_get_static_pad(bin, "sink");
        // Counts at the entrance of the branch, before anything is dropped. The probe that drops
        // muted sound is added after it, so muted sound still shows in the received bytes.
        gst_pad_add_probe(in, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          video ? &WebRtcMedia::onVideoRtp : &WebRtcMedia::onAudioRtp, hold(ref), release);
        if (audio)
            gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, &WebRtcMedia::onIncomingAudio, hold(ref), release);
        // The branch is brought to the pipeline's state before it is linked, so that it can take
        // the first packets when they come.
        gst_element_sync_state_with_parent(bin);
        if (gst_pad_link(pad, in) != GST_PAD_LINK_OK)
            qCWarning(lcZentra) << "zentra: a remote stream does not link";
        gst_object_unref(in);
        (void)link;
    }

public:
    // Runs on whichever thread posts the message. It records levels in the link and passes errors
    // on as ids.
    static GstBusSyncReply onBusMessage(GstBus *, GstMessage *message, gpointer data)
    {
        Link *link = linkOf(data);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
            const GstStructure *s = gst_message_get_structure(message);
            if (s && gst_structure_has_name(s, "level")) {
                // One value per channel; the loudest of them counts. An empty list leaves -127 dB,
                // which is silence.
                const GValue *rms = gst_structure_get_value(s, "rms");
                double loudest = -127.0;
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                if (rms && G_VALUE_TYPE(rms) == g_value_array_get_type()) {
                    GValueArray *values = static_cast<GValueArray *>(g_value_get_boxed(rms));
                    for (guint i = 0; values && i < values->n_values; ++i)
                        loudest = std::max(loudest, g_value_get_double(g_value_array_get_nth(values, i)));
                }
                G_GNUC_END_IGNORE_DEPRECATIONS
                const int centiDb = static_cast<int>(std::lround(loudest * 100.0));
                link->levelCentiDb = centiDb;
                link->levelAt = nowMs();
                // Raises the maximum without a lock. If the statistics reset it in between, the
                // exchange fails, `before` gets the new value and the comparison is made again.
                int before = link->loudestCentiDb;
                while (centiDb > before && !link->loudestCentiDb.compare_exchange_weak(before, centiDb)) {
                }
                std::lock_guard<std::mutex> lock(link->mutex);
                // Decibels turned into power, so that takeMeanPowerDb() can average them: -20 dB
                // adds 0.01. Silence adds 0 but still counts as a reading.
                link->powerSum += loudest > -127.0 ? std::pow(10.0, loudest / 10.0) : 0.0;
                ++link->powerCount;
            }
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError *error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            const QString reason = QString::fromUtf8(error ? error->message : "");
            // Stored before the failure is posted, so that onLinkFailed() finds the device's error
            // when it runs. Subscriptions have no device and skip this.
            if (error && link->outgoing)
                link->deviceError = deviceErrorOf(error);
            if (error)
                g_error_free(error);
            const quint64 id = link->id;
            link->relay->post([id, reason](WebRtcMedia *m) { m->onLinkFailed(id, reason); });
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS && link->outgoing) {
            // Only a capture ends, when its device went away under it.
            link->deviceError = kMediaDeviceErrorDeviceNotFound;
            const quint64 id = link->id;
            link->relay->post([id](WebRtcMedia *m) { m->onLinkFailed(id, QStringLiteral("the device stopped")); });
        }
        // A handler that answers DROP has to release the message itself. Dropping keeps messages
        // from piling up on a bus that nobody reads.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

private:
    EngineOptions m_options;
    MediaHost *m_host;
    // Shared with every link, so a callback can still call post() after the engine is gone.
    std::shared_ptr<Relay> m_relay;
    bool m_stopped = false;
    quint64 m_nextId = 0;
    QString m_localUser;
    QString m_localLabel;
    bool m_mirrored = false;
    bool m_mirrorSent = false;
    // Indexed by stream, main and screen, as are the sound captures and a room's publishers.
    Capture m_video[2];
    Capture m_audio[2];
    std::map<QString, std::unique_ptr<Room>> m_rooms;
    // Sound and picture, in this order, for each known remote stream. othersIn() counts people by
    // it.
    std::map<StreamKey, std::pair<bool, bool>> m_remotePublished;
    std::map<StreamKey, Canvas> m_canvases;
    QTimer *m_pollTimer = nullptr;
    QTimer *m_statsTimer = nullptr;
    QTimer *m_talkTimer = nullptr;
    std::unique_ptr<XConnection> m_x;
    QSocketNotifier *m_xEvents = nullptr;
    // Made with the first subscription or processed microphone.
    std::unique_ptr<AudioPlayback> m_playback;
};

Relay::Relay(WebRtcMedia *media)
    : m_media(media)
{
}

// Runs `f` later on the engine's thread, in the order of the posts. The mutex is held across the
// check and the queueing, so that close() cannot come in between. `f` itself runs without it and
// may post again.
void Relay::post(std::function<void(WebRtcMedia *)> f)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_media)
        return;
    WebRtcMedia *media = m_media;
    QMetaObject::invokeMethod(media, [media, f = std::move(f)] { f(media); }, Qt::QueuedConnection);
}

GstBusSyncReply onBusMessage(GstBus *bus, GstMessage *message, gpointer data)
{
    return WebRtcMedia::onBusMessage(bus, message, data);
}

} // namespace

// The caller owns the engine. The host pointer is kept and called back on the engine thread, so
// the host has to outlive the engine.
std::unique_ptr<MediaEngine> createWebRtcMedia(const EngineOptions &options, MediaHost *host)
{
    return std::make_unique<WebRtcMedia>(options, host);
}

} // namespace zentra::internal

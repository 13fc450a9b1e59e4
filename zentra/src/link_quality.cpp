#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include "link_quality.h"
#include "video_layers.h"

#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace zentra::internal {

namespace {

constexpr int kVideoJitterMs = 150;
constexpr int kMinKeyframeIntervalMs = 150;
constexpr int kRtxDelayMs = 10;
constexpr int kRtxMinRetryMs = 20;

std::mutex g_reportMutex;
QByteArray g_report;

// Sent beyond the rate by more than RTP's headers add, for this many
// reports in a row (about half a second apart): the encoders cannot go
// lower at this shape.
constexpr double kOverTolerance = 1.02;
constexpr int kOverReports = 6;

// Weak: the control holds webrtcbin, whose session holds the handler; a
// strong reference there would keep both alive for good.
using ControlRef = std::weak_ptr<SendControl>;

void releaseControl(gpointer data, GClosure *)
{
    delete static_cast<ControlRef *>(data);
}

// The first element in `bin` and its bins made by `factory`, referenced.
GstElement *findByFactory(GstElement *bin, const char *factory)
{
    if (!bin || !GST_IS_BIN(bin))
        return nullptr;
    GstElement *found = nullptr;
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done && !found) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
            GstElement *e = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory *f = gst_element_get_factory(e);
            if (f && std::strcmp(GST_OBJECT_NAME(f), factory) == 0)
                found = GST_ELEMENT(gst_object_ref(e));
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(it);
            break;
        default:
            done = true;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

guint uintProperty(GstElement *e, const char *name)
{
    guint value = 0;
    if (e && g_object_class_find_property(G_OBJECT_GET_CLASS(e), name))
        g_object_get(e, name, &value, nullptr);
    return value;
}

} // namespace

// ------------------------------------------------------------- sending

std::shared_ptr<SendControl> SendControl::create(const Elements &elements)
{
    return std::shared_ptr<SendControl>(new SendControl(elements));
}

SendControl::SendControl(const Elements &elements)
    : m_e(elements)
{
    for (GstElement *e : heldElements())
        gst_object_ref(e);
    // Every subscription asks for a keyframe when it sees a picture broken,
    // and on a congested link the keyframe, the biggest picture, is what
    // gets lost next: one answer per interval is enough for all of them.
    for (GstElement *e : {m_e.videoEncoder, m_e.layerEncoders[0], m_e.layerEncoders[1]}) {
        if (e)
            g_object_set(e, "min-force-key-unit-interval", guint64(kMinKeyframeIntervalMs * GST_MSECOND), nullptr);
    }
}

SendControl::~SendControl()
{
    for (GstElement *e : heldElements())
        gst_object_unref(e);
}

std::vector<GstElement *> SendControl::heldElements() const
{
    std::vector<GstElement *> out;
    for (GstElement *e : {m_e.webrtc, m_e.videoEncoder, m_e.videoShape, m_e.videoRate, m_e.audioEncoder,
                          m_e.layerEncoders[0], m_e.layerEncoders[1], m_e.layerShapes[0], m_e.layerShapes[1]}) {
        if (e)
            out.push_back(e);
    }
    return out;
}

void SendControl::configure(const VideoShape &captured, int minKbps, int maxKbps, Degradation preference)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (captured != m_captured) {
        m_captured = captured;
        m_shape = VideoShape();
    }
    // New limits or a new picture: what did not fit before may now.
    m_limit = VideoShape();
    m_overReports = 0;
    if (m_dropping) {
        m_dropping = false;
        for (GstElement *e : {m_e.videoEncoder, m_e.layerEncoders[0], m_e.layerEncoders[1]}) {
            if (e)
                g_object_set(e, "dropframe-threshold", 0, nullptr);
        }
    }
    m_preference = preference;
    m_rate.setLimits(minKbps, maxKbps);
    m_sentAverage = m_rate.kbps();
    applyLocked();
}

void SendControl::setSsrcs(uint32_t audio, uint32_t video)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ssrc[0] = audio;
    m_ssrc[1] = video;
}

bool SendControl::attach()
{
    if (m_attached)
        return true;
    GstElement *rtpbin = m_e.webrtc ? gst_bin_get_by_name(GST_BIN(m_e.webrtc), "rtpbin") : nullptr;
    if (!rtpbin)
        return false;
    GObject *session = nullptr;
    // One bundle: everything travels in session 0.
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session)
        return false;
    g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(&SendControl::onRtcp),
                          new ControlRef(weak_from_this()), releaseControl, GConnectFlags(0));
    g_object_unref(session);
    m_attached = true;
    return true;
}

int SendControl::targetKbps()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rate.kbps();
}

void SendControl::noteSent(double videoKbps)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sentKbps = videoKbps;
    if (videoKbps <= 0 || m_appliedKbps <= 0)
        return;
    // Smoothed, so that one key frame's burst barely moves it; then a step
    // at a time halfway towards what would have hit the rate.
    m_sentAverage = m_sentAverage > 0 ? 0.7 * m_sentAverage + 0.3 * videoKbps : videoKbps;
    // Targets cut by a quarter and more that still leave too much sent:
    // VP8 is at its coarsest for this picture (a busy one at full size
    // costs about the same at any target), and only a smaller picture or
    // fewer frames go lower.
    const bool over = m_sentAverage > m_rate.kbps() * kOverTolerance;
    m_overReports = over && m_gain < 0.76 ? m_overReports + 1 : 0;
    if (m_overReports >= kOverReports) {
        m_overReports = 0;
        const VideoShape current = m_shape.width > 0 ? m_shape : m_captured;
        const VideoShape lower = stepDown(m_captured, current, m_preference);
        if (lower != current) {
            m_limit = lower;
            m_limitKbps = m_rate.kbps();
        } else if (!m_dropping) {
            // No way down left that the client allows: VP8 drops frames
            // rather than send more than the rate.
            m_dropping = true;
            for (GstElement *e : {m_e.videoEncoder, m_e.layerEncoders[0], m_e.layerEncoders[1]}) {
                if (e)
                    g_object_set(e, "dropframe-threshold", 30, nullptr);
            }
        }
        m_appliedKbps = -1;
        applyLocked();
    }
    const double ratio = std::clamp(std::sqrt(m_rate.kbps() / m_sentAverage), 0.9, 1.1);
    const double gain = std::clamp(m_gain * ratio, 0.4, 1.0);
    if (std::abs(gain - m_gain) < 0.01)
        return;
    m_gain = gain;
    m_appliedKbps = -1; // the encoders' targets are due again
    applyLocked();
}

void SendControl::setLayersActive(bool active)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (active == m_layersActive)
        return;
    m_layersActive = active;
    // What the encoders put out together changes with it: the shape held
    // down for three of them may fit for one.
    m_limit = VideoShape();
    m_overReports = 0;
    m_appliedKbps = -1;
    applyLocked();
}

void SendControl::onRtcp(GObject *, GstBuffer *buffer, gpointer data)
{
    if (const std::shared_ptr<SendControl> control = static_cast<ControlRef *>(data)->lock())
        control->handleRtcp(buffer);
}

void SendControl::handleRtcp(GstBuffer *buffer)
{
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
        return;
    const int64_t now = static_cast<int64_t>(g_get_monotonic_time() / 1000);
    std::lock_guard<std::mutex> lock(m_mutex);
    bool changed = false;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        if (type == GST_RTCP_TYPE_RR || type == GST_RTCP_TYPE_SR) {
            for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
                guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
                guint8 fraction = 0;
                gint32 lost = 0;
                gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
                double share = fraction / 256.0;
                if (ssrc && ssrc == m_ssrc[1]) {
                    // Janus counts what retransmission repaired as
                    // received; what it asked for again is the loss the
                    // link caused.
                    const int64_t expected = m_highest >= 0 ? int64_t(highest) - m_highest : 0;
                    if (expected > 0)
                        share = std::max(share, std::min(1.0, double(m_nackedSinceReport) / double(expected)));
                    m_highest = highest;
                    m_nackedSinceReport = 0;
                    m_loss[1] = share;
                    ++m_reports;
                    changed |= m_rate.onLoss(share, now);
                } else if (ssrc && ssrc == m_ssrc[0]) {
                    m_loss[0] = share;
                }
            }
        } else if (type == GST_RTCP_TYPE_RTPFB) {
            if (gst_rtcp_packet_fb_get_type(&packet) == GST_RTCP_RTPFB_TYPE_NACK
                && gst_rtcp_packet_fb_get_media_ssrc(&packet) == m_ssrc[1]) {
                // Each entry: a packet id and a mask of the 16 after it.
                const guint8 *fci = gst_rtcp_packet_fb_get_fci(&packet);
                const guint words = gst_rtcp_packet_fb_get_fci_length(&packet);
                for (guint i = 0; fci && i < words; ++i) {
                    const auto id = static_cast<uint16_t>((fci[4 * i] << 8) | fci[4 * i + 1]);
                    const auto mask = static_cast<uint16_t>((fci[4 * i + 2] << 8) | fci[4 * i + 3]);
                    m_nacks += 1 + __builtin_popcount(mask);
                    m_nackedSinceReport += m_requested.add(id, mask, now);
                }
            }
        } else if (type == GST_RTCP_TYPE_PSFB) {
            const GstRTCPFBType fb = gst_rtcp_packet_fb_get_type(&packet);
            if (fb == GST_RTCP_PSFB_TYPE_PLI || fb == GST_RTCP_PSFB_TYPE_FIR) {
                ++m_keyRequests;
            } else if (fb == GST_RTCP_PSFB_TYPE_AFB) {
                // REMB: "REMB", the count of SSRCs, then 6 bits of exponent
                // and 18 of mantissa.
                const guint8 *fci = gst_rtcp_packet_fb_get_fci(&packet);
                if (fci && gst_rtcp_packet_fb_get_fci_length(&packet) >= 2 && std::memcmp(fci, "REMB", 4) == 0) {
                    const int exponent = fci[5] >> 2;
                    const int64_t mantissa = (int64_t(fci[5] & 3) << 16) | (int64_t(fci[6]) << 8) | fci[7];
                    m_remb = exponent < 40 ? mantissa << exponent : 0;
                    changed |= m_rate.onRemb(m_remb);
                }
            }
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    // The keyframes asked for are webrtcbin's to pass to the encoder (as
    // force-key-unit events); the rate and shape are ours.
    if (changed || m_appliedKbps != m_rate.kbps())
        applyLocked();
    // Opus spends on redundancy what the loss makes worth it.
    const int audioLoss = std::clamp(static_cast<int>(std::lround(std::max(m_loss[0], m_loss[1]) * 100)), 1, 30);
    if (m_e.audioEncoder && audioLoss != m_audioLossPercent) {
        m_audioLossPercent = audioLoss;
        g_object_set(m_e.audioEncoder, "packet-loss-percentage", audioLoss, nullptr);
    }
}

void SendControl::applyLocked()
{
    const int kbps = m_rate.kbps();
    // Held down while the link was narrow: a rate grown well past that
    // may afford the larger shape again.
    if (m_limit.width > 0 && kbps > m_limitKbps * 1.25)
        m_limit = VideoShape();
    const VideoShape shape
        = m_captured.width > 0 ? within(shapeFor(kbps, m_captured, m_shape, m_preference), m_limit) : m_shape;
    // The smaller pictures take their share of the rate out of the top
    // one's: together they stay within what the link affords.
    const bool layered = m_e.layerEncoders[0] != nullptr && m_layersActive;
    const int encoderKbps = std::max(1, static_cast<int>(std::lround(kbps * m_gain)));
    LayerRates rates;
    rates.kbps[0] = encoderKbps;
    if (layered)
        rates = splitRate(encoderKbps, shape.width > 0 ? shape : m_captured);
    const bool resized = shape.width != m_shape.width || shape.height != m_shape.height;
    if (kbps != m_appliedKbps || (layered && shape != m_shape)) {
        if (m_e.videoEncoder)
            g_object_set(m_e.videoEncoder, "target-bitrate", rates.kbps[0] * 1000, nullptr);
        for (int i = 0; layered && i < 2; ++i) {
            if (m_e.layerEncoders[i])
                g_object_set(m_e.layerEncoders[i], "target-bitrate", std::max(1, rates.kbps[i + 1]) * 1000, nullptr);
        }
        // Paused ones keep the last target; they start from it again.
    }
    m_appliedKbps = kbps;
    if (m_captured.width <= 0 || shape == m_shape)
        return;
    m_shape = shape;
    if (m_e.videoRate)
        g_object_set(m_e.videoRate, "max-rate", std::max(1, shape.frameRate), nullptr);
    if (!resized)
        return;
    auto sizeTo = [](GstElement *filter, const VideoShape &s) {
        GstCaps *caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, s.width, "height", G_TYPE_INT,
                                            s.height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
    };
    if (m_e.videoShape)
        sizeTo(m_e.videoShape, shape);
    for (int i = 0; i < 2; ++i) {
        if (m_e.layerShapes[i])
            sizeTo(m_e.layerShapes[i], layerShape(shape, i + 1));
    }
}

QJsonObject SendControl::figures()
{
    GstElement *rtx = findByFactory(m_e.webrtc, "rtprtxsend");
    const guint rtxPackets = uintProperty(rtx, "num-rtx-packets");
    const guint rtxRequests = uintProperty(rtx, "num-rtx-requests");
    if (rtx)
        gst_object_unref(rtx);
    std::lock_guard<std::mutex> lock(m_mutex);
    return QJsonObject{{QStringLiteral("target_kbps"), m_rate.kbps()},
                       {QStringLiteral("sent_kbps"), static_cast<int>(std::lround(m_sentKbps))},
                       {QStringLiteral("encoder_gain"), m_gain},
                       {QStringLiteral("layers_active"), m_layersActive},
                       {QStringLiteral("frames_dropped_for_rate"), m_dropping},
                       {QStringLiteral("max_kbps"), m_rate.maxKbps()},
                       {QStringLiteral("remb_kbps"), static_cast<double>(m_remb / 1000)},
                       {QStringLiteral("width"), m_shape.width},
                       {QStringLiteral("height"), m_shape.height},
                       {QStringLiteral("fps"), m_shape.frameRate},
                       {QStringLiteral("video_loss"), m_loss[1]},
                       {QStringLiteral("audio_loss"), m_loss[0]},
                       {QStringLiteral("loss_reports"), static_cast<double>(m_reports)},
                       {QStringLiteral("nacks_received"), static_cast<double>(m_nacks)},
                       {QStringLiteral("rtx_requests"), static_cast<double>(rtxRequests)},
                       {QStringLiteral("rtx_sent"), static_cast<double>(rtxPackets)},
                       {QStringLiteral("keyframe_requests"), static_cast<double>(m_keyRequests)}};
}

// ----------------------------------------------------------- receiving

struct ReceiveWatch::Shared
{
    std::mutex mutex;
    std::map<guint, GstElement *> jitterBuffers; // by ssrc, referenced
    std::vector<uint32_t> videoSsrcs;
    ReportMemory reports; // the picture's, for the RTCP sent to Janus
    int64_t gaps = 0;      // lost sound packets the decoder was told of
    int64_t recovered = 0; // of those, restored from the next packet
    int64_t frames = 0;    // decoded sound frames, concealed ones too
    int64_t decodedNs = 0;
    bool gapPending = false;
    int64_t keyframeRequests = 0; // the depayloader's, repeats too

    ~Shared()
    {
        for (auto &entry : jitterBuffers)
            gst_object_unref(entry.second);
    }
};

ReceiveWatch::ReceiveWatch(GstElement *webrtc)
    : m_shared(std::make_shared<Shared>())
    , m_webrtc(GST_ELEMENT(gst_object_ref(webrtc)))
{
    GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin)
        return;
    g_signal_connect_data(rtpbin, "new-jitterbuffer", G_CALLBACK(&ReceiveWatch::onJitterBuffer),
                          new std::shared_ptr<Shared>(m_shared),
                          [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<Shared> *>(data); },
                          GConnectFlags(0));
    g_signal_connect_data(rtpbin, "pad-added", G_CALLBACK(&ReceiveWatch::onRtpBinPad),
                          new std::shared_ptr<Shared>(m_shared),
                          [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<Shared> *>(data); },
                          GConnectFlags(0));
    gst_object_unref(rtpbin);
}

void ReceiveWatch::onRtpBinPad(GstElement *, GstPad *pad, gpointer data)
{
    GstPadProbeCallback probe = nullptr;
    if (g_str_has_prefix(GST_PAD_NAME(pad), "send_rtcp_src_"))
        probe = &ReceiveWatch::onOutgoingRtcp;
    else if (g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink_"))
        probe = &ReceiveWatch::onIncomingRtcp;
    if (!probe)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe,
                      new std::shared_ptr<Shared>(*static_cast<std::shared_ptr<Shared> *>(data)),
                      [](gpointer d) { delete static_cast<std::shared_ptr<Shared> *>(d); });
}

// The picture's sender reports as they arrive, for the blocks given to
// feedback below: rtpsession's own blocks come with its regular reports
// only, and under loss the first of those may come long after the first
// sender report.
GstPadProbeReturn ReceiveWatch::onIncomingRtcp(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    Shared &s = **static_cast<std::shared_ptr<Shared> *>(data);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.videoSsrcs.empty())
        noteSenderReports(GST_PAD_PROBE_INFO_BUFFER(info), s.videoSsrcs.front(), s.reports, g_get_monotonic_time());
    return GST_PAD_PROBE_OK;
}

void ReceiveWatch::noteSenderReports(GstBuffer *buffer, uint32_t video, ReportMemory &memory, int64_t nowUs)
{
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
        return;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_SR)
            continue;
        guint32 ssrc = 0;
        guint64 ntp = 0;
        gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, nullptr, nullptr, nullptr);
        if (ssrc == video) {
            memory.lastSenderReport = guint32(ntp >> 16);
            memory.lastSenderReportAt = nowUs;
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
}

// Janus takes a receiver's compound RTCP packet for the stream of its
// first report block, or of its first NACK: that decides which of the
// bundled streams the requests in it are for, and the block gives the round
// trip without which Janus keeps nothing to resend. Two ways that failed
// with rtpsession's packets:
// - It orders the blocks as its table of sources happens to: a
//   subscription whose sound came first had its picture's round trip, and
//   with it the resending, missing for the whole call.
// - Its early feedback (sent the moment a loss or a broken picture is
//   seen) carries no blocks at all, and under steady loss there is hardly
//   any other: Janus dropped every keyframe request (nothing in it names
//   a stream it knows), and saw a round trip once in many seconds.
// So the picture's block goes first, and feedback without blocks gets the
// picture's last one, with the last sender report and the delay since it
// as of now (RFC 3550 6.4.1).
GstPadProbeReturn ReceiveWatch::onOutgoingRtcp(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    Shared &s = **static_cast<std::shared_ptr<Shared> *>(data);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.videoSsrcs.empty())
        GST_PAD_PROBE_INFO_DATA(info) = forJanus(GST_PAD_PROBE_INFO_BUFFER(info), s.videoSsrcs.front(), s.reports,
                                                 g_get_monotonic_time());
    return GST_PAD_PROBE_OK;
}

GstBuffer *ReceiveWatch::forJanus(GstBuffer *buffer, uint32_t video, ReportMemory &memory, int64_t nowUs)
{
    buffer = gst_buffer_make_writable(buffer);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp))
        return buffer;
    bool emptyReport = false;
    guint emptyReportEnd = 0;
    guint32 sender = 0;
    GstRTCPPacket packet;
    bool first = true;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet), first = false) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR)
            continue;
        const guint count = gst_rtcp_packet_get_rb_count(&packet);
        if (first && type == GST_RTCP_TYPE_RR && count == 0) {
            emptyReport = true;
            emptyReportEnd = packet.offset + 4 * (guint(gst_rtcp_packet_get_length(&packet)) + 1);
            sender = gst_rtcp_packet_rr_get_ssrc(&packet);
        }
        for (guint i = 0; i < count; ++i) {
            ReportMemory::Block b;
            gst_rtcp_packet_get_rb(&packet, i, &b.ssrc, &b.fraction, &b.lost, &b.highest, &b.jitter, &b.lsr,
                                   &b.dlsr);
            if (b.ssrc != video)
                continue;
            memory.lastVideoBlock = b;
            if (i > 0) {
                // gst_rtcp_packet_set_rb() is a stub in this GStreamer: the
                // blocks (24 bytes each, after the header, the sender's
                // SSRC and, in an SR, the sender's 20 bytes) change places.
                guint8 *blocks = rtcp.map.data + packet.offset + 8 + (type == GST_RTCP_TYPE_SR ? 20 : 0);
                std::swap_ranges(blocks, blocks + 24, blocks + 24 * i);
            }
            break;
        }
    }
    const gsize size = rtcp.map.size;
    gst_rtcp_buffer_unmap(&rtcp);
    if (!emptyReport || emptyReportEnd > size)
        return buffer;
    ReportMemory::Block b = memory.lastVideoBlock;
    if (b.ssrc != video && memory.lastSenderReport == 0)
        return buffer;
    b.ssrc = video;
    if (memory.lastSenderReport != 0) {
        b.lsr = memory.lastSenderReport;
        b.dlsr = guint32((nowUs - memory.lastSenderReportAt) * 65536 / G_USEC_PER_SEC);
    }
    // A report with the block, then the rest of the packet as it was.
    GstBuffer *report = gst_rtcp_buffer_new(64);
    GstRTCPBuffer out = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(report, GST_MAP_READWRITE, &out);
    GstRTCPPacket rr;
    const bool built = gst_rtcp_buffer_add_packet(&out, GST_RTCP_TYPE_RR, &rr)
        && (gst_rtcp_packet_rr_set_ssrc(&rr, sender), true)
        && gst_rtcp_packet_add_rb(&rr, b.ssrc, b.fraction, b.lost, b.highest, b.jitter, b.lsr, b.dlsr);
    gst_rtcp_buffer_unmap(&out);
    if (!built) {
        gst_buffer_unref(report);
        return buffer;
    }
    GstBuffer *rest = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_MEMORY, emptyReportEnd, size - emptyReportEnd);
    gst_buffer_copy_into(report, buffer, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                                            GST_BUFFER_COPY_META), 0, -1);
    report = gst_buffer_append(report, rest);
    gst_buffer_unref(buffer);
    return report;
}

ReceiveWatch::~ReceiveWatch()
{
    gst_object_unref(m_webrtc);
}

void ReceiveWatch::onJitterBuffer(GstElement *rtpbin, GstElement *jitterBuffer, guint session, guint ssrc, gpointer data)
{
    Shared &s = **static_cast<std::shared_ptr<Shared> *>(data);
    // Receiver reports once a second or so (rtpsession's default is five),
    // as browsers send them: the round trip Janus measures from them is what
    // makes it keep packets for resending at all.
    GObject *internal = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", session, &internal);
    if (internal) {
        g_object_set(internal, "rtcp-min-interval", guint64(GST_SECOND), nullptr);
        g_object_unref(internal);
    }
    // Lost packets become gaps downstream: the Opus decoder restores or
    // conceals them, the VP8 depayloader asks for a keyframe.
    g_object_set(jitterBuffer, "do-lost", TRUE, nullptr);
    std::lock_guard<std::mutex> lock(s.mutex);
    // webrtcbin asks for retransmission only where it can tell the stream
    // by its SSRC, which a bundle from Janus does not always let it.
    // Sound is not asked for again: a late packet would only hold back
    // its concealment.
    const bool video = std::find(s.videoSsrcs.begin(), s.videoSsrcs.end(), ssrc) != s.videoSsrcs.end();
    g_object_set(jitterBuffer, "do-retransmission", video ? TRUE : FALSE, nullptr);
    // A packet lost on the way to Janus comes back through it: Janus asks
    // the sender, the sender resends, Janus forwards, and a lost resend is
    // asked for again. At a tenth lost each way for 30 s, the session's
    // 60 ms gave up on 235-243 packets, each breaking pictures until a
    // keyframe, and 150 ms on 80-109 (the clock in the picture stood still
    // 1.2-1.6 s at most, against 1.8-1.9 s). Sound keeps the session's
    // shorter wait: it conceals what does not come.
    // Asked for at once and again soon: by its own estimate (half a frame's
    // spacing, then a frame's) the buffer spent most of that wait before
    // its first and second request, and an answer takes a round trip.
    if (video)
        g_object_set(jitterBuffer, "latency", guint(kVideoJitterMs), "rtx-delay", kRtxDelayMs,
                     "rtx-min-retry-timeout", kRtxMinRetryMs, nullptr);
    auto &slot = s.jitterBuffers[ssrc];
    if (slot)
        gst_object_unref(slot);
    slot = GST_ELEMENT(gst_object_ref(jitterBuffer));
}

void ReceiveWatch::setVideoSsrcs(const std::vector<uint32_t> &ssrcs)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->videoSsrcs = ssrcs;
}

void ReceiveWatch::watchAudioDecoder(GstElement *decoder)
{
    auto free = [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); };
    GstPad *in = gst_element_get_static_pad(decoder, "sink");
    gst_pad_add_probe(in, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      &ReceiveWatch::onDecoderInput, new std::shared_ptr<Shared>(m_shared), free);
    gst_object_unref(in);
    GstPad *out = gst_element_get_static_pad(decoder, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &ReceiveWatch::onDecoderOutput,
                      new std::shared_ptr<Shared>(m_shared), free);
    gst_object_unref(out);
}

void ReceiveWatch::watchVideoDepayloader(GstElement *depayloader)
{
    GstPad *in = gst_element_get_static_pad(depayloader, "sink");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &ReceiveWatch::onKeyframeRequest,
                      new std::shared_ptr<Shared>(m_shared),
                      [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); });
    gst_object_unref(in);
}

// The VP8 depayloader asks for a keyframe "with all headers", which
// rtpsession sends as a FIR; Janus passes only PLIs on to the sender (its
// FIR check knows the old RFC 2032 packet, not RFC 5104's), so the picture
// stayed broken until the sender's next periodic keyframe, seconds away.
// A PLI asks for the same.
GstPadProbeReturn ReceiveWatch::onKeyframeRequest(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!gst_video_event_is_force_key_unit(event))
        return GST_PAD_PROBE_OK;
    Shared &s = **static_cast<std::shared_ptr<Shared> *>(data);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.keyframeRequests;
    }
    GstClockTime runningTime = GST_CLOCK_TIME_NONE;
    gboolean allHeaders = FALSE;
    guint count = 0;
    if (gst_video_event_parse_upstream_force_key_unit(event, &runningTime, &allHeaders, &count) && allHeaders) {
        gst_event_unref(event);
        GST_PAD_PROBE_INFO_DATA(info) = gst_video_event_new_upstream_force_key_unit(runningTime, FALSE, count);
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn ReceiveWatch::onDecoderInput(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    Shared &s = **static_cast<std::shared_ptr<Shared> *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_GAP) {
            std::lock_guard<std::mutex> lock(s.mutex);
            ++s.gaps;
            s.gapPending = true;
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    bool fec = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.gapPending)
            return GST_PAD_PROBE_OK;
        s.gapPending = false;
    }
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        fec = hasInbandFec(map.data, map.size);
        gst_buffer_unmap(buffer, &map);
    }
    if (fec) {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.recovered;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn ReceiveWatch::onDecoderOutput(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    Shared &s = **static_cast<std::shared_ptr<Shared> *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.frames;
    if (GST_BUFFER_DURATION_IS_VALID(buffer))
        s.decodedNs += static_cast<int64_t>(GST_BUFFER_DURATION(buffer));
    return GST_PAD_PROBE_OK;
}

QJsonObject ReceiveWatch::figures(uint32_t audioSsrc, uint32_t videoSsrc)
{
    // What came back as retransmission, and how much of it could be told
    // apart as the answer to a request.
    GstElement *rtx = findByFactory(m_webrtc, "rtprtxreceive");
    const guint rtxArrived = uintProperty(rtx, "num-rtx-packets");
    const guint rtxMatched = uintProperty(rtx, "num-rtx-assoc-packets");
    if (rtx)
        gst_object_unref(rtx);
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    QJsonObject out{{QStringLiteral("audio_gaps"), static_cast<double>(m_shared->gaps)},
                    {QStringLiteral("audio_fec_recovered"), static_cast<double>(m_shared->recovered)},
                    {QStringLiteral("audio_frames"), static_cast<double>(m_shared->frames)},
                    {QStringLiteral("audio_decoded_ms"), static_cast<double>(m_shared->decodedNs / 1000000)},
                    {QStringLiteral("rtx_received"), static_cast<double>(rtxArrived)},
                    {QStringLiteral("rtx_associated"), static_cast<double>(rtxMatched)},
                    {QStringLiteral("keyframes_asked"), static_cast<double>(m_shared->keyframeRequests)}};
    for (const auto &entry : m_shared->jitterBuffers) {
        const char *kind = entry.first == videoSsrc ? "video" : entry.first == audioSsrc ? "audio" : nullptr;
        if (!kind)
            continue;
        GstStructure *stats = nullptr;
        g_object_get(entry.second, "stats", &stats, nullptr);
        if (!stats)
            continue;
        guint64 lost = 0, requests = 0, repaired = 0;
        gst_structure_get_uint64(stats, "num-lost", &lost);
        gst_structure_get_uint64(stats, "rtx-count", &requests);
        gst_structure_get_uint64(stats, "rtx-success-count", &repaired);
        gst_structure_free(stats);
        // A stream and its retransmission may each have a buffer.
        const QString prefix = QString::fromLatin1(kind);
        auto add = [&](const QString &key, guint64 value) {
            out.insert(key, out.value(key).toDouble() + static_cast<double>(value));
        };
        add(prefix + QStringLiteral("_lost"), lost);
        add(prefix + QStringLiteral("_nacks_sent"), requests);
        add(prefix + QStringLiteral("_rtx_repaired"), repaired);
    }
    return out;
}

bool ReceiveWatch::hasInbandFec(const uint8_t *packet, size_t size)
{
    // libopus of this generation has no call that tells; the flag is the
    // second symbol of the SILK layer's range-coded data, right after the
    // voice activity flag of a mono packet with one frame (what this
    // engine's Opus sends: 20 ms, code 0). CELT-only packets carry none.
    if (size < 2)
        return false;
    const int config = packet[0] >> 3;
    const bool stereo = packet[0] & 0x4;
    const int code = packet[0] & 0x3;
    if (config >= 16 || code != 0)
        return false;
    const uint8_t *data = packet + 1;
    const size_t length = size - 1;
    size_t offset = 0;
    auto readByte = [&]() -> uint32_t { return offset < length ? data[offset++] : 0; };
    // The range decoder of RFC 6716 section 4.1, as far as bits go.
    constexpr uint32_t kCodeTop = 1u << 31;
    constexpr uint32_t kCodeBottom = kCodeTop >> 8;
    constexpr int kCodeExtra = 7;
    uint32_t range = 1u << kCodeExtra;
    uint32_t rem = readByte();
    uint32_t value = range - 1 - (rem >> (8 - kCodeExtra));
    auto normalize = [&] {
        while (range <= kCodeBottom) {
            range <<= 8;
            const uint32_t symbol = rem;
            rem = readByte();
            const uint32_t bits = ((symbol << 8) | rem) >> (8 - kCodeExtra);
            value = ((value << 8) + (255 & ~bits)) & (kCodeTop - 1);
        }
    };
    auto bit = [&]() {
        const uint32_t s = range >> 1;
        const bool set = value < s;
        if (!set)
            value -= s;
        range = set ? s : range - s;
        normalize();
        return set;
    };
    normalize();
    // Frames of 10 or 20 ms hold one SILK frame per channel; longer ones
    // more, each with a voice flag before the LBRR flag.
    const int silkFrames = config >= 12 || (config & 3) <= 1 ? 1 : (config & 3);
    for (int channel = 0; channel < (stereo ? 2 : 1); ++channel) {
        for (int i = 0; i < silkFrames; ++i)
            bit(); // voice activity
        if (bit())
            return true;
    }
    return false;
}

// --------------------------------------------------------------- report

void setQualityReport(const QJsonObject &report)
{
    const QByteArray text = QJsonDocument(report).toJson(QJsonDocument::Compact);
    std::lock_guard<std::mutex> lock(g_reportMutex);
    g_report = text;
}

QByteArray qualityReport()
{
    std::lock_guard<std::mutex> lock(g_reportMutex);
    return g_report;
}

} // namespace zentra::internal

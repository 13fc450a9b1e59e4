#pragma once

// What keeps a call usable on a real link, around the webrtcbin of one
// publisher or subscription: the sender follows what the media server
// reports back (loss, REMB, keyframe and retransmission requests) with its
// encoders; the receiver asks for what went missing, conceals or restores
// lost sound, and counts all of it.

// GStreamer's headers before Qt's (see webrtc_media.cpp).
#include <gst/gst.h>

#include "congestion.h"

#include <QJsonObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zentra::internal {

// The encoders of one publisher and what drives them. Made on the engine
// thread; its RTCP handler runs on GStreamer's.
class SendControl : public std::enable_shared_from_this<SendControl>
{
public:
    struct Elements
    {
        GstElement *webrtc = nullptr;
        GstElement *videoEncoder = nullptr;
        GstElement *videoShape = nullptr; // capsfilter after videoscale
        GstElement *videoRate = nullptr;  // videorate
        GstElement *audioEncoder = nullptr;
        // The smaller sizes of the picture, each sent beside the top one
        // (video_layers.h): their encoders and the capsfilters that size
        // them; none when the picture goes out in one size.
        GstElement *layerEncoders[2] = {nullptr, nullptr};
        GstElement *layerShapes[2] = {nullptr, nullptr};
    };

    // Takes references to the elements.
    static std::shared_ptr<SendControl> create(const Elements &elements);
    ~SendControl();

    // The captured shape and the client's limits and preference. Engine
    // thread.
    void configure(const VideoShape &captured, int minKbps, int maxKbps, Degradation preference);
    void setSsrcs(uint32_t audio, uint32_t video);
    // Hooks into the RTP session once webrtcbin has made it; call again
    // until it returns true.
    bool attach();

    int targetKbps();
    // What the video encoders together put out over the last while, in
    // kbps. VP8 overshoots a small target on a busy picture (by a third
    // and more at a quarter size), and three of them would overshoot the
    // ceiling together: their targets come down by what they overshoot.
    void noteSent(double videoKbps);
    // Whether the smaller pictures are encoded now; while they are not,
    // the top one has the whole rate.
    void setLayersActive(bool active);
    QJsonObject figures();

private:
    explicit SendControl(const Elements &elements);
    static void onRtcp(GObject *session, GstBuffer *buffer, gpointer data);
    void handleRtcp(GstBuffer *buffer);
    // With m_mutex held.
    void applyLocked();
    std::vector<GstElement *> heldElements() const;

    Elements m_e;
    bool m_attached = false;
    std::mutex m_mutex;
    RateControl m_rate{30, 500};
    VideoShape m_captured;
    VideoShape m_shape;
    Degradation m_preference = Degradation::Resolution;
    int m_appliedKbps = 0;
    uint32_t m_ssrc[2] = {0, 0}; // audio, video
    double m_loss[2] = {0, 0};
    int m_audioLossPercent = -1;
    int64_t m_nacks = 0; // packets asked for again, repeats too
    RequestTally m_requested;
    int64_t m_nackedSinceReport = 0;
    int64_t m_highest = -1; // extended highest sequence number reported
    int64_t m_keyRequests = 0;
    int64_t m_remb = 0;
    int64_t m_reports = 0;
    double m_gain = 1.0; // encoder targets per kbps of the rate control's
    double m_sentKbps = 0;
    double m_sentAverage = 0;
    bool m_layersActive = true;
    // What the shape is held to since the encoders at their least still
    // put out more than the rate; reports in a row that they did.
    VideoShape m_limit;
    int m_limitKbps = 0; // the rate when it was set
    int m_overReports = 0;
    bool m_dropping = false; // VP8 drops frames to hold the rate
};

// The loss handling of one subscription. Attach before the pipeline plays.
class ReceiveWatch
{
public:
    explicit ReceiveWatch(GstElement *webrtc);
    ~ReceiveWatch();
    ReceiveWatch(const ReceiveWatch &) = delete;
    ReceiveWatch &operator=(const ReceiveWatch &) = delete;
    // The Opus decoder of the subscription's sound, once it exists.
    void watchAudioDecoder(GstElement *decoder);
    // The picture's depayloader, once it exists: its keyframe requests.
    void watchVideoDepayloader(GstElement *depayloader);
    // The SSRCs the offer names for pictures (the media and its
    // retransmission): those get retransmission asked for.
    void setVideoSsrcs(const std::vector<uint32_t> &ssrcs);
    QJsonObject figures(uint32_t audioSsrc, uint32_t videoSsrc);

    // Whether an Opus packet carries the redundancy (LBRR) that in-band FEC
    // restores the packet before it from. Exposed for its test.
    static bool hasInbandFec(const uint8_t *packet, size_t size);

    // What a subscription's RTCP needs to say for Janus to take its
    // feedback for the picture (see forJanus). Exposed for its test.
    struct ReportMemory
    {
        struct Block
        {
            guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
            guint8 fraction = 0;
            gint32 lost = 0;
        } lastVideoBlock; // the last one rtpsession made for the picture
        // The middle of the NTP time in the picture's last sender report,
        // and when it came.
        guint32 lastSenderReport = 0;
        int64_t lastSenderReportAt = 0; // monotonic us
    };
    // An incoming compound packet: its sender reports for `video`.
    static void noteSenderReports(GstBuffer *rtcp, uint32_t video, ReportMemory &memory, int64_t nowUs);
    // An outgoing compound packet (taken), as it goes to Janus.
    static GstBuffer *forJanus(GstBuffer *rtcp, uint32_t video, ReportMemory &memory, int64_t nowUs);

private:
    struct Shared;
    static void onJitterBuffer(GstElement *rtpbin, GstElement *jitterBuffer, guint session, guint ssrc, gpointer data);
    static GstPadProbeReturn onDecoderInput(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    static GstPadProbeReturn onDecoderOutput(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    static void onRtpBinPad(GstElement *rtpbin, GstPad *pad, gpointer data);
    static GstPadProbeReturn onKeyframeRequest(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    static GstPadProbeReturn onOutgoingRtcp(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    static GstPadProbeReturn onIncomingRtcp(GstPad *pad, GstPadProbeInfo *info, gpointer data);

    std::shared_ptr<Shared> m_shared;
    // Not in Shared: webrtcbin holds that through its signal handler.
    GstElement *m_webrtc;
};

// What tests read through getMediaQualityReport(): the last figures of
// every publisher and subscription, as JSON.
void setQualityReport(const QJsonObject &report);
QByteArray qualityReport();

} // namespace zentra::internal

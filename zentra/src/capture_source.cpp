/*
 * Builds the camera and microphone pipelines from textual descriptions that end in an appsink. The
 * generated picture and tone are parsed whole, while a real device's element comes from
 * SystemDevices and devicePipeline() links it in front of the parsed rest. For a camera,
 * nearestCameraMode() rates the offered modes with modeScore(), and the winner becomes a
 * capsfilter ahead of conversion, scaling and rate reduction. The builders return null when a
 * needed element or the device is missing, or when the device does not link.
 */
#include "capture_source.h"

#include <gst/gst.h>

#include "device_monitor.h"
#include "devices.h"
#include "gst_util.h"
#include "log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace zentra::internal {

namespace {

// Holds one frame and drops the older one when the reader is slow, so the reader gets the newest
// picture and capture does not stall.
const char *const kCameraTail = "appsink name=out sync=false max-buffers=1 drop=true";

// Smoothing is a soft blur of the whole picture, whitening a brighter, less
// saturated one, sharpening the blur's opposite; all three off leave no
// element behind.
std::string beautyChain(const BeautyLevels &b)
{
    if (!b.any())
        return std::string();
    std::string chain;
    char part[160];
    // Whitening 0.5 gives brightness 0.075 and saturation 0.9. Each part starts with " ! ", so the
    // chain can be appended straight after the caps.
    if (b.whitening > 0) {
        std::snprintf(part, sizeof part, " ! videobalance brightness=%.3f saturation=%.3f",
                      std::clamp(b.whitening, 0.0f, 1.0f) * 0.15, 1.0 - std::clamp(b.whitening, 0.0f, 1.0f) * 0.2);
        chain += part;
    }
    // Smoothing and sharpening share one blur and work against each other: 0.5 and 0.5 give sigma
    // 1.5, sharpening 1 alone gives -1, which sharpens, and smoothing 0.25 with sharpening 1
    // cancels to 0 and adds no blur.
    const double sigma = 4.0 * std::clamp(b.smoothing, 0.0f, 1.0f) - 1.0 * std::clamp(b.sharpening, 0.0f, 1.0f);
    if (std::abs(sigma) > 0.05 && gstHasElements({"gaussianblur"}, "beauty only brightens")) {
        std::snprintf(part, sizeof part, " ! videoconvert ! gaussianblur sigma=%.3f ! videoconvert", sigma);
        chain += part;
    }
    return chain;
}

std::string scaledCaps(const CameraRequest &r)
{
    // Sizes are rounded down to even numbers because I420 halves its colour planes both ways: 641
    // becomes 640. Out-of-range requests are clamped, so a width of 5000 gives 4096 and a frame
    // rate of 0 gives 1.
    char caps[160];
    std::snprintf(caps, sizeof caps, "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1,pixel-aspect-ratio=1/1",
                  std::clamp(r.width, 16, 4096) & ~1, std::clamp(r.height, 16, 4096) & ~1,
                  std::clamp(r.frameRate, 1, 60));
    return caps;
}

// I420 is asked for again after the beauty chain, since its elements may leave the picture in
// another format.
GstElement *virtualCamera(const CameraRequest &r)
{
    // Moving colour bars with the user's name and a running clock, so that
    // a receiver sees time pass.
    const std::string description = "videotestsrc name=src is-live=true pattern=smpte horizontal-speed="
        + std::to_string(r.motion ? 2 : 0) + " ! " + scaledCaps(r) + beautyChain(r.beauty)
        + " ! videoconvert ! video/x-raw,format=I420"
          " ! videoflip name=mirror ! textoverlay name=label halignment=left valignment=top shaded-background=true"
          " ! clockoverlay name=clock halignment=right valignment=top shaded-background=true"
          " time-format=\"%H:%M:%S\" ! "
        + kCameraTail;
    return gstPipeline(description.c_str(), "the video capture");
}

// Links a device's own element into a pipeline before the rest, given as a
// description.
GstElement *devicePipeline(GstElement *source, const std::string &rest, const char *what)
{
    GError *error = nullptr;
    // TRUE gives the bin ghost pads for its unlinked ends, which is what lets the source link to
    // it as to a single element.
    GstElement *tail = gst_parse_bin_from_description(rest.c_str(), TRUE, &error);
    if (!tail) {
        qCWarning(lcZentra) << "zentra:" << what << "cannot be built:" << (error ? error->message : "");
        if (error)
            g_error_free(error);
        // The source is in no bin yet, so it is sunk and released here; after gst_bin_add_many()
        // releasing the pipeline frees both.
        gst_object_unref(gst_object_ref_sink(source));
        return nullptr;
    }
    GstElement *pipeline = gst_pipeline_new(nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, tail, nullptr);
    if (!gst_element_link(source, tail)) {
        qCWarning(lcZentra) << "zentra:" << what << "does not link to its device";
        gst_object_unref(pipeline);
        return nullptr;
    }
    return pipeline;
}

// Lower is better. Asked for 640x480, a 1280x720 mode has 614400 pixels to spare, while 320x240
// gets the 2^40 penalty and so loses to modes that are large enough.
long long modeScore(int w, int h, int fps, const CameraRequest &r)
{
    // Scaling down loses nothing the encoder wants; scaling up does.
    const long long wanted = static_cast<long long>(r.width) * r.height;
    const long long area = static_cast<long long>(w) * h;
    long long score = area >= wanted ? area - wanted : (wanted - area) * 4 + (1LL << 40);
    // The frame rate weighs little beside the size, and missing frames cost four times as much as
    // spare ones: asked for 15, a rate of 30 adds 15 points and a rate of 10 adds 20.
    score = score * 8 + (fps >= r.frameRate ? fps - r.frameRate : (r.frameRate - fps) * 4);
    return score;
}

} // namespace

// Returns a caps string with a single value per field, such as
// "video/x-raw,format=I420,width=640,height=480,framerate=30/1", or an empty one when the device
// has no caps or offers neither raw video nor JPEG with a usable size and rate.
std::string nearestCameraMode(const std::string &device, int width, int height, int frameRate)
{
    GstCaps *caps = SystemDevices::instance().caps(DeviceKind::Camera, device);
    if (!caps)
        return std::string();
    CameraRequest r;
    r.width = width;
    r.height = height;
    r.frameRate = frameRate;
    std::string best;
    long long bestScore = LLONG_MAX;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure *offered = gst_caps_get_structure(caps, i);
        const bool raw = gst_structure_has_name(offered, "video/x-raw");
        if (!raw && !gst_structure_has_name(offered, "image/jpeg"))
            continue;
        // The fixating calls change the structure, so they work on a copy; each narrows a range or
        // list to the value nearest the request.
        GstStructure *s = gst_structure_copy(offered);
        gst_structure_fixate_field_nearest_int(s, "width", width);
        gst_structure_fixate_field_nearest_int(s, "height", height);
        gst_structure_fixate_field_nearest_fraction(s, "framerate", frameRate, 1);
        // A source left to choose among formats may never settle with the
        // converter after it (PipeWire's do not): one format is named.
        if (raw)
            gst_structure_fixate_field_string(s, "format", "I420");
        // Points into the copy, so the mode string has to be written before the copy is freed.
        const char *format = raw ? gst_structure_get_string(s, "format") : nullptr;
        int w = 0, h = 0, num = 0, den = 1;
        // A mode lacking a size or rate is passed over. The score uses whole frames, 30000/1001
        // counting as 29, while the mode string keeps the exact fraction.
        if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)
            && gst_structure_get_fraction(s, "framerate", &num, &den) && den > 0) {
            // Decoding a camera's JPEG costs; the same mode raw wins.
            const long long score = modeScore(w, h, num / den, r) * 2 + (raw ? 0 : 1);
            // Strictly less, so of equally good modes the one offered first stays.
            if (score < bestScore) {
                bestScore = score;
                char mode[160];
                std::snprintf(mode, sizeof mode, "%s%s%s,width=%d,height=%d,framerate=%d/%d",
                              raw ? "video/x-raw" : "image/jpeg", format ? ",format=" : "", format ? format : "", w, h,
                              num, den);
                best = mode;
            }
        }
        gst_structure_free(s);
    }
    gst_caps_unref(caps);
    return best;
}

GstElement *buildCameraPipeline(const CameraRequest &r)
{
    if (!gstHasElements({"videotestsrc", "textoverlay", "clockoverlay", "appsink", "videoconvert", "videoscale",
                         "videorate", "videoflip"},
                        "the camera stays dark"))
        return nullptr;
    if (r.device == kVirtualCameraId)
        return virtualCamera(r);
    GstElement *source = SystemDevices::instance().createElement(DeviceKind::Camera, r.device);
    if (!source) {
        qCWarning(lcZentra).noquote() << "zentra: the camera" << QString::fromStdString(r.device) << "is gone";
        return nullptr;
    }
    // Stamped as they arrive: a source's own clock (PipeWire's) would make
    // the rate converter wait or drop everything.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "do-timestamp"))
        g_object_set(source, "do-timestamp", TRUE, nullptr);
    const std::string mode = nearestCameraMode(r.device, r.width, r.height, r.frameRate);
    std::string rest;
    // With no usable mode there is no capsfilter, and the source settles its format with the
    // converter by itself.
    if (!mode.empty()) {
        rest = "capsfilter caps=\"" + mode + "\"";
        if (mode.rfind("image/jpeg", 0) == 0)
            rest += " ! jpegdec";
        rest += " ! ";
    }
    // drop-only makes videorate thin out a faster camera without ever repeating frames for a
    // slower one.
    rest += "videoconvert ! videoscale ! videorate drop-only=true ! " + scaledCaps(r) + beautyChain(r.beauty)
        + " ! videoconvert ! video/x-raw,format=I420 ! videoflip name=mirror ! " + kCameraTail;
    qCInfo(lcZentra).noquote() << "zentra: capturing from" << QString::fromStdString(r.device) << "as"
                               << QString::fromStdString(mode.empty() ? std::string("it comes") : mode);
    return devicePipeline(source, rest, "the video capture");
}

GstElement *buildMicrophonePipeline(const std::string &device, int toneHz, long long levelIntervalNs,
                                    const std::string &processing)
{
    if (!gstHasElements({"audiotestsrc", "volume", "level", "appsink", "audioconvert", "audioresample"},
                        "the microphone stays silent"))
        return nullptr;
    char tail[256];
    std::snprintf(tail, sizeof tail,
                  "level name=level interval=%lld post-messages=true ! appsink name=out sync=false max-buffers=4 drop=true",
                  levelIntervalNs);
    if (device.empty() || device == kVirtualMicrophoneId) {
        // A voice-like tone whose loudness follows a speaking rhythm.
        char description[512];
        // The tone starts at volume 0 and stays silent until the "talk" element is turned up. Its
        // 960 samples per buffer are 20 ms at 48 kHz.
        std::snprintf(description, sizeof description,
                      "audiotestsrc is-live=true wave=sine freq=%d samplesperbuffer=960"
                      " ! audio/x-raw,rate=48000,channels=1 ! volume name=talk volume=0 ! %s",
                      toneHz, tail);
        return gstPipeline(description, "the audio capture");
    }
    GstElement *source = SystemDevices::instance().createElement(DeviceKind::Microphone, device);
    if (!source) {
        qCWarning(lcZentra).noquote() << "zentra: the microphone" << QString::fromStdString(device) << "is gone";
        return nullptr;
    }
    // The processing string and the tail are joined with nothing between them, so the separator
    // has to come with the processing; the level element then measures the processed sound.
    return devicePipeline(source,
                          std::string("audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! ")
                              + processing + tail,
                          "the audio capture");
}

} // namespace zentra::internal

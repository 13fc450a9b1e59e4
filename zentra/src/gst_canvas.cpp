// GStreamer's headers come before Qt's: GLib names struct members after
// words that Qt defines as macros.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include "gst_canvas.h"

#include "gst_util.h"
#include "log.h"
#include "x11.h"

#include <algorithm>
#include <cstdio>

#ifdef ZENTRA_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace zentra::internal {

// ------------------------------------------------------------ FrameTarget

FrameTarget::~FrameTarget()
{
    detach();
    gst_caps_replace(&m_sentCaps, nullptr);
}

void FrameTarget::push(GstSample *sample)
{
    // Events and frames of one producer stay in order against another's
    // (a stream that was bound elsewhere may still be finishing a frame).
    std::lock_guard<std::mutex> pushing(m_pushMutex);
    GstPad *entry = nullptr;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_entry || !m_visible)
            return;
        entry = GST_PAD(gst_object_ref(m_entry));
        fresh = m_entryFresh;
        m_entryFresh = false;
    }
    // Without m_mutex: the frame passes fitFrame() on its way.
    if (fresh) {
        gst_pad_push_event(entry, gst_event_new_stream_start("canvas"));
        gst_caps_replace(&m_sentCaps, nullptr);
    }
    GstCaps *caps = gst_sample_get_caps(sample);
    if (caps && (!m_sentCaps || !gst_caps_is_equal(caps, m_sentCaps))) {
        gst_caps_replace(&m_sentCaps, caps);
        gst_pad_push_event(entry, gst_event_new_caps(caps));
    }
    if (fresh) {
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_push_event(entry, gst_event_new_segment(&segment));
    }
    if (GstBuffer *buffer = gst_sample_get_buffer(sample))
        gst_pad_push(entry, gst_buffer_ref(buffer));
    gst_object_unref(entry);
}

bool FrameTarget::wanted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entry && m_visible;
}

void FrameTarget::attach(GstPad *entry, GstElement *crop, GstElement *order, GstElement *size, bool fill,
                         int scaledWidth, int scaledHeight, const std::string &sinkFormat)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entry = GST_PAD(gst_object_ref(entry));
    m_entryFresh = true;
    m_crop = GST_ELEMENT(gst_object_ref(crop));
    m_order = GST_ELEMENT(gst_object_ref(order));
    m_size = GST_ELEMENT(gst_object_ref(size));
    m_sinkFormat = sinkFormat;
    m_convertFirst = false;
    m_fill = fill;
    m_changed = true;
    m_frameWidth = m_frameHeight = 0;
    m_scaledWidth = scaledWidth;
    m_scaledHeight = scaledHeight;
}

void FrameTarget::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entry)
        gst_object_unref(m_entry);
    m_entry = nullptr;
    for (GstElement **e : {&m_crop, &m_order, &m_size}) {
        if (*e)
            gst_object_unref(*e);
        *e = nullptr;
    }
}

void FrameTarget::setWindowSize(int width, int height)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_visible = width > 2 && height > 2;
    m_changed = m_changed || width != m_windowWidth || height != m_windowHeight;
    m_windowWidth = width;
    m_windowHeight = height;
}

void FrameTarget::setFill(bool fill)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed = m_changed || fill != m_fill;
    m_fill = fill;
}

bool FrameTarget::fitPending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changed;
}

void FrameTarget::fitFrame(int width, int height)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_crop || !m_size || !m_order || (!m_changed && width == m_frameWidth && height == m_frameHeight))
        return;
    m_changed = false;
    m_frameWidth = width;
    m_frameHeight = height;
    // Filling crops the picture to the window's shape first, so that the
    // scaler has nothing to pad.
    int left = 0, right = 0, top = 0, bottom = 0;
    if (m_fill && width > 0 && height > 0 && m_windowWidth > 0 && m_windowHeight > 0) {
        const qint64 pictureShape = qint64(width) * m_windowHeight;
        const qint64 windowShape = qint64(height) * m_windowWidth;
        if (pictureShape > windowShape) {
            const int keep = int(windowShape / m_windowHeight) & ~1;
            left = ((width - keep) / 2) & ~1;
            right = width - keep - left;
        } else if (pictureShape < windowShape) {
            const int keep = int(pictureShape / m_windowWidth) & ~1;
            top = ((height - keep) / 2) & ~1;
            bottom = height - keep - top;
        }
    }
    g_object_set(m_crop, "left", left, "right", right, "top", top, "bottom", bottom, nullptr);
    // Growing: converted first, at the picture's size, and the sink's
    // pixels scaled; shrinking (or kept): scaled first, in the picture's
    // own smaller format, and converted at the window's size.
    const qint64 keptWidth = width - left - right;
    const qint64 keptHeight = height - top - bottom;
    bool grows = false;
    if (keptWidth > 0 && keptHeight > 0 && m_windowWidth > 2 && m_windowHeight > 2) {
        const bool wider = m_windowWidth * keptHeight > m_windowHeight * keptWidth;
        // The side that decides the scale: the one that fits when fitting,
        // the one that fills when filling (where the crop made both agree).
        grows = wider == m_fill ? m_windowWidth > keptWidth : m_windowHeight > keptHeight;
    }
    const bool convertFirst = grows && !m_sinkFormat.empty();
    if (convertFirst != m_convertFirst) {
        m_convertFirst = convertFirst;
        const std::string text = convertFirst ? "video/x-raw,format=" + m_sinkFormat : std::string("video/x-raw");
        if (GstCaps *value = gst_caps_from_string(text.c_str())) {
            g_object_set(m_order, "caps", value, nullptr);
            gst_caps_unref(value);
        }
    }
    if (m_windowWidth > 2 && m_windowHeight > 2
        && (m_windowWidth != m_scaledWidth || m_windowHeight != m_scaledHeight)) {
        char caps[128];
        std::snprintf(caps, sizeof caps, "video/x-raw,width=%d,height=%d,pixel-aspect-ratio=1/1", m_windowWidth,
                      m_windowHeight);
        if (GstCaps *value = gst_caps_from_string(caps)) {
            g_object_set(m_size, "caps", value, nullptr);
            gst_caps_unref(value);
            m_scaledWidth = m_windowWidth;
            m_scaledHeight = m_windowHeight;
        }
    }
}

// ------------------------------------------------------------- CanvasView

bool CanvasView::available()
{
    static const bool ok = gstHasElements({"videoscale", "videoconvert", "videoflip", "videocrop",
                                           "capsfilter", "ximagesink"},
                                          "video canvases stay empty");
    return ok;
}

CanvasView::CanvasView(uintptr_t window, uint32_t background)
    : m_window(window)
    , m_background(background)
{
}

CanvasView::~CanvasView()
{
    stop();
}

void CanvasView::setLook(bool mirrored, bool fill)
{
    m_mirrored = mirrored;
    m_fill = fill;
    if (m_flip)
        g_object_set(m_flip, "method", m_mirrored ? 4 : 0, nullptr);
    m_target->setFill(fill);
}

void CanvasView::show(XConnection *x)
{
    m_wanted = true;
    if (!m_pipeline)
        start(x);
}

void CanvasView::clear(XConnection *x)
{
    m_wanted = false;
    const bool wasShowing = m_pipeline != nullptr;
    stop();
    watchExposes(x, false);
    if (wasShowing)
        paintBackground(x);
}

void CanvasView::takeExposes(XConnection *x)
{
#ifdef ZENTRA_HAVE_X11
    if (!x || !x->ok())
        return;
    XEvent event;
    bool exposed = false;
    while (XCheckTypedWindowEvent(x->display(), static_cast<Window>(m_window), Expose, &event))
        exposed = true;
    if (exposed && m_pipeline && m_visible)
        gst_video_overlay_expose(GST_VIDEO_OVERLAY(m_sink));
#else
    (void)x;
#endif
}

void CanvasView::watchExposes(XConnection *x, bool on)
{
#ifdef ZENTRA_HAVE_X11
    if (!x || !x->ok() || on == m_watchingExposes)
        return;
    // This connection's own interest in the window, beside the client's.
    x->takeError();
    XSelectInput(x->display(), static_cast<Window>(m_window), on ? ExposureMask : NoEventMask);
    m_watchingExposes = on && x->takeError() == 0;
#else
    (void)x;
    (void)on;
#endif
}

bool CanvasView::follow(XConnection *x)
{
    int width = 0;
    int height = 0;
    bool visible = false;
    if (!readWindow(x, &width, &height, &visible)) {
        if (m_pipeline)
            qCInfo(lcZentra) << "zentra: canvas window" << Qt::hex << m_window << "is gone; its picture stops";
        stop();
        m_wanted = false;
        return false;
    }
    if (!visible)
        width = height = 0;
    m_visible = visible && width > 2 && height > 2;
    takeExposes(x);
    if (!m_pipeline) {
        if (m_wanted && m_visible)
            start(x);
        return true;
    }
    if (GstBus *bus = gst_element_get_bus(m_pipeline)) {
        GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        if (message) {
            GError *error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            qCWarning(lcZentra) << "zentra: canvas picture failed:" << (error ? error->message : "");
            if (error)
                g_error_free(error);
            gst_message_unref(message);
            stop();
            m_failed = true;
            return true;
        }
    }
    if (width != m_windowWidth || height != m_windowHeight) {
        qCDebug(lcZentra) << "zentra: canvas window" << Qt::hex << m_window << Qt::dec << "is now" << width << "x"
                          << height;
        m_windowWidth = width;
        m_windowHeight = height;
        applySize();
        // Without its own event handling the sink learns the window's new
        // size only from an expose; before it, it keeps drawing into the old
        // rectangle.
        if (m_visible)
            gst_video_overlay_expose(GST_VIDEO_OVERLAY(m_sink));
    }
    return true;
}

void CanvasView::start(XConnection *x)
{
    if (!available() || m_failed || !m_window)
        return;
    bool visible = false;
    if (!readWindow(x, &m_windowWidth, &m_windowHeight, &visible))
        return;
    m_visible = visible && m_windowWidth > 2 && m_windowHeight > 2;
    if (!m_visible) {
        // Nothing is drawn into a window nobody sees; follow() starts the
        // picture once the window shows.
        m_windowWidth = m_windowHeight = 0;
        return;
    }
    char description[768];
    std::snprintf(description, sizeof description,
                  "videoflip name=flip ! videocrop name=crop ! videoconvert ! capsfilter name=order ! videoscale"
                  " ! capsfilter name=size caps=\"video/x-raw,width=%d,height=%d,pixel-aspect-ratio=1/1\""
                  " ! videoconvert ! ximagesink name=sink sync=false async=false handle-events=false handle-expose=false"
                  " force-aspect-ratio=true",
                  m_windowWidth, m_windowHeight);
    m_pipeline = gstPipeline(description, "a canvas picture");
    if (!m_pipeline) {
        m_failed = true;
        return;
    }
    GstBin *bin = GST_BIN(m_pipeline);
    m_sink = gst_bin_get_by_name(bin, "sink");
    m_size = gst_bin_get_by_name(bin, "size");
    m_order = gst_bin_get_by_name(bin, "order");
    m_flip = gst_bin_get_by_name(bin, "flip");
    m_crop = gst_bin_get_by_name(bin, "crop");
    // Frames come in on the producer's own thread, straight from its
    // decoder or camera: a source element here would hand each frame over
    // to a thread of its own, two wakeups a frame for nothing. The sink
    // takes them without a preroll (async=false), so that the first one
    // does not wait for the pipeline.
    m_entry = gst_pad_new("entry", GST_PAD_SRC);
    gst_pad_set_active(m_entry, TRUE);
    GstPad *flipIn = gst_element_get_static_pad(m_flip, "sink");
    const GstPadLinkReturn linked = gst_pad_link(m_entry, flipIn);
    gst_object_unref(flipIn);
    if (linked != GST_PAD_LINK_OK) {
        qCWarning(lcZentra) << "zentra: canvas picture cannot take frames";
        stop();
        m_failed = true;
        return;
    }
    // The handle has to be there before the sink opens its window.
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(m_sink), static_cast<guintptr>(m_window));
    // The sink would look for exposes itself, with a thread of its own that
    // wakes 20 times a second for each canvas; the engine's connection is
    // told of them instead (takeExposes()).
    watchExposes(x, true);
    GstStateChangeReturn started;
    {
        // The sink opens a display of its own on the way.
        XCaptureGate::Opening opening;
        started = gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    }
    if (started == GST_STATE_CHANGE_FAILURE) {
        qCWarning(lcZentra) << "zentra: canvas picture does not start";
        stop();
        m_failed = true;
        return;
    }
    m_target->attach(m_entry, m_crop, m_order, m_size, m_fill, m_windowWidth, m_windowHeight, sinkFormat());
    GstPad *cropIn = gst_element_get_static_pad(m_crop, "sink");
    // A new size arrives as caps ahead of its frames, and the crop has to
    // fit it before the cropper takes those caps; the window's changes are
    // taken with the next frame.
    auto onFrame = [](GstPad *pad, GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
        FrameTarget *target = static_cast<std::shared_ptr<FrameTarget> *>(data)->get();
        GstCaps *caps = nullptr;
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
            GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
                return GST_PAD_PROBE_OK;
            gst_event_parse_caps(event, &caps);
            gst_caps_ref(caps);
        } else {
            // A new frame size comes as caps first (above); a frame needs
            // its caps read only when the window or the mode changed.
            if (!target->fitPending())
                return GST_PAD_PROBE_OK;
            caps = gst_pad_get_current_caps(pad);
        }
        GstVideoInfo video;
        if (caps && gst_video_info_from_caps(&video, caps))
            target->fitFrame(video.width, video.height);
        if (caps)
            gst_caps_unref(caps);
        return GST_PAD_PROBE_OK;
    };
    gst_pad_add_probe(cropIn, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), onFrame,
                      new std::shared_ptr<FrameTarget>(m_target),
                      [](gpointer data) { delete static_cast<std::shared_ptr<FrameTarget> *>(data); });
    gst_object_unref(cropIn);
    applySize();
    // videoflip ignores a method given when it is built (the picture stays
    // unmirrored until the method changes), so it is set on the running
    // element, as every later change is.
    if (m_mirrored)
        g_object_set(m_flip, "method", 4, nullptr);
}

void CanvasView::stop()
{
    m_target->detach();
    m_target->setWindowSize(0, 0);
    if (!m_pipeline)
        return;
    {
        // The sink closes its display on the way.
        XCaptureGate::Opening closing;
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
    }
    for (GstElement **p : {&m_size, &m_order, &m_flip, &m_crop, &m_sink}) {
        if (*p)
            gst_object_unref(*p);
        *p = nullptr;
    }
    if (m_entry) {
        gst_pad_set_active(m_entry, FALSE);
        gst_object_unref(m_entry);
        m_entry = nullptr;
    }
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
}

std::string CanvasView::sinkFormat() const
{
    // The sink has its display open by now and offers the one format it
    // draws in.
    std::string out;
    GstPad *pad = gst_element_get_static_pad(m_sink, "sink");
    GstCaps *caps = pad ? gst_pad_query_caps(pad, nullptr) : nullptr;
    const GstStructure *s = caps && !gst_caps_is_empty(caps) && !gst_caps_is_any(caps)
        ? gst_caps_get_structure(caps, 0) : nullptr;
    if (const char *format = s ? gst_structure_get_string(s, "format") : nullptr)
        out = format;
    if (caps)
        gst_caps_unref(caps);
    if (pad)
        gst_object_unref(pad);
    return out;
}

void CanvasView::applySize()
{
    // The caps that scale to it follow with the next frame (fitFrame()).
    m_target->setWindowSize(m_windowWidth, m_windowHeight);
}

bool CanvasView::readWindow(XConnection *x, int *width, int *height, bool *visible)
{
#ifdef ZENTRA_HAVE_X11
    if (!x || !x->ok())
        return false;
    XWindowAttributes attrs;
    x->takeError();
    const Status got = XGetWindowAttributes(x->display(), static_cast<Window>(m_window), &attrs);
    if (x->takeError() != 0 || !got)
        return false;
    // Video caps want even sizes for some formats on the way.
    *width = std::max(2, attrs.width & ~1);
    *height = std::max(2, attrs.height & ~1);
    *visible = attrs.map_state == IsViewable;
    return true;
#else
    (void)x;
    (void)width;
    (void)height;
    (void)visible;
    return false;
#endif
}

void CanvasView::paintBackground(XConnection *x)
{
#ifdef ZENTRA_HAVE_X11
    if (!x || !x->ok() || !m_window)
        return;
    Display *d = x->display();
    x->takeError();
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, static_cast<Window>(m_window), &attrs) || x->takeError() != 0)
        return;
    GC gc = XCreateGC(d, static_cast<Window>(m_window), 0, nullptr);
    XSetForeground(d, gc, m_background & 0xffffffu);
    XFillRectangle(d, static_cast<Window>(m_window), gc, 0, 0, static_cast<unsigned>(attrs.width),
                   static_cast<unsigned>(attrs.height));
    XFreeGC(d, gc);
    x->takeError();
#else
    (void)x;
#endif
}

} // namespace zentra::internal

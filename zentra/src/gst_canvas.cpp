// GStreamer's headers come before Qt's: GLib names struct members after
// words that Qt defines as macros.
#include <gst/app/gstappsrc.h>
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
}

void FrameTarget::push(GstSample *sample)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_source || !m_visible)
        return;
    GstCaps *caps = gst_sample_get_caps(sample);
    GstVideoInfo info;
    if (caps && gst_video_info_from_caps(&info, caps)
        && (info.width != m_frameWidth || info.height != m_frameHeight)) {
        m_frameWidth = info.width;
        m_frameHeight = info.height;
        applyCropLocked();
    }
    gst_app_src_push_sample(GST_APP_SRC(m_source), sample);
}

bool FrameTarget::wanted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_source && m_visible;
}

void FrameTarget::attach(GstElement *source, GstElement *crop, bool fill)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_source = GST_ELEMENT(gst_object_ref(source));
    m_crop = GST_ELEMENT(gst_object_ref(crop));
    m_fill = fill;
    m_frameWidth = m_frameHeight = 0;
}

void FrameTarget::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_source)
        gst_object_unref(m_source);
    if (m_crop)
        gst_object_unref(m_crop);
    m_source = m_crop = nullptr;
}

void FrameTarget::setWindowSize(int width, int height)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_visible = width > 2 && height > 2;
    m_windowWidth = width;
    m_windowHeight = height;
    applyCropLocked();
}

void FrameTarget::setFill(bool fill)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fill = fill;
    applyCropLocked();
}

void FrameTarget::applyCropLocked()
{
    if (!m_crop)
        return;
    // Filling crops the picture to the window's shape first, so that the
    // scaler has nothing to pad.
    int left = 0, right = 0, top = 0, bottom = 0;
    const int width = m_frameWidth;
    const int height = m_frameHeight;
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
}

// ------------------------------------------------------------- CanvasView

bool CanvasView::available()
{
    static const bool ok = gstHasElements({"appsrc", "videoscale", "videoconvert", "videoflip", "videocrop",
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
    if (wasShowing)
        paintBackground(x);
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
                  "appsrc name=src is-live=true format=time max-buffers=2 leaky-type=downstream"
                  " ! videoflip name=flip ! videocrop name=crop ! videoscale"
                  " ! capsfilter name=size caps=\"video/x-raw,width=%d,height=%d,pixel-aspect-ratio=1/1\""
                  " ! videoconvert ! ximagesink name=sink sync=false handle-events=false force-aspect-ratio=true",
                  m_windowWidth, m_windowHeight);
    m_pipeline = gstPipeline(description, "a canvas picture");
    if (!m_pipeline) {
        m_failed = true;
        return;
    }
    GstBin *bin = GST_BIN(m_pipeline);
    m_sink = gst_bin_get_by_name(bin, "sink");
    m_size = gst_bin_get_by_name(bin, "size");
    m_flip = gst_bin_get_by_name(bin, "flip");
    m_crop = gst_bin_get_by_name(bin, "crop");
    m_source = gst_bin_get_by_name(bin, "src");
    // The handle has to be there before the sink opens its window.
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(m_sink), static_cast<guintptr>(m_window));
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
    m_target->attach(m_source, m_crop, m_fill);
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
    for (GstElement **p : {&m_size, &m_flip, &m_crop, &m_sink, &m_source}) {
        if (*p)
            gst_object_unref(*p);
        *p = nullptr;
    }
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
}

void CanvasView::applySize()
{
    if (!m_size)
        return;
    if (m_windowWidth > 2 && m_windowHeight > 2) {
        char caps[128];
        std::snprintf(caps, sizeof caps, "video/x-raw,width=%d,height=%d,pixel-aspect-ratio=1/1", m_windowWidth,
                      m_windowHeight);
        if (GstCaps *value = gst_caps_from_string(caps)) {
            g_object_set(m_size, "caps", value, nullptr);
            gst_caps_unref(value);
        }
    }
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

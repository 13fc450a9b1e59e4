// GStreamer's headers come before Qt's: GLib names struct members after
// words that Qt defines as macros.
#ifdef ZENTRA_HAVE_GST_HEADERS
#include <gst/gst.h>
#include <gst/video/videooverlay.h>
#endif

#include "gst_canvas.h"

#include "log.h"
#include "x11.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <dlfcn.h>

#ifdef ZENTRA_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace zentra::internal {

#ifdef ZENTRA_HAVE_GST_HEADERS

namespace {

// GStreamer is loaded at run time, so the engine works (without pictures)
// on a machine that lacks it. The signatures come from its headers.
struct GstApi
{
    bool ok = false;
    decltype(&gst_init_check) init_check = nullptr;
    decltype(&gst_parse_launch) parse_launch = nullptr;
    decltype(&gst_bin_get_by_name) bin_get_by_name = nullptr;
    decltype(&gst_element_set_state) element_set_state = nullptr;
    decltype(&gst_element_factory_find) element_factory_find = nullptr;
    decltype(&gst_object_unref) object_unref = nullptr;
    decltype(&gst_caps_from_string) caps_from_string = nullptr;
    decltype(&gst_mini_object_unref) mini_object_unref = nullptr;
    decltype(&gst_element_get_bus) element_get_bus = nullptr;
    decltype(&gst_bus_pop_filtered) bus_pop_filtered = nullptr;
    decltype(&gst_message_parse_error) message_parse_error = nullptr;
    decltype(&gst_video_overlay_set_window_handle) set_window_handle = nullptr;
    decltype(&gst_video_overlay_expose) expose = nullptr;
    decltype(&g_object_set) object_set = nullptr;
    decltype(&g_error_free) error_free = nullptr;
    decltype(&g_free) free = nullptr;
};

template <typename F>
bool resolve(void *library, const char *name, F *out)
{
    *out = library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
    return *out != nullptr;
}

const GstApi &gst()
{
    static GstApi api;
    static std::once_flag once;
    std::call_once(once, [] {
        void *core = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
        void *video = dlopen("libgstvideo-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
        void *gobject = dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        void *glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        GstApi a;
        bool all = resolve(core, "gst_init_check", &a.init_check) && resolve(core, "gst_parse_launch", &a.parse_launch)
            && resolve(core, "gst_bin_get_by_name", &a.bin_get_by_name)
            && resolve(core, "gst_element_set_state", &a.element_set_state)
            && resolve(core, "gst_element_factory_find", &a.element_factory_find)
            && resolve(core, "gst_object_unref", &a.object_unref)
            && resolve(core, "gst_caps_from_string", &a.caps_from_string)
            && resolve(core, "gst_mini_object_unref", &a.mini_object_unref)
            && resolve(core, "gst_element_get_bus", &a.element_get_bus)
            && resolve(core, "gst_bus_pop_filtered", &a.bus_pop_filtered)
            && resolve(core, "gst_message_parse_error", &a.message_parse_error)
            && resolve(video, "gst_video_overlay_set_window_handle", &a.set_window_handle)
            && resolve(video, "gst_video_overlay_expose", &a.expose)
            && resolve(gobject, "g_object_set", &a.object_set) && resolve(glib, "g_error_free", &a.error_free)
            && resolve(glib, "g_free", &a.free);
        if (!all) {
            qCWarning(lcZentra) << "zentra: GStreamer is not available; video canvases stay empty";
            return;
        }
        GError *error = nullptr;
        if (!a.init_check(nullptr, nullptr, &error)) {
            qCWarning(lcZentra) << "zentra: GStreamer does not start:" << (error ? error->message : "");
            if (error)
                a.error_free(error);
            return;
        }
        for (const char *element : {"videotestsrc", "videoscale", "videoconvert", "videoflip", "videocrop", "textoverlay",
                                    "capsfilter", "ximagesink"}) {
            GstElementFactory *factory = a.element_factory_find(element);
            if (!factory) {
                qCWarning(lcZentra) << "zentra: GStreamer element" << element
                                    << "is missing; video canvases stay empty";
                return;
            }
            a.object_unref(factory);
        }
        a.ok = true;
        api = a;
    });
    return api;
}

GstElement *element(void *p)
{
    return static_cast<GstElement *>(p);
}

} // namespace

bool CanvasView::available()
{
    return gst().ok;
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

void CanvasView::show(const Content &content, XConnection *x)
{
    const bool restart = !m_pipeline || content.width != m_content.width || content.height != m_content.height
        || content.frameRate != m_content.frameRate || content.pattern != m_content.pattern;
    const bool relabel = content.label != m_content.label;
    const bool reflip = content.mirrored != m_content.mirrored;
    const bool refit = content.fill != m_content.fill;
    if (restart && m_pipeline)
        stop();
    if (restart)
        m_failed = false;
    m_content = content;
    if (restart) {
        start(x);
        return;
    }
    if (relabel)
        applyLabel();
    if (reflip && m_flip)
        gst().object_set(m_flip, "method", m_content.mirrored ? 4 : 0, nullptr);
    if (refit)
        applySize();
}

void CanvasView::clear(XConnection *x)
{
    const bool wasShowing = m_pipeline != nullptr;
    stop();
    if (wasShowing)
        paintBackground(x);
}

bool CanvasView::follow(XConnection *x)
{
    if (!m_pipeline)
        return true;
    int width = 0;
    int height = 0;
    if (!readWindowSize(x, &width, &height)) {
        qCInfo(lcZentra) << "zentra: canvas window" << Qt::hex << m_window << "is gone; its picture stops";
        stop();
        return false;
    }
    const GstApi &api = gst();
    GstBus *bus = api.element_get_bus(element(m_pipeline));
    if (bus) {
        GstMessage *message = api.bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        api.object_unref(bus);
        if (message) {
            GError *error = nullptr;
            gchar *debug = nullptr;
            api.message_parse_error(message, &error, &debug);
            qCWarning(lcZentra) << "zentra: canvas picture failed:" << (error ? error->message : "");
            if (error)
                api.error_free(error);
            api.free(debug);
            api.mini_object_unref(GST_MINI_OBJECT_CAST(message));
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
        applyLabel();
        // Without its own event handling the sink learns the window's new
        // size only from an expose; before it, it keeps drawing into the old
        // rectangle.
        api.expose(reinterpret_cast<GstVideoOverlay *>(m_sink));
    }
    return true;
}

void CanvasView::start(XConnection *x)
{
    const GstApi &api = gst();
    if (!api.ok || m_failed || !m_window)
        return;
    if (!readWindowSize(x, &m_windowWidth, &m_windowHeight))
        return;
    char description[1024];
    std::snprintf(description, sizeof description,
                  "videotestsrc name=src is-live=true pattern=%d"
                  " ! capsfilter caps=\"video/x-raw,width=%d,height=%d,framerate=%d/1\""
                  " ! videoflip name=flip ! videocrop name=crop ! videoscale"
                  " ! capsfilter name=size caps=\"video/x-raw,width=%d,height=%d,pixel-aspect-ratio=1/1\""
                  " ! textoverlay name=label halignment=left valignment=bottom shaded-background=true"
                  " ! videoconvert ! ximagesink name=sink sync=false handle-events=false force-aspect-ratio=false",
                  m_content.pattern, std::max(16, m_content.width), std::max(16, m_content.height),
                  std::clamp(m_content.frameRate, 1, 60), m_windowWidth, m_windowHeight);
    GError *error = nullptr;
    GstElement *pipeline = api.parse_launch(description, &error);
    if (error) {
        qCWarning(lcZentra) << "zentra: cannot build a canvas picture:" << error->message;
        api.error_free(error);
        if (pipeline)
            api.object_unref(pipeline);
        m_failed = true;
        return;
    }
    GstBin *bin = reinterpret_cast<GstBin *>(pipeline);
    m_sink = api.bin_get_by_name(bin, "sink");
    m_size = api.bin_get_by_name(bin, "size");
    m_label = api.bin_get_by_name(bin, "label");
    m_flip = api.bin_get_by_name(bin, "flip");
    m_crop = api.bin_get_by_name(bin, "crop");
    m_pipeline = pipeline;
    if (!m_sink || !m_size || !m_label || !m_flip || !m_crop) {
        stop();
        m_failed = true;
        return;
    }
    // The handle has to be there before the sink opens its window.
    api.set_window_handle(reinterpret_cast<GstVideoOverlay *>(m_sink), static_cast<guintptr>(m_window));
    applySize();
    applyLabel();
    if (api.element_set_state(element(m_pipeline), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        qCWarning(lcZentra) << "zentra: canvas picture does not start";
        stop();
        m_failed = true;
        return;
    }
    // videoflip ignores a method given when it is built (the picture stays
    // unmirrored until the method changes), so it is set on the running
    // element, as every later change is.
    if (m_content.mirrored)
        api.object_set(m_flip, "method", 4, nullptr);
}

void CanvasView::stop()
{
    if (!m_pipeline)
        return;
    const GstApi &api = gst();
    api.element_set_state(element(m_pipeline), GST_STATE_NULL);
    for (void **p : {&m_size, &m_label, &m_flip, &m_crop, &m_sink}) {
        if (*p)
            api.object_unref(*p);
        *p = nullptr;
    }
    api.object_unref(m_pipeline);
    m_pipeline = nullptr;
}

void CanvasView::applySize()
{
    if (!m_size)
        return;
    const GstApi &api = gst();
    char caps[128];
    std::snprintf(caps, sizeof caps, "video/x-raw,width=%d,height=%d,pixel-aspect-ratio=1/1", m_windowWidth,
                  m_windowHeight);
    GstCaps *value = api.caps_from_string(caps);
    if (!value)
        return;
    api.object_set(m_size, "caps", value, nullptr);
    api.mini_object_unref(GST_MINI_OBJECT_CAST(value));

    // Filling crops the picture to the window's shape first, so that the
    // scaler has nothing to pad.
    int left = 0, right = 0, top = 0, bottom = 0;
    const int width = std::max(16, m_content.width);
    const int height = std::max(16, m_content.height);
    if (m_crop && m_content.fill && m_windowWidth > 0 && m_windowHeight > 0) {
        const qint64 pictureShape = qint64(width) * m_windowHeight;
        const qint64 windowShape = qint64(height) * m_windowWidth;
        if (pictureShape > windowShape) {
            const int keep = int(windowShape / m_windowHeight);
            left = (width - keep) / 2;
            right = width - keep - left;
        } else if (pictureShape < windowShape) {
            const int keep = int(pictureShape / m_windowWidth);
            top = (height - keep) / 2;
            bottom = height - keep - top;
        }
    }
    if (m_crop)
        api.object_set(m_crop, "left", left, "right", right, "top", top, "bottom", bottom, nullptr);
}

void CanvasView::applyLabel()
{
    if (!m_label)
        return;
    char font[64];
    std::snprintf(font, sizeof font, "Sans Bold %d", std::clamp(m_windowHeight / 16, 6, 32));
    gst().object_set(m_label, "text", m_content.label.c_str(), "font-desc", font, nullptr);
}

#else

bool CanvasView::available()
{
    return false;
}
CanvasView::CanvasView(uintptr_t window, uint32_t background)
    : m_window(window)
    , m_background(background)
{
}
CanvasView::~CanvasView() = default;
void CanvasView::show(const Content &content, XConnection *)
{
    m_content = content;
}
void CanvasView::clear(XConnection *) {}
bool CanvasView::follow(XConnection *)
{
    return true;
}
void CanvasView::start(XConnection *) {}
void CanvasView::stop() {}
void CanvasView::applySize() {}
void CanvasView::applyLabel() {}

#endif

bool CanvasView::readWindowSize(XConnection *x, int *width, int *height)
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
    return true;
#else
    (void)x;
    (void)width;
    (void)height;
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

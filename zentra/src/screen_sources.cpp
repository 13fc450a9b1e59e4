/*
 * Finds what can be shared on an X display, its screens and titled windows, and reads one of them
 * into a reduced picture. The type and id in a listed entry are what the other functions take
 * back, and they check them anew because a window can close in between. X failures surface through
 * XConnection::takeError(): called before a request it drops what older requests left, called
 * after it tells whether this one failed. Without a usable X connection a single virtual screen
 * with a drawn picture takes the place of all this.
 */
#include "screen_sources.h"

#include "log.h"
#include "x11.h"

#include <algorithm>
#include <cmath>

#ifdef ZENTRA_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace zentra::internal {

namespace {

// Bounds each side of a thumbnail whatever the caller asks for: a 7680x4320 screen asked for at
// full size comes out as 4096x2304.
constexpr int kMaxThumbnailSide = 4096;

// The rectangle here is also the source size takeThumbnail() fits the generated picture from, so
// both stay in step.
SourceEntry virtualScreen()
{
    SourceEntry e;
    e.type = kScreenCaptureSourceTypeScreen;
    e.id = kVirtualScreenId;
    e.name = "Virtual Screen";
    e.primary = true;
    e.rect = {0, 0, 1920, 1080};
    return e;
}

#ifdef ZENTRA_HAVE_X11

// Prefers the UTF-8 title and falls back to the older WM_NAME through XFetchName(). An empty
// result means neither is there, and listScreenSources() leaves such a window out.
std::string windowTitle(Display *d, Window w)
{
    const Atom netWmName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    std::string title;
    // The length of 1024 counts 32-bit units, so at most 4096 bytes of title are read.
    if (XGetWindowProperty(d, w, netWmName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success
        && data) {
        // The server answers a request for the wrong type with the real type and no items, so the
        // type has to be checked before the bytes are used; the buffer is freed in either case.
        if (type == utf8 && format == 8)
            title.assign(reinterpret_cast<const char *>(data), count);
        XFree(data);
    }
    if (title.empty()) {
        char *name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

// Gives 0 when the window doesn't carry the property in the expected form.
int windowPid(Display *d, Window w)
{
    const Atom netWmPid = XInternAtom(d, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    int pid = 0;
    if (XGetWindowProperty(d, w, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success
        && data) {
        // Xlib hands out format 32 items as longs, even where a long has 64 bits, so the value
        // must be read as unsigned long and not as a 32-bit integer.
        if (type == XA_CARDINAL && format == 32 && count == 1)
            pid = static_cast<int>(*reinterpret_cast<unsigned long *>(data));
        XFree(data);
    }
    return pid;
}

std::vector<Window> clientWindows(Display *d, Window root)
{
    std::vector<Window> out;
    // A window manager keeps the list of its clients; without one the
    // top-level windows are the root's children.
    const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", True);
    // The lookup above passes True, so the atom is None when nothing on this server has ever named
    // it, and the property needs no asking for.
    if (clientList != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(d, root, clientList, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data)
                == Success
            && data) {
            // Window ids arrive as longs too, which is why they are copied through an unsigned
            // long pointer; the request covers up to 4096 of them.
            if (type == XA_WINDOW && format == 32) {
                const auto *ids = reinterpret_cast<const unsigned long *>(data);
                out.assign(ids, ids + count);
            }
            XFree(data);
        }
        // An absent, malformed or empty list falls through to the root's children. Those include
        // unmapped windows and menus, which listScreenSources() sifts out.
        if (!out.empty())
            return out;
    }
    Window rootReturn = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) && children) {
        out.assign(children, children + count);
        XFree(children);
    }
    return out;
}

// Copies a rectangle of a window or root into opaque 0xffRRGGBB pixels. The rectangle must lie
// within the drawable and, for a window, within what is on the screen, or the server refuses it.
// On failure *out is left as it was.
bool readImage(XConnection *x, Drawable drawable, int left, int top, int width, int height, Picture *out)
{
    Display *d = x->display();
    // Drops errors of earlier requests, which would otherwise be blamed on this read.
    x->takeError();
    XImage *image = XGetImage(d, drawable, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (x->takeError() != 0 || !image) {
        if (image)
            XDestroyImage(image);
        return false;
    }
    out->width = width;
    out->height = height;
    out->pixels.resize(static_cast<size_t>(width) * height);
    // Counts the zero bits below a channel's mask: 0xff00 gives 8. A zero mask gives 0 instead of
    // looping forever.
    auto shiftOf = [](unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return shift;
    };
    const unsigned long rm = image->red_mask, gm = image->green_mask, bm = image->blue_mask;
    const int rs = shiftOf(rm), gs = shiftOf(gm), bs = shiftOf(bm);
    // Stretches a channel of fewer or more bits to 0..255: with 5 bits the maximum is 31, so 31
    // becomes 255 and 16 becomes 131. A channel without a mask counts as 0, which also avoids a
    // division by zero.
    auto scale = [](unsigned long v, unsigned long maxValue) -> uint32_t {
        return maxValue ? static_cast<uint32_t>(v * 255 / maxValue) : 0;
    };
    // With this layout a pixel already holds RRGGBB, so a row can be copied with just its unused
    // top byte set to opaque; other layouts go through XGetPixel() one pixel at a time.
    const bool fast = image->bits_per_pixel == 32 && rm == 0xff0000 && gm == 0xff00 && bm == 0xff;
    for (int y = 0; y < height; ++y) {
        uint32_t *row = out->pixels.data() + static_cast<size_t>(y) * width;
        if (fast) {
            // Rows are stepped by bytes_per_line, since they may be padded beyond width times 4.
            const auto *src = reinterpret_cast<const uint32_t *>(image->data + static_cast<size_t>(y) * image->bytes_per_line);
            for (int px = 0; px < width; ++px)
                row[px] = 0xff000000u | (src[px] & 0xffffffu);
            continue;
        }
        for (int px = 0; px < width; ++px) {
            const unsigned long p = XGetPixel(image, px, y);
            const uint32_t r = scale((p & rm) >> rs, rm >> rs);
            const uint32_t g = scale((p & gm) >> gs, gm >> gs);
            const uint32_t b = scale((p & bm) >> bs, bm >> bs);
            row[px] = 0xff000000u | (r << 16) | (g << 8) | b;
        }
    }
    XDestroyImage(image);
    return true;
}

#endif

} // namespace

// The 1.0 among the candidates keeps a small source from being enlarged. 1920x1080 within 320x240
// has the factors 1/6 and 2/9; the smaller wins and gives 320x180. A very flat source, 2000x2
// within 100x100, would round to a height of 0 and is held at 1.
void fitInto(int sourceWidth, int sourceHeight, int maxWidth, int maxHeight, int *width, int *height)
{
    const double scale = std::min({1.0, static_cast<double>(maxWidth) / std::max(1, sourceWidth),
                                   static_cast<double>(maxHeight) / std::max(1, sourceHeight)});
    *width = std::max(1, static_cast<int>(std::lround(sourceWidth * scale)));
    *height = std::max(1, static_cast<int>(std::lround(sourceHeight * scale)));
}

// Averages, for each target pixel, the block of source pixels it covers. The source must hold
// width times height pixels, as the rows are addressed from those figures.
Picture scaledPicture(const Picture &source, int width, int height)
{
    Picture out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        // Each block ends where the next begins, so a reduction neither skips nor repeats a source
        // row: 5 rows into 2 gives rows 0-1 and 2-4. When the target is larger than the source,
        // the block is held to one row, which then repeats. Columns work the same way.
        const int y0 = static_cast<int>(static_cast<long long>(y) * source.height / height);
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * source.height / height));
        for (int x = 0; x < width; ++x) {
            const int x0 = static_cast<int>(static_cast<long long>(x) * source.width / width);
            const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * source.width / width));
            unsigned long long r = 0, g = 0, b = 0, n = 0;
            for (int sy = y0; sy < y1 && sy < source.height; ++sy) {
                const uint32_t *row = source.pixels.data() + static_cast<size_t>(sy) * source.width;
                for (int sx = x0; sx < x1 && sx < source.width; ++sx) {
                    r += (row[sx] >> 16) & 0xff;
                    g += (row[sx] >> 8) & 0xff;
                    b += row[sx] & 0xff;
                    ++n;
                }
            }
            // An empty source leaves nothing to average; the pixel then becomes opaque black
            // instead of dividing by zero.
            if (n == 0)
                n = 1;
            out.pixels[static_cast<size_t>(y) * width + x] = 0xff000000u | static_cast<uint32_t>((r / n) << 16)
                | static_cast<uint32_t>((g / n) << 8) | static_cast<uint32_t>(b / n);
        }
    }
    return out;
}

// Depends on nothing but the size, so the same size gives the same picture every time.
Picture generatedPicture(int width, int height)
{
    Picture out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height);
    // A desktop-like picture: a gradient sky with a task bar and two windows.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t r = static_cast<uint32_t>(30 + 60 * x / std::max(1, width));
            const uint32_t g = static_cast<uint32_t>(60 + 90 * y / std::max(1, height));
            const uint32_t b = 160;
            uint32_t p = 0xff000000u | (r << 16) | (g << 8) | b;
            // The first match wins, so the task bar lies over the windows and the gradient shows
            // where none applies. At a height of 1080 the bar starts at row 994 and the first
            // window's title strip covers rows 136 to 170. Both ends of the strip are exclusive,
            // so the minimum of 2 keeps one row of it in a small picture.
            if (y > height * 92 / 100)
                p = 0xff1d2129u;
            else if (x > width / 10 && x < width / 2 && y > height / 8 && y < height / 2)
                p = (y < height / 8 + std::max(2, height / 30)) ? 0xff4080ffu : 0xfff2f3f5u;
            else if (x > width * 55 / 100 && x < width * 9 / 10 && y > height * 3 / 10 && y < height * 8 / 10)
                p = (y < height * 3 / 10 + std::max(2, height / 30)) ? 0xff272e3bu : 0xffc9cdd4u;
            out.pixels[static_cast<size_t>(y) * width + x] = p;
        }
    }
    return out;
}

// Window ids are X ids and screen ids are numbers from 0, so an id means something only together
// with its type.
std::vector<SourceEntry> listScreenSources()
{
    std::vector<SourceEntry> out;
#ifdef ZENTRA_HAVE_X11
    XConnection x;
    if (!x.ok()) {
        out.push_back(virtualScreen());
        return out;
    }
    Display *d = x.display();
    const int screens = ScreenCount(d);
    for (int i = 0; i < screens; ++i) {
        SourceEntry e;
        e.type = kScreenCaptureSourceTypeScreen;
        e.id = i;
        e.name = "Screen " + std::to_string(i + 1);
        e.primary = i == DefaultScreen(d);
        e.rect = {0, 0, DisplayWidth(d, i), DisplayHeight(d, i)};
        out.push_back(e);
    }
    for (int i = 0; i < screens; ++i) {
        const Window root = RootWindow(d, i);
        for (Window w : clientWindows(d, root)) {
            XWindowAttributes attrs;
            // The window may have closed since the list was read; the error then costs this one
            // entry, not the whole listing.
            x.takeError();
            const Status got = XGetWindowAttributes(d, w, &attrs);
            if (x.takeError() != 0 || !got)
                continue;
            // Override-redirect windows are those that bypass the window manager, such as menus
            // and tooltips, and input-only windows have no pixels to read.
            if (attrs.map_state != IsViewable || attrs.override_redirect || attrs.c_class != InputOutput
                || attrs.width < 2 || attrs.height < 2)
                continue;
            SourceEntry e;
            e.type = kScreenCaptureSourceTypeWindow;
            e.id = static_cast<intptr_t>(w);
            e.name = windowTitle(d, w);
            if (x.takeError() != 0 || e.name.empty())
                continue;
            XClassHint hint{nullptr, nullptr};
            if (XGetClassHint(d, w, &hint)) {
                if (hint.res_class)
                    e.application = hint.res_class;
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
            e.pid = windowPid(d, w);
            int rx = 0;
            int ry = 0;
            Window child = 0;
            // Translates the window's own corner to the root, because attrs.x and attrs.y are
            // relative to the parent, which is often a frame of the window manager.
            XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child);
            e.rect = {rx, ry, attrs.width, attrs.height};
            // One check covers the class, pid and position requests above: a window that vanished
            // among them is dropped, not listed half filled.
            if (x.takeError() != 0)
                continue;
            out.push_back(e);
        }
    }
#else
    out.push_back(virtualScreen());
#endif
    return out;
}

// While the X connection works, the answer comes from real screens and windows alone and each path
// in that block returns; the generated picture is reached just when there is no connection. *out
// is written on success only.
bool takeThumbnail(ScreenCaptureSourceType type, intptr_t id, int maxWidth, int maxHeight, Picture *out)
{
    if (maxWidth <= 0 || maxHeight <= 0 || !out)
        return false;
    maxWidth = std::min(maxWidth, kMaxThumbnailSide);
    maxHeight = std::min(maxHeight, kMaxThumbnailSide);
    if (type != kScreenCaptureSourceTypeScreen && type != kScreenCaptureSourceTypeWindow)
        return false;
    int w = 0;
    int h = 0;
#ifdef ZENTRA_HAVE_X11
    XConnection x;
    if (x.ok()) {
        Display *d = x.display();
        Picture full;
        if (type == kScreenCaptureSourceTypeScreen) {
            if (id < 0 || id >= ScreenCount(d))
                return false;
            const int screen = static_cast<int>(id);
            if (!readImage(&x, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), &full))
                return false;
        } else {
            XWindowAttributes attrs;
            x.takeError();
            const Status got = XGetWindowAttributes(d, static_cast<Window>(id), &attrs);
            // A window that is not viewable, a minimised one for instance, has no contents on the
            // server to read.
            if (x.takeError() != 0 || !got || attrs.map_state != IsViewable)
                return false;
            if (!readImage(&x, static_cast<Window>(id), 0, 0, attrs.width, attrs.height, &full)) {
                // A window partly off the screen cannot be read whole; what
                // the screen shows of it can.
                const Window root = attrs.root;
                int rx = 0;
                int ry = 0;
                Window child = 0;
                XTranslateCoordinates(d, static_cast<Window>(id), root, 0, 0, &rx, &ry, &child);
                XWindowAttributes rootAttrs;
                XGetWindowAttributes(d, root, &rootAttrs);
                // Cuts the window's rectangle to the root's: one 800 wide at x -100 gives left 0
                // and right 700, so 700 columns are read.
                const int left = std::max(0, rx);
                const int top = std::max(0, ry);
                const int right = std::min(rootAttrs.width, rx + attrs.width);
                const int bottom = std::min(rootAttrs.height, ry + attrs.height);
                // The error check has to come before readImage(), which drops pending errors as it
                // starts. A window wholly off the screen has an empty cut and fails here.
                if (x.takeError() != 0 || right <= left || bottom <= top
                    || !readImage(&x, root, left, top, right - left, bottom - top, &full))
                    return false;
            }
        }
        fitInto(full.width, full.height, maxWidth, maxHeight, &w, &h);
        *out = scaledPicture(full, w, h);
        return true;
    }
#endif
    if (type != kScreenCaptureSourceTypeScreen || id != kVirtualScreenId)
        return false;
    const SourceEntry screen = virtualScreen();
    // The picture is drawn at the fitted size directly, with no full-size one to scale down.
    fitInto(screen.rect.width, screen.rect.height, maxWidth, maxHeight, &w, &h);
    *out = generatedPicture(w, h);
    return true;
}

// Doesn't look at the map state, so a minimised window still exists here although takeThumbnail()
// can't read it. With a null or failed connection just the virtual screen exists.
bool sourceExists(XConnection *x, ScreenCaptureSourceType type, intptr_t id)
{
#ifdef ZENTRA_HAVE_X11
    if (x && x->ok()) {
        if (type == kScreenCaptureSourceTypeScreen)
            return id >= 0 && id < ScreenCount(x->display());
        if (type != kScreenCaptureSourceTypeWindow)
            return false;
        XWindowAttributes attrs;
        x->takeError();
        const Status got = XGetWindowAttributes(x->display(), static_cast<Window>(id), &attrs);
        return x->takeError() == 0 && got;
    }
#else
    (void)x;
#endif
    return type == kScreenCaptureSourceTypeScreen && id == kVirtualScreenId;
}

std::string captureDisplayName(XConnection *x, ScreenCaptureSourceType type, intptr_t id)
{
#ifdef ZENTRA_HAVE_X11
    if (!x || !x->ok())
        return std::string();
    std::string name = DisplayString(x->display());
    // A window is found by its id on any screen of the display; a screen is
    // the one its number names, whichever the connection's default is.
    if (type != kScreenCaptureSourceTypeScreen || id < 0 || id >= ScreenCount(x->display()))
        return name;
    // The search for the dot starts at the last colon, since a host name before it may hold dots
    // of its own: for screen 2, "a.b:1.0" loses ".0" and becomes "a.b:1.2". A name that carries no
    // screen number simply gets one appended.
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos)
        return name;
    const size_t dot = name.find('.', colon);
    if (dot != std::string::npos)
        name.erase(dot);
    return name + "." + std::to_string(id);
#else
    (void)x;
    (void)type;
    (void)id;
    return std::string();
#endif
}

} // namespace zentra::internal

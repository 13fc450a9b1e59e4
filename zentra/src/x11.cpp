/*
 * Wraps an Xlib connection with error recording, and keeps screen capture frames apart from the
 * opening and closing of displays. One process-wide error handler sorts errors by connection
 * through a mutex-guarded map, which XConnection fills on opening and takeError() reads and
 * resets. The gate is a second shared state: two counters under one mutex, with captures waiting
 * on one and openers on the other. XConnection passes through that gate itself when it opens or
 * closes. Without ZENTRA_HAVE_X11 the connection is an empty stub, but the gate is still built.
 */
#include "x11.h"

#include "log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#ifdef ZENTRA_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace zentra::internal {

#ifdef ZENTRA_HAVE_X11

namespace {

std::mutex &errorsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// First error per connection of ours, until takeError().
std::map<Display *, int> &errors()
{
    static std::map<Display *, int> map;
    return map;
}

// Presence in errors() marks a connection as ours. Its slot keeps the first nonzero code, so later
// errors are dropped until takeError() resets it to 0.
int onXError(Display *display, XErrorEvent *event)
{
    std::lock_guard<std::mutex> lock(errorsMutex());
    const auto it = errors().find(display);
    if (it != errors().end()) {
        if (it->second == 0)
            it->second = event->error_code;
        return 0;
    }
    qCDebug(lcZentra) << "zentra: ignored X error" << event->error_code << "request" << event->request_code;
    return 0;
}

void initialiseXlib()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // XInitThreads() has to run before other Xlib calls. The handler set next is process-wide,
        // so it also sees errors from connections not made here.
        XInitThreads();
        XSetErrorHandler(onXError);
    });
}

} // namespace

XConnection::XConnection()
{
    initialiseXlib();
    XCaptureGate::Opening opening;
    m_display = XOpenDisplay(nullptr);
    if (m_display) {
        std::lock_guard<std::mutex> lock(errorsMutex());
        errors()[m_display] = 0;
    }
}

XConnection::~XConnection()
{
    if (!m_display)
        return;
    {
        // Before closing: a connection opened meanwhile may get the address.
        std::lock_guard<std::mutex> lock(errorsMutex());
        errors().erase(m_display);
    }
    // Lives until the end of the destructor, so the gate stays held across XCloseDisplay().
    XCaptureGate::Opening closing;
    XCloseDisplay(m_display);
}

int XConnection::takeError()
{
    if (!m_display)
        return 0;
    // Must come before the lock: XSync() can run onXError() on this thread, which takes the same
    // non-recursive mutex and would deadlock.
    XSync(m_display, False);
    std::lock_guard<std::mutex> lock(errorsMutex());
    int &slot = errors()[m_display];
    const int error = slot;
    slot = 0;
    return error;
}

int XConnection::fd() const
{
    return m_display ? ConnectionNumber(m_display) : -1;
}

void XConnection::readEvents()
{
    if (m_display)
        XEventsQueued(m_display, QueuedAfterReading);
}

void XConnection::dropEvents()
{
    if (!m_display)
        return;
    XEvent event;
    // The count is checked first because XNextEvent() blocks on an empty queue.
    while (XEventsQueued(m_display, QueuedAfterReading) > 0)
        XNextEvent(m_display, &event);
}

bool x11Available()
{
    return true;
}

#else

XConnection::XConnection() = default;
XConnection::~XConnection() = default;
int XConnection::takeError()
{
    return 0;
}
int XConnection::fd() const
{
    return -1;
}
void XConnection::readEvents() {}
void XConnection::dropEvents() {}
bool x11Available()
{
    return false;
}

#endif

namespace {

struct GateState
{
    std::mutex mutex;
    // Shared by openers and captures, hence notify_all() at each change.
    std::condition_variable changed;
    int inFrame = 0;
    int opening = 0;
};

GateState &gate()
{
    static GateState state;
    return state;
}

// Longer than a frame at the lowest rate a capture runs at.
constexpr auto kFrameWait = std::chrono::milliseconds(1500);

} // namespace

void XCaptureGate::Capture::start()
{
    GateState &g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    g.changed.wait(lock, [&] { return g.opening == 0; });
    // m_inFrame keeps a capture from being counted twice, so a repeated start() or stop() leaves
    // the count right.
    if (!m_inFrame)
        ++g.inFrame;
    m_inFrame = true;
}

void XCaptureGate::Capture::frameDone(std::int64_t nextFrameInNs)
{
    GateState &g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    if (m_inFrame)
        --g.inFrame;
    m_inFrame = false;
    g.changed.notify_all();
    // A little past the time, so that the capture takes the frame at once
    // instead of waiting for it inside the next one.
    const auto pause = std::chrono::nanoseconds(std::clamp<std::int64_t>(nextFrameInNs, 0, 1000000000))
        + std::chrono::milliseconds(2);
    // Waiting releases the mutex, so openers can proceed. With 33000000 ns the pause is 35 ms; a
    // negative value gives 2 ms.
    g.changed.wait_for(lock, pause, [&] { return m_stopping; });
    g.changed.wait(lock, [&] { return g.opening == 0 || m_stopping; });
    ++g.inFrame;
    m_inFrame = true;
}

void XCaptureGate::Capture::stopping()
{
    GateState &g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    m_stopping = true;
    g.changed.notify_all();
}

void XCaptureGate::Capture::stop()
{
    GateState &g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (m_inFrame)
        --g.inFrame;
    m_inFrame = false;
    g.changed.notify_all();
}

XCaptureGate::Opening::Opening()
{
    GateState &g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    // Counted before waiting, so a capture that ends its frame cannot begin another ahead of this
    // opener.
    ++g.opening;
    if (!g.changed.wait_for(lock, kFrameWait, [&] { return g.inFrame == 0; }))
        qCDebug(lcZentra) << "zentra: a screen capture did not finish its frame; opening a display anyway";
}

XCaptureGate::Opening::~Opening()
{
    GateState &g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    --g.opening;
    g.changed.notify_all();
}

} // namespace zentra::internal

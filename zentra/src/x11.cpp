#include "x11.h"

#include "log.h"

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
        XInitThreads();
        XSetErrorHandler(onXError);
    });
}

} // namespace

XConnection::XConnection()
{
    initialiseXlib();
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
    XCloseDisplay(m_display);
}

int XConnection::takeError()
{
    if (!m_display)
        return 0;
    XSync(m_display, False);
    std::lock_guard<std::mutex> lock(errorsMutex());
    int &slot = errors()[m_display];
    const int error = slot;
    slot = 0;
    return error;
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
bool x11Available()
{
    return false;
}

#endif

} // namespace zentra::internal

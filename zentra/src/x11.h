#pragma once

// A connection of the engine's own to the X server, for listing screens and
// windows, taking thumbnails and following the size of canvas windows. The
// connection is used by one thread at a time. X errors on it are recorded
// instead of ending the process (Xlib's default), and errors on connections
// that are not ours are logged and ignored for the same reason: a window the
// client destroys while a renderer still draws into it must not kill it.

#include <cstdint>

typedef struct _XDisplay Display;

namespace zentra::internal {

class XConnection
{
public:
    XConnection();
    ~XConnection();
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;

    bool ok() const { return m_display != nullptr; }
    Display *display() const { return m_display; }
    // Waits until the server has answered everything sent so far and returns
    // the first error since the last call (0 for none).
    int takeError();

private:
    Display *m_display = nullptr;
};

// Whether this build can talk to an X server at all.
bool x11Available();

} // namespace zentra::internal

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
    // The socket, to watch for events; -1 without a connection.
    int fd() const;
    // Takes in what the server has sent, without waiting.
    void readEvents();
    // Forgets the events nobody took.
    void dropEvents();

private:
    Display *m_display = nullptr;
};

// Whether this build can talk to an X server at all.
bool x11Available();

// ximagesrc grabs the X server around every frame it takes, and inside the
// grab it may wait for Xlib's process-wide lock (XShm looks its display up
// under it whenever another display used XShm last, as the canvases do).
// XOpenDisplay holds that lock while it waits for the server's answer, which
// a grabbed server does not give: a display opened or closed in this process
// during a frame hangs the capture, the opener and the X server with them.
// So openers wait for the gap between two frames, and a capture takes no
// next frame while one is at it.
class XCaptureGate
{
public:
    // A capture's frames: in one from start() until the first frameDone(),
    // and from the end of each frameDone() to the next; stop() once its
    // pipeline has stopped. Any thread.
    class Capture
    {
    public:
        ~Capture() { stop(); }
        void start();
        // Between two frames of the capture's streaming thread: waits out the
        // time until the next frame is due outside any frame, so that
        // openers meanwhile go at once, then lets waiting openers go first.
        void frameDone(std::int64_t nextFrameInNs);
        // Before its pipeline stops: no more waiting in frameDone().
        void stopping();
        void stop();

    private:
        bool m_inFrame = false;
        bool m_stopping = false;
    };

    // Held around opening or closing a display (also inside a pipeline's
    // state change that does it). Waits for the frame in progress, bounded:
    // a capture that errored out of its frame has let go of the grab and
    // says so only once its pipeline is stopped.
    class Opening
    {
    public:
        Opening();
        ~Opening();
        Opening(const Opening &) = delete;
        Opening &operator=(const Opening &) = delete;
    };
};

} // namespace zentra::internal

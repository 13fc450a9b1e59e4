// Starts a program and prints, in milliseconds, how long it took until a
// top-level window with the given title was mapped on the X server named by
// DISPLAY; then ends the program. Watching from outside keeps the measured
// program unchanged: it learns nothing about being timed.
//
//   bench_first_window [--timeout-ms N] TITLE PROGRAM [ARGUMENTS...]
//
// Exit status 0 with the figure on stdout; 1 on a usage or X error; 2 when
// the program ended, or the time ran out, before such a window showed.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1.0e6;
}

// The window may be gone again by the time it is asked about.
int ignoreXErrors(Display *, XErrorEvent *)
{
    return 0;
}

std::string titleOf(Display *display, Window window)
{
    static const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    static const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netWmName, 0, 1024, False, utf8String, &type, &format, &count, &after,
                           &data)
            == Success
        && data && format == 8)
        title.assign(reinterpret_cast<const char *>(data), count);
    if (data)
        XFree(data);
    if (title.empty()) {
        char *name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

bool isViewable(Display *display, Window window)
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

void stopChild(pid_t child)
{
    kill(child, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(child, nullptr, WNOHANG) == child)
            return;
        usleep(10 * 1000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

} // namespace

int main(int argc, char *argv[])
{
    int timeoutMs = 30000;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--timeout-ms") == 0) {
        timeoutMs = std::atoi(argv[2]);
        first = 3;
    }
    if (argc - first < 2 || timeoutMs <= 0) {
        std::fprintf(stderr, "usage: %s [--timeout-ms N] TITLE PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 1;
    }
    const std::string wanted = argv[first];

    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the X display\n");
        return 1;
    }
    XSetErrorHandler(ignoreXErrors);
    const Window root = DefaultRootWindow(display);
    // Told of every top-level window created or mapped from now on.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const double start = nowMs();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        close(ConnectionNumber(display));
        execvp(argv[first + 1], argv + first + 1);
        std::perror("exec");
        _exit(127);
    }

    double shownAt = -1;
    while (shownAt < 0) {
        while (XPending(display) > 0 && shownAt < 0) {
            XEvent event;
            XNextEvent(display, &event);
            Window window = 0;
            if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
                // A title set after the window was mapped is caught too.
                XSelectInput(display, event.xcreatewindow.window, PropertyChangeMask);
            } else if (event.type == MapNotify && event.xmap.event == root) {
                window = event.xmap.window;
            } else if (event.type == PropertyNotify && event.xproperty.state == PropertyNewValue) {
                window = event.xproperty.window;
            }
            if (window && isViewable(display, window) && titleOf(display, window) == wanted)
                shownAt = nowMs();
        }
        if (shownAt >= 0)
            break;
        if (waitpid(child, nullptr, WNOHANG) == child) {
            std::fprintf(stderr, "%s ended before a window titled \"%s\" showed\n", argv[first + 1], wanted.c_str());
            XCloseDisplay(display);
            return 2;
        }
        const double left = start + timeoutMs - nowMs();
        if (left <= 0) {
            std::fprintf(stderr, "no window titled \"%s\" within %d ms\n", wanted.c_str(), timeoutMs);
            stopChild(child);
            XCloseDisplay(display);
            return 2;
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, left < 20 ? static_cast<int>(left) + 1 : 20);
    }

    std::printf("%.1f\n", shownAt - start);
    std::fflush(stdout);
    stopChild(child);
    XCloseDisplay(display);
    return 0;
}

// Another X client for the global mute key's test: "grab" takes Ctrl+Alt+M
// on the root window first, "focus" maps a window of its own and gives it
// the keyboard. It prints "ready <window>" and holds on until its standard
// input closes, a minute at most.

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char *argv[])
{
    alarm(60);
    if (argc != 2)
        return 2;
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 3;
    const Window root = DefaultRootWindow(display);
    Window window = 0;
    if (std::strcmp(argv[1], "grab") == 0) {
        const KeyCode key = XKeysymToKeycode(display, XK_m);
        XGrabKey(display, key, ControlMask | Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
    } else if (std::strcmp(argv[1], "focus") == 0) {
        window = XCreateSimpleWindow(display, root, 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(display, window, StructureNotifyMask);
        XMapRaised(display, window);
        XEvent event;
        do
            XNextEvent(display, &event);
        while (event.type != MapNotify);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    } else {
        return 2;
    }
    std::printf("ready %lu\n", static_cast<unsigned long>(window));
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    XCloseDisplay(display);
    return 0;
}

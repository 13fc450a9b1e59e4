/*
 * Runs a private Xvfb and judges what windows on it show by reading their pixels back. start()
 * must succeed first, since it opens the connection that the other methods use unchecked, and it
 * sets DISPLAY for this process and for children started later. pixels() is the base: look()
 * condenses its result into a Look, and showsPicture() and showsNothing() poll look() until it
 * fits or time runs out. Two results of pixels() can be compared with changed().
 */
#pragma once

// An Xvfb of the test's own and what the tests read back from its windows.

#include "test_tokens.h"

#include <QByteArray>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QString>
#include <QtTest>

// Xlib's macros (Status, Bool, ...) clash with Qt's headers: include this
// header after them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace zentra_test {

// The share of pixels that changed clearly between two looks of one place.
inline double changed(const std::vector<unsigned long> &a, const std::vector<unsigned long> &b)
{
    // Looks of different size cannot be compared pixel by pixel and count as wholly changed, and
    // so does an empty one, which pixels() returns for an unreadable window.
    if (a.empty() || a.size() != b.size())
        return 1.0;
    long count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Blue, green and red in turn; the break counts a pixel once however many of its channels
        // differ.
        for (int shift : {0, 8, 16}) {
            const int d = static_cast<int>((a[i] >> shift) & 0xff) - static_cast<int>((b[i] >> shift) & 0xff);
            // 0x20 against 0x5c in one channel is a difference of 60 and does not count, 0x5d
            // makes 61 and does. The casts to int come before the subtraction because unsigned
            // values would wrap instead of going negative.
            if (d > 60 || d < -60) {
                ++count;
                break;
            }
        }
    }
    return static_cast<double>(count) / static_cast<double>(a.size());
}

// Both stay 0 when nothing could be read; an all-black window has nonBlack 0 but one colour.
struct Look
{
    double nonBlack = 0; // fraction of pixels
    int colours = 0;
};

class TestDisplay
{
public:
    ~TestDisplay()
    {
        // The connection is closed before the server is stopped, because Xlib ends the whole
        // process when it loses its server. Closing it may already end Xvfb through -terminate,
        // hence the check of the state.
        if (m_display)
            XCloseDisplay(m_display);
        if (m_xvfb.state() != QProcess::NotRunning) {
            m_xvfb.terminate();
            if (!m_xvfb.waitForFinished(3000))
                m_xvfb.kill();
        }
    }

    // Starts Xvfb and points DISPLAY at it; false with the reason in `why`.
    bool start(QString *why)
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty()) {
            *why = QStringLiteral("no Xvfb on this machine");
            return false;
        }
        m_xvfb.setProgram(xvfb);
        // -displayfd makes Xvfb pick a free display and tell its number;
        // -terminate ends it with the last client, so a crashed test leaves
        // none.
        m_xvfb.setArguments({"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-terminate"});
        m_xvfb.start();
        QByteArray number;
        // The number counts only once its newline is there, as a read may return part of it. An
        // Xvfb that exits ends the wait too and is caught by the empty number below.
        const bool started = m_xvfb.waitForStarted(5000) && waitUntil([&] {
            number += m_xvfb.readAllStandardOutput();
            return number.contains('\n') || m_xvfb.state() == QProcess::NotRunning;
        }, 10000);
        if (!started || number.trimmed().isEmpty()) {
            *why = QStringLiteral("Xvfb did not start");
            return false;
        }
        // "99" and a newline become ":99". This must precede XOpenDisplay(nullptr), which takes
        // the display from this variable.
        qputenv("DISPLAY", ":" + number.trimmed());
        m_display = XOpenDisplay(nullptr);
        if (!m_display) {
            *why = QStringLiteral("cannot connect to Xvfb");
            return false;
        }
        return true;
    }

    Display *display() const { return m_display; }

    unsigned long makeWindow(int x, int y, int width, int height, const char *title, unsigned long background = 0)
    {
        const Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y,
                                             static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0,
                                             background);
        XStoreName(m_display, w, title);
        XMapWindow(m_display, w);
        XSync(m_display, False);
        // Mapping takes effect in the server, and XGetImage fails with an error on a window that
        // is not viewable. After 3 s the window is returned all the same.
        waitUntil([&] { return viewable(w); }, 3000);
        return w;
    }

    bool viewable(unsigned long window)
    {
        XWindowAttributes attrs;
        return XGetWindowAttributes(m_display, window, &attrs) && attrs.map_state == IsViewable;
    }

    void destroyWindow(unsigned long window)
    {
        XDestroyWindow(m_display, window);
        XSync(m_display, False);
    }

    // The window's pixels (0xRRGGBB) in a rectangle; width/height -1 to the
    // window's edge. Empty when the window cannot be read.
    std::vector<unsigned long> pixels(unsigned long window, int left = 0, int top = 0, int width = -1,
                                      int height = -1, int *widthOut = nullptr)
    {
        std::vector<unsigned long> out;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(m_display, window, &attrs))
            return out;
        // A window 320 wide read from left 100 gives 220 columns.
        if (width < 0)
            width = attrs.width - left;
        if (height < 0)
            height = attrs.height - top;
        XImage *image = XGetImage(m_display, window, left, top, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!image)
            return out;
        out.reserve(static_cast<size_t>(width) * height);
        // Row by row, so pixel (x, y) is at y * width + x; widthOut gives callers that width. The
        // mask drops bits above the 24 of the colour.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                out.push_back(XGetPixel(image, x, y) & 0xffffff);
        // Frees the pixel data along with the image structure.
        XDestroyImage(image);
        if (widthOut)
            *widthOut = width;
        return out;
    }

    Look look(unsigned long window, int left = 0, int top = 0, int width = -1, int height = -1)
    {
        Look result;
        const std::vector<unsigned long> p = pixels(window, left, top, width, height);
        if (p.empty())
            return result;
        QSet<unsigned long> colours;
        long nonBlack = 0;
        for (unsigned long c : p) {
            colours.insert(c);
            if (c != 0)
                ++nonBlack;
        }
        result.nonBlack = static_cast<double>(nonBlack) / static_cast<double>(p.size());
        result.colours = colours.size();
        return result;
    }

    // Asks for more than 60% non-black pixels and at least 8 colours, so a plain fill does not
    // pass however bright it is. In a 100x100 window 6000 non-black pixels are too few and 6001
    // suffice.
    bool showsPicture(unsigned long window, int timeoutMs = 8000, int left = 0, int top = 0, int width = -1,
                      int height = -1)
    {
        return waitUntil([&] {
            const Look l = look(window, left, top, width, height);
            return l.nonBlack > 0.6 && l.colours >= 8;
        }, timeoutMs);
    }

    // A single non-black pixel is enough to keep this waiting.
    bool showsNothing(unsigned long window, int timeoutMs = 8000)
    {
        return waitUntil([&] { return look(window).nonBlack == 0.0; }, timeoutMs);
    }

private:
    QProcess m_xvfb;
    Display *m_display = nullptr;
};

} // namespace zentra_test

#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zentra::internal {

class XConnection;

// A generated picture drawn into one native window: GStreamer's test source
// with the user's name on it, scaled to the window's size and shown by
// ximagesink through the window handle. GStreamer is loaded when first
// needed; without it (or without its elements) views draw nothing and say
// so once in the log. Used on the engine thread only.
class CanvasView
{
public:
    struct Content
    {
        std::string label;
        int width = 640;
        int height = 480;
        int frameRate = 15;
        int pattern = 0; // videotestsrc pattern
        bool mirrored = false;
        // Fill the window and crop what sticks out, rather than fit the
        // whole picture with borders.
        bool fill = true;
    };

    CanvasView(uintptr_t window, uint32_t background);
    ~CanvasView();
    CanvasView(const CanvasView &) = delete;
    CanvasView &operator=(const CanvasView &) = delete;

    static bool available();

    uintptr_t window() const { return m_window; }
    bool showing() const { return m_pipeline != nullptr; }
    // Starts the picture or brings a running one up to date.
    void show(const Content &content, XConnection *x);
    // Stops the picture and paints the window in its background colour.
    void clear(XConnection *x);
    // Follows the window's size; false once the window is gone, after
    // which the view has stopped.
    bool follow(XConnection *x);

private:
    void start(XConnection *x);
    void stop();
    void applySize();
    void applyLabel();
    bool readWindowSize(XConnection *x, int *width, int *height);
    void paintBackground(XConnection *x);

    uintptr_t m_window = 0;
    uint32_t m_background = 0;
    Content m_content;
    int m_windowWidth = 0;
    int m_windowHeight = 0;
    bool m_failed = false;
    void *m_pipeline = nullptr;
    void *m_size = nullptr;
    void *m_label = nullptr;
    void *m_flip = nullptr;
    void *m_crop = nullptr;
    void *m_sink = nullptr;
};

} // namespace zentra::internal

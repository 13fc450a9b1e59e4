#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

typedef struct _GstSample GstSample;
typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstCaps GstCaps;

namespace zentra::internal {

class XConnection;

// Where frames for one canvas go. Shared between the canvas, which lives on
// the engine thread, and the streaming threads that produce the frames:
// a producer pushes, the canvas decides whether anything is shown.
class FrameTarget
{
public:
    ~FrameTarget();
    // Any thread; the frame is drawn on it. Frames are dropped while
    // nothing shows them.
    void push(GstSample *sample);
    // Whether pushing makes any sense: a window that is there, visible and
    // not zero-sized. Producers skip decoding for display otherwise.
    bool wanted() const;

private:
    friend class CanvasView;
    // `scaledWidth` x `scaledHeight`: what `size` holds already.
    // `sinkFormat`: what the sink draws, which `order` asks for when the
    // picture is to be converted before it is scaled; empty if unknown.
    void attach(GstPad *entry, GstElement *crop, GstElement *order, GstElement *size, bool fill, int scaledWidth,
                int scaledHeight, const std::string &sinkFormat);
    void detach();
    void setWindowSize(int width, int height);
    void setFill(bool fill);
    // On the producer's thread, for each frame before it is cropped:
    // the crop and the scaled size follow the frame that is about to pass,
    // not whichever frame the producer pushed last (a frame of another size
    // may still be on its way, and cropping it for the new one reads past
    // its end).
    void fitFrame(int width, int height);
    // Whether the window or the mode changed since the last fit.
    bool fitPending() const;

    mutable std::mutex m_mutex;
    std::mutex m_pushMutex;
    GstCaps *m_sentCaps = nullptr; // under m_pushMutex
    GstPad *m_entry = nullptr;
    bool m_entryFresh = false;
    GstElement *m_crop = nullptr;
    GstElement *m_order = nullptr;
    GstElement *m_size = nullptr;
    std::string m_sinkFormat;
    bool m_convertFirst = false;
    bool m_visible = false;
    bool m_fill = true;
    bool m_changed = true;
    int m_windowWidth = 0;
    int m_windowHeight = 0;
    int m_frameWidth = 0;
    int m_frameHeight = 0;
    int m_scaledWidth = 0;
    int m_scaledHeight = 0;
};

// Shows frames in one native window: scaled to the window's size by
// videoscale and drawn by ximagesink through the window handle, converted
// to the sink's format at whichever of the two sizes is the smaller one
// (scaling a picture up and converting it after would convert the larger
// picture, at about twice the cost for a tile twice as wide), mirrored
// or not, filling the window (cropping what sticks out) or fitting into it
// with borders. Used on the engine thread only; frames arrive through
// target().
class CanvasView
{
public:
    CanvasView(uintptr_t window, uint32_t background);
    ~CanvasView();
    CanvasView(const CanvasView &) = delete;
    CanvasView &operator=(const CanvasView &) = delete;

    static bool available();

    uintptr_t window() const { return m_window; }
    const std::shared_ptr<FrameTarget> &target() const { return m_target; }
    // Whether frames are being drawn right now.
    bool showing() const { return m_pipeline != nullptr && m_visible; }
    // The window's size as last followed.
    void windowSize(int *width, int *height) const
    {
        *width = m_windowWidth;
        *height = m_windowHeight;
    }

    void setLook(bool mirrored, bool fill);
    // Starts drawing what arrives.
    void show(XConnection *x);
    // Stops drawing and paints the window in its background colour.
    void clear(XConnection *x);
    // Follows the window's size and visibility; false once the window is
    // gone, after which the view has stopped. Takes exposes too.
    bool follow(XConnection *x);
    // Draws the last picture again where the window was uncovered, from the
    // Expose events `x` holds for it (a picture that is still, or slow,
    // would otherwise leave the uncovered part empty until its next frame).
    void takeExposes(XConnection *x);

private:
    void start(XConnection *x);
    void stop();
    void applySize();
    std::string sinkFormat() const;
    bool readWindow(XConnection *x, int *width, int *height, bool *visible);
    void paintBackground(XConnection *x);
    void watchExposes(XConnection *x, bool on);

    uintptr_t m_window = 0;
    uint32_t m_background = 0;
    std::shared_ptr<FrameTarget> m_target = std::make_shared<FrameTarget>();
    bool m_mirrored = false;
    bool m_fill = true;
    bool m_wanted = false;
    bool m_visible = false;
    int m_windowWidth = 0;
    int m_windowHeight = 0;
    bool m_failed = false;
    bool m_watchingExposes = false;
    GstElement *m_pipeline = nullptr;
    GstElement *m_size = nullptr;
    GstElement *m_order = nullptr;
    GstElement *m_flip = nullptr;
    GstElement *m_crop = nullptr;
    GstElement *m_sink = nullptr;
    GstPad *m_entry = nullptr;
};

} // namespace zentra::internal

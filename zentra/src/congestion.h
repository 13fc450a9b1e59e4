#pragma once

// How fast a publisher sends and in what shape: a loss-based rate control
// fed by the receiver reports and REMB messages the media server sends
// back, and the picture size and frame rate that rate affords under the
// client's encoder preference.
//
// Janus measures nothing about the way in on its own behalf: it reports
// what it lost (RTCP receiver reports, about once a second) and caps the
// rate with REMB at the room's limit. Loss is therefore the signal; a link
// that runs full drops packets, and one with spare room drops none.

#include <cstdint>
#include <deque>
#include <unordered_map>

namespace zentra::internal {

class RateControl
{
public:
    // Kilobits per second. `maxKbps` is the configured ceiling, never
    // exceeded; the rate starts there.
    RateControl(int minKbps, int maxKbps);

    void setLimits(int minKbps, int maxKbps);
    // A receiver report's loss fraction (0..1) for the stream, at `nowMs`.
    // Returns whether the rate changed.
    bool onLoss(double fraction, int64_t nowMs);
    // The far end's ceiling in bits per second (REMB); 0 lifts it.
    bool onRemb(int64_t bitsPerSecond);

    int kbps() const;
    int maxKbps() const { return m_max; }

    // Beyond this share lost, the link is full.
    static constexpr double kCongested = 0.10;
    // Beyond this, far too much is sent for the link.
    static constexpr double kOverloaded = 0.25;
    // Below it, there is room to grow.
    static constexpr double kClear = 0.02;

private:
    int m_min;
    int m_max;
    int64_t m_remb = 0; // bits per second, 0: none
    double m_rate;      // kbps
    int64_t m_lastDecreaseMs = -1;
    int64_t m_lastGrowthMs = -1;
};

// The packets a receiver asked for again, each counted once: a receiver
// asks again for what did not come back in time (Janus up to a few times
// for one packet), and every repeat counted as loss would make a link
// look several times worse than it is.
class RequestTally
{
public:
    // One NACK entry: a packet id and the mask of the 16 after it. Returns
    // how many of those packets were not asked for within the last
    // kRepeatMs.
    int add(uint16_t packetId, uint16_t mask, int64_t nowMs);

    static constexpr int64_t kRepeatMs = 3000;

private:
    bool addOne(uint16_t seq, int64_t nowMs);
    std::unordered_map<uint16_t, int64_t> m_asked; // by sequence number: when first
    std::deque<std::pair<int64_t, uint16_t>> m_order; // the same, oldest first
};

enum class Degradation { None, Resolution, FrameRate };

struct VideoShape
{
    int width = 0;
    int height = 0;
    int frameRate = 0;
    bool operator==(const VideoShape &o) const
    {
        return width == o.width && height == o.height && frameRate == o.frameRate;
    }
    bool operator!=(const VideoShape &o) const { return !(*this == o); }
};

// What VP8 needs for a clean picture of that shape, in kbps: about a tenth
// of a bit per pixel.
int kbpsNeeded(const VideoShape &shape);

// The shape to encode at `kbps`, given the captured one and the one in use
// (for hysteresis: stepping back up takes clearly more than stepping down).
// Degradation::Resolution keeps the frame rate and scales the picture down
// (to a quarter of its width at most); FrameRate keeps the size and drops
// frames (to 5 per second at most); None keeps the captured shape.
VideoShape shapeFor(int kbps, const VideoShape &captured, const VideoShape &current, Degradation preference);

// One step below `current` the way the preference degrades (the next
// smaller picture, or two thirds of the frames), for an encoder that puts
// out more than the ceiling at the lowest quality it has: VP8 does not go
// below what a busy picture costs at its coarsest quantizer. `current`
// itself when there is no step left.
VideoShape stepDown(const VideoShape &captured, const VideoShape &current, Degradation preference);
// `shape` held to `limit` (width/height and frame rate, each where set).
VideoShape within(const VideoShape &shape, const VideoShape &limit);

} // namespace zentra::internal

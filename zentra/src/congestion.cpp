#include "congestion.h"

#include <algorithm>
#include <cmath>

namespace zentra::internal {

namespace {

// A report covers about a second; growth is reckoned per second whatever
// the spacing, but a long silence is no licence for a leap.
constexpr double kGrowthPerSecond = 1.08;
constexpr double kGrowthStepKbps = 10.0;
constexpr int64_t kLongestStepMs = 2000;
// One congestion shows in the reports that follow it until the rate cut
// has taken effect; cutting again for each would overshoot.
constexpr int64_t kDecreaseSpacingMs = 900;

// A shape steps down when its needs exceed the rate by this much, and back
// up only once the rate covers the larger shape with this much to spare:
// the gap keeps a rate that hovers at a step from flipping the shape.
constexpr double kDownSlack = 1.6;
constexpr double kUpSlack = 1.3;
constexpr int kMinFrameRate = 5;

// Scales of the captured picture, largest first.
constexpr int kScales[][2] = {{1, 1}, {3, 4}, {1, 2}, {1, 4}};
constexpr int kCount = sizeof kScales / sizeof kScales[0];

VideoShape scaledShape(const VideoShape &captured, int i)
{
    VideoShape s = captured;
    s.width = std::max(16, captured.width * kScales[i][0] / kScales[i][1] & ~1);
    s.height = std::max(16, captured.height * kScales[i][0] / kScales[i][1] & ~1);
    return s;
}

} // namespace

RateControl::RateControl(int minKbps, int maxKbps)
{
    setLimits(minKbps, maxKbps);
    m_rate = m_max;
}

void RateControl::setLimits(int minKbps, int maxKbps)
{
    m_max = std::max(1, maxKbps);
    m_min = std::clamp(minKbps, 1, m_max);
    m_rate = std::clamp(m_rate, double(m_min), double(m_max));
}

int RateControl::kbps() const
{
    double ceiling = m_max;
    if (m_remb > 0)
        ceiling = std::min(ceiling, m_remb / 1000.0);
    return static_cast<int>(std::lround(std::clamp(m_rate, double(m_min), std::max(double(m_min), ceiling))));
}

bool RateControl::onLoss(double fraction, int64_t nowMs)
{
    const int before = kbps();
    if (fraction > kCongested) {
        if (m_lastDecreaseMs < 0 || nowMs - m_lastDecreaseMs >= kDecreaseSpacingMs) {
            // Random loss costs a share of the rate; a link this far over
            // its capacity gets what got through, with a little air.
            const double keep = fraction > kOverloaded ? (1.0 - fraction) * 0.95 : 1.0 - 0.5 * fraction;
            m_rate = std::max(double(m_min), std::min(m_rate, double(kbps())) * keep);
            m_lastDecreaseMs = nowMs;
        }
    } else if (fraction < kClear) {
        const int64_t sinceMs = m_lastGrowthMs < 0 ? 1000 : std::clamp<int64_t>(nowMs - m_lastGrowthMs, 0, kLongestStepMs);
        const double seconds = sinceMs / 1000.0;
        m_rate = std::min(double(m_max), m_rate * std::pow(kGrowthPerSecond, seconds) + kGrowthStepKbps * seconds);
    }
    m_lastGrowthMs = nowMs;
    return kbps() != before;
}

bool RateControl::onRemb(int64_t bitsPerSecond)
{
    const int before = kbps();
    m_remb = std::max<int64_t>(0, bitsPerSecond);
    // Sending far above the far end's ceiling only to be held to it would
    // make the first growth after the cap lifts a leap.
    if (m_remb > 0)
        m_rate = std::min(m_rate, m_remb / 1000.0);
    return kbps() != before;
}

int RequestTally::add(uint16_t packetId, uint16_t mask, int64_t nowMs)
{
    while (!m_order.empty() && nowMs - m_order.front().first >= kRepeatMs) {
        const auto it = m_asked.find(m_order.front().second);
        if (it != m_asked.end() && it->second == m_order.front().first)
            m_asked.erase(it);
        m_order.pop_front();
    }
    int fresh = addOne(packetId, nowMs) ? 1 : 0;
    for (int bit = 0; bit < 16; ++bit) {
        if (mask & (1u << bit))
            fresh += addOne(static_cast<uint16_t>(packetId + bit + 1), nowMs) ? 1 : 0;
    }
    return fresh;
}

bool RequestTally::addOne(uint16_t seq, int64_t nowMs)
{
    const auto it = m_asked.find(seq);
    if (it != m_asked.end() && nowMs - it->second < kRepeatMs)
        return false;
    m_asked[seq] = nowMs;
    m_order.emplace_back(nowMs, seq);
    return true;
}

int kbpsNeeded(const VideoShape &shape)
{
    return static_cast<int>(int64_t(shape.width) * shape.height * shape.frameRate / 10000);
}

VideoShape shapeFor(int kbps, const VideoShape &captured, const VideoShape &current, Degradation preference)
{
    if (preference == Degradation::None || captured.width <= 0 || captured.height <= 0 || captured.frameRate <= 0)
        return captured;
    if (preference == Degradation::FrameRate) {
        const double perFrame = std::max(1.0, double(captured.width) * captured.height / 10000.0);
        const int down = static_cast<int>(kbps * kDownSlack / perFrame);
        const int up = static_cast<int>(kbps * kUpSlack / perFrame);
        int fps = current.frameRate > 0 ? current.frameRate : captured.frameRate;
        if (fps > down)
            fps = down;
        else if (fps < up)
            fps = up;
        VideoShape out = captured;
        out.frameRate = std::clamp(fps, std::min(kMinFrameRate, captured.frameRate), captured.frameRate);
        return out;
    }
    auto shapeAt = [&](int i) { return scaledShape(captured, i); };
    const int currentWidth = current.width > 0 ? current.width : captured.width;
    int i = 0;
    while (i + 1 < kCount && shapeAt(i).width > currentWidth)
        ++i;
    while (i + 1 < kCount && kbpsNeeded(shapeAt(i)) > kbps * kDownSlack)
        ++i;
    while (i > 0 && kbpsNeeded(shapeAt(i - 1)) <= kbps * kUpSlack)
        --i;
    return shapeAt(i);
}

VideoShape stepDown(const VideoShape &captured, const VideoShape &current, Degradation preference)
{
    if (preference == Degradation::FrameRate) {
        VideoShape out = current;
        out.frameRate = std::max(std::min(kMinFrameRate, current.frameRate), current.frameRate * 2 / 3);
        return out;
    }
    if (preference == Degradation::None || captured.width <= 0)
        return current;
    for (int i = 0; i < kCount; ++i) {
        const VideoShape s = scaledShape(captured, i);
        if (s.width < current.width) {
            VideoShape out = s;
            out.frameRate = current.frameRate;
            return out;
        }
    }
    return current;
}

VideoShape within(const VideoShape &shape, const VideoShape &limit)
{
    VideoShape out = shape;
    if (limit.width > 0 && out.width > limit.width) {
        out.width = limit.width;
        out.height = limit.height;
    }
    if (limit.frameRate > 0 && out.frameRate > limit.frameRate)
        out.frameRate = limit.frameRate;
    return out;
}

} // namespace zentra::internal

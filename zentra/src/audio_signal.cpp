#include "audio_signal.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cmath>

namespace zentra::internal {

namespace {

constexpr double kTwoPi = 6.283185307179586;

double userPhase(const QString &userId)
{
    // A stable hash, so every engine in the room derives the same phase for
    // the same user.
    const QByteArray digest = QCryptographicHash::hash(userId.toUtf8(), QCryptographicHash::Sha1);
    const unsigned value = (static_cast<unsigned char>(digest[0]) << 8) | static_cast<unsigned char>(digest[1]);
    return value / 65536.0;
}

} // namespace

int nonlinearFromLinear(int linear)
{
    if (linear <= 0)
        return 0;
    const double db = 20.0 * std::log10(linear / 255.0); // -48 .. 0
    return std::clamp(static_cast<int>(std::lround((db + 60.0) / 60.0 * 255.0)), 0, 255);
}

AudioLevel speechLevel(const QString &userId, double seconds)
{
    const double phase = userPhase(userId);
    // A phrase every 6 s or so; the user talks during part of it.
    const double phrase = 0.5 + 0.5 * std::sin(kTwoPi * (seconds / 6.3 + phase));
    AudioLevel level;
    if (phrase < 0.35)
        return level;
    const double syllables = 0.55 + 0.45 * std::sin(kTwoPi * (seconds * 3.7 + phase * 11.0));
    const double ripple = 0.9 + 0.1 * std::sin(kTwoPi * (seconds * 17.0 + phase * 5.0));
    level.linear = std::clamp(static_cast<int>(std::lround(255.0 * phrase * syllables * ripple)), 0, 255);
    level.nonlinear = nonlinearFromLinear(level.linear);
    return level;
}

AudioLevel systemSoundLevel(double seconds)
{
    AudioLevel level;
    level.linear = std::clamp(static_cast<int>(std::lround(70.0 + 25.0 * std::sin(kTwoPi * seconds * 0.8))), 0, 255);
    level.nonlinear = nonlinearFromLinear(level.linear);
    return level;
}

} // namespace zentra::internal

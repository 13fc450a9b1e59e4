#pragma once

#include <QString>

namespace zentra::internal {

// The generated microphone's loudness: a speech-like level for one user at a time,
// with talk spurts and pauses whose phase depends on the user, so that
// several users in one room take turns being the loudest.
struct AudioLevel
{
    int linear = 0;    // 0..255
    int nonlinear = 0; // 0..255, on a 60 dB scale
};

AudioLevel speechLevel(const QString &userId, double seconds);
// The shared system sound that goes with a screen: steadier and quieter.
AudioLevel systemSoundLevel(double seconds);
int nonlinearFromLinear(int linear);

} // namespace zentra::internal

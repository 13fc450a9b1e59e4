#pragma once

// What a real microphone's sound goes through before it is measured and
// sent: echo cancellation against what the engine plays out, noise
// suppression and automatic gain (GStreamer's webrtcdsp), tuned by the
// audio profile.

#include <string>

namespace zentra::internal {

struct VoiceProcessing
{
    bool on = false;
    // webrtcdsp's enumerations: noise 0 low .. 3 very high, echo 0 low ..
    // 2 high.
    int noiseSuppression = 1;
    int echoSuppression = 1;
    bool gainControl = true;

    bool operator==(const VoiceProcessing &o) const
    {
        return on == o.on && (!on
                              || (noiseSuppression == o.noiseSuppression && echoSuppression == o.echoSuppression
                                  && gainControl == o.gainControl));
    }
    bool operator!=(const VoiceProcessing &o) const { return !(*this == o); }
};

// What an AudioProfileType asks of a real microphone; off when the process
// turned processing off or GStreamer lacks webrtcdsp.
VoiceProcessing voiceProcessingFor(int audioProfile);

// For measurements against unprocessed sound; on by default.
void setVoiceProcessingAllowed(bool allowed);

// The elements to put between the microphone's 48 kHz mono S16 caps and its
// level, ending with " ! "; empty when off. Without a probe there is no
// echo to cancel and only the rest runs.
std::string voiceProcessingChain(const VoiceProcessing &processing, const std::string &probe);

} // namespace zentra::internal

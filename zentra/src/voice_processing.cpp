#include "voice_processing.h"

#include "gst_util.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace zentra::internal {

namespace {

std::atomic<bool> g_allowed{true};

} // namespace

VoiceProcessing voiceProcessingFor(int audioProfile)
{
    VoiceProcessing p;
    // Asked at every change of the local sources: looked up, and said, once.
    static const bool installed =
        gstHasElements({"webrtcdsp"}, "the microphone is sent without echo cancellation or noise suppression");
    if (!g_allowed || !installed)
        return p;
    p.on = true;
    // Speech: what is left of the echo where the canceller is still
    // adapting (a phrase after a pause, gain control raised meanwhile) is
    // suppressed hard, at the cost of some of the user's own voice when
    // both talk at once.
    p.echoSuppression = 2;
    switch (audioProfile) {
    case 1: // Fluent: speech over a weak line, where every bit of noise costs
        p.noiseSuppression = 2;
        break;
    case 2: // HD: music-grade sound keeps its quiet parts, its dynamics and
            // what plays while the far end talks
        p.noiseSuppression = 0;
        p.echoSuppression = 1;
        p.gainControl = false;
        break;
    default:
        break;
    }
    return p;
}

void setVoiceProcessingAllowed(bool allowed)
{
    g_allowed = allowed;
}

std::string voiceProcessingChain(const VoiceProcessing &p, const std::string &probe)
{
    if (!p.on)
        return std::string();
    // Playback and capture are stamped on one clock and time base (see
    // useVoiceClock()), so the canceller lines the two up by their times
    // rather than guessing the delay: its own guess drifts by whatever the
    // echo probe had piled up before the microphone started.
    char chain[512];
    std::snprintf(chain, sizeof chain,
                  "webrtcdsp name=dsp echo-cancel=%s probe=\"%s\" delay-agnostic=false extended-filter=true"
                  " echo-suppression-level=%d noise-suppression=true noise-suppression-level=%d"
                  " gain-control=%s high-pass-filter=true ! ",
                  probe.empty() ? "false" : "true", probe.c_str(), std::clamp(p.echoSuppression, 0, 2),
                  std::clamp(p.noiseSuppression, 0, 3), p.gainControl ? "true" : "false");
    return chain;
}

} // namespace zentra::internal

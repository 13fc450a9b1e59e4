#pragma once

// The pipelines of the main camera and microphone: from the device the user
// chose (or the engine's virtual one) to an appsink named "out", in the
// size, rate and format the publishers take.

#include <string>

typedef struct _GstElement GstElement;

namespace zentra::internal {

struct BeautyLevels
{
    float whitening = 0; // 0..1 each
    float smoothing = 0;
    float sharpening = 0;

    bool any() const { return whitening > 0 || smoothing > 0 || sharpening > 0; }
    bool operator==(const BeautyLevels &o) const
    {
        return whitening == o.whitening && smoothing == o.smoothing && sharpening == o.sharpening;
    }
};

struct CameraRequest
{
    std::string device;
    int width = 640;
    int height = 480;
    int frameRate = 15;
    bool motion = true; // the virtual camera's bars
    BeautyLevels beauty;
};

// The virtual camera has elements "label", "clock" and "mirror" besides
// "out". Null (logged) when the device is gone or the pipeline cannot be
// built.
GstElement *buildCameraPipeline(const CameraRequest &request);

// 48 kHz mono through a "level" element into "out"; the virtual microphone
// has a "talk" volume that makes its tone speak. A device's sound goes
// through `processing` (elements ending with " ! ", or empty) before its
// level; the generated tone never does: nothing plays into it, so there is
// no echo or noise to take out, and gain control would flatten the
// speaking rhythm that the others' level meters show.
GstElement *buildMicrophonePipeline(const std::string &device, int toneHz, long long levelIntervalNs,
                                    const std::string &processing = std::string());

// The mode of those the camera offers that is nearest to the asked one:
// the smallest one at least as large, else the largest; then the frame rate
// nearest above. Empty when the camera says nothing useful.
std::string nearestCameraMode(const std::string &device, int width, int height, int frameRate);

} // namespace zentra::internal

#pragma once

// Where remote sound plays: the output device the user chose, or the
// system's choice where there is none; streams already playing move along.

#include <string>

typedef struct _GstElement GstElement;

namespace zentra::internal {

// A DeviceRegistry speaker id, or "" for the system's choice. Returns
// whether it changed.
bool setAudioOutputDevice(const std::string &device);
std::string audioOutputDevice();

// A new, floating sink named "speaker_..." that plays on the pipeline's
// clock without waiting for a preroll; never null while GStreamer has a
// fakesink.
GstElement *createAudioOutput();

// Puts a new output in place of every "speaker_..." in the pipeline, each once
// its stream is between two buffers.
void moveAudioOutputs(GstElement *pipeline);

} // namespace zentra::internal

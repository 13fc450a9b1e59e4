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

// A new, floating sink named "speaker" that plays without waiting for a
// preroll and without a clock of its own; never null while GStreamer has a
// fakesink.
GstElement *createAudioOutput();

// Puts a new output in place of every "speaker" in the pipeline, each once
// its stream is between two buffers.
void moveAudioOutputs(GstElement *pipeline);

} // namespace zentra::internal

#pragma once

// GStreamer set-up shared by the canvases and the media engine.

#include <initializer_list>

typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;

namespace zentra::internal {

// Starts GStreamer once; false (logged once) when it cannot start.
bool gstReady();
// Whether every one of these elements is installed; logs the first missing
// one with `what` (what stays without it).
bool gstHasElements(std::initializer_list<const char *> names, const char *what);
// Builds a pipeline from a description; null (logged) when that fails.
GstElement *gstPipeline(const char *description, const char *what);
// Takes the element out of its pipeline's run and drops the reference.
void gstDispose(GstElement **pipeline);

} // namespace zentra::internal

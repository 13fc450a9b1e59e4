#pragma once

#include "zentra/types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zentra::internal {

class XConnection;

struct SourceEntry
{
    ScreenCaptureSourceType type = kScreenCaptureSourceTypeUnknown;
    intptr_t id = 0;
    std::string name;
    std::string application;
    int pid = 0;
    bool primary = false;
    Rectangle rect;
};

// 0xffRRGGBB pixels, `width` per row.
struct Picture
{
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

// Without an X server there is one virtual screen with this id, so sharing
// can still be tried.
constexpr intptr_t kVirtualScreenId = 0;

// Screens first, then the top-level windows that have a title.
std::vector<SourceEntry> listScreenSources();
// A picture of the source that fits into max_width x max_height and keeps
// its proportions; false when there is no such source or it cannot be read.
bool takeThumbnail(ScreenCaptureSourceType type, intptr_t id, int maxWidth, int maxHeight, Picture *out);
bool sourceExists(XConnection *x, ScreenCaptureSourceType type, intptr_t id);
// The X display name that opens the source's screen (":1.2" for screen 2 of
// display :1), for a capture of its own connection; empty without X.
std::string captureDisplayName(XConnection *x, ScreenCaptureSourceType type, intptr_t id);

// The picture of the virtual screen.
Picture generatedPicture(int width, int height);
// Box-filtered reduction of `source` into width x height.
Picture scaledPicture(const Picture &source, int width, int height);
// The largest size of the source's proportions within the bounds, at least 1x1.
void fitInto(int sourceWidth, int sourceHeight, int maxWidth, int maxHeight, int *width, int *height);

} // namespace zentra::internal

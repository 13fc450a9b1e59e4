#pragma once

// A camera's picture goes out in several sizes at once, each its own video
// stream of the same publisher: the size the client configured, half of
// it and a quarter of it. A receiver takes one of them per remote user, the
// smallest that still fills the canvas it is drawn in, so that a room of
// small tiles is not decoded (and carried) at full size twelve times over.
//
// Janus relays each stream on its own; a subscription holds all of them
// and asks for the one it wants (and, while switching, the one it shows),
// so that a picture changes size only once the new stream's key frame has
// been decoded.

#include "congestion.h"

#include <QString>

namespace zentra::internal {

constexpr int kVideoLayers = 3;
// What a canvas that shows nothing gets: the smallest, for the tile's
// picture to be there at once when the page is shown again.
constexpr int kLeastLayer = kVideoLayers - 1;

// Layer 0 is `top` itself; each further one halves both sides, kept even
// and no smaller than 16x16.
VideoShape layerShape(const VideoShape &top, int layer);

// How the publisher's rate (the congestion control's choice, at most the
// configured maximum) is spread over the layers: the smaller ones get what
// VP8 needs for them, up to a fixed share each, the top one the rest. The
// sum never exceeds `totalKbps`.
struct LayerRates
{
    int kbps[kVideoLayers] = {0, 0, 0};
};
LayerRates splitRate(int totalKbps, const VideoShape &top);

// The layer for a canvas of `width` x `height` when the top layer is
// `top`: the smallest that covers the canvas (nearly: a tenth less still
// counts), layer 0 when none does, kLeastLayer for a canvas that is not
// shown.
int layerForCanvas(int width, int height, bool shown, const VideoShape &top);

// The description a layer's stream carries in the media room, and back:
// -1 for a stream that is no layer.
QString layerDescription(int layer, const VideoShape &top);
int layerOfDescription(const QString &description, VideoShape *top);

} // namespace zentra::internal

/*
 * Works out the sizes and bit rates for sending one picture in three layers, and which layer suits
 * a canvas. Sizes come from halving the top shape, and both the rate split and the canvas choice
 * build on that. The description functions write a layer and the top shape as JSON and read them
 * back. Nothing here keeps state.
 */
#include "video_layers.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace zentra::internal {

namespace {

// The most of the rate the smaller layers may take together stays well
// under half, so that the picture most people look at keeps its quality.
constexpr double kShare[kVideoLayers] = {1.0, 0.22, 0.08};
// Below this VP8 gives no usable picture at any size.
constexpr int kFloorKbps = 15;

} // namespace

VideoShape layerShape(const VideoShape &top, int layer)
{
    VideoShape s = top;
    for (int i = 0; i < layer; ++i) {
        // 640x360 gives 320x180, then 160x90; one step further 45 would be rounded down to 44.
        s.width = std::max(16, (s.width / 2) & ~1);
        s.height = std::max(16, (s.height / 2) & ~1);
    }
    return s;
}

LayerRates splitRate(int totalKbps, const VideoShape &top)
{
    LayerRates r;
    int rest = std::max(0, totalKbps);
    for (int layer = kVideoLayers - 1; layer > 0; --layer) {
        // At 1000 kbps the caps are 80 for layer 2 and 220 for layer 1, so the top keeps at least
        // 700. At 100 kbps the cap of 8 wins over the floor of 15.
        const int cap = static_cast<int>(totalKbps * kShare[layer]);
        const int kbps = std::min(cap, std::max(kFloorKbps, kbpsNeeded(layerShape(top, layer))));
        r.kbps[layer] = std::max(0, std::min(kbps, rest));
        rest -= r.kbps[layer];
    }
    r.kbps[0] = rest;
    return r;
}

int layerForCanvas(int width, int height, bool shown, const VideoShape &top)
{
    if (!shown || width <= 0 || height <= 0)
        return kLeastLayer;
    for (int layer = kVideoLayers - 1; layer > 0; --layer) {
        const VideoShape s = layerShape(top, layer);
        // A layer 320 wide still serves a canvas 350 wide (3200 >= 3150) but not one of 360 (3200
        // < 3240).
        if (s.width * 10 >= width * 9 && s.height * 10 >= height * 9)
            return layer;
    }
    return 0;
}

QString layerDescription(int layer, const VideoShape &top)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("layer"), layer},
                                                       {QStringLiteral("width"), top.width},
                                                       {QStringLiteral("height"), top.height}})
                                 .toJson(QJsonDocument::Compact));
}

int layerOfDescription(const QString &description, VideoShape *top)
{
    const QJsonObject o = QJsonDocument::fromJson(description.toUtf8()).object();
    const int layer = o.value(QStringLiteral("layer")).toInt(-1);
    if (layer < 0 || layer >= kVideoLayers)
        return -1;
    if (top) {
        top->width = o.value(QStringLiteral("width")).toInt();
        top->height = o.value(QStringLiteral("height")).toInt();
    }
    return layer;
}

} // namespace zentra::internal

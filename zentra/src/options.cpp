/*
 * Turns the JSON text of the engine's parameters into an EngineOptions that starts from the
 * defaults. Each key stands alone, so a bad value costs just that setting and parsing carries on;
 * text that is no JSON object leaves the defaults whole.
 */
#include "options.h"

#include "log.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace zentra::internal {

namespace {

// Leaves *out untouched when the key is missing, not a number or outside the inclusive bounds, so
// the default survives. A fraction is cut, not rounded: 20.9 becomes 20.
void take(const QJsonObject &o, const char *key, int minimum, int maximum, int *out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return;
    const double d = v.toDouble();
    if (d < minimum || d > maximum) {
        qCWarning(lcZentra) << "zentra: ignoring" << key << "out of range:" << d;
        return;
    }
    *out = static_cast<int>(d);
}

} // namespace

EngineOptions EngineOptions::fromParameters(const char *parameters)
{
    EngineOptions o;
    if (!parameters || !*parameters)
        return o;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(parameters));
    if (!doc.isObject()) {
        qCWarning(lcZentra) << "zentra: engine parameters are not a JSON object; using the defaults";
        return o;
    }
    const QJsonObject j = doc.object();
    take(j, "stats_interval_ms", 20, 600000, &o.statsIntervalMs);
    take(j, "ping_interval_ms", 20, 60000, &o.pingIntervalMs);
    take(j, "dead_after_ms", 100, 600000, &o.deadAfterMs);
    take(j, "connect_timeout_ms", 100, 600000, &o.connectTimeoutMs);
    take(j, "reconnect_initial_ms", 10, 600000, &o.reconnectInitialMs);
    take(j, "reconnect_max_ms", 10, 600000, &o.reconnectMaxMs);
    take(j, "reconnect_give_up_ms", 100, 3600000, &o.reconnectGiveUpMs);
    take(j, "audio_frame_ms", 10, 1000, &o.audioFrameMs);
    take(j, "canvas_poll_ms", 20, 10000, &o.canvasPollMs);
    const QJsonValue motion = j.value(QStringLiteral("generated_motion"));
    if (motion.isBool())
        o.generatedMotion = motion.toBool();
    const QJsonValue layers = j.value(QStringLiteral("video_layers"));
    if (layers.isBool())
        o.videoLayers = layers.toBool();
    // Runs after both values are read, since either may have changed: an initial wait of 10000
    // against the default maximum of 8000 lifts the maximum to 10000.
    if (o.reconnectMaxMs < o.reconnectInitialMs)
        o.reconnectMaxMs = o.reconnectInitialMs;
    return o;
}

} // namespace zentra::internal

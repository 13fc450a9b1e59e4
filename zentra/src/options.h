#pragma once

namespace zentra::internal {

// Timings of one engine; the defaults are what the client gets. Tests pass
// shorter ones through createRTCVideo()'s parameters (zentra/testing.h).
struct EngineOptions
{
    int statsIntervalMs = 2000;
    int pingIntervalMs = 1000;
    int deadAfterMs = 6000;
    int connectTimeoutMs = 5000;
    int reconnectInitialMs = 500;
    int reconnectMaxMs = 8000;
    int reconnectGiveUpMs = 60000;
    int audioFrameMs = 100;
    int canvasPollMs = 500;
    // The generated camera's bars move; tests that compare pictures stop
    // them, so that only the clock changes.
    bool generatedMotion = true;
    // Each subscription asks for the picture size its canvas shows; without,
    // every remote picture comes at the size it was sent at.
    bool videoLayers = true;

    static EngineOptions fromParameters(const char *parameters);
};

} // namespace zentra::internal

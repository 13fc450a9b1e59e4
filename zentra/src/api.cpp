// The exported functions of libzentra.so. One engine per process.

#include "zentra/rtc_video.h"
#include "zentra/testing.h"

#include "devices.h"
#include "engine.h"
#include "link_quality.h"
#include "log.h"
#include "service_url.h"
#include "tls_trust.h"
#include "voice_processing.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

Q_LOGGING_CATEGORY(lcZentra, "zentra")

namespace {

// Guards the three variables below. It is not recursive and is held while the Engine constructor
// runs, so that constructor must not call currentServiceUrl() on the same thread.
std::mutex g_mutex;
zentra::internal::Engine *g_engine = nullptr;
QString g_serviceUrl;
int g_env = 0;

// Checks the whole list before touching the registry, so a bad entry leaves the old devices in
// place. A count of 0 is valid, even with null arrays, and empties the list.
int replaceDevices(zentra::internal::DeviceKind kind, const char *const *ids, const char *const *names, int count)
{
    if (count < 0 || (count > 0 && (!ids || !names)))
        return -1;
    std::vector<zentra::internal::DeviceEntry> devices;
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        // The null test must come first, since building a std::string from null is undefined. For
        // ids "a", "a" the second insert fails and the call returns -1.
        if (!ids[i] || !*ids[i] || !seen.insert(ids[i]).second)
            return -1;
        devices.push_back({ids[i], names[i] ? names[i] : ""});
    }
    zentra::internal::DeviceRegistry::instance().replace(kind, std::move(devices));
    return 0;
}

} // namespace

namespace zentra::internal {

QUrl currentServiceUrl()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return QUrl(g_serviceUrl.isEmpty() ? QStringLiteral(ZENTRA_DEFAULT_SERVICE_URL) : g_serviceUrl);
}

} // namespace zentra::internal

zentra::IRTCVideo *createRTCVideo(const char *app_id, zentra::IRTCVideoEventHandler *handler, const char *parameters)
{
    if (!app_id || !*app_id)
        return nullptr;
    // The engine thread runs a Qt event loop, which Qt refuses to run
    // before the process has its application object.
    if (!QCoreApplication::instance()) {
        qCWarning(lcZentra) << "zentra: an engine needs a QCoreApplication in the process";
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // Tested under the same lock as the assignment, so two threads cannot both create an engine.
    if (g_engine)
        return nullptr;
    g_engine = new zentra::internal::Engine(app_id, handler, parameters);
    return g_engine;
}

void destroyRTCVideo()
{
    zentra::internal::Engine *engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        engine = g_engine;
        g_engine = nullptr;
    }
    // Deleted after the lock is released, so an engine thread asking for currentServiceUrl()
    // during shutdown is not blocked by this call. Without an engine this deletes null, which does
    // nothing.
    delete engine;
}

const char *getSDKVersion()
{
    return "zentra 1.0.0";
}

int setEnv(int env)
{
    if (env < 0 || env > 2)
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_env = env;
    return 0;
}

void setServiceUrl(const char *url)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Null stores an empty text, which brings back the built-in address.
    g_serviceUrl = url ? QString::fromUtf8(url) : QString();
}

int getMediaQualityReport(char *buffer, int size)
{
    if (!buffer || size <= 0)
        return -1;
    const QByteArray text = zentra::internal::qualityReport();
    // Keeps one byte for the NUL. With size 10 and a 25-byte text, 9 bytes are copied and 25 is
    // returned, so a result of size or more means the text was cut.
    const int n = std::min(size - 1, static_cast<int>(text.size()));
    std::memcpy(buffer, text.constData(), static_cast<size_t>(n));
    buffer[n] = '\0';
    return static_cast<int>(text.size());
}

void setVoiceProcessing(int on)
{
    zentra::internal::setVoiceProcessingAllowed(on != 0);
}

void setServiceCaFile(const char *path)
{
    zentra::internal::setServiceCaFilePath(path ? QString::fromLocal8Bit(path) : QString());
}

int setSimulatedAudioCaptureDevices(const char *const *ids, const char *const *names, int count)
{
    return replaceDevices(zentra::internal::DeviceKind::Microphone, ids, names, count);
}

int setSimulatedVideoCaptureDevices(const char *const *ids, const char *const *names, int count)
{
    return replaceDevices(zentra::internal::DeviceKind::Camera, ids, names, count);
}

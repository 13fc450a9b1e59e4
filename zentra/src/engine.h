/*
 * Declares the caller-facing side of the engine: the IRTCVideo object a client holds, its two
 * device managers, and the link that carries work to the engine thread. Engine owns the device
 * managers and shares one EngineLink with its rooms. Work crosses threads as a task that is handed
 * an EngineCore reference, while results come back through the event handler given at
 * construction. After shutdown() the link is closed, and what is posted later is dropped.
 */
#pragma once

#include "zentra/rtc_video.h"

#include "engine_core.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace zentra::internal {

// The way from the caller's thread to the engine thread, shared by the
// engine and its rooms. Once closed, posting does nothing, so a room that
// outlives its engine can still be destroyed safely.
class EngineLink
{
public:
    EngineLink(EngineCore *core, QThread *thread);
    // The task gets the core as an argument instead of capturing a pointer, so a task made before
    // close() holds nothing that could dangle after it.
    void post(std::function<void(EngineCore &)> task);
    // Returns the core and its thread for the shutdown; later posts are dropped.
    void close(EngineCore **core, QThread **thread);

private:
    // Guards both pointers below, since post() and close() may be called from different threads.
    std::mutex m_mutex;
    EngineCore *m_core;
    QThread *m_thread;
};

// Both device managers announce a changed choice through a callback, so neither needs to know the
// engine or its thread.
class AudioDevices final : public IAudioDeviceManager
{
public:
    IAudioDeviceCollection *enumerateAudioCaptureDevices() override;
    int getAudioCaptureDevice(char device_id[kMaxDeviceIdLength]) override;
    int setAudioCaptureDevice(const char *device_id) override;
    int followSystemCaptureDevice(bool followed) override;
    int testAudioCaptureDevice(const char *device_id) override;
    IAudioDeviceCollection *enumerateAudioPlaybackDevices() override;
    int getAudioPlaybackDevice(char device_id[kMaxDeviceIdLength]) override;
    int setAudioPlaybackDevice(const char *device_id) override;
    int followSystemPlaybackDevice(bool followed) override;

    // Tells the engine thread that the choice of a device changed.
    std::function<void()> changed;
};

class VideoDevices final : public IVideoDeviceManager
{
public:
    IVideoDeviceCollection *enumerateVideoCaptureDevices() override;
    int getVideoCaptureDevice(char device_id[kMaxDeviceIdLength]) override;
    int setVideoCaptureDevice(const char *device_id) override;

    // Same role as in AudioDevices, here for the camera.
    std::function<void()> changed;
};

class Engine final : public IRTCVideo
{
public:
    Engine(const char *appId, IRTCVideoEventHandler *handler, const char *parameters);
    ~Engine() override;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Stops the engine thread; no handler runs once this returns.
    void shutdown();

    // The managers are members, so the returned pointers belong to the engine and end with it; a
    // caller must not delete them.
    IAudioDeviceManager *getAudioDeviceManager() override { return &m_audioDevices; }
    IVideoDeviceManager *getVideoDeviceManager() override { return &m_videoDevices; }

    int startAudioCapture() override;
    int stopAudioCapture() override;
    int startVideoCapture() override;
    int stopVideoCapture() override;

    int setAudioProfile(AudioProfileType profile) override;
    int setVideoEncoderConfig(const VideoEncoderConfig *configs, int count) override;
    int setVideoEncoderConfig(const VideoEncoderConfig &config) override;
    int setScreenVideoEncoderConfig(const ScreenVideoEncoderConfig &config) override;

    int setLocalVideoCanvas(StreamIndex index, const VideoCanvas &canvas) override;
    int setRemoteVideoCanvas(const RemoteStreamKey &key, const VideoCanvas &canvas) override;
    int setLocalVideoMirrorType(MirrorType type) override;
    int enableEffectBeauty(bool enable) override;
    int setBeautyIntensity(EffectBeautyMode mode, float intensity) override;
    int enableAudioPropertiesReport(const AudioPropertiesConfig &config) override;

    IRTCRoom *createRTCRoom(const char *room_id) override;
    int setBusinessId(const char *business_id) override;

    IScreenCaptureSourceList *getScreenCaptureSourceList() override;
    IVideoFrame *getThumbnail(ScreenCaptureSourceType type, intptr_t source_id, int max_width,
                              int max_height) override;
    int startScreenVideoCapture(const ScreenCaptureSourceInfo &source, const ScreenCaptureParameters &params) override;
    int stopScreenVideoCapture() override;
    int startScreenAudioCapture() override;
    int stopScreenAudioCapture() override;

    int login(const char *token, const char *uid) override;
    int logout() override;
    int setServerParams(const char *signature, const char *url) override;
    int64_t sendServerMessage(const char *message) override;
    int64_t sendUserMessageOutsideRoom(const char *uid, const char *message) override;

private:
    // Shared ownership keeps the link alive for rooms that are destroyed after the engine.
    std::shared_ptr<EngineLink> m_link;
    AudioDevices m_audioDevices;
    VideoDevices m_videoDevices;
    // The counters and the flag are atomic, so calls from several threads can use them without a
    // lock.
    std::atomic<int64_t> m_lastMessageId{0};
    std::atomic<int> m_lastRoomHandle{0};
    std::atomic<bool> m_loginCalled{false};
    // The switch and the levels below are plain members; reading or changing the two as one pair
    // needs this lock.
    std::mutex m_beautyMutex;
    bool m_beauty = false;
    BeautyLevels m_beautyLevels;
};

} // namespace zentra::internal

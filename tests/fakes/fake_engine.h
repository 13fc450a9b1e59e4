#pragma once

// A stand-in for the zentra engine in unit tests. It exports the same
// functions and implements the same interfaces, records every call made on
// it, and answers on its own worker thread the way the real engine does: a
// handler method never runs inside the caller's call, and every text or
// record it hands to a handler is overwritten and freed as soon as that
// handler returns. Code that keeps a pointer into a callback's data instead
// of copying it reads garbage here, as it would with the real engine.
//
// The configuration (devices, sources, thumbnails, results) and the call log
// are process-wide and outlive any one engine, so a test can set them up
// before the code under test creates its engine and read them after it is
// gone. Configure from the test's thread only while no engine call runs.

#include "zentra/rtc_video.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace zentra_fake {

// Buffers that live for one callback. Everything handed out is overwritten
// and freed when the scratch goes, right after the callback returns.
class Scratch
{
public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch();

    const char *text(const std::string &value);

    template <typename T>
    const T &record(const T &value)
    {
        static_assert(std::is_trivially_copyable_v<T>, "engine records are plain data");
        return *new (allocate(sizeof(T))) T(value);
    }

    template <typename T>
    const T *array(const std::vector<T> &values)
    {
        static_assert(std::is_trivially_copyable_v<T>, "engine records are plain data");
        if (values.empty())
            return nullptr;
        void *bytes = allocate(sizeof(T) * values.size());
        std::memcpy(bytes, values.data(), sizeof(T) * values.size());
        return static_cast<const T *>(bytes);
    }

private:
    void *allocate(std::size_t size);

    struct Block
    {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size;
    };
    std::vector<Block> m_blocks;
};

// Fills freed engine buffers, so that a kept pointer shows as this pattern.
constexpr unsigned char kFreedByte = 0xDD;

struct Device
{
    std::string name;
    std::string id;
    // An entry the engine cannot read: getDevice() fails for it.
    bool readable = true;
};

struct Source
{
    zentra::ScreenCaptureSourceType type = zentra::kScreenCaptureSourceTypeUnknown;
    intptr_t id = 0;
    std::string name;
};

using VideoHandlerCall = std::function<void(zentra::IRTCVideoEventHandler *, Scratch &)>;
using RoomHandlerCall = std::function<void(zentra::IRTCRoomEventHandler *, Scratch &)>;

class FakeRoom;

class FakeEngine : public zentra::IRTCVideo
{
public:
    FakeEngine(std::string appId, zentra::IRTCVideoEventHandler *handler);
    ~FakeEngine() override;
    FakeEngine(const FakeEngine &) = delete;
    FakeEngine &operator=(const FakeEngine &) = delete;

    // Test side.
    const std::string &appId() const { return m_appId; }
    zentra::IRTCVideoEventHandler *handler() const { return m_handler; }
    std::thread::id workerThreadId() const { return m_worker.get_id(); }
    // Runs `call` with the engine handler on the worker thread and returns
    // once it is done and its buffers are freed.
    void fireOnWorker(const VideoHandlerCall &call);
    // The same for the handler the room `roomId` was given; false when the
    // engine has no such live room or the room has no handler.
    bool fireRoomOnWorker(const std::string &roomId, const RoomHandlerCall &call);
    // Returns once everything queued on the worker so far has run.
    void drain();
    // Ids of the rooms created and not destroyed yet, in creation order.
    std::vector<std::string> liveRooms() const;

    // zentra::IRTCVideo
    zentra::IAudioDeviceManager *getAudioDeviceManager() override;
    zentra::IVideoDeviceManager *getVideoDeviceManager() override;
    int startAudioCapture() override;
    int stopAudioCapture() override;
    int startVideoCapture() override;
    int stopVideoCapture() override;
    int setAudioProfile(zentra::AudioProfileType profile) override;
    int setVideoEncoderConfig(const zentra::VideoEncoderConfig *configs, int count) override;
    int setVideoEncoderConfig(const zentra::VideoEncoderConfig &config) override;
    int setScreenVideoEncoderConfig(const zentra::ScreenVideoEncoderConfig &config) override;
    int setLocalVideoCanvas(zentra::StreamIndex index, const zentra::VideoCanvas &canvas) override;
    int setRemoteVideoCanvas(const zentra::RemoteStreamKey &key, const zentra::VideoCanvas &canvas) override;
    int setLocalVideoMirrorType(zentra::MirrorType type) override;
    int enableEffectBeauty(bool enable) override;
    int setBeautyIntensity(zentra::EffectBeautyMode mode, float intensity) override;
    int enableAudioPropertiesReport(const zentra::AudioPropertiesConfig &config) override;
    zentra::IRTCRoom *createRTCRoom(const char *room_id) override;
    int setBusinessId(const char *business_id) override;
    zentra::IScreenCaptureSourceList *getScreenCaptureSourceList() override;
    zentra::IVideoFrame *getThumbnail(zentra::ScreenCaptureSourceType type, intptr_t source_id, int max_width,
                                      int max_height) override;
    int startScreenVideoCapture(const zentra::ScreenCaptureSourceInfo &source,
                                const zentra::ScreenCaptureParameters &params) override;
    int stopScreenVideoCapture() override;
    int startScreenAudioCapture() override;
    int stopScreenAudioCapture() override;
    int login(const char *token, const char *uid) override;
    int logout() override;
    int setServerParams(const char *signature, const char *url) override;
    int64_t sendServerMessage(const char *message) override;

private:
    friend class FakeRoom;
    class Worker;
    class AudioManager;
    class VideoManager;

    void post(std::function<void()> task);
    void answer(const VideoHandlerCall &call);

    std::string m_appId;
    zentra::IRTCVideoEventHandler *m_handler = nullptr;
    std::unique_ptr<AudioManager> m_audio;
    std::unique_ptr<VideoManager> m_video;
    std::vector<FakeRoom *> m_rooms;
    int64_t m_nextMessageId = 1;
    std::unique_ptr<Worker> m_workerQueue;
    std::thread m_worker;
};

// The live engine, or null.
FakeEngine *engine();

// Back to an empty call log and the defaults below. Does not touch a live engine.
void reset();

// Every call on the exported functions, the engine, its rooms and device
// managers, oldest first, as "name(arg,arg)": "createRTCVideo(app)",
// "login(token,uid)", "room[call_1].joinRoom(token,uid,extra,0,1,1,1)",
// "audio.setAudioCaptureDevice(id)", "video.setVideoCaptureDevice(id)".
std::vector<std::string> calls();
// How many calls are exactly `call` (with its parenthesis) or, when `call`
// ends with "(", start with it.
int countCalls(const std::string &call);
// Position of the first call matching as in countCalls, or -1.
int indexOfCall(const std::string &call);

// What a method returns instead of 0. Keys are the names of the log without
// arguments: "startVideoCapture", "room.joinRoom", "audio.setAudioCaptureDevice",
// "createRTCVideo" (non-zero: creation fails and gives null), "sendServerMessage"
// (the message id handed back), "setEnv".
void setResult(const std::string &method, int result);

// Microphones and cameras with the device currently selected.
void setMicrophones(const std::vector<Device> &devices, const std::string &currentId);
void setCameras(const std::vector<Device> &devices, const std::string &currentId);
// What testAudioCaptureDevice() gives for `id` (0, usable, by default).
void setMicrophoneTestResult(const std::string &id, int result);
// Device collections handed out and not given back yet.
int openDeviceCollections();

void setScreenSources(const std::vector<Source> &sources);
// Source lists handed out and not given back yet.
int openSourceLists();
// A thumbnail of `width` × `height` pixels, all 0xffRRGGBB `pixel`; rows are
// padded so that the stride is larger than the width.
void setThumbnail(zentra::ScreenCaptureSourceType type, intptr_t id, int width, int height, uint32_t pixel);

// The answers the engine sends by itself on the worker after a messaging
// call that returned 0: onLoginResult with `loginError` (default 0),
// onServerParamsSetResult with `serverParamsError` (default 200) and
// onServerMessageSendResult with `sendError` (default 0).
void setMessagingAnswers(int loginError, int serverParamsError, int sendError);
void setAutoAnswers(bool enabled);
// The texts handed to sendServerMessage(), oldest first.
std::vector<std::string> sentServerMessages();

// Calls on a room after the engine that created it was destroyed, which
// the real engine cannot survive.
int callsOnOrphanedRooms();

} // namespace zentra_fake

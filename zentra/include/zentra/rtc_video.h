#pragma once

// The zentra real-time engine: one engine per process, created with
// createRTCVideo() and destroyed with destroyRTCVideo(). Every handler
// method runs on one of the engine's own threads, never inside the caller's
// call; after destroyRTCVideo() returns no handler runs any more.

#include "zentra/types.h"

#include <cstdint>

#if defined(ZENTRA_BUILDING)
#define ZENTRA_API __attribute__((visibility("default")))
#else
#define ZENTRA_API
#endif

namespace zentra {

// Handlers override what they need; the rest does nothing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

class IRTCRoomEventHandler
{
public:
    virtual ~IRTCRoomEventHandler() = default;

    virtual void onRoomStateChanged(const char *room_id, const char *uid, int state, const char *extra_info) {}
    virtual void onLeaveRoom(const RtcRoomStats &stats) {}
    virtual void onRoomStats(const RtcRoomStats &stats) {}
    virtual void onLocalStreamStats(const LocalStreamStats &stats) {}
    virtual void onRemoteStreamStats(const RemoteStreamStats &stats) {}
    virtual void onUserJoined(const UserInfo &user_info, int elapsed) {}
    virtual void onUserLeave(const char *uid, UserOfflineReason reason) {}
    virtual void onUserPublishStream(const char *uid, MediaStreamType type) {}
    virtual void onUserUnpublishStream(const char *uid, MediaStreamType type, StreamRemoveReason reason) {}
    virtual void onUserPublishScreen(const char *uid, MediaStreamType type) {}
    virtual void onUserUnpublishScreen(const char *uid, MediaStreamType type, StreamRemoveReason reason) {}
    virtual void onStreamSubscribed(SubscribeState state_code, const char *user_id, const SubscribeConfig &info) {}
    virtual void onStreamPublishSuccess(const char *user_id, bool is_screen) {}
    virtual void onRoomMessageReceived(const char *uid, const char *message) {}
    virtual void onUserMessageReceived(const char *uid, const char *message) {}
};

class IRTCVideoEventHandler
{
public:
    virtual ~IRTCVideoEventHandler() = default;

    virtual void onWarning(int warn) {}
    virtual void onError(int err) {}
    virtual void onLogReport(const char *log_type, const char *log_content) {}
    virtual void onNetworkTypeChanged(NetworkType type) {}
    virtual void onAudioDeviceStateChanged(const char *device_id, RTCAudioDeviceType device_type,
                                           MediaDeviceState device_state, MediaDeviceError device_error) {}
    virtual void onVideoDeviceStateChanged(const char *device_id, RTCVideoDeviceType device_type,
                                           MediaDeviceState device_state, MediaDeviceError device_error) {}
    virtual void onSysStats(const SysStats &stats) {}

    // Messaging.
    virtual void onLoginResult(const char *uid, int error_code, int elapsed) {}
    virtual void onLogout() {}
    virtual void onServerParamsSetResult(int error) {}
    // A message from a user outside any room; the app server's answers and
    // notices arrive here, with its identity as `uid`.
    virtual void onMessageReceived(const char *uid, const char *message) {}
    virtual void onServerMessageSendResult(int64_t msgid, int error, const ServerACKMsg &msg) {}

    // Audio levels and local media.
    virtual void onRemoteAudioPropertiesReport(const RemoteAudioPropertiesInfo *audio_properties_infos,
                                               int audio_properties_info_number, int total_remote_volume) {}
    virtual void onLocalAudioPropertiesReport(const LocalAudioPropertiesInfo *audio_properties_infos,
                                              int audio_properties_info_number) {}
    virtual void onAudioPlaybackDeviceTestVolume(int volume) {}
    virtual void onLocalAudioStateChanged(LocalAudioStreamState state, LocalAudioStreamError error) {}
    virtual void onLocalVideoStateChanged(StreamIndex index, LocalVideoStreamState state,
                                          LocalVideoStreamError error) {}
    virtual void onUserStartAudioCapture(const char *room_id, const char *user_id) {}
    virtual void onUserStopAudioCapture(const char *room_id, const char *user_id) {}
    virtual void onUserStartVideoCapture(const char *room_id, const char *user_id) {}
    virtual void onUserStopVideoCapture(const char *room_id, const char *user_id) {}
    virtual void onFirstLocalAudioFrame(StreamIndex index) {}
    virtual void onFirstLocalVideoFrameCaptured(StreamIndex index, const VideoFrameInfo &info) {}
    virtual void onFirstRemoteVideoFrameDecoded(const RemoteStreamKey &key, const VideoFrameInfo &info) {}
    // The result of sendUserMessageOutsideRoom(); `error` 0 when delivered.
    virtual void onUserMessageSendResultOutsideRoom(int64_t msgid, int error) {}
};

#pragma GCC diagnostic pop

// A list the engine hands out; the caller gives it back with release().
class IAudioDeviceCollection
{
public:
    virtual int getCount() = 0;
    // Fills `name` and `id` (each kMaxDeviceIdLength bytes, zero-terminated); 0 on success.
    virtual int getDevice(int index, char name[kMaxDeviceIdLength], char id[kMaxDeviceIdLength]) = 0;
    virtual void release() = 0;

protected:
    virtual ~IAudioDeviceCollection() = default;
};

class IVideoDeviceCollection
{
public:
    virtual int getCount() = 0;
    virtual int getDevice(int index, char name[kMaxDeviceIdLength], char id[kMaxDeviceIdLength]) = 0;
    virtual void release() = 0;

protected:
    virtual ~IVideoDeviceCollection() = default;
};

// Owned by the engine; valid until destroyRTCVideo().
class IAudioDeviceManager
{
public:
    virtual IAudioDeviceCollection *enumerateAudioCaptureDevices() = 0;
    virtual int getAudioCaptureDevice(char device_id[kMaxDeviceIdLength]) = 0;
    virtual int setAudioCaptureDevice(const char *device_id) = 0;
    virtual int followSystemCaptureDevice(bool followed) = 0;
    // 0 when the device can capture.
    virtual int testAudioCaptureDevice(const char *device_id) = 0;
    // Where remote sound plays: the system's outputs, the one in use, a
    // choice (which stops following the system's default) and following it
    // again. Streams already playing move to the new output.
    virtual IAudioDeviceCollection *enumerateAudioPlaybackDevices() = 0;
    virtual int getAudioPlaybackDevice(char device_id[kMaxDeviceIdLength]) = 0;
    virtual int setAudioPlaybackDevice(const char *device_id) = 0;
    virtual int followSystemPlaybackDevice(bool followed) = 0;

protected:
    virtual ~IAudioDeviceManager() = default;
};

class IVideoDeviceManager
{
public:
    virtual IVideoDeviceCollection *enumerateVideoCaptureDevices() = 0;
    virtual int getVideoCaptureDevice(char device_id[kMaxDeviceIdLength]) = 0;
    virtual int setVideoCaptureDevice(const char *device_id) = 0;

protected:
    virtual ~IVideoDeviceManager() = default;
};

class IScreenCaptureSourceList
{
public:
    virtual int32_t getCount() = 0;
    // Texts inside stay valid until release().
    virtual ScreenCaptureSourceInfo getSourceInfo(int32_t index) = 0;
    virtual void release() = 0;

protected:
    virtual ~IScreenCaptureSourceList() = default;
};

// A picture in 32-bit RGB (0xffRRGGBB per pixel, rows of `stride` bytes).
class IVideoFrame
{
public:
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int stride() const = 0;
    virtual const uint8_t *data() const = 0;
    virtual void release() = 0;

protected:
    virtual ~IVideoFrame() = default;
};

class IRTCRoom
{
public:
    virtual int joinRoom(const char *token, const UserInfo &user_info, const RTCRoomConfig &config) = 0;
    virtual int leaveRoom() = 0;
    virtual int publishStream(MediaStreamType type) = 0;
    virtual int unpublishStream(MediaStreamType type) = 0;
    virtual int publishScreen(MediaStreamType type) = 0;
    virtual int unpublishScreen(MediaStreamType type) = 0;
    virtual void setRTCRoomEventHandler(IRTCRoomEventHandler *handler) = 0;
    // Leaves the room if needed and frees it; the handler is not called afterwards.
    virtual void destroy() = 0;

protected:
    virtual ~IRTCRoom() = default;
};

class IRTCVideo
{
public:
    virtual IAudioDeviceManager *getAudioDeviceManager() = 0;
    virtual IVideoDeviceManager *getVideoDeviceManager() = 0;

    virtual int startAudioCapture() = 0;
    virtual int stopAudioCapture() = 0;
    virtual int startVideoCapture() = 0;
    virtual int stopVideoCapture() = 0;

    virtual int setAudioProfile(AudioProfileType profile) = 0;
    // The first entry configures the main stream.
    virtual int setVideoEncoderConfig(const VideoEncoderConfig *configs, int count) = 0;
    virtual int setVideoEncoderConfig(const VideoEncoderConfig &config) = 0;
    virtual int setScreenVideoEncoderConfig(const ScreenVideoEncoderConfig &config) = 0;

    virtual int setLocalVideoCanvas(StreamIndex index, const VideoCanvas &canvas) = 0;
    virtual int setRemoteVideoCanvas(const RemoteStreamKey &key, const VideoCanvas &canvas) = 0;
    virtual int setLocalVideoMirrorType(MirrorType type) = 0;
    virtual int enableEffectBeauty(bool enable) = 0;
    virtual int setBeautyIntensity(EffectBeautyMode mode, float intensity) = 0;
    virtual int enableAudioPropertiesReport(const AudioPropertiesConfig &config) = 0;

    // The engine owns the room until its destroy().
    virtual IRTCRoom *createRTCRoom(const char *room_id) = 0;
    virtual int setBusinessId(const char *business_id) = 0;

    virtual IScreenCaptureSourceList *getScreenCaptureSourceList() = 0;
    virtual IVideoFrame *getThumbnail(ScreenCaptureSourceType type, intptr_t source_id, int max_width,
                                      int max_height) = 0;
    virtual int startScreenVideoCapture(const ScreenCaptureSourceInfo &source,
                                        const ScreenCaptureParameters &params) = 0;
    virtual int stopScreenVideoCapture() = 0;
    // Captures the system's sound while a screen is shared.
    virtual int startScreenAudioCapture() = 0;
    virtual int stopScreenAudioCapture() = 0;

    // Real-time messaging with the app server.
    virtual int login(const char *token, const char *uid) = 0;
    virtual int logout() = 0;
    virtual int setServerParams(const char *signature, const char *url) = 0;
    // Returns the message id (from 1 upwards), or a value below 1 when the
    // message cannot be sent.
    virtual int64_t sendServerMessage(const char *message) = 0;
    // A message to one logged-in user outside any room, which arrives there
    // as onMessageReceived() with this user's id. The app server's identity
    // answers users this way. Same ids as sendServerMessage().
    virtual int64_t sendUserMessageOutsideRoom(const char * /*uid*/, const char * /*message*/) { return -1; }

protected:
    virtual ~IRTCVideo() = default;
};

} // namespace zentra

extern "C++" {
// `parameters` is reserved for tools and tests (see zentra/testing.h); the
// client passes nullptr. Gives null while another engine exists, and in a
// process without a QCoreApplication (the engine's thread runs Qt's event
// loop).
ZENTRA_API zentra::IRTCVideo *createRTCVideo(const char *app_id, zentra::IRTCVideoEventHandler *handler,
                                             const char *parameters);
ZENTRA_API void destroyRTCVideo();
ZENTRA_API const char *getSDKVersion();
ZENTRA_API int setEnv(int env);
// Where the engine service is; without a call the built-in address is used.
// For tools and tests that run their own service.
ZENTRA_API void setServiceUrl(const char *url);
}

#pragma once

#include "engine/engine_types.h"
#include "zentra/rtc_video.h"

#include <QObject>
#include <QPixmap>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class QEvent;

// The one owner of the engine, its rooms and device managers. Operations
// are called on the GUI thread and return the engine's result, or -999 when
// there is no engine, device manager or valid index. Engine callbacks arrive
// on engine threads; each is copied there and re-emitted as a signal on the
// GUI thread, so receivers never see engine buffers or engine threads.
class RtcEngineWrap : public QObject,
                      public zentra::IRTCVideoEventHandler,
                      public zentra::IRTCRoomEventHandler
{
    Q_OBJECT
public:
    static constexpr int kNoEngine = -999;

    static RtcEngineWrap &instance();

    // Engine lifecycle.
    int createEngine(const std::string &app_id);
    int destroyEngine();
    std::string getSdkVersion();
    int setEnvironment(int env);
    int initEngine();
    int releaseDeviceManagers();

    // Capture and publishing.
    int enableAudioCapture(bool enable);
    int enableVideoCapture(bool enable);
    int muteLocalAudio(bool mute);
    int muteLocalVideo(bool mute);
    int setAudioVolumeIndication(int interval_ms);
    int setVideoEncoderConfig(int width, int height, int frame_rate, int max_bitrate);
    int setScreenEncoderConfig(int width, int height, int frame_rate, int max_bitrate);
    int setLocalCanvas(int stream_index, void *view, int render_mode);
    // An empty `room_id` means the current room.
    int setRemoteCanvas(const std::string &user_id, int stream_index, void *view, int render_mode,
                        const std::string &room_id = std::string());
    int setAudioProfile(int profile);
    int setMirror(int mirror_type);
    int enableBeauty(bool enable);
    int setBeautyIntensity(int mode, float intensity);

    // Rooms. Every room operation acts on the room of the current room id,
    // the id of the room joined last.
    std::shared_ptr<zentra::IRTCRoom> getRoom(const std::string &room_id);
    int joinRoom(const std::string &token, const std::string &room_id, const std::string &user_id,
                 const std::string &extra_info, int profile);
    int leaveRoom();

    // Devices.
    int getAudioInputDevices(std::vector<DeviceInfo> &out);
    int getVideoCaptureDevices(std::vector<DeviceInfo> &out);
    int setAudioInputDevice(int index);
    int setVideoCaptureDevice(int index);
    int followSystemAudioInput(bool follow);
    int getCurrentAudioInputId(std::string &out);
    int currentAudioInputIndex() const;
    int currentVideoCaptureIndex() const;
    bool hasUsableAudioInput();

    // Screen sharing. Sources are added to `out` with the screens first.
    int getShareSources(std::vector<SnapshotAttr> &out);
    // `kind` as in SnapshotAttr: 1 screen, 2 window.
    QPixmap getThumbnail(int kind, int64_t source_id, int width, int height);
    int startWindowShare(int64_t source_id);
    int startScreenShare(int64_t source_id, const std::vector<void *> &excluded_windows);
    int stopScreenShare();
    int startShareCompanion();
    int stopShareCompanion();

    // For the RTS session's messaging calls; null without an engine.
    zentra::IRTCVideo *engine() const;

signals:
    void sigOnRoomStateChanged(std::string room_id, std::string uid, int state, std::string extra_info);
    void sigOnRoomStats(zentra::RtcRoomStats stats);
    void sigOnLocalStreamStats(zentra::LocalStreamStats stats);
    void sigOnRemoteStreamStats(RemoteStreamStatsWrap stats);
    void sigOnWarning(int warn);
    void sigOnError(int err);
    void sigOnRemoteAudioVolumeIndication(std::vector<AudioVolumeInfoWrap> speakers, int totalVolume);
    void sigOnLocalAudioVolumeIndication(std::vector<AudioVolumeInfoWrap> speakers);
    void sigOnLeaveRoom(zentra::RtcRoomStats stats);
    void sigOnUserJoined(UserInfoWrap user_info, int elapsed);
    void sigOnUserLeave(std::string uid, zentra::UserOfflineReason reason);
    void sigOnUserStartAudioCapture(std::string roomId, std::string uid);
    void sigOnUserStopAudioCapture(std::string roomId, std::string uid);
    void sigOnFirstLocalAudioFrame(zentra::StreamIndex index);
    void sigOnLogReport(std::string log_type, std::string log_content);
    void sigOnUserPublishStream(std::string uid, zentra::MediaStreamType type);
    void sigOnUserUnPublishStream(std::string uid, zentra::MediaStreamType type, zentra::StreamRemoveReason reason);
    void sigOnUserPublishScreen(std::string uid, zentra::MediaStreamType type);
    void sigOnUserUnPublishScreen(std::string uid, zentra::MediaStreamType type, zentra::StreamRemoveReason reason);
    void sigOnStreamSubscribed(zentra::SubscribeState state_code, std::string user_id, zentra::SubscribeConfig info);
    void sigOnStreamPublishSuccess(std::string user_id, bool is_screen);
    void sigOnFirstLocalVideoFrameCaptured(zentra::StreamIndex index, zentra::VideoFrameInfo info);
    void sigOnFirstRemoteVideoFrameDecoded(RemoteStreamKeyWrap key, zentra::VideoFrameInfo info);
    void sigOnUserStartVideoCapture(std::string roomId, std::string userId);
    void sigOnUserStopVideoCapture(std::string roomId, std::string userId);
    void sigOnAudioDeviceStateChanged(std::string device_id, zentra::RTCAudioDeviceType device_type,
                                      zentra::MediaDeviceState device_state, zentra::MediaDeviceError device_error);
    void sigOnVideoDeviceStateChanged(std::string device_id, zentra::RTCVideoDeviceType device_type,
                                      zentra::MediaDeviceState device_state, zentra::MediaDeviceError device_error);
    void sigOnLocalVideoStateChanged(zentra::StreamIndex index, zentra::LocalVideoStreamState state,
                                     zentra::LocalVideoStreamError error);
    void sigOnLocalAudioStateChanged(zentra::LocalAudioStreamState state, zentra::LocalAudioStreamError error);
    void sigOnAudioPlaybackDeviceTestVolume(int volume);
    void sigOnSysStats(zentra::SysStats stats);
    void sigOnNetworkTypeChanged(zentra::NetworkType type);
    void sigOnLoginResult(std::string uid, int error_code, int elapsed);
    void sigOnServerParamsSetResult(int error);
    void sigOnMessageReceived(std::string uid, std::string message);
    void sigOnServerMessageSendResult(int64_t msgid, int error, zentra::ServerACKMsg msg);

protected:
    void customEvent(QEvent *event) override;

private:
    RtcEngineWrap();
    ~RtcEngineWrap() override;
    RtcEngineWrap(const RtcEngineWrap &) = delete;
    RtcEngineWrap &operator=(const RtcEngineWrap &) = delete;

    struct EngineDeleter
    {
        void operator()(zentra::IRTCVideo *engine) const;
    };
    // The engine owns its device managers.
    template <typename T>
    struct KeepDeleter
    {
        void operator()(T *) const {}
    };

    // Hands `emitter` to the GUI thread; the only thing done on an engine thread.
    void forward(std::function<void()> emitter);
    // Rooms first, then the engine: a room must never outlive the engine that made it.
    void disposeEngine();
    std::shared_ptr<zentra::IRTCRoom> currentRoom() const;

    // zentra::IRTCVideoEventHandler, on engine threads.
    void onWarning(int warn) override;
    void onError(int err) override;
    void onLogReport(const char *log_type, const char *log_content) override;
    void onNetworkTypeChanged(zentra::NetworkType type) override;
    void onAudioDeviceStateChanged(const char *device_id, zentra::RTCAudioDeviceType device_type,
                                   zentra::MediaDeviceState device_state,
                                   zentra::MediaDeviceError device_error) override;
    void onVideoDeviceStateChanged(const char *device_id, zentra::RTCVideoDeviceType device_type,
                                   zentra::MediaDeviceState device_state,
                                   zentra::MediaDeviceError device_error) override;
    void onSysStats(const zentra::SysStats &stats) override;
    void onLoginResult(const char *uid, int error_code, int elapsed) override;
    void onServerParamsSetResult(int error) override;
    void onMessageReceived(const char *uid, const char *message) override;
    void onServerMessageSendResult(int64_t msgid, int error, const zentra::ServerACKMsg &msg) override;
    void onRemoteAudioPropertiesReport(const zentra::RemoteAudioPropertiesInfo *audio_properties_infos,
                                       int audio_properties_info_number, int total_remote_volume) override;
    void onLocalAudioPropertiesReport(const zentra::LocalAudioPropertiesInfo *audio_properties_infos,
                                      int audio_properties_info_number) override;
    void onAudioPlaybackDeviceTestVolume(int volume) override;
    void onLocalAudioStateChanged(zentra::LocalAudioStreamState state, zentra::LocalAudioStreamError error) override;
    void onLocalVideoStateChanged(zentra::StreamIndex index, zentra::LocalVideoStreamState state,
                                  zentra::LocalVideoStreamError error) override;
    void onUserStartAudioCapture(const char *room_id, const char *user_id) override;
    void onUserStopAudioCapture(const char *room_id, const char *user_id) override;
    void onUserStartVideoCapture(const char *room_id, const char *user_id) override;
    void onUserStopVideoCapture(const char *room_id, const char *user_id) override;
    void onFirstLocalAudioFrame(zentra::StreamIndex index) override;
    void onFirstLocalVideoFrameCaptured(zentra::StreamIndex index, const zentra::VideoFrameInfo &info) override;
    void onFirstRemoteVideoFrameDecoded(const zentra::RemoteStreamKey &key, const zentra::VideoFrameInfo &info) override;

    // zentra::IRTCRoomEventHandler, on engine threads.
    void onRoomStateChanged(const char *room_id, const char *uid, int state, const char *extra_info) override;
    void onLeaveRoom(const zentra::RtcRoomStats &stats) override;
    void onRoomStats(const zentra::RtcRoomStats &stats) override;
    void onLocalStreamStats(const zentra::LocalStreamStats &stats) override;
    void onRemoteStreamStats(const zentra::RemoteStreamStats &stats) override;
    void onUserJoined(const zentra::UserInfo &user_info, int elapsed) override;
    void onUserLeave(const char *uid, zentra::UserOfflineReason reason) override;
    void onUserPublishStream(const char *uid, zentra::MediaStreamType type) override;
    void onUserUnpublishStream(const char *uid, zentra::MediaStreamType type,
                               zentra::StreamRemoveReason reason) override;
    void onUserPublishScreen(const char *uid, zentra::MediaStreamType type) override;
    void onUserUnpublishScreen(const char *uid, zentra::MediaStreamType type,
                               zentra::StreamRemoveReason reason) override;
    void onStreamSubscribed(zentra::SubscribeState state_code, const char *user_id,
                            const zentra::SubscribeConfig &info) override;
    void onStreamPublishSuccess(const char *user_id, bool is_screen) override;
    void onRoomMessageReceived(const char *uid, const char *message) override;
    void onUserMessageReceived(const char *uid, const char *message) override;

    std::string m_currentRoomId;
    std::unique_ptr<zentra::IRTCVideo, EngineDeleter> m_engine;
    // Alive exactly as long as m_engine; rooms hold it weakly so that a room
    // released after its engine is gone is not destroyed a second time.
    std::shared_ptr<int> m_engineAlive;
    std::unordered_map<std::string, std::shared_ptr<zentra::IRTCRoom>> m_rooms;
    std::unique_ptr<zentra::IVideoDeviceManager, KeepDeleter<zentra::IVideoDeviceManager>> m_videoDeviceManager;
    std::unique_ptr<zentra::IAudioDeviceManager, KeepDeleter<zentra::IAudioDeviceManager>> m_audioDeviceManager;
    std::vector<DeviceInfo> m_microphones;
    int m_currentMicrophone = -1;
    std::vector<DeviceInfo> m_cameras;
    int m_currentCamera = -1;
};

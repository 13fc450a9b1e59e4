#pragma once

#include "engine/engine_types.h"
#include "scenes/videocall/call_state.h"

#include <QObject>
#include <QPixmap>

#include <cstdint>
#include <string>
#include <vector>

// Encoder settings as the scene's settings hold them.
struct VideoEncoderSettings
{
    int width = 0;
    int height = 0;
    int frame_rate = 0;
    int max_bitrate = 0;
};

// The scene's media controller. It prepares the engine when the scene
// starts, gives the pages small engine operations (results passed back
// unchanged), and turns the engine's user, device, audio-level and
// statistics events into changes of the call state followed by one of its
// own signals. Device and permission problems are told to the user here, as
// toasts; in each case the affected stream is unpublished and the call
// state's flag is set so that the buttons show it off.
//
// GUI thread only: the engine wrapper already moved its events there.
// What the device pop-ups show for a device: the engine's own camera and
// microphone, which stand in where the system has none, by their catalogue
// names; every other device as the system calls it.
QString deviceDisplayName(const DeviceInfo &device);

class VideoCallRtcEngineWrap : public QObject
{
    Q_OBJECT
public:
    static VideoCallRtcEngineWrap &instance();

    // Environment, engine, capture and audio-level reports every second, then
    // the engine's events. Returns the environment call's result.
    int setUp();
    // After this no engine event reaches the scene.
    int tearDown();

    // Joins with the call state's user name in the extra information.
    int joinRoom(const std::string &room_id, const std::string &user_id, const std::string &token);
    int leaveRoom();

    // `mute` unpublishes, otherwise the stream is published.
    int muteLocalAudio(bool mute);
    int muteLocalVideo(bool mute);
    int enableAudioCapture(bool enable);
    int enableVideoCapture(bool enable);

    bool hasUsableAudioInput();
    int getAudioInputDevices(std::vector<DeviceInfo> &out);
    int getVideoCaptureDevices(std::vector<DeviceInfo> &out);
    int setAudioInputDevice(int index);
    int setVideoCaptureDevice(int index);
    int currentAudioInputIndex() const;
    int currentVideoCaptureIndex() const;

    // `view` is the native window to render into.
    int setLocalCanvas(void *view, int render_mode);
    int setRemoteCanvas(const videocall::Participant &participant, void *view, int render_mode);
    int setRemoteScreenCanvas(const videocall::Participant &participant, void *view);

    int setVideoEncoderConfig(const VideoEncoderSettings &settings);
    int setScreenEncoderConfig(const VideoEncoderSettings &settings);
    // The audio quality index 0..2 is the engine's audio profile.
    int setAudioProfile(int quality);
    int setMirror(bool on);
    int setBeauty(bool on);

    int getShareSources(std::vector<SnapshotAttr> &out);
    QPixmap getThumbnail(int kind, int64_t source_id, int width, int height);
    int startWindowShare(int64_t source_id);
    int startScreenShare(int64_t source_id, const std::vector<void *> &excluded_windows);
    int startShareCompanion();
    int stopShareCompanion();
    int stopScreenShare();

signals:
    void sigOnRoomStateChanged(std::string room_id, std::string uid, int state, std::string extra_info);
    // A remote user started (true) or stopped (false) publishing a screen.
    void sigOnShareScreenStatusChanged(std::string uid, bool isSharing);
    // The controller muted the microphone by itself.
    void sigUpdateAudio();
    // The controller switched the camera off by itself.
    void sigUpdateVideo();
    void sigUpdateVideoDevices();
    void sigUpdateAudioDevices();
    void sigOnAudioVolumeUpdate();
    // The statistics of `uid` changed; the local user's come under the local user id.
    void sigUpdateInfo(std::string uid);
    // The participant list or a participant's flags changed.
    void sigUpdateMainPageData();
    // The screen or window being shared went away; sharing has to stop.
    void sigShareSourceLost();

private:
    VideoCallRtcEngineWrap() = default;
    ~VideoCallRtcEngineWrap() override = default;
    VideoCallRtcEngineWrap(const VideoCallRtcEngineWrap &) = delete;
    VideoCallRtcEngineWrap &operator=(const VideoCallRtcEngineWrap &) = delete;

    void onUserJoined(UserInfoWrap user_info, int elapsed);
    void onUserLeave(std::string uid, zentra::UserOfflineReason reason);
    void onUserStartVideoCapture(std::string roomId, std::string userId);
    void onUserStopVideoCapture(std::string roomId, std::string userId);
    void onUserPublishStream(std::string uid, zentra::MediaStreamType type);
    void onUserUnPublishStream(std::string uid, zentra::MediaStreamType type, zentra::StreamRemoveReason reason);
    void onUserPublishScreen(std::string uid, zentra::MediaStreamType type);
    void onUserUnPublishScreen(std::string uid, zentra::MediaStreamType type, zentra::StreamRemoveReason reason);
    void onLocalVideoStateChanged(zentra::StreamIndex index, zentra::LocalVideoStreamState state,
                                  zentra::LocalVideoStreamError error);
    void onVideoDeviceStateChanged(std::string device_id, zentra::RTCVideoDeviceType device_type,
                                   zentra::MediaDeviceState device_state, zentra::MediaDeviceError device_error);
    void onAudioDeviceStateChanged(std::string device_id, zentra::RTCAudioDeviceType device_type,
                                   zentra::MediaDeviceState device_state, zentra::MediaDeviceError device_error);
    void onRemoteAudioVolumeIndication(std::vector<AudioVolumeInfoWrap> speakers, int totalVolume);
    void onLocalAudioVolumeIndication(std::vector<AudioVolumeInfoWrap> speakers);
    void onLocalStreamStats(zentra::LocalStreamStats stats);
    void onRemoteStreamStats(RemoteStreamStatsWrap stats);

    void setCaptureFlag(const std::string &uid, bool on);
    void setMicFlag(const std::string &uid, bool on);
    void switchCameraOff();
    void muteMicrophone();
};

/*
 * Connects the video call scene to the RTC engine in both directions. Calls from the pages go to
 * the shared RtcEngineWrap, some with a fixed value or a conversion added on the way. Events come
 * back over the connections made in setUp(): handlers write what they learn into
 * CallState::instance() and then emit a signal, while room state and screen sharing are only
 * passed on as signals. Trouble with a local camera or microphone also unpublishes the stream and
 * sets camera_off or mic_muted. No event arrives before setUp(), and tearDown() cuts them off
 * again.
 */
#include "scenes/videocall/video_call_rtc_engine_wrap.h"

#include "json/untrusted_json.h"

#include "engine/rtc_engine_wrap.h"
#include "ui/common/toast.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <utility>

using videocall::CallState;
using videocall::Participant;
using videocall::StatsRecord;

namespace {

constexpr int kToastMs = 2000;
constexpr int kAudioLevelIntervalMs = 1000;
constexpr int kMirrorOn = 3;
constexpr int kMirrorOff = 0;
// Used for shared screens only; camera canvases take the render mode their caller passes.
constexpr int kRenderModeFit = 2;

RtcEngineWrap &engine()
{
    return RtcEngineWrap::instance();
}

// `key` is a catalogue key that is looked up at run time. Without a translation tr() returns the
// key itself, so the toast would show the bare key.
void tip(const char *key)
{
    Toast::showTip(QObject::tr(key), kToastMs);
}

// Returns a pointer into the vector in CallState, or null for an unknown uid. Adding or erasing a
// participant can invalidate it, so use it at once and do not keep it across such a change or
// across a signal whose receivers might make one.
Participant *findParticipant(const std::string &uid)
{
    std::vector<Participant> &participants = CallState::instance().participants;
    const auto it = std::find_if(participants.begin(), participants.end(),
                                 [&](const Participant &p) { return p.user_id == uid; });
    return it == participants.end() ? nullptr : &*it;
}

// Looks in the statistics list, which is separate from the participant list. The same limits hold
// as for findParticipant(): null when nothing matches, and valid only until the vector changes.
StatsRecord *findRemoteStats(const std::string &uid)
{
    std::vector<StatsRecord> &records = CallState::instance().remote_stats;
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const StatsRecord &r) { return r.user_id == uid; });
    return it == records.end() ? nullptr : &*it;
}

// The stream type is a set of bits, so this tests the audio bit instead of comparing for equality.
// A stream that carries audio and video together therefore counts as audio too.
bool carriesAudio(zentra::MediaStreamType type)
{
    return (static_cast<int>(type) & zentra::kMediaStreamTypeAudio) != 0;
}

} // namespace

VideoCallRtcEngineWrap &VideoCallRtcEngineWrap::instance()
{
    static VideoCallRtcEngineWrap controller;
    return controller;
}

// ---- Set-up and tear-down -------------------------------------------------

int VideoCallRtcEngineWrap::setUp()
{
    RtcEngineWrap &wrap = engine();
    // This is the value setUp() returns in the end; the environment is chosen before initEngine()
    // brings the engine up.
    const int result = wrap.setEnvironment(0);
    wrap.initEngine();
    wrap.enableAudioCapture(true);
    wrap.enableVideoCapture(true);
    wrap.setAudioVolumeIndication(kAudioLevelIntervalMs);

    // Unique, so that a second set-up without a tear-down between does not
    // run every handler twice.
    const auto unique = Qt::UniqueConnection;
    // A signal connected straight to a signal: room state changes reach the pages as they are,
    // without touching the call state here.
    connect(&wrap, &RtcEngineWrap::sigOnRoomStateChanged, this, &VideoCallRtcEngineWrap::sigOnRoomStateChanged,
            unique);
    connect(&wrap, &RtcEngineWrap::sigOnUserJoined, this, &VideoCallRtcEngineWrap::onUserJoined, unique);
    connect(&wrap, &RtcEngineWrap::sigOnUserLeave, this, &VideoCallRtcEngineWrap::onUserLeave, unique);
    connect(&wrap, &RtcEngineWrap::sigOnUserStartVideoCapture, this,
            &VideoCallRtcEngineWrap::onUserStartVideoCapture, unique);
    connect(&wrap, &RtcEngineWrap::sigOnUserStopVideoCapture, this, &VideoCallRtcEngineWrap::onUserStopVideoCapture,
            unique);
    connect(&wrap, &RtcEngineWrap::sigOnUserPublishStream, this, &VideoCallRtcEngineWrap::onUserPublishStream,
            unique);
    connect(&wrap, &RtcEngineWrap::sigOnUserUnPublishStream, this, &VideoCallRtcEngineWrap::onUserUnPublishStream,
            unique);
    connect(&wrap, &RtcEngineWrap::sigOnUserPublishScreen, this, &VideoCallRtcEngineWrap::onUserPublishScreen,
            unique);
    connect(&wrap, &RtcEngineWrap::sigOnUserUnPublishScreen, this, &VideoCallRtcEngineWrap::onUserUnPublishScreen,
            unique);
    connect(&wrap, &RtcEngineWrap::sigOnLocalVideoStateChanged, this,
            &VideoCallRtcEngineWrap::onLocalVideoStateChanged, unique);
    connect(&wrap, &RtcEngineWrap::sigOnVideoDeviceStateChanged, this,
            &VideoCallRtcEngineWrap::onVideoDeviceStateChanged, unique);
    connect(&wrap, &RtcEngineWrap::sigOnAudioDeviceStateChanged, this,
            &VideoCallRtcEngineWrap::onAudioDeviceStateChanged, unique);
    connect(&wrap, &RtcEngineWrap::sigOnRemoteAudioVolumeIndication, this,
            &VideoCallRtcEngineWrap::onRemoteAudioVolumeIndication, unique);
    connect(&wrap, &RtcEngineWrap::sigOnLocalAudioVolumeIndication, this,
            &VideoCallRtcEngineWrap::onLocalAudioVolumeIndication, unique);
    connect(&wrap, &RtcEngineWrap::sigOnLocalStreamStats, this, &VideoCallRtcEngineWrap::onLocalStreamStats, unique);
    connect(&wrap, &RtcEngineWrap::sigOnRemoteStreamStats, this, &VideoCallRtcEngineWrap::onRemoteStreamStats,
            unique);
    return result;
}

int VideoCallRtcEngineWrap::tearDown()
{
    // With null for signal and method this drops each connection from the engine wrapper to this
    // object, the forwarded room state signal included. It comes before the release, so that
    // device events raised by the release can no longer change the call state or show toasts. A
    // later setUp() connects everything anew.
    disconnect(&engine(), nullptr, this, nullptr);
    engine().releaseDeviceManagers();
    return 0;
}

// ---- Operations -----------------------------------------------------------

int VideoCallRtcEngineWrap::joinRoom(const std::string &room_id, const std::string &user_id,
                                     const std::string &token)
{
    // Travels to the other participants as JSON; onUserJoined() reads user_name back from the same
    // key, so the two must change together. Building it with QJsonObject also escapes quotes and
    // backslashes in a user name, which joining strings by hand would not.
    const QJsonObject extra{{QStringLiteral("user_id"), QString::fromStdString(user_id)},
                            {QStringLiteral("user_name"), QString::fromStdString(CallState::instance().user_name)}};
    const std::string extraInfo = QJsonDocument(extra).toJson(QJsonDocument::Indented).toStdString();
    // The engine wrapper takes the token first, while this method takes it last. All three are
    // strings, so the compiler would not notice a swap.
    return engine().joinRoom(token, room_id, user_id, extraInfo, 0);
}

int VideoCallRtcEngineWrap::leaveRoom()
{
    return engine().leaveRoom();
}

int VideoCallRtcEngineWrap::muteLocalAudio(bool mute)
{
    return engine().muteLocalAudio(mute);
}

int VideoCallRtcEngineWrap::muteLocalVideo(bool mute)
{
    return engine().muteLocalVideo(mute);
}

int VideoCallRtcEngineWrap::enableAudioCapture(bool enable)
{
    return engine().enableAudioCapture(enable);
}

int VideoCallRtcEngineWrap::enableVideoCapture(bool enable)
{
    return engine().enableVideoCapture(enable);
}

bool VideoCallRtcEngineWrap::hasUsableAudioInput()
{
    return engine().hasUsableAudioInput();
}

int VideoCallRtcEngineWrap::getAudioInputDevices(std::vector<DeviceInfo> &out)
{
    return engine().getAudioInputDevices(out);
}

// Decides by device id, not by name, so a system device that happens to have a similar name keeps
// it. The two ids must match those the engine gives its virtual devices, or their raw names would
// be shown.
QString deviceDisplayName(const DeviceInfo &device)
{
    if (device.id == "zentra-virtual-camera")
        return QObject::tr("virtual_camera");
    if (device.id == "zentra-virtual-microphone")
        return QObject::tr("virtual_microphone");
    return QString::fromStdString(device.name);
}

int VideoCallRtcEngineWrap::getVideoCaptureDevices(std::vector<DeviceInfo> &out)
{
    return engine().getVideoCaptureDevices(out);
}

int VideoCallRtcEngineWrap::setAudioInputDevice(int index)
{
    return engine().setAudioInputDevice(index);
}

int VideoCallRtcEngineWrap::setVideoCaptureDevice(int index)
{
    return engine().setVideoCaptureDevice(index);
}

int VideoCallRtcEngineWrap::currentAudioInputIndex() const
{
    return engine().currentAudioInputIndex();
}

int VideoCallRtcEngineWrap::currentVideoCaptureIndex() const
{
    return engine().currentVideoCaptureIndex();
}

int VideoCallRtcEngineWrap::setLocalCanvas(void *view, int render_mode)
{
    return engine().setLocalCanvas(zentra::kStreamIndexMain, view, render_mode);
}

// Binds the camera picture of the participant. The stream index keeps it apart from the same
// user's shared screen, which setRemoteScreenCanvas() binds, so both can be rendered at once into
// different views.
int VideoCallRtcEngineWrap::setRemoteCanvas(const Participant &participant, void *view, int render_mode)
{
    return engine().setRemoteCanvas(participant.user_id, zentra::kStreamIndexMain, view, render_mode);
}

int VideoCallRtcEngineWrap::setRemoteScreenCanvas(const Participant &participant, void *view)
{
    return engine().setRemoteCanvas(participant.user_id, zentra::kStreamIndexScreen, view, kRenderModeFit);
}

int VideoCallRtcEngineWrap::setVideoEncoderConfig(const VideoEncoderSettings &settings)
{
    return engine().setVideoEncoderConfig(settings.width, settings.height, settings.frame_rate, settings.max_bitrate);
}

int VideoCallRtcEngineWrap::setScreenEncoderConfig(const VideoEncoderSettings &settings)
{
    return engine().setScreenEncoderConfig(settings.width, settings.height, settings.frame_rate,
                                           settings.max_bitrate);
}

int VideoCallRtcEngineWrap::setAudioProfile(int quality)
{
    return engine().setAudioProfile(quality);
}

int VideoCallRtcEngineWrap::setMirror(bool on)
{
    return engine().setMirror(on ? kMirrorOn : kMirrorOff);
}

int VideoCallRtcEngineWrap::setBeauty(bool on)
{
    // The intensities are set only after the effect was switched on with result 0. When it is
    // switched off or the engine refuses, they are left alone. The caller gets the result of the
    // switch itself, not of the three intensity calls.
    const int result = engine().enableBeauty(on);
    if (on && result == 0) {
        engine().setBeautyIntensity(zentra::kEffectBeautyWhite, 0.2f);
        engine().setBeautyIntensity(zentra::kEffectBeautySmooth, 0.3f);
        engine().setBeautyIntensity(zentra::kEffectBeautySharpen, 0.4f);
    }
    return result;
}

int VideoCallRtcEngineWrap::getShareSources(std::vector<SnapshotAttr> &out)
{
    return engine().getShareSources(out);
}

QPixmap VideoCallRtcEngineWrap::getThumbnail(int kind, int64_t source_id, int width, int height)
{
    return engine().getThumbnail(kind, source_id, width, height);
}

int VideoCallRtcEngineWrap::startWindowShare(int64_t source_id)
{
    return engine().startWindowShare(source_id);
}

int VideoCallRtcEngineWrap::startScreenShare(int64_t source_id, const std::vector<void *> &excluded_windows)
{
    return engine().startScreenShare(source_id, excluded_windows);
}

int VideoCallRtcEngineWrap::startShareCompanion()
{
    return engine().startShareCompanion();
}

int VideoCallRtcEngineWrap::stopShareCompanion()
{
    return engine().stopShareCompanion();
}

int VideoCallRtcEngineWrap::stopScreenShare()
{
    return engine().stopScreenShare();
}

// ---- Users ----------------------------------------------------------------

void VideoCallRtcEngineWrap::onUserJoined(UserInfoWrap user_info, int elapsed)
{
    Q_UNUSED(elapsed)
    const QJsonObject extra = merisk::parseUntrustedDocument(QByteArray::fromStdString(user_info.extra_info)).object();
    // A missing user_name, or one that is not a string, gives an empty string here, not an error.
    // The extra information comes from the other client, so its content cannot be relied on.
    const std::string name = extra.value(QStringLiteral("user_name")).toString().toStdString();

    CallState &state = CallState::instance();
    // A user who is already listed keeps the existing entry, so a repeated join neither adds a
    // second tile nor resets the camera and microphone flags. For a new user with uid "u7" and no
    // name, the tile shows "u7" while the statistics name stays empty.
    if (!findParticipant(user_info.uid)) {
        Participant joined;
        joined.user_id = user_info.uid;
        // A tile needs something to show; the statistics keep the name as sent.
        joined.user_name = name.empty() ? user_info.uid : name;
        state.participants.push_back(std::move(joined));
    }
    StatsRecord record;
    record.user_id = user_info.uid;
    record.user_name = name;
    state.remote_stats.push_back(std::move(record));
    emit sigUpdateMainPageData();
}

void VideoCallRtcEngineWrap::onUserLeave(std::string uid, zentra::UserOfflineReason reason)
{
    Q_UNUSED(reason)
    CallState &state = CallState::instance();
    // A sharer who quits or drops does not unpublish the screen first; its
    // share ends with it, or the focus layout and the room's only share slot
    // would stay taken by someone who is gone. Told while the user is still
    // listed, as a stopped share always is.
    const Participant *leaving = findParticipant(uid);
    // Either sign is enough: the participant's own sharing flag or the room's share_user_id. The
    // empty uid is excluded because it would equal a share_user_id that is empty as well.
    // `leaving` must not be used after this emit, since receivers may change the list.
    if (leaving && !uid.empty() && (leaving->sharing || state.room_info.share_user_id == uid))
        emit sigOnShareScreenStatusChanged(uid, false);

    std::vector<Participant> &participants = state.participants;
    // remove_if only moves the remaining participants forward and returns the new end; erase then
    // cuts off the tail. Order among those who stay is kept.
    participants.erase(std::remove_if(participants.begin(), participants.end(),
                                      [&](const Participant &p) { return p.user_id == uid; }),
                       participants.end());
    std::vector<StatsRecord> &records = state.remote_stats;
    const auto record = std::find_if(records.begin(), records.end(),
                                     [&](const StatsRecord &r) { return r.user_id == uid; });
    if (record != records.end())
        records.erase(record);
    emit sigUpdateMainPageData();
}

// The signal is emitted even when the uid is not listed; the pages then just refresh from an
// unchanged list. An event for a user who has not joined yet is not remembered.
void VideoCallRtcEngineWrap::setCaptureFlag(const std::string &uid, bool on)
{
    if (Participant *participant = findParticipant(uid))
        participant->camera_on = on;
    emit sigUpdateMainPageData();
}

// The counterpart of setCaptureFlag() for the microphone, driven by publishing and unpublishing of
// audio, with the same treatment of an unknown uid.
void VideoCallRtcEngineWrap::setMicFlag(const std::string &uid, bool on)
{
    if (Participant *participant = findParticipant(uid))
        participant->mic_on = on;
    emit sigUpdateMainPageData();
}

void VideoCallRtcEngineWrap::onUserStartVideoCapture(std::string roomId, std::string userId)
{
    Q_UNUSED(roomId)
    setCaptureFlag(userId, true);
}

void VideoCallRtcEngineWrap::onUserStopVideoCapture(std::string roomId, std::string userId)
{
    Q_UNUSED(roomId)
    setCaptureFlag(userId, false);
}

// Only audio is followed here: whether a tile shows video is decided by the
// capture events, not by publishing.
void VideoCallRtcEngineWrap::onUserPublishStream(std::string uid, zentra::MediaStreamType type)
{
    // A stream that carries video alone leaves the microphone flag untouched and causes no page
    // refresh.
    if (carriesAudio(type))
        setMicFlag(uid, true);
}

void VideoCallRtcEngineWrap::onUserUnPublishStream(std::string uid, zentra::MediaStreamType type,
                                                   zentra::StreamRemoveReason reason)
{
    Q_UNUSED(reason)
    if (carriesAudio(type))
        setMicFlag(uid, false);
}

// Changes nothing in the call state itself; it only tells the scene. onUserLeave() later relies on
// the sharing flag or share_user_id being up to date to end the share of someone who drops out.
void VideoCallRtcEngineWrap::onUserPublishScreen(std::string uid, zentra::MediaStreamType type)
{
    Q_UNUSED(type)
    emit sigOnShareScreenStatusChanged(uid, true);
}

void VideoCallRtcEngineWrap::onUserUnPublishScreen(std::string uid, zentra::MediaStreamType type,
                                                   zentra::StreamRemoveReason reason)
{
    Q_UNUSED(type)
    Q_UNUSED(reason)
    emit sigOnShareScreenStatusChanged(uid, false);
}

// ---- Local capture and devices --------------------------------------------

void VideoCallRtcEngineWrap::switchCameraOff()
{
    // The flag is what the buttons show and what the device handlers consult on the next event, so
    // it has to change together with the publishing. This method neither shows a toast nor emits;
    // the callers do that.
    CallState::instance().camera_off = true;
    muteLocalVideo(true);
}

// The microphone's version of switchCameraOff(): flag and publishing change together, and the
// caller emits sigUpdateAudio().
void VideoCallRtcEngineWrap::muteMicrophone()
{
    CallState::instance().mic_muted = true;
    muteLocalAudio(true);
}

void VideoCallRtcEngineWrap::onLocalVideoStateChanged(zentra::StreamIndex index,
                                                      zentra::LocalVideoStreamState state,
                                                      zentra::LocalVideoStreamError error)
{
    Q_UNUSED(index)
    if (state != zentra::kLocalVideoStreamStateFailed)
        return;
    // Only these errors mean that the camera itself cannot be used. A failure for another reason
    // leaves the video as it is.
    const bool cameraRefused = error == zentra::kLocalVideoStreamErrorDeviceNoPermission
                               || error == zentra::kLocalVideoStreamErrorDeviceBusy
                               || error == zentra::kLocalVideoStreamErrorCaptureFailure;
    // With the camera already off there is nothing to change or to tell. This also keeps repeated
    // failures quiet: the first one sets camera_off through switchCameraOff(), so the next one
    // returns here without a second toast.
    if (!cameraRefused || CallState::instance().camera_off)
        return;
    switchCameraOff();
    tip("no_camera_permission");
    emit sigUpdateVideo();
}

void VideoCallRtcEngineWrap::onVideoDeviceStateChanged(std::string device_id, zentra::RTCVideoDeviceType device_type,
                                                       zentra::MediaDeviceState device_state,
                                                       zentra::MediaDeviceError device_error)
{
    Q_UNUSED(device_id)
    if (device_type == zentra::kRTCVideoDeviceTypeScreenCaptureDevice) {
        // A shared screen or window is reported as a video device too. Its loss must end the
        // share, and the return below keeps it from being handled as a camera, which would change
        // camera publishing.
        if (device_error == zentra::kMediaDeviceErrorDeviceDisconnected)
            emit sigShareSourceLost();
        return;
    }
    if (device_type != zentra::kRTCVideoDeviceTypeCaptureDevice)
        return;

    CallState &state = CallState::instance();
    std::vector<DeviceInfo> cameras;
    // Has a side effect besides filling the list: it refreshes the engine's current camera index,
    // which the removal branch further down depends on.
    getVideoCaptureDevices(cameras);
    const bool noPermission = device_error == zentra::kMediaDeviceErrorDeviceNoPermission;
    if ((!cameras.empty() && !noPermission) || state.camera_off) {
        // Publishing follows the user's choice again, whatever camera is now in use.
        muteLocalVideo(state.camera_off);
    } else {
        // An empty camera list without a permission error switches the camera off too, but without
        // this toast. If camera_off was already set, this branch is not reached, so a user who has
        // the camera off is not bothered about permission.
        if (noPermission)
            tip("no_camera_permission");
        // camera_off stays set afterwards. When a camera is plugged in later, the branch above
        // mutes again according to that flag, so video does not restart by itself; it has to be
        // switched on.
        switchCameraOff();
        emit sigUpdateVideo();
    }

    if (device_state == zentra::kMediaDeviceStateAdded) {
        tip("new_camera_plugin");
        emit sigUpdateVideoDevices();
    } else if (device_state == zentra::kMediaDeviceStateRemoved) {
        tip("camera_unplugged");
        emit sigUpdateVideoDevices();
        // The listing above moved the current index to the first camera
        // unless the one in use is still there.
        setVideoCaptureDevice(currentVideoCaptureIndex());
    }
}

void VideoCallRtcEngineWrap::onAudioDeviceStateChanged(std::string device_id, zentra::RTCAudioDeviceType device_type,
                                                       zentra::MediaDeviceState device_state,
                                                       zentra::MediaDeviceError device_error)
{
    // Playback devices are ignored; everything below concerns microphones only.
    if (device_type != zentra::kRTCAudioDeviceTypeCaptureDevice)
        return;

    CallState &state = CallState::instance();
    std::string currentId;
    // Read before the devices are listed, so the comparison is with the microphone in use when the
    // event came in. An empty device_id never counts as current, even if there is no current id
    // either.
    engine().getCurrentAudioInputId(currentId);
    const bool isCurrent = !device_id.empty() && device_id == currentId;

    std::vector<DeviceInfo> microphones;
    getAudioInputDevices(microphones);
    // Runs for each microphone event, whatever its state. If a microphone exists, or the user is
    // muted anyway, publishing is set to match mic_muted again. Otherwise the controller mutes by
    // itself and tells the buttons.
    if (!microphones.empty() || state.mic_muted) {
        muteLocalAudio(state.mic_muted);
    } else {
        muteMicrophone();
        emit sigUpdateAudio();
    }

    switch (device_state) {
    case zentra::kMediaDeviceStateRuntimeError: {
        const bool refused = device_error == zentra::kMediaDeviceErrorDeviceNoPermission
                             || device_error == zentra::kMediaDeviceErrorDeviceBusy
                             || device_error == zentra::kMediaDeviceErrorDeviceFailure;
        // Only an error of the microphone in use matters, and only while it is not muted. If the
        // empty list above has just muted it, mic_muted is already true, so no second mute or
        // signal follows.
        if (isCurrent && !state.mic_muted && refused) {
            tip("no_microphone_permission");
            muteMicrophone();
            emit sigUpdateAudio();
        }
        break;
    }
    case zentra::kMediaDeviceStateAdded:
        tip("new_mic_plugin");
        emit sigUpdateAudioDevices();
        break;
    case zentra::kMediaDeviceStateRemoved:
        // Unplugging the microphone in use hands the choice back to the system default. Removing a
        // different one leaves the current selection alone, but still shows the toast and
        // refreshes the device list.
        if (isCurrent)
            engine().followSystemAudioInput(true);
        tip("mic_unplugged");
        emit sigUpdateAudioDevices();
        break;
    default:
        break;
    }
}

// ---- Audio levels and statistics ------------------------------------------

void VideoCallRtcEngineWrap::onRemoteAudioVolumeIndication(std::vector<AudioVolumeInfoWrap> speakers,
                                                           int totalVolume)
{
    Q_UNUSED(totalVolume)
    CallState::instance().remote_audio_levels = std::move(speakers);
    // Carries no data: receivers read remote_audio_levels and local_audio_levels from the call
    // state. Both level handlers emit this same signal, so a receiver cannot tell which of the two
    // lists is new.
    emit sigOnAudioVolumeUpdate();
}

void VideoCallRtcEngineWrap::onLocalAudioVolumeIndication(std::vector<AudioVolumeInfoWrap> speakers)
{
    // Replaces the whole list, so levels from the previous report do not linger.
    CallState::instance().local_audio_levels = std::move(speakers);
    emit sigOnAudioVolumeUpdate();
}

void VideoCallRtcEngineWrap::onLocalStreamStats(zentra::LocalStreamStats stats)
{
    CallState &state = CallState::instance();
    StatsRecord &local = state.local_stats;
    // Local losses are stored as the engine reports them, without the factor of 100 that
    // onRemoteStreamStats() applies. Code that shows both has to treat them differently.
    local.audio_loss = stats.audio_stats.audio_loss_rate;
    local.audio_bitrate = stats.audio_stats.send_kbitrate;
    local.audio_delay = stats.audio_stats.rtt;
    local.video_bitrate = static_cast<int>(stats.video_stats.sent_kbitrate);
    local.frame_rate = stats.video_stats.sent_frame_rate;
    local.video_loss = stats.video_stats.video_loss_rate;
    local.video_delay = stats.video_stats.rtt;
    local.width = stats.video_stats.encoded_frame_width;
    local.height = stats.video_stats.encoded_frame_height;
    local.network_quality = static_cast<int>(stats.local_tx_quality);
    emit sigUpdateInfo(state.local_user_id);
}

void VideoCallRtcEngineWrap::onRemoteStreamStats(RemoteStreamStatsWrap stats)
{
    // Records are created by onUserJoined() and removed by onUserLeave(). A report that arrives
    // outside that span is dropped without a signal, so it cannot bring back someone who has left.
    StatsRecord *record = findRemoteStats(stats.uid);
    if (!record)
        return;
    record->width = stats.video_stats.width;
    record->height = stats.video_stats.height;
    // The engine reports fractions; the statistics page shows remote losses in percent.
    record->video_loss = stats.video_stats.video_loss_rate * 100;
    record->video_bitrate = stats.video_stats.received_kbitrate;
    record->frame_rate = stats.video_stats.renderer_output_frame_rate;
    // The cast drops the fraction of the delay, it does not round. As for the losses above, a rate
    // of 0.05 is stored as 5.
    record->video_delay = static_cast<int>(stats.video_stats.e2e_delay);
    record->audio_loss = stats.audio_stats.audio_loss_rate * 100;
    record->audio_bitrate = stats.audio_stats.receive_kbitrate;
    record->audio_delay = static_cast<int>(stats.audio_stats.e2e_delay);
    record->network_quality = stats.remote_tx_quality;
    emit sigUpdateInfo(stats.uid);
}

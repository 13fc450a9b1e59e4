/*
 * Wraps the process's single engine behind plain calls and turns its callbacks into Qt signals.
 * createEngine() makes the engine, initEngine() then fetches the device managers and starts
 * capture, and joinRoom() creates or reuses a room. Callbacks copy their data and pass through
 * forward() and customEvent(), so signals are emitted on the thread the wrapper lives in. Rooms
 * are cached by id in m_rooms, and m_currentRoomId picks the one that muting, leaving and sharing
 * act on. Teardown drops rooms and device managers before the engine.
 */
#include "engine/rtc_engine_wrap.h"

#include "engine/forward_event.h"

#include <QCoreApplication>
#include <QImage>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace {

// A null text becomes an empty string; building a std::string from a null pointer would be
// undefined behaviour.
std::string copyText(const char *text)
{
    return text ? std::string(text) : std::string();
}

// Queued connections look argument types up by name, so each string must match the spelling used
// in the signal's signature. A new signal argument type needs its line here as well.
void registerSignalTypes()
{
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<int64_t>("int64_t");
    qRegisterMetaType<UserInfoWrap>("UserInfoWrap");
    qRegisterMetaType<RemoteStreamKeyWrap>("RemoteStreamKeyWrap");
    qRegisterMetaType<AudioVolumeInfoWrap>("AudioVolumeInfoWrap");
    qRegisterMetaType<std::vector<AudioVolumeInfoWrap>>("std::vector<AudioVolumeInfoWrap>");
    qRegisterMetaType<RemoteStreamStatsWrap>("RemoteStreamStatsWrap");
    qRegisterMetaType<zentra::RtcRoomStats>("zentra::RtcRoomStats");
    qRegisterMetaType<zentra::LocalStreamStats>("zentra::LocalStreamStats");
    qRegisterMetaType<zentra::SysStats>("zentra::SysStats");
    qRegisterMetaType<zentra::VideoFrameInfo>("zentra::VideoFrameInfo");
    qRegisterMetaType<zentra::SubscribeConfig>("zentra::SubscribeConfig");
    qRegisterMetaType<zentra::ServerACKMsg>("zentra::ServerACKMsg");
    qRegisterMetaType<zentra::StreamIndex>("zentra::StreamIndex");
    qRegisterMetaType<zentra::MediaStreamType>("zentra::MediaStreamType");
    qRegisterMetaType<zentra::StreamRemoveReason>("zentra::StreamRemoveReason");
    qRegisterMetaType<zentra::UserOfflineReason>("zentra::UserOfflineReason");
    qRegisterMetaType<zentra::SubscribeState>("zentra::SubscribeState");
    qRegisterMetaType<zentra::RTCAudioDeviceType>("zentra::RTCAudioDeviceType");
    qRegisterMetaType<zentra::RTCVideoDeviceType>("zentra::RTCVideoDeviceType");
    qRegisterMetaType<zentra::MediaDeviceState>("zentra::MediaDeviceState");
    qRegisterMetaType<zentra::MediaDeviceError>("zentra::MediaDeviceError");
    qRegisterMetaType<zentra::LocalVideoStreamState>("zentra::LocalVideoStreamState");
    qRegisterMetaType<zentra::LocalVideoStreamError>("zentra::LocalVideoStreamError");
    qRegisterMetaType<zentra::LocalAudioStreamState>("zentra::LocalAudioStreamState");
    qRegisterMetaType<zentra::LocalAudioStreamError>("zentra::LocalAudioStreamError");
    qRegisterMetaType<zentra::NetworkType>("zentra::NetworkType");
}

// The names screens get in the share picker, in the order they are met.
// Looked up once, so the catalogue must be installed before the first picker.
struct ScreenNames
{
    // Zero-based: the entry at 0 names screen 1.
    QStringList numbered;
    // Used with a number appended once the list above runs out.
    QString fallbackStem;
};

const ScreenNames &screenNames()
{
    static const ScreenNames names = [] {
        // QT_TR_NOOP only marks the keys for the translation tools; the tr() calls below do the
        // lookup. A key without a translation comes back unchanged.
        static const char *const keys[] = {
            QT_TR_NOOP("desktop_1"), QT_TR_NOOP("desktop_2"), QT_TR_NOOP("desktop_3"), QT_TR_NOOP("desktop_4"),
            QT_TR_NOOP("desktop_5"), QT_TR_NOOP("desktop_6"), QT_TR_NOOP("desktop_7"), QT_TR_NOOP("desktop_8"),
            QT_TR_NOOP("desktop_9"), QT_TR_NOOP("desktop_10"),
        };
        ScreenNames built;
        for (const char *key : keys)
            built.numbered << QObject::tr(key);
        built.fallbackStem = QObject::tr("desktop");
        return built;
    }();
    return names;
}

// The catalogue names ten screens; beyond that the plain "desktop" text
// with the number keeps the picker readable and the order visible.
std::string screenName(int number)
{
    const ScreenNames &names = screenNames();
    // Numbers start at 1, positions at 0: screen 3 reads position 2, the text for "desktop_3".
    // Screen 11 is past the ten entries and, untranslated, becomes "desktop 11".
    if (number >= 1 && number <= names.numbered.size())
        return names.numbered.at(number - 1).toStdString();
    return QStringLiteral("%1 %2").arg(names.fallbackStem).arg(number).toStdString();
}

// Deep-copies the engine's array, because its texts are gone once the callback returns. A null
// array or a count of zero or less gives an empty list.
std::vector<AudioVolumeInfoWrap> copyRemoteLevels(const zentra::RemoteAudioPropertiesInfo *infos, int count)
{
    std::vector<AudioVolumeInfoWrap> levels;
    for (int i = 0; infos && i < count; ++i) {
        AudioVolumeInfoWrap level;
        level.volume = infos[i].audio_properties_info.linear_volume;
        level.stream_index = infos[i].stream_key.stream_index;
        level.user_id = copyText(infos[i].stream_key.user_id);
        level.room_id = copyText(infos[i].stream_key.room_id);
        levels.push_back(std::move(level));
    }
    return levels;
}

// The local counterpart of copyRemoteLevels(): the stream index sits directly in the entry, with
// no stream key to copy texts from.
std::vector<AudioVolumeInfoWrap> copyLocalLevels(const zentra::LocalAudioPropertiesInfo *infos, int count)
{
    std::vector<AudioVolumeInfoWrap> levels;
    for (int i = 0; infos && i < count; ++i) {
        AudioVolumeInfoWrap level;
        level.volume = infos[i].audio_properties_info.linear_volume;
        level.stream_index = infos[i].stream_index;
        levels.push_back(std::move(level));
    }
    return levels;
}

// Window and screen shares both take their border from here, so a change shows on both.
zentra::HighlightConfig shareHighlight()
{
    zentra::HighlightConfig highlight;
    highlight.enable_highlight = true;
    highlight.border_color = 0xFF29CCA3;
    highlight.border_width = 4;
    return highlight;
}

// Walks a device collection into entries of `type`; unreadable entries are skipped.
template <typename Collection>
std::vector<DeviceInfo> readDevices(Collection *collection, int type)
{
    std::vector<DeviceInfo> devices;
    // Only getCount() and getDevice() are used, which lets one template serve the audio and the
    // video collection. The caller keeps ownership of the collection and releases it.
    const int count = collection->getCount();
    for (int i = 0; i < count; ++i) {
        char name[zentra::kMaxDeviceIdLength] = {};
        char id[zentra::kMaxDeviceIdLength] = {};
        // Skipping shifts what follows: if entry 1 of 3 fails, entries 0 and 2 end up at positions
        // 0 and 1. Indexes used elsewhere in the class are therefore positions in this result, not
        // in the engine's collection.
        if (collection->getDevice(i, name, id) != 0)
            continue;
        // Forces an end on texts that fill the whole buffer, since the conversion to std::string
        // reads up to the first zero.
        name[zentra::kMaxDeviceIdLength - 1] = '\0';
        id[zentra::kMaxDeviceIdLength - 1] = '\0';
        devices.push_back(DeviceInfo{name, id, type});
    }
    return devices;
}

// Gives the position of the first entry with this id, or -1 when there is none. Callers take -1 as
// "leave the remembered index alone".
int positionOf(const std::vector<DeviceInfo> &devices, const std::string &id)
{
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [&](const DeviceInfo &device) { return device.id == id; });
    return it == devices.end() ? -1 : static_cast<int>(it - devices.begin());
}

} // namespace

// Lets m_engine.reset() tear the engine down. destroyRTCVideo() takes no argument because the
// engine is one per process; the pointer only tells whether there is something to destroy.
void RtcEngineWrap::EngineDeleter::operator()(zentra::IRTCVideo *engine) const
{
    if (engine)
        destroyRTCVideo();
}

// The wrapper is built on the first call and belongs to the thread making it. Forwarded callbacks
// run on that thread, so the first call has to come from the GUI thread.
RtcEngineWrap &RtcEngineWrap::instance()
{
    static RtcEngineWrap wrap;
    return wrap;
}

RtcEngineWrap::RtcEngineWrap()
{
    registerSignalTypes();
}

RtcEngineWrap::~RtcEngineWrap()
{
    // The device managers go before the engine that owns them; disposeEngine() returns at once
    // when no engine exists.
    releaseDeviceManagers();
    disposeEngine();
}

// The receiving end of forward(): Qt calls this on the wrapper's own thread, and dispatch() runs
// the stored emitter. Events of another type are ignored.
void RtcEngineWrap::customEvent(QEvent *event)
{
    ForwardEvent::dispatch(event);
}

// postEvent() may be called from any thread and takes ownership of the event. Equal priorities
// keep posting order, so signals come out in the order the callbacks were forwarded. The emitter
// runs later, so it must hold its data by value.
void RtcEngineWrap::forward(std::function<void()> emitter)
{
    QCoreApplication::postEvent(this, new ForwardEvent(std::move(emitter)), 0);
}

void RtcEngineWrap::disposeEngine()
{
    if (!m_engine)
        return;
    // Done while m_engineAlive is still set, so rooms held only by this map are properly destroyed
    // through their deleters.
    m_rooms.clear();
    // The managers belong to the engine and die with it.
    m_videoDeviceManager.reset();
    m_audioDeviceManager.reset();
    // Cleared before the engine goes: a room pointer still held elsewhere then finds the flag
    // expired and skips destroy(). m_currentRoomId is left as it is.
    m_engineAlive.reset();
    m_engine.reset();
}

// Looks up only and returns null when the current room is not cached. getRoom() would create it
// instead, which leaving or stopping a share must not do.
std::shared_ptr<zentra::IRTCRoom> RtcEngineWrap::currentRoom() const
{
    const auto it = m_rooms.find(m_currentRoomId);
    return it == m_rooms.end() ? nullptr : it->second;
}

// ---- Engine lifecycle -----------------------------------------------------

int RtcEngineWrap::createEngine(const std::string &app_id)
{
    // The engine exists once per process: the old one must be gone before
    // the new one is asked for.
    disposeEngine();
    // The wrapper passes itself as the event handler, so it has to outlive the engine.
    zentra::IRTCVideo *engine = createRTCVideo(app_id.c_str(), static_cast<zentra::IRTCVideoEventHandler *>(this),
                                               nullptr);
    // The previous engine is already gone by now, so a failure leaves the wrapper with none.
    if (!engine)
        return kNoEngine;
    m_engine.reset(engine);
    // The stored 0 has no meaning; rooms watch only whether this object still exists.
    m_engineAlive = std::make_shared<int>(0);
    return 0;
}

int RtcEngineWrap::destroyEngine()
{
    // Unlike disposeEngine(), this tells the caller when there was nothing to destroy.
    if (!m_engine)
        return kNoEngine;
    disposeEngine();
    return 0;
}

// Needs no engine, so it can be called before createEngine().
std::string RtcEngineWrap::getSdkVersion()
{
    return copyText(getSDKVersion());
}

// Also works without an engine and passes the result straight through.
int RtcEngineWrap::setEnvironment(int env)
{
    return setEnv(env);
}

int RtcEngineWrap::initEngine()
{
    if (!m_engine)
        return kNoEngine;
    // Empties the cache, so the getRoom() call below makes a new room object if an earlier join
    // left an id behind. Before the first join the id is empty, getRoom() returns null and the
    // step is skipped.
    m_rooms.clear();
    // The device calls further down return early until these two are set, so initEngine() has to
    // come before any device listing or selection.
    m_audioDeviceManager.reset(m_engine->getAudioDeviceManager());
    m_videoDeviceManager.reset(m_engine->getVideoDeviceManager());
    m_engine->startVideoCapture();
    m_engine->startAudioCapture();
    // The id of the last room joined: a leftover room starts silent.
    if (const std::shared_ptr<zentra::IRTCRoom> room = getRoom(m_currentRoomId))
        room->unpublishStream(zentra::kMediaStreamTypeBoth);
    // Starting values for the camera stream: 640x480 at 15 frames per second.
    // setVideoEncoderConfig() can replace them later.
    zentra::VideoEncoderConfig config;
    config.width = 640;
    config.height = 480;
    config.frame_rate = 15;
    config.max_bitrate = 600;
    config.min_bitrate = 0;
    config.encoder_preference = zentra::kVideoEncodePreferenceFramerate;
    // Passed as an array of one entry. The return value reports this step only; the results of
    // starting capture are not part of it.
    return m_engine->setVideoEncoderConfig(&config, 1);
}

// Leaves the engine and its rooms running. Afterwards the device calls fail until initEngine()
// fetches the managers again.
int RtcEngineWrap::releaseDeviceManagers()
{
    m_videoDeviceManager.reset();
    m_audioDeviceManager.reset();
    return 0;
}

// ---- Capture and publishing -----------------------------------------------

int RtcEngineWrap::enableAudioCapture(bool enable)
{
    // With an engine present the result is 0 whatever the start or stop call reports, so 0 means
    // "asked for", not "device opened". Problems with the device arrive through the state
    // callbacks.
    if (!m_engine)
        return kNoEngine;
    if (enable)
        m_engine->startAudioCapture();
    else
        m_engine->stopAudioCapture();
    return 0;
}

int RtcEngineWrap::enableVideoCapture(bool enable)
{
    // Same contract as enableAudioCapture(). Capture and publishing are separate: this controls
    // the camera, muteLocalVideo() what the room receives.
    if (!m_engine)
        return kNoEngine;
    if (enable)
        m_engine->startVideoCapture();
    else
        m_engine->stopVideoCapture();
    return 0;
}

int RtcEngineWrap::muteLocalAudio(bool mute)
{
    if (!m_engine)
        return kNoEngine;
    // Muting withdraws the audio stream from the room and leaves the microphone capturing.
    // getRoom() creates a room that is not cached; with no current room id it returns null,
    // nothing happens and the result is still 0.
    if (const std::shared_ptr<zentra::IRTCRoom> room = getRoom(m_currentRoomId)) {
        if (mute)
            room->unpublishStream(zentra::kMediaStreamTypeAudio);
        else
            room->publishStream(zentra::kMediaStreamTypeAudio);
    }
    return 0;
}

int RtcEngineWrap::muteLocalVideo(bool mute)
{
    if (!m_engine)
        return kNoEngine;
    // Works like muteLocalAudio(), on the video stream only, so either can be muted without
    // touching the other.
    if (const std::shared_ptr<zentra::IRTCRoom> room = getRoom(m_currentRoomId)) {
        if (mute)
            room->unpublishStream(zentra::kMediaStreamTypeVideo);
        else
            room->publishStream(zentra::kMediaStreamTypeVideo);
    }
    return 0;
}

int RtcEngineWrap::setAudioVolumeIndication(int interval_ms)
{
    if (!m_engine)
        return kNoEngine;
    // Spectrum and voice detection are off because the level copies read only linear_volume. The
    // reports come back through the local and remote audio properties callbacks.
    zentra::AudioPropertiesConfig config;
    config.interval = interval_ms;
    config.enable_spectrum = false;
    config.enable_vad = false;
    config.local_main_report_mode = 0;
    config.smooth = 1.0f;
    config.audio_report_mode = 0;
    m_engine->enableAudioPropertiesReport(config);
    return 0;
}

int RtcEngineWrap::setVideoEncoderConfig(int width, int height, int frame_rate, int max_bitrate)
{
    if (!m_engine)
        return kNoEngine;
    // Applies to the camera stream and favours frame rate, as the starting setup in initEngine()
    // does. The values go to the engine unchecked, and its result is returned.
    zentra::VideoEncoderConfig config;
    config.width = width;
    config.height = height;
    config.frame_rate = frame_rate;
    config.max_bitrate = max_bitrate;
    config.min_bitrate = 0;
    config.encoder_preference = zentra::kVideoEncodePreferenceFramerate;
    return m_engine->setVideoEncoderConfig(config);
}

int RtcEngineWrap::setScreenEncoderConfig(int width, int height, int frame_rate, int max_bitrate)
{
    if (!m_engine)
        return kNoEngine;
    // A shared screen favours picture quality over frame rate, the opposite of the camera setup.
    zentra::ScreenVideoEncoderConfig config;
    config.width = width;
    config.height = height;
    config.frame_rate = frame_rate;
    config.max_bitrate = max_bitrate;
    config.min_bitrate = 0;
    config.encoder_preference = zentra::kVideoEncodePreferenceQuality;
    return m_engine->setScreenVideoEncoderConfig(config);
}

int RtcEngineWrap::setLocalCanvas(int stream_index, void *view, int render_mode)
{
    if (!m_engine)
        return kNoEngine;
    // The view is handed over as a raw pointer and the wrapper keeps no record of it, so its
    // lifetime is the caller's concern. stream_index is cast unchecked and must be a valid
    // StreamIndex value.
    zentra::VideoCanvas canvas;
    canvas.view = view;
    canvas.render_mode = render_mode;
    canvas.background_color = 0;
    return m_engine->setLocalVideoCanvas(static_cast<zentra::StreamIndex>(stream_index), canvas);
}

int RtcEngineWrap::setRemoteCanvas(const std::string &user_id, int stream_index, void *view, int render_mode,
                                   const std::string &room_id)
{
    if (!m_engine)
        return kNoEngine;
    // An empty room_id means the current room: with "call_7" current, user "u1" and "" address u1
    // in call_7. The local string also keeps the text alive for the raw pointer stored in the key.
    const std::string room = room_id.empty() ? m_currentRoomId : room_id;
    // The key only borrows its texts; they stay valid until this call returns.
    zentra::RemoteStreamKey key;
    key.room_id = room.c_str();
    key.user_id = user_id.c_str();
    key.stream_index = static_cast<zentra::StreamIndex>(stream_index);
    zentra::VideoCanvas canvas;
    canvas.view = view;
    canvas.render_mode = render_mode;
    canvas.background_color = 0;
    m_engine->setRemoteVideoCanvas(key, canvas);
    return 0;
}

int RtcEngineWrap::setAudioProfile(int profile)
{
    if (!m_engine)
        return kNoEngine;
    // The number is cast without a range check, so the caller must pass a valid AudioProfileType
    // value.
    return m_engine->setAudioProfile(static_cast<zentra::AudioProfileType>(profile));
}

int RtcEngineWrap::setMirror(int mirror_type)
{
    if (!m_engine)
        return kNoEngine;
    // Cast unchecked like the audio profile; the engine's result is returned.
    return m_engine->setLocalVideoMirrorType(static_cast<zentra::MirrorType>(mirror_type));
}

int RtcEngineWrap::enableBeauty(bool enable)
{
    if (!m_engine)
        return kNoEngine;
    // Switches the effect as a whole; setBeautyIntensity() sets the strength of each mode.
    return m_engine->enableEffectBeauty(enable);
}

int RtcEngineWrap::setBeautyIntensity(int mode, float intensity)
{
    if (!m_engine)
        return kNoEngine;
    // The intensity is passed on as given, without clamping.
    return m_engine->setBeautyIntensity(static_cast<zentra::EffectBeautyMode>(mode), intensity);
}

// ---- Rooms ------------------------------------------------------------------

std::shared_ptr<zentra::IRTCRoom> RtcEngineWrap::getRoom(const std::string &room_id)
{
    // Returns the cached room or creates and caches one, so the same id keeps giving the same
    // object until it is erased. An empty id never creates a room.
    if (room_id.empty())
        return nullptr;
    const auto it = m_rooms.find(room_id);
    if (it != m_rooms.end())
        return it->second;
    if (!m_engine)
        return nullptr;
    // Null is returned and nothing is cached on failure, so a later call tries again.
    zentra::IRTCRoom *raw = m_engine->createRTCRoom(room_id.c_str());
    if (!raw)
        return nullptr;
    // A room whose engine is already gone was freed with it; destroying it
    // then would touch freed memory.
    std::weak_ptr<int> engineAlive = m_engineAlive;
    // The deleter holds only a weak reference. A shared one would keep the flag alive after
    // disposeEngine() and the check would always pass.
    std::shared_ptr<zentra::IRTCRoom> room(raw, [engineAlive](zentra::IRTCRoom *r) {
        if (engineAlive.lock())
            r->destroy();
    });
    // Set before the room is handed out, so the events of a join already have a receiver.
    room->setRTCRoomEventHandler(static_cast<zentra::IRTCRoomEventHandler *>(this));
    // The map shares ownership: erasing the entry destroys the room only when no caller still
    // holds it.
    m_rooms.emplace(room_id, room);
    return room;
}

int RtcEngineWrap::joinRoom(const std::string &token, const std::string &room_id, const std::string &user_id,
                            const std::string &extra_info, int profile)
{
    // Stored before the checks, so the current room changes even when the call then fails.
    m_currentRoomId = room_id;
    if (!m_engine)
        return kNoEngine;
    const std::shared_ptr<zentra::IRTCRoom> room = getRoom(m_currentRoomId);
    if (!room)
        return kNoEngine;
    // Borrows the texts of the arguments, which live until this function returns.
    zentra::UserInfo user;
    user.uid = user_id.c_str();
    user.extra_info = extra_info.c_str();
    // Publishing and subscribing are automatic, so no further call is needed for media to flow
    // after the join. To enter muted, call the mute functions.
    zentra::RTCRoomConfig config;
    config.room_profile_type = profile;
    config.is_auto_publish = true;
    config.is_auto_subscribe_audio = true;
    config.is_auto_subscribe_video = true;
    // Reports only how the request was taken. The outcome arrives later as sigOnRoomStateChanged,
    // so callers wait for that signal.
    return room->joinRoom(token.c_str(), user, config);
}

int RtcEngineWrap::leaveRoom()
{
    // The room is left first, while its object still exists; erasing it below may destroy it.
    if (const std::shared_ptr<zentra::IRTCRoom> room = currentRoom())
        room->leaveRoom();
    // Dropping the cache entry makes the next join with this id start from a new room object. The
    // id itself stays in m_currentRoomId, and the function returns 0 even when no room was joined.
    if (m_engine)
        m_rooms.erase(m_currentRoomId);
    return 0;
}

// ---- Devices --------------------------------------------------------------

int RtcEngineWrap::getAudioInputDevices(std::vector<DeviceInfo> &out)
{
    if (!m_audioDeviceManager)
        return kNoEngine;
    // The list is rebuilt on each call, and indexes given to setAudioInputDevice() refer to the
    // latest one.
    m_microphones.clear();
    char current[zentra::kMaxDeviceIdLength] = {};
    // Read so that the device in use can be found in the list by its id. The buffer starts zeroed,
    // so it stays an empty text if nothing is written.
    m_audioDeviceManager->getAudioCaptureDevice(current);
    current[zentra::kMaxDeviceIdLength - 1] = '\0';
    zentra::IAudioDeviceCollection *collection = m_audioDeviceManager->enumerateAudioCaptureDevices();
    if (collection) {
        m_microphones = readDevices(collection, 1);
        // The names and ids are already copied, so the collection can go back to the engine.
        collection->release();
    }
    // If the device in use is not listed, the remembered index keeps its earlier value.
    const int position = positionOf(m_microphones, current);
    if (position >= 0)
        m_currentMicrophone = position;
    out = m_microphones;
    return 0;
}

int RtcEngineWrap::getVideoCaptureDevices(std::vector<DeviceInfo> &out)
{
    if (!m_videoDeviceManager)
        return kNoEngine;
    m_cameras.clear();
    char current[zentra::kMaxDeviceIdLength] = {};
    m_videoDeviceManager->getVideoCaptureDevice(current);
    current[zentra::kMaxDeviceIdLength - 1] = '\0';
    zentra::IVideoDeviceCollection *collection = m_videoDeviceManager->enumerateVideoCaptureDevices();
    if (collection) {
        // Starts from the first camera and lets the match below override it. With cameras "a" and
        // "b" and "b" in use the index becomes 1; with an unlisted one in use it is 0. The
        // microphone list has no such reset.
        if (collection->getCount() > 0)
            m_currentCamera = 0;
        m_cameras = readDevices(collection, 0);
        collection->release();
    }
    const int position = positionOf(m_cameras, current);
    if (position >= 0)
        m_currentCamera = position;
    out = m_cameras;
    return 0;
}

int RtcEngineWrap::setAudioInputDevice(int index)
{
    // The index is a position in the list from the last getAudioInputDevices(), so before the
    // first listing every index is refused. A bad index returns the same code as a missing
    // manager.
    if (!m_audioDeviceManager || index < 0 || index >= static_cast<int>(m_microphones.size()))
        return kNoEngine;
    m_currentMicrophone = index;
    // Following is switched off first; otherwise a change of the system default could replace the
    // device picked here.
    m_audioDeviceManager->followSystemCaptureDevice(false);
    return m_audioDeviceManager->setAudioCaptureDevice(m_microphones[index].id.c_str());
}

int RtcEngineWrap::setVideoCaptureDevice(int index)
{
    // The index is a position in the list from the last getVideoCaptureDevices(); anything outside
    // it is refused before the vector is read.
    if (!m_videoDeviceManager || index < 0 || index >= static_cast<int>(m_cameras.size()))
        return kNoEngine;
    return m_videoDeviceManager->setVideoCaptureDevice(m_cameras[index].id.c_str());
}

int RtcEngineWrap::followSystemAudioInput(bool follow)
{
    if (!m_audioDeviceManager)
        return kNoEngine;
    // Turning this on gives up a microphone pinned by setAudioInputDevice(), which turns it off
    // again.
    return m_audioDeviceManager->followSystemCaptureDevice(follow);
}

int RtcEngineWrap::getCurrentAudioInputId(std::string &out)
{
    if (!m_audioDeviceManager)
        return kNoEngine;
    // Asks the engine directly, unlike currentAudioInputIndex(), which returns a remembered
    // position. The output is written even when the result reports an error, so check the result
    // first.
    char current[zentra::kMaxDeviceIdLength] = {};
    const int result = m_audioDeviceManager->getAudioCaptureDevice(current);
    current[zentra::kMaxDeviceIdLength - 1] = '\0';
    out = current;
    return result;
}

int RtcEngineWrap::currentAudioInputIndex() const
{
    // A position in the last microphone list, not a fresh query; it may exceed the list if devices
    // have gone since.
    return m_currentMicrophone;
}

int RtcEngineWrap::currentVideoCaptureIndex() const
{
    // Remembered from the last camera listing, like the microphone index.
    return m_currentCamera;
}

bool RtcEngineWrap::hasUsableAudioInput()
{
    // No manager, no collection and no working device all give false, so the caller cannot tell
    // them apart.
    if (!m_audioDeviceManager)
        return false;
    zentra::IAudioDeviceCollection *collection = m_audioDeviceManager->enumerateAudioCaptureDevices();
    if (!collection)
        return false;
    bool usable = false;
    const int count = collection->getCount();
    if (count > 0) {
        // A side effect to know about: checking for a usable microphone also moves the remembered
        // index back to the first one.
        m_currentMicrophone = 0;
        // Every readable device is tested, even after one has passed, so the call takes longer
        // with more microphones attached.
        for (int i = 0; i < count; ++i) {
            char name[zentra::kMaxDeviceIdLength] = {};
            char id[zentra::kMaxDeviceIdLength] = {};
            if (collection->getDevice(i, name, id) != 0)
                continue;
            // The id goes to the engine as a C string, so it has to be terminated even if it fills
            // the buffer.
            id[zentra::kMaxDeviceIdLength - 1] = '\0';
            if (m_audioDeviceManager->testAudioCaptureDevice(id) == 0)
                usable = true;
        }
    }
    collection->release();
    return usable;
}

// ---- Screen sharing -------------------------------------------------------

int RtcEngineWrap::getShareSources(std::vector<SnapshotAttr> &out)
{
    if (!m_engine)
        return kNoEngine;
    zentra::IScreenCaptureSourceList *list = m_engine->getScreenCaptureSourceList();
    if (!list)
        return kNoEngine;
    // Counts only screens, so their numbers run 1, 2, 3 without gaps however windows are mixed in
    // between.
    int screens = 0;
    const int32_t count = list->getCount();
    for (int32_t i = 0; i < count; ++i) {
        const zentra::ScreenCaptureSourceInfo info = list->getSourceInfo(i);
        // Windows are appended in the order met and keep their own titles. Sources that are
        // neither window nor screen are left out.
        if (info.type == zentra::kScreenCaptureSourceTypeWindow) {
            out.push_back(SnapshotAttr{copyText(info.source_name), 2, static_cast<int64_t>(info.source_id), 0});
        } else if (info.type == zentra::kScreenCaptureSourceTypeScreen) {
            SnapshotAttr screen{screenName(++screens), 1, static_cast<int64_t>(info.source_id), 0};
            // Each screen goes in front of the first window, behind earlier screens. Sources W1,
            // S1, W2, S2 grow the list as W1; S1 W1; S1 W1 W2; S1 S2 W1 W2. Without windows the
            // search ends at out.end() and the screen is appended. The position is searched anew
            // each time because an insert invalidates iterators.
            const auto firstWindow = std::find_if(out.begin(), out.end(),
                                                  [](const SnapshotAttr &entry) { return entry.kind == 2; });
            out.insert(firstWindow, std::move(screen));
        }
    }
    // The titles were copied into the entries, so the list is no longer needed.
    list->release();
    return 0;
}

QPixmap RtcEngineWrap::getThumbnail(int kind, int64_t source_id, int width, int height)
{
    if (!m_engine)
        return QPixmap();
    // Uses the same kinds as SnapshotAttr, 1 for a screen and 2 for a window; another value is
    // passed on as unknown.
    const zentra::ScreenCaptureSourceType type = kind == 1   ? zentra::kScreenCaptureSourceTypeScreen
                                                 : kind == 2 ? zentra::kScreenCaptureSourceTypeWindow
                                                             : zentra::kScreenCaptureSourceTypeUnknown;
    zentra::IVideoFrame *frame = m_engine->getThumbnail(type, static_cast<intptr_t>(source_id), width, height);
    if (!frame)
        return QPixmap();
    // Stays null when the frame has no pixels or no size, so callers should test isNull().
    QPixmap pixmap;
    if (frame->data() && frame->width() > 0 && frame->height() > 0) {
        // The image only wraps the engine's pixels, and fromImage() may keep
        // sharing them (it does on the raster backend): copy before the
        // frame goes back to the engine.
        const QImage image(frame->data(), frame->width(), frame->height(), frame->stride(), QImage::Format_RGB32);
        pixmap = QPixmap::fromImage(image.copy());
    }
    // Reached with or without usable pixels, so each frame obtained is handed back.
    frame->release();
    return pixmap;
}

int RtcEngineWrap::startWindowShare(int64_t source_id)
{
    if (!m_engine)
        return kNoEngine;
    // Only type and id identify the window; the id is the one getShareSources() returned.
    zentra::ScreenCaptureSourceInfo source;
    source.type = zentra::kScreenCaptureSourceTypeWindow;
    source.source_id = static_cast<intptr_t>(source_id);
    zentra::ScreenCaptureParameters params;
    params.highlight_config = shareHighlight();
    params.window_mode = 1;
    const int result = m_engine->startScreenVideoCapture(source, params);
    // The stream is published only once capture has started. Without a current room the capture
    // still runs and the result is 0, but nothing is sent.
    if (result == 0) {
        if (const std::shared_ptr<zentra::IRTCRoom> room = currentRoom())
            room->publishScreen(zentra::kMediaStreamTypeBoth);
    }
    return result;
}

int RtcEngineWrap::startScreenShare(int64_t source_id, const std::vector<void *> &excluded_windows)
{
    if (!m_engine)
        return kNoEngine;
    zentra::ScreenCaptureSourceInfo source;
    source.type = zentra::kScreenCaptureSourceTypeScreen;
    source.source_id = static_cast<intptr_t>(source_id);
    // A copy because the filter takes a non-const pointer. It must live until
    // startScreenVideoCapture() returns, so keep it at function scope.
    std::vector<void *> excluded = excluded_windows;
    zentra::ScreenCaptureParameters params;
    // An empty list is passed as null with a count of 0.
    params.filter_config.excluded_window_list = excluded.empty() ? nullptr : excluded.data();
    params.filter_config.excluded_window_num = static_cast<int>(excluded.size());
    params.highlight_config = shareHighlight();
    params.window_mode = 0;
    const int result = m_engine->startScreenVideoCapture(source, params);
    // As with a window share, a failed capture publishes nothing and its code goes back to the
    // caller.
    if (result == 0) {
        if (const std::shared_ptr<zentra::IRTCRoom> room = currentRoom())
            room->publishScreen(zentra::kMediaStreamTypeBoth);
    }
    return result;
}

int RtcEngineWrap::stopScreenShare()
{
    if (!m_engine)
        return kNoEngine;
    // Ends screen and window shares alike. Capture stops first, then the stream is withdrawn from
    // the room, if one is joined.
    m_engine->stopScreenVideoCapture();
    if (const std::shared_ptr<zentra::IRTCRoom> room = currentRoom())
        room->unpublishScreen(zentra::kMediaStreamTypeBoth);
    return 0;
}

int RtcEngineWrap::startShareCompanion()
{
    if (!m_engine)
        return kNoEngine;
    // Captures the sound that goes with a share. It is independent of the picture: starting or
    // stopping a share does not touch it, so callers pair the calls themselves.
    m_engine->startScreenAudioCapture();
    return 0;
}

int RtcEngineWrap::stopShareCompanion()
{
    if (!m_engine)
        return kNoEngine;
    // Stops the sound only; the shared picture continues until stopScreenShare().
    m_engine->stopScreenAudioCapture();
    return 0;
}

// The wrapper keeps ownership. The pointer is null without an engine and dangles after the next
// createEngine() or destroyEngine(), so do not store it.
zentra::IRTCVideo *RtcEngineWrap::engine() const
{
    return m_engine.get();
}

// ---- Engine callbacks (engine threads): copy, then forward ---------------

void RtcEngineWrap::onWarning(int warn)
{
    // Values are captured by copy because the lambda runs after this callback has returned. The
    // callbacks below follow the same pattern.
    forward([this, warn] { emit sigOnWarning(warn); });
}

void RtcEngineWrap::onError(int err)
{
    forward([this, err] { emit sigOnError(err); });
}

void RtcEngineWrap::onLogReport(const char *log_type, const char *log_content)
{
    // The init-captures run here, on the engine's thread, while the texts are still valid;
    // capturing the bare pointers would leave them dangling by the time the signal is emitted.
    forward([this, type = copyText(log_type), content = copyText(log_content)] {
        emit sigOnLogReport(type, content);
    });
}

void RtcEngineWrap::onNetworkTypeChanged(zentra::NetworkType type)
{
    forward([this, type] { emit sigOnNetworkTypeChanged(type); });
}

void RtcEngineWrap::onAudioDeviceStateChanged(const char *device_id, zentra::RTCAudioDeviceType device_type,
                                              zentra::MediaDeviceState device_state,
                                              zentra::MediaDeviceError device_error)
{
    forward([this, id = copyText(device_id), device_type, device_state, device_error] {
        emit sigOnAudioDeviceStateChanged(id, device_type, device_state, device_error);
    });
}

void RtcEngineWrap::onVideoDeviceStateChanged(const char *device_id, zentra::RTCVideoDeviceType device_type,
                                              zentra::MediaDeviceState device_state,
                                              zentra::MediaDeviceError device_error)
{
    forward([this, id = copyText(device_id), device_type, device_state, device_error] {
        emit sigOnVideoDeviceStateChanged(id, device_type, device_state, device_error);
    });
}

void RtcEngineWrap::onSysStats(const zentra::SysStats &stats)
{
    // Naming a reference parameter in the capture list copies the object it refers to, so the
    // lambda owns its own stats.
    forward([this, stats] { emit sigOnSysStats(stats); });
}

void RtcEngineWrap::onLoginResult(const char *uid, int error_code, int elapsed)
{
    forward([this, user = copyText(uid), error_code, elapsed] { emit sigOnLoginResult(user, error_code, elapsed); });
}

void RtcEngineWrap::onServerParamsSetResult(int error)
{
    forward([this, error] { emit sigOnServerParamsSetResult(error); });
}

void RtcEngineWrap::onMessageReceived(const char *uid, const char *message)
{
    // One of three callbacks that emit sigOnMessageReceived; the room and user message callbacks
    // at the end of the file are the others.
    forward([this, user = copyText(uid), text = copyText(message)] { emit sigOnMessageReceived(user, text); });
}

void RtcEngineWrap::onServerMessageSendResult(int64_t msgid, int error, const zentra::ServerACKMsg &msg)
{
    forward([this, msgid, error, ack = msg] { emit sigOnServerMessageSendResult(msgid, error, ack); });
}

void RtcEngineWrap::onRemoteAudioPropertiesReport(const zentra::RemoteAudioPropertiesInfo *audio_properties_infos,
                                                  int audio_properties_info_number, int total_remote_volume)
{
    // The whole array is copied before posting, so the list and the total volume describe the same
    // report.
    forward([this, levels = copyRemoteLevels(audio_properties_infos, audio_properties_info_number),
             total_remote_volume] { emit sigOnRemoteAudioVolumeIndication(levels, total_remote_volume); });
}

void RtcEngineWrap::onLocalAudioPropertiesReport(const zentra::LocalAudioPropertiesInfo *audio_properties_infos,
                                                 int audio_properties_info_number)
{
    forward([this, levels = copyLocalLevels(audio_properties_infos, audio_properties_info_number)] {
        emit sigOnLocalAudioVolumeIndication(levels);
    });
}

void RtcEngineWrap::onAudioPlaybackDeviceTestVolume(int volume)
{
    forward([this, volume] { emit sigOnAudioPlaybackDeviceTestVolume(volume); });
}

void RtcEngineWrap::onLocalAudioStateChanged(zentra::LocalAudioStreamState state, zentra::LocalAudioStreamError error)
{
    forward([this, state, error] { emit sigOnLocalAudioStateChanged(state, error); });
}

void RtcEngineWrap::onLocalVideoStateChanged(zentra::StreamIndex index, zentra::LocalVideoStreamState state,
                                             zentra::LocalVideoStreamError error)
{
    forward([this, index, state, error] { emit sigOnLocalVideoStateChanged(index, state, error); });
}

void RtcEngineWrap::onUserStartAudioCapture(const char *room_id, const char *user_id)
{
    forward([this, room = copyText(room_id), user = copyText(user_id)] { emit sigOnUserStartAudioCapture(room, user); });
}

void RtcEngineWrap::onUserStopAudioCapture(const char *room_id, const char *user_id)
{
    forward([this, room = copyText(room_id), user = copyText(user_id)] { emit sigOnUserStopAudioCapture(room, user); });
}

void RtcEngineWrap::onUserStartVideoCapture(const char *room_id, const char *user_id)
{
    forward([this, room = copyText(room_id), user = copyText(user_id)] { emit sigOnUserStartVideoCapture(room, user); });
}

void RtcEngineWrap::onUserStopVideoCapture(const char *room_id, const char *user_id)
{
    forward([this, room = copyText(room_id), user = copyText(user_id)] { emit sigOnUserStopVideoCapture(room, user); });
}

void RtcEngineWrap::onFirstLocalAudioFrame(zentra::StreamIndex index)
{
    forward([this, index] { emit sigOnFirstLocalAudioFrame(index); });
}

void RtcEngineWrap::onFirstLocalVideoFrameCaptured(zentra::StreamIndex index, const zentra::VideoFrameInfo &info)
{
    forward([this, index, info] { emit sigOnFirstLocalVideoFrameCaptured(index, info); });
}

void RtcEngineWrap::onFirstRemoteVideoFrameDecoded(const zentra::RemoteStreamKey &key,
                                                   const zentra::VideoFrameInfo &info)
{
    // The key holds raw text pointers, so it is rebuilt with owned strings instead of being
    // captured as it is.
    RemoteStreamKeyWrap copy{copyText(key.room_id), copyText(key.user_id), key.stream_index};
    forward([this, copy = std::move(copy), info] { emit sigOnFirstRemoteVideoFrameDecoded(copy, info); });
}

void RtcEngineWrap::onRoomStateChanged(const char *room_id, const char *uid, int state, const char *extra_info)
{
    // The room id travels along so that listeners can tell rooms apart. State 0 is what the
    // benchmark waits for as "joined".
    forward([this, room = copyText(room_id), user = copyText(uid), state, extra = copyText(extra_info)] {
        emit sigOnRoomStateChanged(room, user, state, extra);
    });
}

void RtcEngineWrap::onLeaveRoom(const zentra::RtcRoomStats &stats)
{
    forward([this, stats] { emit sigOnLeaveRoom(stats); });
}

void RtcEngineWrap::onRoomStats(const zentra::RtcRoomStats &stats)
{
    forward([this, stats] { emit sigOnRoomStats(stats); });
}

void RtcEngineWrap::onLocalStreamStats(const zentra::LocalStreamStats &stats)
{
    forward([this, stats] { emit sigOnLocalStreamStats(stats); });
}

void RtcEngineWrap::onRemoteStreamStats(const zentra::RemoteStreamStats &stats)
{
    // Copied field by field because the engine's struct holds the uid as a borrowed text. A field
    // added to the wrapper struct must be filled in here too.
    RemoteStreamStatsWrap copy;
    copy.uid = copyText(stats.uid);
    copy.audio_stats = stats.audio_stats;
    copy.video_stats = stats.video_stats;
    copy.remote_rx_quality = stats.remote_rx_quality;
    copy.remote_tx_quality = stats.remote_tx_quality;
    copy.is_screen = stats.is_screen;
    forward([this, copy = std::move(copy)] { emit sigOnRemoteStreamStats(copy); });
}

void RtcEngineWrap::onUserJoined(const zentra::UserInfo &user_info, int elapsed)
{
    // Both texts are borrowed from the engine and become owned strings before the event is posted.
    UserInfoWrap copy{copyText(user_info.uid), copyText(user_info.extra_info)};
    forward([this, copy = std::move(copy), elapsed] { emit sigOnUserJoined(copy, elapsed); });
}

void RtcEngineWrap::onUserLeave(const char *uid, zentra::UserOfflineReason reason)
{
    forward([this, user = copyText(uid), reason] { emit sigOnUserLeave(user, reason); });
}

void RtcEngineWrap::onUserPublishStream(const char *uid, zentra::MediaStreamType type)
{
    forward([this, user = copyText(uid), type] { emit sigOnUserPublishStream(user, type); });
}

void RtcEngineWrap::onUserUnpublishStream(const char *uid, zentra::MediaStreamType type,
                                          zentra::StreamRemoveReason reason)
{
    // The signal is spelled with "UnPublish", unlike the callback, which matters when connecting
    // by name.
    forward([this, user = copyText(uid), type, reason] { emit sigOnUserUnPublishStream(user, type, reason); });
}

void RtcEngineWrap::onUserPublishScreen(const char *uid, zentra::MediaStreamType type)
{
    forward([this, user = copyText(uid), type] { emit sigOnUserPublishScreen(user, type); });
}

void RtcEngineWrap::onUserUnpublishScreen(const char *uid, zentra::MediaStreamType type,
                                          zentra::StreamRemoveReason reason)
{
    forward([this, user = copyText(uid), type, reason] { emit sigOnUserUnPublishScreen(user, type, reason); });
}

void RtcEngineWrap::onStreamSubscribed(zentra::SubscribeState state_code, const char *user_id,
                                       const zentra::SubscribeConfig &info)
{
    forward([this, state_code, user = copyText(user_id), info] { emit sigOnStreamSubscribed(state_code, user, info); });
}

void RtcEngineWrap::onStreamPublishSuccess(const char *user_id, bool is_screen)
{
    forward([this, user = copyText(user_id), is_screen] { emit sigOnStreamPublishSuccess(user, is_screen); });
}

void RtcEngineWrap::onRoomMessageReceived(const char *uid, const char *message)
{
    // Emits the same signal as a direct message, so listeners cannot tell from it that the text
    // was sent to the room.
    forward([this, user = copyText(uid), text = copyText(message)] { emit sigOnMessageReceived(user, text); });
}

void RtcEngineWrap::onUserMessageReceived(const char *uid, const char *message)
{
    // Shares that signal too; add a separate one if a listener ever needs to know the source.
    forward([this, user = copyText(uid), text = copyText(message)] { emit sigOnMessageReceived(user, text); });
}

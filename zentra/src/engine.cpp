/*
 * Turns the calls of the public interface into tasks for a core object living on a thread of its
 * own. A typical call checks its arguments on the caller's thread, copies any text, and posts a
 * closure through EngineLink, so 0 means accepted and not yet done. Device lists, screen sources
 * and thumbnails are answered directly on the caller's thread instead. Rooms share the link with
 * the engine and may outlive it, since a closed link drops what is posted. Shutdown closes the
 * link first, then stops and deletes the core on its own thread.
 */
#include "engine.h"

#include "devices.h"
#include "log.h"
#include "screen_sources.h"
#include "service_url.h"
#include "x11.h"

#include <QThread>

#include <cstdio>
#include <cstring>
#include <thread>

namespace zentra::internal {

namespace {

// Longest message the engine takes; the service's frame limit is larger.
constexpr size_t kMaxMessageBytes = 64 * 1024;

// Makes a copy, so the caller's buffer need not last until the queued task runs. Null becomes a
// null QString.
QString text(const char *value)
{
    return value ? QString::fromUtf8(value) : QString();
}

bool empty(const char *value)
{
    return !value || !*value;
}

// The result is terminated in any case; a value of kMaxDeviceIdLength bytes or more is cut to one
// byte less than that.
void copyText(const std::string &value, char out[kMaxDeviceIdLength])
{
    std::snprintf(out, kMaxDeviceIdLength, "%s", value.c_str());
}

// A snapshot of a device list, handed to the caller, who ends it with release. Devices that come
// or go later do not alter it, so indexes stay valid throughout. The private destructor leaves
// release as the way to free it.
template <typename Interface>
class DeviceCollection final : public Interface
{
public:
    explicit DeviceCollection(std::vector<DeviceEntry> devices)
        : m_devices(std::move(devices))
    {
    }
    int getCount() override { return static_cast<int>(m_devices.size()); }
    int getDevice(int index, char name[kMaxDeviceIdLength], char id[kMaxDeviceIdLength]) override
    {
        // Both buffers are required, and on failure neither is written.
        if (index < 0 || index >= getCount() || !name || !id)
            return -1;
        copyText(m_devices[static_cast<size_t>(index)].name, name);
        copyText(m_devices[static_cast<size_t>(index)].id, id);
        return 0;
    }
    void release() override { delete this; }

private:
    ~DeviceCollection() override = default;
    std::vector<DeviceEntry> m_devices;
};

// A snapshot of the screens and windows found at the time of the call, owned by the caller until
// release.
class SourceList final : public IScreenCaptureSourceList
{
public:
    explicit SourceList(std::vector<SourceEntry> sources)
        : m_sources(std::move(sources))
    {
    }
    int32_t getCount() override { return static_cast<int32_t>(m_sources.size()); }
    ScreenCaptureSourceInfo getSourceInfo(int32_t index) override
    {
        // An index out of range gives a default-constructed info, as there is no error code to
        // return.
        ScreenCaptureSourceInfo info;
        if (index < 0 || index >= getCount())
            return info;
        const SourceEntry &e = m_sources[static_cast<size_t>(index)];
        info.type = e.type;
        info.source_id = e.id;
        // Borrowed from the entry held here, so the name and application pointers are valid only
        // until release; a caller who keeps the info longer has to copy the text.
        info.source_name = e.name.c_str();
        info.application = e.application.c_str();
        info.pid = e.pid;
        info.primary_monitor = e.primary;
        info.region_rect = e.rect;
        return info;
    }
    void release() override { delete this; }

private:
    ~SourceList() override = default;
    std::vector<SourceEntry> m_sources;
};

// Owns the pixels of one picture; the pointer from data is good until release.
class Frame final : public IVideoFrame
{
public:
    explicit Frame(Picture picture)
        : m_picture(std::move(picture))
    {
    }
    int width() const override { return m_picture.width; }
    int height() const override { return m_picture.height; }
    // In bytes: four per pixel and no padding between rows, so a picture 320 wide has a stride of
    // 1280.
    int stride() const override { return m_picture.width * 4; }
    const uint8_t *data() const override { return reinterpret_cast<const uint8_t *>(m_picture.pixels.data()); }
    void release() override { delete this; }

private:
    ~Frame() override = default;
    Picture m_picture;
};

// The caller's side of a room. The core knows the room by its handle, and the two sides share the
// gate, which holds the busy flag and the event handler. Nothing posted from here refers to the
// Room object itself, so destroy can delete it while tasks are still queued.
class Room final : public IRTCRoom
{
public:
    Room(std::shared_ptr<EngineLink> link, int handle, std::shared_ptr<RoomGate> gate)
        : m_link(std::move(link))
        , m_handle(handle)
        , m_gate(std::move(gate))
    {
    }

    int joinRoom(const char *token, const UserInfo &user_info, const RTCRoomConfig &config) override
    {
        if (empty(token) || empty(user_info.uid))
            return -1;
        // Tests and claims in one step, so of two threads joining at once only one gets through;
        // the other gets -2. It comes after the argument check, so that a refused call does not
        // leave the room busy.
        if (m_gate->busy.exchange(true))
            return -2;
        const QString t = text(token);
        const QString uid = text(user_info.uid);
        const QString extra = text(user_info.extra_info);
        // Copied into a local because naming the member inside the closure would capture the Room
        // pointer, which may be gone when the task runs.
        const int handle = m_handle;
        m_link->post([=](EngineCore &core) { core.joinRoom(handle, t, uid, extra, config); });
        return 0;
    }
    int leaveRoom() override
    {
        // Cleared right away, so a joinRoom directly after this is accepted. The core still sees
        // the two in order, as tasks run in the order they were posted.
        m_gate->busy = false;
        const int handle = m_handle;
        m_link->post([handle](EngineCore &core) { core.leaveRoom(handle); });
        return 0;
    }
    int publishStream(MediaStreamType type) override { return publish(kStreamIndexMain, type, true); }
    int unpublishStream(MediaStreamType type) override { return publish(kStreamIndexMain, type, false); }
    int publishScreen(MediaStreamType type) override { return publish(kStreamIndexScreen, type, true); }
    int unpublishScreen(MediaStreamType type) override { return publish(kStreamIndexScreen, type, false); }
    void setRTCRoomEventHandler(IRTCRoomEventHandler *handler) override
    {
        // The mutex is recursive, so a handler may change or clear itself from inside its own call
        // on the engine thread.
        std::lock_guard<std::recursive_mutex> lock(m_gate->mutex);
        m_gate->handler = handler;
    }
    void destroy() override
    {
        {
            // Waits for a handler call that is running on the engine thread.
            std::lock_guard<std::recursive_mutex> lock(m_gate->mutex);
            m_gate->handler = nullptr;
        }
        const int handle = m_handle;
        // Queued behind whatever this room posted before, so a leave or unpublish already under
        // way reaches the core while it still knows the handle.
        m_link->post([handle](EngineCore &core) { core.removeRoom(handle); });
        delete this;
    }

private:
    ~Room() override = default;

    // Shared by the four publish calls: the index tells camera and microphone from screen, and the
    // flag tells publishing from its opposite. The type is checked here because it goes on as a
    // plain integer.
    int publish(int index, MediaStreamType type, bool on)
    {
        if (type < kMediaStreamTypeAudio || type > kMediaStreamTypeBoth)
            return -1;
        const int handle = m_handle;
        const int bits = static_cast<int>(type);
        m_link->post([=](EngineCore &core) { core.setRoomPublished(handle, index, bits, on); });
        return 0;
    }

    // Shared with the engine, so that a room kept after the engine's shutdown can still call post,
    // which then does nothing.
    std::shared_ptr<EngineLink> m_link;
    int m_handle;
    std::shared_ptr<RoomGate> m_gate;
};

// The bounds are inclusive: 1920 by 1080 at 30 passes, while a frame rate of 0 or 61 is refused.
bool validEncoder(int width, int height, int frameRate)
{
    return width >= 16 && width <= 7680 && height >= 16 && height <= 4320 && frameRate >= 1 && frameRate <= 60;
}

} // namespace

// ------------------------------------------------------------------ link

EngineLink::EngineLink(EngineCore *core, QThread *thread)
    : m_core(core)
    , m_thread(thread)
{
}

// May be called from any thread, the engine's own included; the task is queued even there, so it
// never runs inside the call that posts it.
void EngineLink::post(std::function<void(EngineCore &)> task)
{
    // Held until the task is queued. Otherwise close could hand the core over for deletion between
    // the null check and the use of the pointer.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_core)
        return;
    EngineCore *core = m_core;
    QMetaObject::invokeMethod(
        core,
        [core, task = std::move(task)] {
            // Asked again when the task's turn comes: the core may have been halted after the task
            // was queued.
            if (!core->stopped())
                task(*core);
        },
        Qt::QueuedConnection);
}

// Hands core and thread to the one caller that will tear them down. A second call gets null for
// both, which is how shutdown can run twice.
void EngineLink::close(EngineCore **core, QThread **thread)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *core = m_core;
    *thread = m_thread;
    m_core = nullptr;
    m_thread = nullptr;
}

// --------------------------------------------------------------- devices

IAudioDeviceCollection *AudioDevices::enumerateAudioCaptureDevices()
{
    // The caller owns the collection and frees it with release.
    return new DeviceCollection<IAudioDeviceCollection>(DeviceRegistry::instance().list(DeviceKind::Microphone));
}

// The buffer is written even when no device is current: it then holds an empty string and the
// result is -1.
int AudioDevices::getAudioCaptureDevice(char device_id[kMaxDeviceIdLength])
{
    if (!device_id)
        return -1;
    const std::string id = DeviceRegistry::instance().current(DeviceKind::Microphone);
    copyText(id, device_id);
    return id.empty() ? -1 : 0;
}

// Selecting also stops following the system's default for this kind. The registry does not
// announce a choice, so the callback set by the engine has to tell the core.
int AudioDevices::setAudioCaptureDevice(const char *device_id)
{
    if (empty(device_id) || !DeviceRegistry::instance().select(DeviceKind::Microphone, device_id))
        return -1;
    if (changed)
        changed();
    return 0;
}

// Runs the callback for both values, though just turning it on can move the current device.
int AudioDevices::followSystemCaptureDevice(bool followed)
{
    DeviceRegistry::instance().setFollowSystem(DeviceKind::Microphone, followed);
    if (changed)
        changed();
    return 0;
}

// Answers from the registry's list alone; the device is not opened.
int AudioDevices::testAudioCaptureDevice(const char *device_id)
{
    return !empty(device_id) && DeviceRegistry::instance().contains(DeviceKind::Microphone, device_id) ? 0 : -1;
}

IAudioDeviceCollection *AudioDevices::enumerateAudioPlaybackDevices()
{
    return new DeviceCollection<IAudioDeviceCollection>(DeviceRegistry::instance().list(DeviceKind::Speaker));
}

// Like the capture side, leaves an empty string in the buffer together with -1 when there is no
// speaker.
int AudioDevices::getAudioPlaybackDevice(char device_id[kMaxDeviceIdLength])
{
    if (!device_id)
        return -1;
    const std::string id = DeviceRegistry::instance().current(DeviceKind::Speaker);
    copyText(id, device_id);
    return id.empty() ? -1 : 0;
}

// An id that is not in the speaker list is refused and the present choice stays; a microphone's id
// does not count here.
int AudioDevices::setAudioPlaybackDevice(const char *device_id)
{
    if (empty(device_id) || !DeviceRegistry::instance().select(DeviceKind::Speaker, device_id))
        return -1;
    if (changed)
        changed();
    return 0;
}

int AudioDevices::followSystemPlaybackDevice(bool followed)
{
    DeviceRegistry::instance().setFollowSystem(DeviceKind::Speaker, followed);
    if (changed)
        changed();
    return 0;
}

IVideoDeviceCollection *VideoDevices::enumerateVideoCaptureDevices()
{
    return new DeviceCollection<IVideoDeviceCollection>(DeviceRegistry::instance().list(DeviceKind::Camera));
}

int VideoDevices::getVideoCaptureDevice(char device_id[kMaxDeviceIdLength])
{
    if (!device_id)
        return -1;
    const std::string id = DeviceRegistry::instance().current(DeviceKind::Camera);
    copyText(id, device_id);
    return id.empty() ? -1 : 0;
}

// A choice stands until the camera disappears from the list; the registry then falls back to the
// default.
int VideoDevices::setVideoCaptureDevice(const char *device_id)
{
    if (empty(device_id) || !DeviceRegistry::instance().select(DeviceKind::Camera, device_id))
        return -1;
    if (changed)
        changed();
    return 0;
}

// ---------------------------------------------------------------- engine

Engine::Engine(const char *appId, IRTCVideoEventHandler *handler, const char *parameters)
{
    const EngineOptions options = EngineOptions::fromParameters(parameters);
    // The selection belongs to the process and not to the engine, so a choice left by an earlier
    // engine is cleared before the new core starts.
    DeviceRegistry::instance().resetSelection();
    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("zentra-engine"));
    auto *core = new EngineCore(text(appId), handler, options, [] { return currentServiceUrl(); });
    // Has to happen before the start below, which is then run on the new thread, as are the tasks
    // posted later.
    core->moveToThread(thread);
    thread->start();
    // Waits until the core has started, so the link made next never carries a task to a core that
    // is not ready.
    QMetaObject::invokeMethod(core, [core] { core->start(); }, Qt::BlockingQueuedConnection);
    m_link = std::make_shared<EngineLink>(core, thread);
    // The registry lives as long as the process, so its listener gets a weak reference and does
    // not keep the link alive after the engine.
    std::weak_ptr<EngineLink> weak = m_link;
    // Called with the registry locked, on the thread that reported the change. Posting a copy of
    // the change returns at once and leaves the work to the engine thread.
    DeviceRegistry::instance().setListener([weak](DeviceKind kind, const DeviceChange &change) {
        if (const auto link = weak.lock())
            link->post([kind, change](EngineCore &c) { c.devicesChanged(kind, change); });
    });
    // A choice moves the capture or the sound along.
    const auto chosen = [weak] {
        if (const auto link = weak.lock())
            link->post([](EngineCore &c) { c.devicesChanged(DeviceKind::Camera, DeviceChange()); });
    };
    m_audioDevices.changed = chosen;
    m_videoDevices.changed = chosen;
}

Engine::~Engine()
{
    shutdown();
}

// Also run by the destructor, so it has to bear a second call: the link then yields no core and
// there is nothing left to do.
void Engine::shutdown()
{
    // First of all, so that no device change is on its way into the link while it closes.
    DeviceRegistry::instance().setListener(nullptr);
    EngineCore *core = nullptr;
    QThread *thread = nullptr;
    // From here on, calls that rooms or other holders of the link make are dropped.
    m_link->close(&core, &thread);
    if (!core)
        return;
    if (QThread::currentThread() == thread) {
        // Destroyed from inside one of its own handler calls: the thread
        // cannot wait for itself. Nothing is called from now on; the rest
        // runs when that call has returned, and a helper joins the thread.
        core->halt();
        // Queued and not run directly, because the handler call further up the stack still uses
        // the core. The core is deleted on its own thread, and quit then ends the event loop.
        QMetaObject::invokeMethod(
            core,
            [core, thread] {
                core->stop();
                delete core;
                thread->quit();
            },
            Qt::QueuedConnection);
        // Captures only the thread object, as the engine itself may be gone by then. The QThread
        // may be deleted only after it has finished, hence the wait.
        std::thread([thread] {
            thread->wait();
            delete thread;
        }).detach();
        return;
    }
    // Runs on the engine thread because the core lives there, and blocks so that no handler is
    // called once this returns. From the engine thread itself such a wait would never end, which
    // is why that case is split off above.
    QMetaObject::invokeMethod(
        core,
        [core] {
            core->stop();
            delete core;
        },
        Qt::BlockingQueuedConnection);
    // The order matters: quit ends the event loop, wait lets the thread finish, and only a
    // finished QThread may be deleted.
    thread->quit();
    thread->wait();
    delete thread;
}

// As with the other start and stop calls, 0 says that the request was queued; whether a microphone
// could be opened is not known here.
int Engine::startAudioCapture()
{
    m_link->post([](EngineCore &c) { c.setCapture(Capture::Audio, true); });
    return 0;
}

int Engine::stopAudioCapture()
{
    m_link->post([](EngineCore &c) { c.setCapture(Capture::Audio, false); });
    return 0;
}

int Engine::startVideoCapture()
{
    m_link->post([](EngineCore &c) { c.setCapture(Capture::Video, true); });
    return 0;
}

int Engine::stopVideoCapture()
{
    m_link->post([](EngineCore &c) { c.setCapture(Capture::Video, false); });
    return 0;
}

// An enum argument can carry any integer, so the range is checked before the value reaches the
// core.
int Engine::setAudioProfile(AudioProfileType profile)
{
    if (profile < kAudioProfileTypeDefault || profile > kAudioProfileTypeHD)
        return -1;
    m_link->post([profile](EngineCore &c) { c.setAudioProfile(profile); });
    return 0;
}

int Engine::setVideoEncoderConfig(const VideoEncoderConfig *configs, int count)
{
    if (!configs || count < 1)
        return -1;
    // Only the first entry is used, whatever the count.
    return setVideoEncoderConfig(configs[0]);
}

int Engine::setVideoEncoderConfig(const VideoEncoderConfig &config)
{
    if (!validEncoder(config.width, config.height, config.frame_rate))
        return -1;
    // The closure holds a copy of the config, so the caller may change or drop its own at once.
    m_link->post([config](EngineCore &c) { c.setVideoEncoder(config); });
    return 0;
}

int Engine::setScreenVideoEncoderConfig(const ScreenVideoEncoderConfig &config)
{
    if (!validEncoder(config.width, config.height, config.frame_rate))
        return -1;
    m_link->post([config](EngineCore &c) { c.setScreenEncoder(config); });
    return 0;
}

int Engine::setLocalVideoCanvas(StreamIndex index, const VideoCanvas &canvas)
{
    if (index != kStreamIndexMain && index != kStreamIndexScreen)
        return -1;
    // Empty room and user names stand for the local side; remote keys must have both, so the two
    // cannot collide.
    const StreamKey key{QString(), QString(), index};
    m_link->post([key, canvas](EngineCore &c) { c.setCanvas(key, canvas); });
    return 0;
}

int Engine::setRemoteVideoCanvas(const RemoteStreamKey &key, const VideoCanvas &canvas)
{
    if (empty(key.room_id) || empty(key.user_id)
        || (key.stream_index != kStreamIndexMain && key.stream_index != kStreamIndexScreen))
        return -1;
    // The caller's key holds bare pointers, so the names are copied before the task is queued.
    const StreamKey k{text(key.room_id), text(key.user_id), key.stream_index};
    m_link->post([k, canvas](EngineCore &c) { c.setCanvas(k, canvas); });
    return 0;
}

int Engine::setLocalVideoMirrorType(MirrorType type)
{
    if (type != kMirrorTypeNone && type != kMirrorTypeRender && type != kMirrorTypeRenderAndEncoder)
        return -1;
    // A mirror is for the user looking at themselves: the others see them
    // as they are, with text on a shirt or a whiteboard readable, whatever
    // the type says.
    const bool mirrored = type != kMirrorTypeNone;
    // Both mirroring types therefore reach the core alike, as mirrored for the viewer and not for
    // the stream.
    const bool sent = false;
    m_link->post([mirrored, sent](EngineCore &c) { c.setMirror(mirrored, sent); });
    return 0;
}

// Switching off sends default-constructed levels but keeps the chosen ones in m_beautyLevels, so
// switching on again restores them.
int Engine::enableEffectBeauty(bool enable)
{
    BeautyLevels levels;
    {
        std::lock_guard<std::mutex> lock(m_beautyMutex);
        m_beauty = enable;
        if (enable)
            levels = m_beautyLevels;
    }
    m_link->post([levels](EngineCore &c) { c.setBeauty(levels); });
    return 0;
}

int Engine::setBeautyIntensity(EffectBeautyMode mode, float intensity)
{
    // Intensities run from 0 to 1 with both ends allowed; anything outside is refused, not
    // clamped.
    if (mode < kEffectBeautyWhite || mode > kEffectBeautySharpen || intensity < 0.0f || intensity > 1.0f)
        return -1;
    BeautyLevels levels;
    bool on = false;
    {
        // The level, the switch and the copy are taken under one lock, so the levels sent on
        // belong together.
        std::lock_guard<std::mutex> lock(m_beautyMutex);
        float &level = mode == kEffectBeautyWhite    ? m_beautyLevels.whitening
                       : mode == kEffectBeautySmooth ? m_beautyLevels.smoothing
                                                     : m_beautyLevels.sharpening;
        level = intensity;
        on = m_beauty;
        levels = m_beautyLevels;
    }
    // While the effect is off, the level is just remembered: setting smoothing to 0.5 first and
    // enabling later sends 0.5 at that point.
    if (on)
        m_link->post([levels](EngineCore &c) { c.setBeauty(levels); });
    return 0;
}

int Engine::enableAudioPropertiesReport(const AudioPropertiesConfig &config)
{
    // The interval is all that is taken from the config.
    const int interval = config.interval;
    m_link->post([interval](EngineCore &c) { c.setAudioReport(interval); });
    return 0;
}

IRTCRoom *Engine::createRTCRoom(const char *room_id)
{
    if (empty(room_id))
        return nullptr;
    // Handles count up and are not reused, so a task still queued for a destroyed room cannot
    // reach a newer one.
    const int handle = ++m_lastRoomHandle;
    auto gate = std::make_shared<RoomGate>();
    const QString roomId = text(room_id);
    // Posted before the caller gets the room, so the core knows the handle before any join or
    // publish for it arrives. The gate is shared with the Room returned below.
    m_link->post([handle, roomId, gate](EngineCore &c) { c.addRoom(handle, roomId, gate); });
    return new Room(m_link, handle, gate);
}

int Engine::setBusinessId(const char *business_id)
{
    return business_id ? 0 : -1;
}

// Enumerates on the caller's thread and waits for the result; the caller frees the list with
// release.
IScreenCaptureSourceList *Engine::getScreenCaptureSourceList()
{
    return new SourceList(listScreenSources());
}

// Takes the picture on the caller's thread. Null means it could not be taken; otherwise the caller
// owns the frame and calls release.
IVideoFrame *Engine::getThumbnail(ScreenCaptureSourceType type, intptr_t source_id, int max_width, int max_height)
{
    Picture picture;
    if (!takeThumbnail(type, source_id, max_width, max_height, &picture))
        return nullptr;
    return new Frame(std::move(picture));
}

int Engine::startScreenVideoCapture(const ScreenCaptureSourceInfo &source, const ScreenCaptureParameters &params)
{
    Q_UNUSED(params)
    if (source.type != kScreenCaptureSourceTypeScreen && source.type != kScreenCaptureSourceTypeWindow)
        return -1;
    {
        // Checked before anything is queued, so that an unknown source is refused with -1 at once.
        // Without a connection to the X server the check gets null in its place. The connection
        // lasts just for this block.
        XConnection x;
        if (!sourceExists(x.ok() ? &x : nullptr, source.type, source.source_id))
            return -1;
    }
    // Only type and id are copied: the name and application in the source info are pointers that
    // may be invalid by the time the task runs.
    const ScreenCaptureSourceType type = source.type;
    const intptr_t id = source.source_id;
    m_link->post([type, id](EngineCore &c) { c.startScreenCapture(type, id); });
    return 0;
}

int Engine::stopScreenVideoCapture()
{
    m_link->post([](EngineCore &c) { c.stopScreenCapture(); });
    return 0;
}

int Engine::startScreenAudioCapture()
{
    m_link->post([](EngineCore &c) { c.setCapture(Capture::ScreenAudio, true); });
    return 0;
}

int Engine::stopScreenAudioCapture()
{
    m_link->post([](EngineCore &c) { c.setCapture(Capture::ScreenAudio, false); });
    return 0;
}

int Engine::login(const char *token, const char *uid)
{
    if (empty(token) || empty(uid))
        return -1;
    // Records that a login was asked for, not that it succeeded. A message sent straight after is
    // accepted and queued behind the login.
    m_loginCalled = true;
    const QString t = text(token);
    const QString u = text(uid);
    m_link->post([t, u](EngineCore &c) { c.login(t, u); });
    return 0;
}

int Engine::logout()
{
    // Messages are refused from here on, even before the core has carried out the logout.
    m_loginCalled = false;
    m_link->post([](EngineCore &c) { c.logout(); });
    return 0;
}

int Engine::setServerParams(const char *signature, const char *url)
{
    if (empty(signature) || empty(url))
        return -1;
    const QString s = text(signature);
    const QString u = text(url);
    m_link->post([s, u](EngineCore &c) { c.setServerParams(s, u); });
    return 0;
}

// Returns the message's id, or -1 if it is refused. An empty message is allowed, and the limit
// counts bytes, not characters: 65536 pass, 65537 do not.
int64_t Engine::sendServerMessage(const char *message)
{
    if (!message || std::strlen(message) > kMaxMessageBytes || !m_loginCalled)
        return -1;
    // Both kinds of message draw on this counter, so an id identifies a message whichever way it
    // was sent.
    const int64_t id = ++m_lastMessageId;
    const QString m = text(message);
    // A message to the server has no recipient; the empty name and the final true mark it as such.
    m_link->post([id, m](EngineCore &c) { c.sendMessage(id, QString(), m, true); });
    return id;
}

// Differs from the server message in needing a recipient; the limits and the need for an earlier
// login are the same.
int64_t Engine::sendUserMessageOutsideRoom(const char *uid, const char *message)
{
    if (empty(uid) || !message || std::strlen(message) > kMaxMessageBytes || !m_loginCalled)
        return -1;
    const int64_t id = ++m_lastMessageId;
    const QString to = text(uid);
    const QString m = text(message);
    m_link->post([id, to, m](EngineCore &c) { c.sendMessage(id, to, m, false); });
    return id;
}

} // namespace zentra::internal

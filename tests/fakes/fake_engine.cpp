/*
 * Implements the zentra engine, room and device interfaces in memory, so tests can script what
 * calls return and inspect what was called. Interface calls append a text entry to one
 * mutex-guarded ledger, then take their result from settings that tests fill in beforehand.
 * Methods with a callback reply queue it on the engine's worker thread, so handlers run away from
 * the caller's thread. Lists, frames and callback data are overwritten when their lifetime ends,
 * which exposes callers that keep pointers too long. The exported functions at the end create and
 * destroy the single live engine; the ledger outlives it and is cleared by reset().
 */
#include "tests/fakes/fake_engine.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <utility>

namespace zentra_fake {

namespace {

// What the fake should answer. Tests write it through the set functions, and a default-constructed
// value is the state that reset() restores.
struct Settings
{
    // Keyed by the name passed to resultOf(), which carries a prefix for rooms and device
    // managers, as in "room.joinRoom" or "audio.setAudioCaptureDevice". A missing key means 0.
    std::map<std::string, int> results;
    std::vector<Device> microphones;
    std::string currentMicrophone;
    std::vector<Device> cameras;
    std::string currentCamera;
    // Keyed by device id, because testAudioCaptureDevice() answers per device instead of through
    // results.
    std::map<std::string, int> microphoneTests;
    std::vector<Source> sources;
    struct Thumb
    {
        int width;
        int height;
        uint32_t pixel;
    };
    // Keyed by source type and id together, so a screen and a window that share an id keep
    // separate thumbnails.
    std::map<std::pair<int, intptr_t>, Thumb> thumbnails;
    int loginError = 0;
    // Passed unchanged to onServerParamsSetResult(). Unlike the two errors beside it, it starts at
    // 200 and not 0.
    int serverParamsError = 200;
    int sendError = 0;
    bool autoAnswers = true;
};

// State shared by the test thread, the client's threads and the worker. The mutex is not
// recursive, so code that holds it must not call record(), resultOf(), hasResult() or settings(),
// which lock it themselves.
struct Ledger
{
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> sentMessages;
    Settings settings;
    // Raised when a device collection is built and lowered by its release(), so a value above 0
    // after the client is done means one was not released.
    int openCollections = 0;
    int openSourceLists = 0;
    // Calls made on a room whose engine pointer was cleared by orphan(), which the engine's
    // destructor does for the rooms it still lists.
    int orphanCalls = 0;
};

// A function-local static is built on first use, so the exported functions can record even before
// an engine exists.
Ledger &ledger()
{
    static Ledger instance;
    return instance;
}

// Set by createRTCVideo() and cleared by destroyRTCVideo(). The ledger mutex does not cover it.
FakeEngine *liveEngine = nullptr;

// Turns null into an empty string, so the ledger shows a null argument and an empty one alike.
std::string text(const char *value)
{
    return value ? std::string(value) : std::string();
}

std::string number(long long value)
{
    return std::to_string(value);
}

// Commas inside an argument are not escaped: {"a,b"} and {"a", "b"} both give "a,b".
std::string join(const std::vector<std::string> &args)
{
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ',';
        out += args[i];
    }
    return out;
}

// Produces entries such as "login(tok,alice)", or "logout()" without arguments. Tests compare
// against this exact text, so changing the format or the argument order of a caller changes what
// they must look for.
void record(const std::string &name, const std::vector<std::string> &args = {})
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.calls.push_back(name + "(" + join(args) + ")");
}

// Returns 0 unless a test set something else, so calls succeed by default.
int resultOf(const std::string &method)
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    const auto it = l.settings.results.find(method);
    return it == l.settings.results.end() ? 0 : it->second;
}

// Tells a result deliberately set to 0 from one never set, which resultOf() cannot do.
// sendServerMessage() depends on the difference.
bool hasResult(const std::string &method)
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.settings.results.count(method) != 0;
}

// Returns a copy, so callers can search it and build objects from it after the lock is gone, while
// a test changes the original.
Settings settings()
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.settings;
}

// A call ending in "(" matches by prefix and ignores arguments: "login(" finds "login(tok,alice)".
// Other text must equal the whole entry, so "login" alone finds nothing.
bool matches(const std::string &entry, const std::string &call)
{
    if (!call.empty() && call.back() == '(')
        return entry.compare(0, call.size(), call) == 0;
    return entry == call;
}

// The target must hold kMaxDeviceIdLength characters. Longer values are cut to one less than that,
// which leaves room for the terminator.
void copyText(char *target, const std::string &value)
{
    const std::size_t n = std::min<std::size_t>(value.size(), zentra::kMaxDeviceIdLength - 1);
    std::memcpy(target, value.data(), n);
    target[n] = '\0';
}

std::string encoderText(int width, int height, int fps, int maxBitrate, int minBitrate, int preference)
{
    return join({number(width), number(height), number(fps), number(maxBitrate), number(minBitrate),
                 number(preference)});
}

// Pointers are logged as decimal integers, so a test can build the expected text from the handle
// it passed in.
std::string pointerText(const void *pointer)
{
    return number(static_cast<long long>(reinterpret_cast<intptr_t>(pointer)));
}

// Serves both the audio and the video collection interface, whose methods have the same
// signatures. It holds its own copy of the devices, so later changes to the settings do not alter
// an open collection.
template <typename Collection>
class DeviceCollection : public Collection
{
public:
    explicit DeviceCollection(std::vector<Device> devices)
        : m_devices(std::move(devices))
    {
        Ledger &l = ledger();
        std::lock_guard<std::mutex> lock(l.mutex);
        ++l.openCollections;
    }

    int getCount() override { return static_cast<int>(m_devices.size()); }

    int getDevice(int index, char name[zentra::kMaxDeviceIdLength], char id[zentra::kMaxDeviceIdLength]) override
    {
        // The range check comes first so that m_devices is not indexed out of bounds. An
        // unreadable device still counts in getCount() but fails here, with both buffers left
        // untouched.
        if (index < 0 || index >= getCount() || !m_devices[index].readable)
            return -1;
        copyText(name, m_devices[index].name);
        copyText(id, m_devices[index].id);
        return 0;
    }

    // Frees the object itself, so it must be created with new and not used after this call.
    void release() override
    {
        {
            Ledger &l = ledger();
            std::lock_guard<std::mutex> lock(l.mutex);
            --l.openCollections;
        }
        delete this;
    }

private:
    std::vector<Device> m_devices;
};

// A snapshot of the configured sources that also owns the name strings it hands out. The private
// destructor makes release() the way to free it.
class SourceList : public zentra::IScreenCaptureSourceList
{
public:
    explicit SourceList(std::vector<Source> sources)
        : m_sources(std::move(sources))
    {
        Ledger &l = ledger();
        std::lock_guard<std::mutex> lock(l.mutex);
        ++l.openSourceLists;
    }

    int32_t getCount() override { return static_cast<int32_t>(m_sources.size()); }

    zentra::ScreenCaptureSourceInfo getSourceInfo(int32_t index) override
    {
        zentra::ScreenCaptureSourceInfo info;
        // A bad index yields a default-constructed info, because the return type has no room for
        // an error code.
        if (index < 0 || index >= getCount())
            return info;
        const Source &source = m_sources[index];
        info.type = source.type;
        info.source_id = source.id;
        // Points into m_sources, which stays unchanged until release(). A caller that needs the
        // name longer must copy it.
        info.source_name = source.name.c_str();
        info.application = "";
        // The first entry is reported as the primary monitor whatever its type, so the order given
        // to setScreenSources() matters.
        info.primary_monitor = index == 0;
        return info;
    }

    void release() override
    {
        {
            Ledger &l = ledger();
            std::lock_guard<std::mutex> lock(l.mutex);
            --l.openSourceLists;
        }
        // Names handed out point in here; a caller that kept one sees this.
        for (Source &source : m_sources)
            std::fill(source.name.begin(), source.name.end(), static_cast<char>(kFreedByte));
        delete this;
    }

private:
    ~SourceList() override = default;
    std::vector<Source> m_sources;
};

// A single-colour image whose rows are wider than their pixels. With width 3 the stride is 3 * 4 +
// 8 = 20 bytes: 12 of pixels, then 8 that keep kFreedByte. A reader that assumes tightly packed
// rows picks up those padding bytes.
class Frame : public zentra::IVideoFrame
{
public:
    Frame(int width, int height, uint32_t pixel)
        : m_width(width), m_height(height), m_stride(width * 4 + 8),
          m_bytes(static_cast<std::size_t>(m_stride) * height, kFreedByte)
    {
        // Copies the four bytes of pixel in the machine's own byte order and skips the padding at
        // the end of the row.
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                std::memcpy(&m_bytes[static_cast<std::size_t>(y) * m_stride + x * 4], &pixel, 4);
        }
    }

    int width() const override { return m_width; }
    int height() const override { return m_height; }
    int stride() const override { return m_stride; }
    const uint8_t *data() const override { return m_bytes.data(); }

    void release() override
    {
        std::fill(m_bytes.begin(), m_bytes.end(), kFreedByte);
        delete this;
    }

private:
    ~Frame() override = default;
    int m_width;
    int m_height;
    // Must stay declared before m_bytes: members are initialised in declaration order, and the
    // buffer size is computed from the stride.
    int m_stride;
    std::vector<uint8_t> m_bytes;
};

} // namespace

// ---- Scratch ---------------------------------------------------------------

Scratch::~Scratch()
{
    for (Block &block : m_blocks)
        std::memset(block.bytes.get(), kFreedByte, block.size);
}

void *Scratch::allocate(std::size_t size)
{
    // A request for 0 bytes gets a block of 1, so the returned pointer refers to real storage.
    Block block{std::make_unique<unsigned char[]>(size == 0 ? 1 : size), size == 0 ? 1 : size};
    void *bytes = block.bytes.get();
    // Moving the block passes on ownership without moving the bytes, so the pointer taken above
    // stays valid, even when m_blocks grows.
    m_blocks.push_back(std::move(block));
    return bytes;
}

const char *Scratch::text(const std::string &value)
{
    auto *bytes = static_cast<char *>(allocate(value.size() + 1));
    std::memcpy(bytes, value.c_str(), value.size() + 1);
    return bytes;
}

// ---- Rooms -----------------------------------------------------------------

class FakeRoom : public zentra::IRTCRoom
{
public:
    FakeRoom(FakeEngine *engine, std::string id)
        : m_engine(engine), m_id(std::move(id))
    {
    }
    ~FakeRoom() override = default;

    const std::string &id() const { return m_id; }
    zentra::IRTCRoomEventHandler *handler() const { return m_handler; }
    bool destroyed() const { return m_destroyed; }
    // Called when the engine goes away first. Later calls then count as orphan calls, and
    // destroy() leaves the engine's room list alone.
    void orphan() { m_engine = nullptr; }

    int joinRoom(const char *token, const zentra::UserInfo &user_info, const zentra::RTCRoomConfig &config) override
    {
        log("joinRoom", {text(token), text(user_info.uid), text(user_info.extra_info),
                         number(config.room_profile_type), number(config.is_auto_publish),
                         number(config.is_auto_subscribe_audio), number(config.is_auto_subscribe_video)});
        return resultOf("room.joinRoom");
    }
    int leaveRoom() override
    {
        log("leaveRoom");
        return resultOf("room.leaveRoom");
    }
    int publishStream(zentra::MediaStreamType type) override
    {
        log("publishStream", {number(type)});
        return resultOf("room.publishStream");
    }
    int unpublishStream(zentra::MediaStreamType type) override
    {
        log("unpublishStream", {number(type)});
        return resultOf("room.unpublishStream");
    }
    int publishScreen(zentra::MediaStreamType type) override
    {
        log("publishScreen", {number(type)});
        return resultOf("room.publishScreen");
    }
    int unpublishScreen(zentra::MediaStreamType type) override
    {
        log("unpublishScreen", {number(type)});
        return resultOf("room.unpublishScreen");
    }
    void setRTCRoomEventHandler(zentra::IRTCRoomEventHandler *handler) override
    {
        log("setRTCRoomEventHandler", {handler ? "handler" : "null"});
        m_handler = handler;
    }
    void destroy() override
    {
        // Logged before any state changes, so destroying an orphaned room is counted too.
        log("destroy");
        m_destroyed = true;
        // With the handler cleared and the room off the engine's list, fireRoomOnWorker() no
        // longer finds a target here.
        m_handler = nullptr;
        if (m_engine) {
            auto &rooms = m_engine->m_rooms;
            rooms.erase(std::remove(rooms.begin(), rooms.end(), this), rooms.end());
        }
        // Not freed: the fake keeps every room for the run, so that a call
        // on a destroyed or orphaned room is counted instead of crashing.
    }

private:
    // Records first and locks afterwards, since record() takes the same mutex.
    void log(const std::string &name, const std::vector<std::string> &args = {})
    {
        record("room[" + m_id + "]." + name, args);
        if (!m_engine) {
            Ledger &l = ledger();
            std::lock_guard<std::mutex> lock(l.mutex);
            ++l.orphanCalls;
        }
    }

    FakeEngine *m_engine;
    std::string m_id;
    zentra::IRTCRoomEventHandler *m_handler = nullptr;
    bool m_destroyed = false;
};

namespace {

// Owns the rooms of all engines until the program ends, which keeps a room pointer held by the
// client valid after destroy() and after its engine is gone. reset() does not empty it.
std::vector<std::unique_ptr<FakeRoom>> &roomKeep()
{
    static std::vector<std::unique_ptr<FakeRoom>> rooms;
    return rooms;
}

} // namespace

// ---- Device managers -------------------------------------------------------

class FakeEngine::AudioManager : public zentra::IAudioDeviceManager
{
public:
    ~AudioManager() override = default;

    zentra::IAudioDeviceCollection *enumerateAudioCaptureDevices() override
    {
        record("audio.enumerateAudioCaptureDevices");
        return new DeviceCollection<zentra::IAudioDeviceCollection>(settings().microphones);
    }
    int getAudioCaptureDevice(char device_id[zentra::kMaxDeviceIdLength]) override
    {
        record("audio.getAudioCaptureDevice");
        // The id is written even when the configured result is a failure, so a test can check that
        // the client looks at the result first.
        copyText(device_id, settings().currentMicrophone);
        return resultOf("audio.getAudioCaptureDevice");
    }
    int setAudioCaptureDevice(const char *device_id) override
    {
        record("audio.setAudioCaptureDevice", {text(device_id)});
        const int result = resultOf("audio.setAudioCaptureDevice");
        // Only a successful call changes the current device, so a later getAudioCaptureDevice()
        // still reports the old one after a failure.
        if (result == 0) {
            Ledger &l = ledger();
            std::lock_guard<std::mutex> lock(l.mutex);
            l.settings.currentMicrophone = text(device_id);
        }
        return result;
    }
    int followSystemCaptureDevice(bool followed) override
    {
        record("audio.followSystemCaptureDevice", {number(followed)});
        return resultOf("audio.followSystemCaptureDevice");
    }
    int testAudioCaptureDevice(const char *device_id) override
    {
        record("audio.testAudioCaptureDevice", {text(device_id)});
        const Settings s = settings();
        // An id without a configured test result passes with 0.
        const auto it = s.microphoneTests.find(text(device_id));
        return it == s.microphoneTests.end() ? 0 : it->second;
    }
    // The client chooses no output; a call here is recorded so that a test
    // would see one.
    zentra::IAudioDeviceCollection *enumerateAudioPlaybackDevices() override
    {
        record("audio.enumerateAudioPlaybackDevices");
        return new DeviceCollection<zentra::IAudioDeviceCollection>({});
    }
    int getAudioPlaybackDevice(char device_id[zentra::kMaxDeviceIdLength]) override
    {
        record("audio.getAudioPlaybackDevice");
        copyText(device_id, std::string());
        return -1;
    }
    int setAudioPlaybackDevice(const char *device_id) override
    {
        record("audio.setAudioPlaybackDevice", {text(device_id)});
        return -1;
    }
    int followSystemPlaybackDevice(bool followed) override
    {
        record("audio.followSystemPlaybackDevice", {number(followed)});
        return 0;
    }
};

class FakeEngine::VideoManager : public zentra::IVideoDeviceManager
{
public:
    ~VideoManager() override = default;

    zentra::IVideoDeviceCollection *enumerateVideoCaptureDevices() override
    {
        record("video.enumerateVideoCaptureDevices");
        return new DeviceCollection<zentra::IVideoDeviceCollection>(settings().cameras);
    }
    int getVideoCaptureDevice(char device_id[zentra::kMaxDeviceIdLength]) override
    {
        record("video.getVideoCaptureDevice");
        copyText(device_id, settings().currentCamera);
        return resultOf("video.getVideoCaptureDevice");
    }
    int setVideoCaptureDevice(const char *device_id) override
    {
        record("video.setVideoCaptureDevice", {text(device_id)});
        const int result = resultOf("video.setVideoCaptureDevice");
        if (result == 0) {
            Ledger &l = ledger();
            std::lock_guard<std::mutex> lock(l.mutex);
            l.settings.currentCamera = text(device_id);
        }
        return result;
    }
};

// ---- Worker ----------------------------------------------------------------

// The engine's callback thread: runs queued work in order; when the engine
// goes, work not started yet is dropped, so nothing runs after destruction.
class FakeEngine::Worker
{
public:
    // Can be called from any thread, including from a task that is running, because run() does not
    // hold the mutex while it executes one.
    void post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Work posted after stop() is discarded silently.
            if (m_stopping)
                return;
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
    }

    // Returns without waiting for a task that is already running; the engine's destructor joins
    // the thread for that.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_tasks.clear();
        }
        m_wake.notify_one();
    }

    void run()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // The predicate covers spurious wakeups as well as work or a stop that arrived
                // before the wait began.
                m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
                // Checked before taking a task, so stopping wins over queued work.
                if (m_stopping)
                    return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // Runs outside the lock, so a slow handler does not block post() or stop().
            task();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
};

// ---- Engine ----------------------------------------------------------------

FakeEngine::FakeEngine(std::string appId, zentra::IRTCVideoEventHandler *handler)
    : m_appId(std::move(appId)), m_handler(handler), m_audio(std::make_unique<AudioManager>()),
      m_video(std::make_unique<VideoManager>()), m_workerQueue(std::make_unique<Worker>())
{
    // Started in the body, once the queue and the other members set above exist. The thread holds
    // a raw pointer to the queue, so the queue has to outlive the join in the destructor.
    m_worker = std::thread([queue = m_workerQueue.get()] { queue->run(); });
}

// Must not run on the worker thread, since a thread cannot join itself. The join comes before the
// members are torn down because queued tasks use this engine and its handler.
FakeEngine::~FakeEngine()
{
    m_workerQueue->stop();
    if (m_worker.joinable())
        m_worker.join();
    for (FakeRoom *room : m_rooms)
        room->orphan();
}

void FakeEngine::post(std::function<void()> task)
{
    m_workerQueue->post(std::move(task));
}

// Runs call on the worker and blocks the caller until it has finished, for at most 10 seconds.
// Calling it from the worker itself would use up that whole time, as the queued task cannot start
// until the current one ends.
void FakeEngine::fireOnWorker(const VideoHandlerCall &call)
{
    // Shared because std::function needs a copyable callable and a promise can only be moved. It
    // also keeps the promise alive if the wait below gives up before the task runs.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([this, call, done] {
        {
            // The inner scope destroys the scratch data before the caller is woken, so by then
            // pointers kept from the callback are already stale.
            Scratch scratch;
            if (m_handler)
                call(m_handler, scratch);
        }
        done->set_value();
    });
    // Dropped when the engine goes away first; then there is nothing to wait for.
    finished.wait_for(std::chrono::seconds(10));
}

// Returns false when no listed room has this id or the room has no handler; nothing is queued
// then. True means a handler was found. If two listed rooms share an id, the one created first is
// chosen.
bool FakeEngine::fireRoomOnWorker(const std::string &roomId, const RoomHandlerCall &call)
{
    const auto it = std::find_if(m_rooms.begin(), m_rooms.end(),
                                 [&](const FakeRoom *room) { return room->id() == roomId; });
    if (it == m_rooms.end() || !(*it)->handler())
        return false;
    // Looked up on the calling thread when the call is queued, whereas the engine's own handler is
    // read when the task runs.
    zentra::IRTCRoomEventHandler *handler = (*it)->handler();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([handler, call, done] {
        {
            Scratch scratch;
            call(handler, scratch);
        }
        done->set_value();
    });
    finished.wait_for(std::chrono::seconds(10));
    return true;
}

// Work runs in order, so once this empty call has run, the answers queued before it have been
// delivered. It has the same 10 second limit and must not be used from the worker.
void FakeEngine::drain()
{
    fireOnWorker([](zentra::IRTCVideoEventHandler *, Scratch &) {});
}

// Ids in creation order. Rooms leave the list when they are destroyed, not when they are left.
std::vector<std::string> FakeEngine::liveRooms() const
{
    std::vector<std::string> ids;
    for (const FakeRoom *room : m_rooms)
        ids.push_back(room->id());
    return ids;
}

// Queues a reply without waiting for it. The setting is read now, so turning automatic answers off
// does not hold back replies already queued.
void FakeEngine::answer(const VideoHandlerCall &call)
{
    if (!settings().autoAnswers)
        return;
    post([this, call] {
        Scratch scratch;
        if (m_handler)
            call(m_handler, scratch);
    });
}

zentra::IAudioDeviceManager *FakeEngine::getAudioDeviceManager()
{
    record("getAudioDeviceManager");
    return m_audio.get();
}

zentra::IVideoDeviceManager *FakeEngine::getVideoDeviceManager()
{
    record("getVideoDeviceManager");
    return m_video.get();
}

int FakeEngine::startAudioCapture()
{
    record("startAudioCapture");
    return resultOf("startAudioCapture");
}

int FakeEngine::stopAudioCapture()
{
    record("stopAudioCapture");
    return resultOf("stopAudioCapture");
}

int FakeEngine::startVideoCapture()
{
    record("startVideoCapture");
    return resultOf("startVideoCapture");
}

int FakeEngine::stopVideoCapture()
{
    record("stopVideoCapture");
    return resultOf("stopVideoCapture");
}

int FakeEngine::setAudioProfile(zentra::AudioProfileType profile)
{
    record("setAudioProfile", {number(profile)});
    return resultOf("setAudioProfile");
}

// Logs the count in the name and separates configs with ";", for example
// "setVideoEncoderConfig[2](640,360,15,0,0,0;320,180,15,0,0,0)". The prefix
// "setVideoEncoderConfig(" therefore matches only the single-config overload, and the result key
// "setVideoEncoderConfig[]" is separate as well.
int FakeEngine::setVideoEncoderConfig(const zentra::VideoEncoderConfig *configs, int count)
{
    std::string list;
    // A null array is logged as an empty list, whatever the count says.
    for (int i = 0; configs && i < count; ++i) {
        const zentra::VideoEncoderConfig &c = configs[i];
        list += (i ? ";" : "") + encoderText(c.width, c.height, c.frame_rate, c.max_bitrate, c.min_bitrate,
                                             c.encoder_preference);
    }
    record("setVideoEncoderConfig[" + number(count) + "]", {list});
    return resultOf("setVideoEncoderConfig[]");
}

int FakeEngine::setVideoEncoderConfig(const zentra::VideoEncoderConfig &c)
{
    record("setVideoEncoderConfig",
           {encoderText(c.width, c.height, c.frame_rate, c.max_bitrate, c.min_bitrate, c.encoder_preference)});
    return resultOf("setVideoEncoderConfig");
}

int FakeEngine::setScreenVideoEncoderConfig(const zentra::ScreenVideoEncoderConfig &c)
{
    record("setScreenVideoEncoderConfig",
           {encoderText(c.width, c.height, c.frame_rate, c.max_bitrate, c.min_bitrate, c.encoder_preference)});
    return resultOf("setScreenVideoEncoderConfig");
}

int FakeEngine::setLocalVideoCanvas(zentra::StreamIndex index, const zentra::VideoCanvas &canvas)
{
    record("setLocalVideoCanvas", {number(index), pointerText(canvas.view), number(canvas.render_mode),
                                   number(canvas.background_color)});
    return resultOf("setLocalVideoCanvas");
}

int FakeEngine::setRemoteVideoCanvas(const zentra::RemoteStreamKey &key, const zentra::VideoCanvas &canvas)
{
    record("setRemoteVideoCanvas", {text(key.room_id), text(key.user_id), number(key.stream_index),
                                    pointerText(canvas.view), number(canvas.render_mode)});
    return resultOf("setRemoteVideoCanvas");
}

int FakeEngine::setLocalVideoMirrorType(zentra::MirrorType type)
{
    record("setLocalVideoMirrorType", {number(type)});
    return resultOf("setLocalVideoMirrorType");
}

int FakeEngine::enableEffectBeauty(bool enable)
{
    record("enableEffectBeauty", {number(enable)});
    return resultOf("enableEffectBeauty");
}

int FakeEngine::setBeautyIntensity(zentra::EffectBeautyMode mode, float intensity)
{
    char value[32];
    // Two fixed decimals make the entry predictable: 0.7f is logged as "0.70" instead of its
    // inexact float value.
    std::snprintf(value, sizeof value, "%.2f", static_cast<double>(intensity));
    record("setBeautyIntensity", {number(mode), value});
    return resultOf("setBeautyIntensity");
}

int FakeEngine::enableAudioPropertiesReport(const zentra::AudioPropertiesConfig &c)
{
    char smooth[32];
    std::snprintf(smooth, sizeof smooth, "%.2f", static_cast<double>(c.smooth));
    record("enableAudioPropertiesReport", {number(c.interval), number(c.enable_spectrum), number(c.enable_vad),
                                           number(c.local_main_report_mode), smooth,
                                           number(c.audio_report_mode)});
    return resultOf("enableAudioPropertiesReport");
}

zentra::IRTCRoom *FakeEngine::createRTCRoom(const char *room_id)
{
    record("createRTCRoom", {text(room_id)});
    if (resultOf("createRTCRoom") != 0)
        return nullptr;
    // roomKeep() takes ownership and m_rooms gets the plain pointer, so removing a room from the
    // engine's list does not free it.
    auto room = std::make_unique<FakeRoom>(this, text(room_id));
    FakeRoom *raw = room.get();
    roomKeep().push_back(std::move(room));
    m_rooms.push_back(raw);
    return raw;
}

int FakeEngine::setBusinessId(const char *business_id)
{
    record("setBusinessId", {text(business_id)});
    return resultOf("setBusinessId");
}

zentra::IScreenCaptureSourceList *FakeEngine::getScreenCaptureSourceList()
{
    record("getScreenCaptureSourceList");
    if (resultOf("getScreenCaptureSourceList") != 0)
        return nullptr;
    return new SourceList(settings().sources);
}

// The size limits are logged but not applied: the frame has exactly the size given to
// setThumbnail(). Without a configured thumbnail the result is null, and otherwise the caller has
// to release() the frame.
zentra::IVideoFrame *FakeEngine::getThumbnail(zentra::ScreenCaptureSourceType type, intptr_t source_id,
                                              int max_width, int max_height)
{
    record("getThumbnail", {number(type), number(source_id), number(max_width), number(max_height)});
    const Settings s = settings();
    const auto it = s.thumbnails.find({static_cast<int>(type), source_id});
    if (it == s.thumbnails.end())
        return nullptr;
    return new Frame(it->second.width, it->second.height, it->second.pixel);
}

int FakeEngine::startScreenVideoCapture(const zentra::ScreenCaptureSourceInfo &source,
                                        const zentra::ScreenCaptureParameters &params)
{
    std::string excluded;
    for (int i = 0; params.filter_config.excluded_window_list && i < params.filter_config.excluded_window_num;
         ++i)
        excluded += (i ? ";" : "") + pointerText(params.filter_config.excluded_window_list[i]);
    const zentra::HighlightConfig &h = params.highlight_config;
    // The excluded windows stand in brackets, joined by ";", so an empty list shows as "[]" and
    // stays distinct from the arguments around it.
    record("startScreenVideoCapture",
           {number(source.type), number(source.source_id), "[" + excluded + "]", number(h.enable_highlight),
            number(h.border_color), number(h.border_width), number(params.window_mode)});
    return resultOf("startScreenVideoCapture");
}

int FakeEngine::stopScreenVideoCapture()
{
    record("stopScreenVideoCapture");
    return resultOf("stopScreenVideoCapture");
}

int FakeEngine::startScreenAudioCapture()
{
    record("startScreenAudioCapture");
    return resultOf("startScreenAudioCapture");
}

int FakeEngine::stopScreenAudioCapture()
{
    record("stopScreenAudioCapture");
    return resultOf("stopScreenAudioCapture");
}

// The return value says whether the request was accepted, and onLoginResult() brings the outcome
// later. A nonzero return queues no callback; a failing login with a return of 0 needs loginError
// instead.
int FakeEngine::login(const char *token, const char *uid)
{
    record("login", {text(token), text(uid)});
    const int result = resultOf("login");
    if (result == 0) {
        const int error = settings().loginError;
        // Copied because the caller's uid may be gone by the time the worker runs the answer.
        const std::string user = text(uid);
        answer([user, error](zentra::IRTCVideoEventHandler *handler, Scratch &scratch) {
            handler->onLoginResult(scratch.text(user), error, 12);
        });
    }
    return result;
}

int FakeEngine::logout()
{
    record("logout");
    const int result = resultOf("logout");
    if (result == 0)
        answer([](zentra::IRTCVideoEventHandler *handler, Scratch &) { handler->onLogout(); });
    return result;
}

int FakeEngine::setServerParams(const char *signature, const char *url)
{
    record("setServerParams", {text(signature), text(url)});
    const int result = resultOf("setServerParams");
    if (result == 0) {
        const int error = settings().serverParamsError;
        answer([error](zentra::IRTCVideoEventHandler *handler, Scratch &) {
            handler->onServerParamsSetResult(error);
        });
    }
    return result;
}

// Returns a message id, not an error code. Set results are returned as they are; otherwise ids
// come from a running counter. A result of 0 or less counts as a refusal, so no acknowledgement
// follows.
int64_t FakeEngine::sendServerMessage(const char *message)
{
    record("sendServerMessage", {text(message)});
    {
        Ledger &l = ledger();
        std::lock_guard<std::mutex> lock(l.mutex);
        l.sentMessages.push_back(text(message));
    }
    const int64_t id = hasResult("sendServerMessage") ? resultOf("sendServerMessage") : m_nextMessageId++;
    if (id >= 1) {
        const int error = settings().sendError;
        // The worker may deliver this before the caller has received the id from the return value,
        // so clients have to cope with either order.
        answer([id, error](zentra::IRTCVideoEventHandler *handler, Scratch &scratch) {
            zentra::ServerACKMsg ack;
            // Only two bytes are copied, without a terminator, so the length tells the reader
            // where the data ends.
            ack.length = 2;
            std::memcpy(ack.data, "ok", 2);
            handler->onServerMessageSendResult(id, error, scratch.record(ack));
        });
    }
    return id;
}

// ---- Test side -------------------------------------------------------------

FakeEngine *engine()
{
    return liveEngine;
}

// Restores default settings and empties the logs. The counts of open collections and source lists
// are kept, because they follow objects that may still be alive and will lower them on release.
// The live engine and its rooms are not touched.
void reset()
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.calls.clear();
    l.sentMessages.clear();
    l.settings = Settings();
    l.orphanCalls = 0;
}

std::vector<std::string> calls()
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.calls;
}

int countCalls(const std::string &call)
{
    const std::vector<std::string> all = calls();
    return static_cast<int>(std::count_if(all.begin(), all.end(),
                                          [&](const std::string &entry) { return matches(entry, call); }));
}

// Position of the first match, or -1. Comparing two positions shows which call came first.
int indexOfCall(const std::string &call)
{
    const std::vector<std::string> all = calls();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (matches(all[i], call))
            return static_cast<int>(i);
    }
    return -1;
}

// Stays in force for later calls until it is changed or reset() runs; it is not used up by one
// call.
void setResult(const std::string &method, int result)
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.settings.results[method] = result;
}

// Replaces the whole list. The current id is not checked against the devices, so a test can name a
// microphone that is not in the list.
void setMicrophones(const std::vector<Device> &devices, const std::string &currentId)
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.settings.microphones = devices;
    l.settings.currentMicrophone = currentId;
}

void setCameras(const std::vector<Device> &devices, const std::string &currentId)
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.settings.cameras = devices;
    l.settings.currentCamera = currentId;
}

void setMicrophoneTestResult(const std::string &id, int result)
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.settings.microphoneTests[id] = result;
}

int openDeviceCollections()
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.openCollections;
}

void setScreenSources(const std::vector<Source> &sources)
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.settings.sources = sources;
}

int openSourceLists()
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.openSourceLists;
}

void setThumbnail(zentra::ScreenCaptureSourceType type, intptr_t id, int width, int height, uint32_t pixel)
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.settings.thumbnails[{static_cast<int>(type), id}] = {width, height, pixel};
}

// The errors are read when the client makes the request, so a change here does not affect answers
// already queued.
void setMessagingAnswers(int loginError, int serverParamsError, int sendError)
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.settings.loginError = loginError;
    l.settings.serverParamsError = serverParamsError;
    l.settings.sendError = sendError;
}

// With answers off, requests are still logged and return their results, and a test can send the
// callbacks itself through fireOnWorker().
void setAutoAnswers(bool enabled)
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.settings.autoAnswers = enabled;
}

std::vector<std::string> sentServerMessages()
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.sentMessages;
}

int callsOnOrphanedRooms()
{
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.orphanCalls;
}

} // namespace zentra_fake

// ---- Exported functions ----------------------------------------------------

zentra::IRTCVideo *createRTCVideo(const char *app_id, zentra::IRTCVideoEventHandler *handler,
                                  const char *parameters)
{
    (void)parameters;
    using namespace zentra_fake;
    // Logged before the checks below, so a refused creation also appears in the ledger.
    record("createRTCVideo", {text(app_id)});
    // One engine per process, like the real one.
    if (liveEngine || resultOf("createRTCVideo") != 0)
        return nullptr;
    liveEngine = new FakeEngine(text(app_id), handler);
    return liveEngine;
}

// Waits for a callback that is still running, so it must not be called from one. Without a live
// engine it only logs, since deleting null does nothing.
void destroyRTCVideo()
{
    using namespace zentra_fake;
    record("destroyRTCVideo");
    delete liveEngine;
    liveEngine = nullptr;
}

const char *getSDKVersion()
{
    zentra_fake::record("getSDKVersion");
    return "3.58.1-fake";
}

int setEnv(int env)
{
    zentra_fake::record("setEnv", {zentra_fake::number(env)});
    return zentra_fake::resultOf("setEnv");
}

void setServiceUrl(const char *url)
{
    zentra_fake::record("setServiceUrl", {zentra_fake::text(url)});
}

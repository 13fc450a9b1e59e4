// The engine on real capture and playback devices: a PipeWire camera node
// and PulseAudio null sinks and a remapped source, in sound and picture
// servers this test starts itself under a runtime folder of its own. Alice
// (this process) captures from them and plays Bob's sound on them; Bob (the
// peer process) sees none of them and sends his engine's virtual camera and
// microphone. It gathers ICE candidates, so it runs inside a network
// namespace of its own (scripts/netns-run), and draws into an Xvfb of its
// own.

#include "zentra_test_support.h"

#include "media_backend.h"
#include "server/engine_service/engine_service.h"
#include "zentra/rtc_video.h"

#include <gst/gst.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "x_test_support.h"

using namespace zentra_test;

namespace {

// Alice's engine and Bob's both get this same configuration: createRTCVideo takes it here, and
// PeerProcess::start hands it to the peer process.
const char *const kFastEngine = R"({"stats_interval_ms": 500, "canvas_poll_ms": 100, "audio_frame_ms": 50,
    "reconnect_initial_ms": 100, "reconnect_max_ms": 500, "generated_motion": false})";
// A device id is the sound or picture server's prefix plus the node, sink or source name. The part
// after the colon must therefore match what initTestCase passes to plugCamera's camera node and to
// the pulseaudio modules; rename them together.
const char *const kCameraId = "pipewire:merisk_test_camera";
const char *const kMicrophoneId = "pulse:merisk_mic";
const char *const kSpeakerA = "pulse:merisk_speaker_a";
const char *const kSpeakerB = "pulse:merisk_speaker_b";
// What the test camera shows: one colour the bars of the virtual camera
// never have.
constexpr int kCameraRed = 0xd0, kCameraGreen = 0x30, kCameraBlue = 0xa0;

// A copy of one device's strings, which stays valid after the collection it came from has been
// released.
struct Listed
{
    QString id;
    QString name;
};

// Takes over the collection and releases it, so a caller passes the result of an enumerate call
// straight in and must not use it again. A null collection gives an empty list, and a device whose
// getDevice does not return 0 is left out. It is a template because cameras and sound devices come
// in different collection types.
template <typename Collection>
QList<Listed> listOf(Collection *c)
{
    QList<Listed> out;
    for (int i = 0; c && i < c->getCount(); ++i) {
        // Both buffers start zeroed for each device, so nothing of the previous name or id can
        // show through. Mind the order: getDevice fills the name first and the id second, while
        // Listed holds the id first.
        char name[zentra::kMaxDeviceIdLength] = {};
        char id[zentra::kMaxDeviceIdLength] = {};
        if (c->getDevice(i, name, id) == 0)
            out.push_back({QString::fromUtf8(id), QString::fromUtf8(name)});
    }
    if (c)
        c->release();
    return out;
}

// Keeps the order of the list, so comparing the result with a QStringList checks the number of
// devices as well as their ids.
QStringList idsOf(const QList<Listed> &list)
{
    QStringList ids;
    for (const Listed &l : list)
        ids << l.id;
    return ids;
}

// The loudest level a sink's monitor heard within the time, in dB.
class MonitorLevel
{
public:
    explicit MonitorLevel(const char *sink)
    {
        // A null sink plays to nobody, but its monitor source carries what was sent to it. The
        // level element's interval is in nanoseconds, so 100000000 makes about ten messages a
        // second. With sync=false the sink takes buffers as they come and does not wait for the
        // clock.
        const QByteArray description =
            QByteArray("pulsesrc device=") + sink
            + ".monitor ! audioconvert ! level interval=100000000 post-messages=true ! fakesink sync=false";
        m_pipeline = gst_parse_launch(description.constData(), nullptr);
        if (m_pipeline)
            gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    }
    // GStreamer wants a pipeline back in the NULL state before its last reference goes; that also
    // stops its streaming threads.
    ~MonitorLevel()
    {
        if (m_pipeline) {
            gst_element_set_state(m_pipeline, GST_STATE_NULL);
            gst_object_unref(m_pipeline);
        }
    }
    // Blocks for the given time and returns the highest peak over the channels, so 1500 ms looks
    // at about fifteen level messages. The maximum starts at -200, which is therefore the lowest
    // possible answer: it stands for silence, for no message at all and for a pipeline that could
    // not be built.
    double loudestDb(int ms)
    {
        double loudest = -200;
        if (!m_pipeline)
            return loudest;
        // This call returns a reference of its own, which is dropped at the end of the method.
        GstBus *bus = gst_element_get_bus(m_pipeline);
        // What came before belongs to an earlier look.
        while (GstMessage *old = gst_bus_pop(bus))
            gst_message_unref(old);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            // The short timeout brings the loop back at least every 50 ms or so, to look at the
            // clock and to let this thread's Qt events run; otherwise they would wait for the
            // whole measurement. Messages of other types are discarded by the filtered pop.
            GstMessage *m = gst_bus_timed_pop_filtered(bus, 50 * GST_MSECOND, GST_MESSAGE_ELEMENT);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (!m)
                continue;
            const GstStructure *s = gst_message_get_structure(m);
            if (s && gst_structure_has_name(s, "level")) {
                // The peak field is an array with one double per channel, in dB. It is boxed as a
                // GValueArray, a type GLib has deprecated, hence the macros that silence the
                // warnings around its use.
                const GValue *peak = gst_structure_get_value(s, "peak");
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                GValueArray *values = peak ? static_cast<GValueArray *>(g_value_get_boxed(peak)) : nullptr;
                for (guint i = 0; values && i < values->n_values; ++i)
                    loudest = std::max(loudest, g_value_get_double(g_value_array_get_nth(values, i)));
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        return loudest;
    }

private:
    GstElement *m_pipeline = nullptr;
};

} // namespace

// Qt Test runs initTestCase once, then init and cleanup around each test function and each of its
// data rows. The servers, the display and the media backend therefore last for the whole run,
// while the recorder, Alice's engine, her room, Bob and his window belong to one row. Rows share
// the camera process, so cleanup has to leave it plugged in.
class TestZentraDevices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void systemDevicesAreListedInsteadOfVirtualOnes();
    void unknownDeviceIdsAreRejected_data();
    void unknownDeviceIdsAreRejected();
    void theCameraPictureReachesTheOtherSide_data();
    void theCameraPictureReachesTheOtherSide();
    void unpluggingTheCameraDuringACall();
    void aCameraThatGivesNothingFailsInTime();
    void enginesComeAndGoWhileTheirCapturesStart();
    void remoteSoundMovesToTheChosenOutput();
    void switchingCameraInACallKeepsThePictureGoing();

private:
    bool startProcess(QProcess &p, const QString &program, const QStringList &args, const QProcessEnvironment &env);
    bool plugCamera(bool in);
    bool startCameraNode(QProcess &p, const char *nodeName, const char *description, int red, int green, int blue);
    // Share of the window's pixels within reach of the colour.
    double colourShare(unsigned long window, int red, int green, int blue);
    void startCall(const QString &roomId, const QSize &encoderSize = QSize(640, 360));

    std::unique_ptr<TestDisplay> m_x;
    // Declared before the processes that work inside it: members are destroyed in reverse order,
    // so the folder is removed after the process objects are gone.
    QTemporaryDir m_dir;
    QString m_runtime;
    QProcess m_bus, m_pipewire, m_sessionManager, m_pulse;
    QProcess m_camera;
    QProcess m_secondCamera;
    QProcess m_stuckCamera;
    // The environment the servers were started with, session bus address included. Camera nodes
    // are started with it long after initTestCase has returned.
    QProcessEnvironment m_serverEnv;
    std::unique_ptr<MediaServerProcess> m_mediaServer;
    std::unique_ptr<merisk::EngineService> m_service;
    // Filled in by startMediaBackend; init gives it to this process's engine and startCall gives
    // it to Bob.
    QString m_serviceUrl;

    std::unique_ptr<Recorder> m_recorder;
    // Must be null whenever no engine exists: a test that destroys the engine itself clears it
    // before cleanup hands it to endCall.
    zentra::IRTCVideo *m_engine = nullptr;
    zentra::IRTCRoom *m_room = nullptr;
    std::unique_ptr<PeerProcess> m_bob;
    QString m_roomId;
    // The X window Bob draws Alice's picture into, or 0 when the current test made none.
    unsigned long m_bobSeesAlice = 0;
};

// True means that the program runs, not that it is ready to serve; callers wait for a sign of
// their own, such as a socket or an entry in the device list. Standard error goes through to the
// test's output, while standard output stays readable here, which the session bus needs for
// handing over its address.
bool TestZentraDevices::startProcess(QProcess &p, const QString &program, const QStringList &args,
                                     const QProcessEnvironment &env)
{
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForStarted(5000);
}

// The order matters: the bus address must be in the environment before PipeWire and WirePlumber
// start, and the servers must be up before this process's engine looks for devices. A missing
// tool, or a server whose socket never appears, skips the whole test instead of failing it.
void TestZentraDevices::initTestCase()
{
    if (!qEnvironmentVariableIsSet("MERISK_NETNS"))
        QSKIP("gathers ICE candidates: runs inside scripts/netns-run");
    for (const char *tool : {"dbus-daemon", "pipewire", "wireplumber", "pulseaudio", "gst-launch-1.0"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("no %1 on this machine").arg(QString::fromLatin1(tool))));
    }
    QVERIFY(m_dir.isValid());
    m_x = std::make_unique<TestDisplay>();
    QString why;
    if (!m_x->start(&why))
        QSKIP(qPrintable(why));

    // The servers and this process's engine meet in a runtime folder of the
    // test's own; Bob's engine looks into an empty one.
    m_runtime = m_dir.filePath("run");
    QVERIFY(QDir().mkpath(m_runtime));
    // The XDG rules want a runtime folder that nobody but its owner can enter.
    QFile::setPermissions(m_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", m_runtime);
    env.insert("HOME", m_dir.path());
    env.insert("PIPEWIRE_RUNTIME_DIR", m_runtime);
    // PULSE_SERVER takes precedence over the socket in the runtime folder, so the processes
    // started here must not inherit it.
    env.remove("PULSE_SERVER");
    env.remove("DISPLAY");

    // WirePlumber links the camera to whoever captures from it, and wants
    // a session bus for that.
    QVERIFY(startProcess(m_bus, "dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"}, env));
    // The daemon prints its address as one line once it listens, so a complete line is also the
    // sign that it is ready. The trailing newline has to be trimmed before the address can be
    // used.
    QVERIFY(waitUntil([&] { return m_bus.canReadLine(); }, 5000));
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(m_bus.readLine().trimmed()));
    QVERIFY(startProcess(m_pipewire, "pipewire", {}, env));
    if (!waitUntil([&] { return QFileInfo::exists(m_runtime + "/pipewire-0"); }, 5000))
        QSKIP("pipewire does not start here");
    QVERIFY(startProcess(m_sessionManager, "wireplumber", {}, env));
    // With -n no default script is read, so just the modules named here are loaded, and an idle
    // time of -1 keeps the server up while it has no clients. The remapped source presents the
    // feed's monitor as an ordinary source; a plain monitor would not be listed as a microphone.
    // The feed is itself a sink too, beside the two speakers.
    QVERIFY(startProcess(m_pulse, "pulseaudio",
                         {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--log-target=stderr",
                          "--log-level=error", "-L", "module-native-protocol-unix",
                          "-L", "module-null-sink sink_name=merisk_speaker_a sink_properties=device.description=SpeakerA",
                          "-L", "module-null-sink sink_name=merisk_speaker_b sink_properties=device.description=SpeakerB",
                          "-L", "module-null-sink sink_name=merisk_mic_feed",
                          "-L", "module-remap-source source_name=merisk_mic master=merisk_mic_feed.monitor "
                                "source_properties=device.description=TestMicrophone"},
                         env));
    if (!waitUntil([&] { return QFileInfo::exists(m_runtime + "/pulse/native"); }, 5000))
        QSKIP("pulseaudio does not start here");
    // So far just the child processes have these values. The engine and the MonitorLevel pipelines
    // live in this process and find the servers through its own environment, so it must be set
    // before GStreamer or an engine starts.
    for (const char *name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        qputenv(name, env.value(QString::fromLatin1(name)).toUtf8());

    gst_init(nullptr, nullptr);
    // Has to be set before plugCamera, which starts the camera process with it.
    m_serverEnv = env;
    QVERIFY(plugCamera(true));

    QVERIFY2(startMediaBackend(m_dir.path(), m_mediaServer, m_service, m_serviceUrl, &why), qPrintable(why));
}

// A camera node of a process of its own, as a camera's driver would be; it
// goes when the process ends.
bool TestZentraDevices::plugCamera(bool in)
{
    // Asking for the state the camera is already in does nothing and returns true, so cleanup can
    // plug it in without knowing what the test did. Unplugging returns true once the process has
    // ended and false if it still runs after 3 s.
    if (!in) {
        if (m_camera.state() == QProcess::NotRunning)
            return true;
        m_camera.terminate();
        return m_camera.waitForFinished(3000);
    }
    if (m_camera.state() != QProcess::NotRunning)
        return true;
    // The node shows up some time after the process has started, so callers poll the device list
    // before they use it.
    return startCameraNode(m_camera, "merisk_test_camera", "TestCamera", kCameraRed, kCameraGreen, kCameraBlue);
}

// With mode=provide the pipewiresink offers its pictures as a source that others read from, and
// the media class makes it a camera to the session manager. The node name becomes the part of the
// device id after "pipewire:", the description the name shown to users.
bool TestZentraDevices::startCameraNode(QProcess &p, const char *nodeName, const char *description, int red, int green,
                                        int blue)
{
    // The colour is written as alpha, red, green, blue, each padded to two hex digits: 0xd0, 0x30,
    // 0xa0 gives 0xffd030a0. Without the padding a part below 0x10 would shift the others.
    const QString colour = QStringLiteral("0xff%1%2%3")
                               .arg(red, 2, 16, QChar('0'))
                               .arg(green, 2, 16, QChar('0'))
                               .arg(blue, 2, 16, QChar('0'));
    return startProcess(p, "gst-launch-1.0",
                        {"-q", "videotestsrc", "is-live=true", "pattern=solid-color", "foreground-color=" + colour, "!",
                         "video/x-raw,format=I420,width=640,height=360,framerate=15/1", "!", "pipewiresink",
                         "mode=provide",
                         QStringLiteral("stream-properties=props,media.class=Video/Source,media.type=Video,"
                                        "media.category=Capture,media.role=Camera,node.name=%1,node.description=%2")
                             .arg(QLatin1String(nodeName), QLatin1String(description))},
                        m_serverEnv);
}

// Returns 0 to 1. A pixel counts when each channel is less than 24 away from the wanted one: for a
// red of 0xd0, which is 208, that is 185 to 231. The two test cameras' colours lie much further
// apart than that, so no pixel counts for both. A window without pixels gives 0 and avoids a
// division by zero.
double TestZentraDevices::colourShare(unsigned long window, int red, int green, int blue)
{
    const std::vector<unsigned long> pixels = m_x->pixels(window);
    int hits = 0;
    for (unsigned long p : pixels) {
        const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (std::abs(r - red) < 24 && std::abs(g - green) < 24 && std::abs(b - blue) < 24)
            ++hits;
    }
    return pixels.empty() ? 0.0 : static_cast<double>(hits) / static_cast<double>(pixels.size());
}

// Takes things down against the order of their start: first the backend, then the cameras, then
// the sound and picture servers, and the session bus last. A process that does not end within 3 s
// of being asked is killed, and one that was never started is passed over.
void TestZentraDevices::cleanupTestCase()
{
    m_service.reset();
    m_mediaServer.reset();
    for (QProcess *p : {&m_secondCamera, &m_stuckCamera, &m_camera, &m_pulse, &m_sessionManager, &m_pipewire, &m_bus}) {
        if (p->state() == QProcess::NotRunning)
            continue;
        p->terminate();
        if (!p->waitForFinished(3000))
            p->kill();
        p->waitForFinished(1000);
    }
    m_x.reset();
}

// The fresh recorder starts each row without events or counts of the one before. The service
// address is set here because the tests create their engines afterwards.
void TestZentraDevices::init()
{
    m_recorder = std::make_unique<Recorder>();
    setServiceUrl(m_serviceUrl.toUtf8().constData());
}

void TestZentraDevices::cleanup()
{
    // The call ends before the window is destroyed, since Bob draws into that window for as long
    // as the call lasts.
    endCall(m_bob, m_room, m_engine, *m_recorder);
    QCOMPARE(m_recorder->afterDestroy.load(), 0);
    if (m_bobSeesAlice)
        m_x->destroyWindow(m_bobSeesAlice);
    m_bobSeesAlice = 0;
    // A second or stuck camera left running would stay in the device list and break the tests that
    // expect the test camera there alone.
    for (QProcess *p : {&m_secondCamera, &m_stuckCamera}) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            p->waitForFinished(3000);
        }
    }
    plugCamera(true);
}

// An empty encoder size leaves the engine's own default.
void TestZentraDevices::startCall(const QString &roomId, const QSize &encoderSize)
{
    // Brings up Alice first, then Bob, and returns once Alice has heard of a published stream. On
    // success m_engine, m_room, m_bob and m_bobSeesAlice are set; after a failed check some of
    // them may still be null.
    m_roomId = roomId;
    m_bobSeesAlice = m_x->makeWindow(0, 0, 640, 360, "bob sees alice");
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    // A call captures from a fresh camera node: the test camera (a
    // pipewiresink providing) often hands nothing to a reader that comes a
    // second or more after the last one left, and stays so for a while (a
    // camera driver does not; plain gst-launch readers see it just the
    // same). The engine sees the old node go before the new one comes, so
    // that the capture opens the new one.
    zentra::IVideoDeviceManager *video = m_engine->getVideoDeviceManager();
    QVERIFY(plugCamera(false));
    QTRY_VERIFY_WITH_TIMEOUT(!idsOf(listOf(video->enumerateVideoCaptureDevices())).contains(kCameraId), 5000);
    QVERIFY(plugCamera(true));
    QTRY_VERIFY_WITH_TIMEOUT(idsOf(listOf(video->enumerateVideoCaptureDevices())).contains(kCameraId), 5000);
    QCOMPARE(video->setVideoCaptureDevice(kCameraId), 0);
    // Drops what the unplugging and plugging above reported, so that later waits and checks see
    // this call's events.
    m_recorder->clear();
    // QSize() is -1 by -1, which isEmpty() counts as empty, so the default-size row skips this
    // block.
    if (!encoderSize.isEmpty()) {
        zentra::VideoEncoderConfig encoder;
        encoder.width = encoderSize.width();
        encoder.height = encoderSize.height();
        encoder.frame_rate = 15;
        encoder.max_bitrate = 600;
        QCOMPARE(m_engine->setVideoEncoderConfig(encoder), 0);
    }
    m_engine->startAudioCapture();
    m_engine->startVideoCapture();
    m_room = joinRoomAs(m_engine, m_recorder.get(), roomId, QStringLiteral("alice"), QStringLiteral("Alice"));
    // Alice is in the room before Bob's process is even started, so his stream is announced to
    // somebody who is already there.
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", [](const QJsonObject &o) { return o["state"].toInt() == 0; },
                                5000));

    m_bob = std::make_unique<PeerProcess>();
    m_bob->useOwnRuntime(m_dir.filePath("bob-run"));
    QVERIFY(m_bob->start(m_serviceUrl, QString::fromLatin1(kFastEngine)));
    m_bob->send({{"cmd", "capture"}, {"audio", true}, {"video", true}});
    // Sent before the join, so the canvas is in place by the time Alice's stream arrives. JSON
    // numbers are doubles; an X window id fits in 32 bits and comes through exactly.
    m_bob->send({{"cmd", "remote_canvas"},
                 {"room", roomId},
                 {"uid", "alice"},
                 {"index", 0},
                 {"window", static_cast<double>(m_bobSeesAlice)}});
    m_bob->join(roomId, "bob", extraOf("bob", "Bob"));
    QVERIFY(m_recorder->waitFor("onUserPublishStream", 5000));
}

void TestZentraDevices::systemDevicesAreListedInsteadOfVirtualOnes()
{
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    zentra::IVideoDeviceManager *video = m_engine->getVideoDeviceManager();
    zentra::IAudioDeviceManager *audio = m_engine->getAudioDeviceManager();
    // Devices are found some time after the engine is created, so the camera is waited for before
    // the exact comparisons below.
    QTRY_VERIFY_WITH_TIMEOUT(idsOf(listOf(video->enumerateVideoCaptureDevices())).contains(kCameraId), 5000);

    const QList<Listed> cameras = listOf(video->enumerateVideoCaptureDevices());
    // An exact match, which also proves that the virtual camera is not offered beside the real
    // one.
    QCOMPARE(idsOf(cameras), QStringList{kCameraId});
    QCOMPARE(cameras.front().name, QStringLiteral("TestCamera"));
    // A sound server's monitors of its own outputs are no microphones.
    const QList<Listed> microphones = listOf(audio->enumerateAudioCaptureDevices());
    QCOMPARE(idsOf(microphones), QStringList{kMicrophoneId});
    QCOMPARE(microphones.front().name, QStringLiteral("TestMicrophone"));
    const QStringList speakers = idsOf(listOf(audio->enumerateAudioPlaybackDevices()));
    // Checked with contains and not as an exact list, because the microphone's feed is a sink as
    // well. The microphone is a source and must not turn up among the outputs.
    QVERIFY2(speakers.contains(kSpeakerA) && speakers.contains(kSpeakerB) && !speakers.contains("pulse:merisk_mic"),
             qPrintable(speakers.join(' ')));

    char current[zentra::kMaxDeviceIdLength] = {};
    QCOMPARE(video->getVideoCaptureDevice(current), 0);
    QCOMPARE(QString::fromUtf8(current), QString::fromLatin1(kCameraId));
    QCOMPARE(audio->getAudioCaptureDevice(current), 0);
    QCOMPARE(QString::fromUtf8(current), QString::fromLatin1(kMicrophoneId));
    QCOMPARE(audio->getAudioPlaybackDevice(current), 0);
    // Nothing has been chosen yet, so whichever listed output the engine starts with will do.
    QVERIFY(speakers.contains(QString::fromUtf8(current)));
    QCOMPARE(audio->setAudioPlaybackDevice("pulse:no_such_sink"), -1);
}

// Travels through the test data as an int, which saves registering the enum as a meta type.
enum class Chosen { Camera, Microphone, Speaker };

void TestZentraDevices::unknownDeviceIdsAreRejected_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("id");
    const struct
    {
        const char *name;
        Chosen kind;
        const char *otherKindsId;
    } kinds[] = {{"camera", Chosen::Camera, kMicrophoneId},
                 {"microphone", Chosen::Microphone, kSpeakerA},
                 {"speaker", Chosen::Speaker, kCameraId}};
    // Five rows for each of the three kinds, fifteen in all.
    for (const auto &k : kinds) {
        const int kind = static_cast<int>(k.kind);
        QTest::addRow("%s, unknown", k.name) << kind << QByteArray("pulse:no_such_device");
        QTest::addRow("%s, another kind's", k.name) << kind << QByteArray(k.otherKindsId);
        // The stand-ins are not listed while real devices are there.
        QTest::addRow("%s, virtual", k.name)
            << kind << QByteArray(k.kind == Chosen::Microphone ? "zentra-virtual-microphone" : "zentra-virtual-camera");
        // An empty and a null QByteArray are different things: QByteArray("") has data,
        // QByteArray() has none. The test turns the first into an empty string and the second into
        // a null pointer.
        QTest::addRow("%s, empty", k.name) << kind << QByteArray("");
        QTest::addRow("%s, null", k.name) << kind << QByteArray();
    }
}

// Both captures are brought to the recording state first, so that a refused id which still
// restarted or moved one of them would show as an event.
void TestZentraDevices::unknownDeviceIdsAreRejected()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, id);
    const Chosen chosen = static_cast<Chosen>(kind);
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    zentra::IVideoDeviceManager *video = m_engine->getVideoDeviceManager();
    zentra::IAudioDeviceManager *audio = m_engine->getAudioDeviceManager();
    QTRY_VERIFY_WITH_TIMEOUT(idsOf(listOf(video->enumerateVideoCaptureDevices())).contains(kCameraId), 5000);
    zentra::VideoEncoderConfig encoder;
    encoder.width = 640;
    encoder.height = 360;
    encoder.frame_rate = 15;
    QCOMPARE(m_engine->setVideoEncoderConfig(encoder), 0);
    m_engine->startAudioCapture();
    m_engine->startVideoCapture();
    QVERIFY(m_recorder->waitFor("onLocalVideoStateChanged", [](const QJsonObject &o) {
        return o["state"].toInt() == zentra::kLocalVideoStreamStateRecording;
    }, 5000));
    QVERIFY(m_recorder->waitFor("onLocalAudioStateChanged", [](const QJsonObject &o) {
        return o["state"].toInt() == zentra::kLocalAudioStreamStateRecording;
    }, 5000));

    // Reads the device in use of the row's kind. A getter that fails gives an empty string, which
    // the check below does not accept as a starting point.
    auto current = [&] {
        char id[zentra::kMaxDeviceIdLength] = {};
        const int r = chosen == Chosen::Camera   ? video->getVideoCaptureDevice(id)
            : chosen == Chosen::Microphone ? audio->getAudioCaptureDevice(id)
                                           : audio->getAudioPlaybackDevice(id);
        return r == 0 ? QString::fromUtf8(id) : QString();
    };
    const QString before = current();
    QVERIFY(!before.isEmpty());
    // Everything the captures reported while starting goes, so an event counted below can only
    // have come after the refused call.
    m_recorder->clear();
    const char *text = id.isNull() ? nullptr : id.constData();
    const int result = chosen == Chosen::Camera   ? video->setVideoCaptureDevice(text)
        : chosen == Chosen::Microphone ? audio->setAudioCaptureDevice(text)
                                       : audio->setAudioPlaybackDevice(text);
    QCOMPARE(result, -1);
    QCOMPARE(current(), before);
    // Nor does the capture stop or move: nothing is said of it.
    QTest::qWait(500);
    for (const char *name : {"onLocalVideoStateChanged", "onLocalAudioStateChanged", "onVideoDeviceStateChanged",
                             "onAudioDeviceStateChanged"})
        QVERIFY2(m_recorder->count(name) == 0, name);
    QCOMPARE(current(), before);
}

void TestZentraDevices::theCameraPictureReachesTheOtherSide_data()
{
    QTest::addColumn<QSize>("encoderSize");
    QTest::addColumn<QSize>("sent");
    QTest::addColumn<QString>("roomId");
    // Each row joins a room of its own, which keeps it apart from whatever the previous call left
    // on the server.
    QTest::newRow("the camera's own mode") << QSize(640, 360) << QSize(640, 360) << QStringLiteral("call_51");
    // The camera offers no 640x480: the capture scales to what the encoder
    // wants.
    QTest::newRow("the engine's default size") << QSize() << QSize(640, 480) << QStringLiteral("call_54");
}

void TestZentraDevices::theCameraPictureReachesTheOtherSide()
{
    QFETCH(QSize, encoderSize);
    QFETCH(QSize, sent);
    QFETCH(QString, roomId);
    startCall(roomId, encoderSize);
    // A QVERIFY that fails inside startCall returns from startCall alone, so each caller has to
    // ask whether the test has failed before it touches the call.
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_bob->waitFor("onFirstRemoteVideoFrameDecoded", [&](const QJsonObject &o) {
        return o["uid"] == "alice" && o["width"].toInt() == sent.width() && o["height"].toInt() == sent.height();
    }, kMediaTimeoutMs));
    // The camera's colour fills Bob's tile (VP8 moves it a little).
    auto cameraShare = [&] { return colourShare(m_bobSeesAlice, kCameraRed, kCameraGreen, kCameraBlue); };
    // The window has 640 x 360 = 230400 pixels, so more than 207360 must match. A 640x480 picture
    // fitted in with bars at its sides would cover 480 of the 640 columns, a share of 0.75, and
    // fail.
    QVERIFY2(waitUntil([&] { return cameraShare() > 0.9; }, kMediaTimeoutMs),
             qPrintable(QStringLiteral("share of the camera's colour: %1").arg(cameraShare())));
}

void TestZentraDevices::unpluggingTheCameraDuringACall()
{
    startCall(QStringLiteral("call_52"));
    if (QTest::currentTestFailed())
        return;
    // Bob must have had a picture before the camera goes; otherwise the later look at his window
    // would prove nothing about the change.
    QVERIFY(m_bob->waitFor("onFirstRemoteVideoFrameDecoded", [](const QJsonObject &o) { return o["uid"] == "alice"; },
                           kMediaTimeoutMs));
    zentra::IVideoDeviceManager *video = m_engine->getVideoDeviceManager();

    m_recorder->clear();
    QVERIFY(plugCamera(false));
    QVERIFY(m_recorder->waitFor("onVideoDeviceStateChanged", [](const QJsonObject &o) {
        return o["id"] == kCameraId && o["type"].toInt() == zentra::kRTCVideoDeviceTypeCaptureDevice
            && o["state"].toInt() == zentra::kMediaDeviceStateRemoved;
    }, 5000));
    const QStringList without = idsOf(listOf(video->enumerateVideoCaptureDevices()));
    QVERIFY(!without.contains(kCameraId));
    // The virtual camera takes over where it is built in; Bob keeps seeing
    // a picture, now the bars.
    if (!without.isEmpty()) {
        QCOMPARE(without, QStringList{"zentra-virtual-camera"});
        QVERIFY2(m_x->showsPicture(m_bobSeesAlice), "bob sees nothing after the camera went");
    }

    m_recorder->clear();
    QVERIFY(plugCamera(true));
    QVERIFY(m_recorder->waitFor("onVideoDeviceStateChanged", [](const QJsonObject &o) {
        return o["id"] == kCameraId && o["state"].toInt() == zentra::kMediaDeviceStateAdded;
    }, 5000));
    QCOMPARE(idsOf(listOf(video->enumerateVideoCaptureDevices())), QStringList{kCameraId});
    // Nothing failed on the way: no capture error reached the client.
    for (const Event &e : m_recorder->named("onLocalVideoStateChanged"))
        QVERIFY(e.args["state"].toInt() != zentra::kLocalVideoStreamStateFailed);
}

// A camera node that offers its mode and never sends a frame, as a camera
// whose stream does not start: the capture is reported failed after a
// bound, and holds up nothing else meanwhile.
void TestZentraDevices::aCameraThatGivesNothingFailsInTime()
{
    const char *const stuckId = "pipewire:merisk_stuck_camera";
    // The valve drops the buffers but lets sticky events such as the caps through, so the node
    // settles on a format and then stays silent.
    QVERIFY(startProcess(m_stuckCamera, "gst-launch-1.0",
                         {"-q", "videotestsrc", "is-live=true", "!",
                          "video/x-raw,format=I420,width=640,height=360,framerate=15/1", "!", "valve", "drop=true",
                          "drop-mode=forward-sticky-events", "!", "pipewiresink", "mode=provide",
                          "stream-properties=props,media.class=Video/Source,media.type=Video,media.category=Capture,"
                          "media.role=Camera,node.name=merisk_stuck_camera,node.description=StuckCamera"},
                         m_serverEnv));
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    zentra::IVideoDeviceManager *video = m_engine->getVideoDeviceManager();
    QTRY_VERIFY_WITH_TIMEOUT(idsOf(listOf(video->enumerateVideoCaptureDevices())).contains(stuckId), 5000);
    QCOMPARE(video->setVideoCaptureDevice(stuckId), 0);
    // Runs from before the start call, because the two waits below could together take 25 s,
    // longer than the bound being tested.
    QElapsedTimer t;
    t.start();
    m_engine->startVideoCapture();
    // The microphone starts meanwhile, behind the camera's start.
    m_engine->startAudioCapture();
    QVERIFY(m_recorder->waitFor("onLocalAudioStateChanged", [](const QJsonObject &o) {
        return o["state"].toInt() == zentra::kLocalAudioStreamStateRecording;
    }, 5000));
    QVERIFY(m_recorder->waitFor("onLocalVideoStateChanged", [](const QJsonObject &o) {
        return o["state"].toInt() == zentra::kLocalVideoStreamStateFailed;
    }, 20000));
    // Well before PipeWire's own 30 s.
    QVERIFY2(t.elapsed() < 20000, qPrintable(QStringLiteral("failed after %1 ms").arg(t.elapsed())));
}

void TestZentraDevices::enginesComeAndGoWhileTheirCapturesStart()
{
    // A camera let go by one engine and opened at once by the next may never
    // start: PipeWire holds that start for good. Each destroy must return
    // all the same. One that hangs cannot be failed from this thread: the
    // watchdog ends the process instead.
    std::mutex mutex;
    // The mutex guards returnedRound, round and over; the condition variable announces a change of
    // them in either direction that matters to the watchdog: a round finished, or the test over.
    std::condition_variable changed;
    // The last round whose destroy has returned, -1 while there is none. Whenever the mutex is
    // free it is one less than round.
    int returnedRound = -1;
    int round = 0;
    bool over = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!over) {
            const int waitingFor = round;
            // For round 0 this waits until returnedRound reaches 0. By then round is already 1, as
            // both change under one lock, so the wait below passes at once and the loop takes up
            // round 1. The 15 s start when the watchdog takes up a round and so include its setup.
            if (!changed.wait_for(lock, std::chrono::seconds(15), [&] { return over || returnedRound >= waitingFor; })) {
                std::fprintf(stderr, "FAIL!  : the engine's destroy in round %d has not returned within 15 s\n",
                             waitingFor);
                std::fflush(stderr);
                // Ends the process without running destructors or exit handlers, which might wait
                // for the engine that hangs. That is also why the message is flushed by hand.
                std::_Exit(EXIT_FAILURE);
            }
            changed.wait(lock, [&] { return over || round > waitingFor; });
        }
    });
    // A failed QVERIFY leaves the function early, and destroying a thread that was not joined ends
    // the program. The guard is declared after the thread, so it runs before the thread's
    // destructor. The lock is released before the join, because the watchdog needs the mutex to
    // see that it is over.
    const auto finish = qScopeGuard([&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            over = true;
        }
        changed.notify_all();
        watchdog.join();
    });
    qint64 slowest = 0;
    for (int i = 0; i < 12; ++i) {
        m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
        QVERIFY(m_engine);
        zentra::IVideoDeviceManager *video = m_engine->getVideoDeviceManager();
        QTRY_VERIFY_WITH_TIMEOUT(idsOf(listOf(video->enumerateVideoCaptureDevices())).contains(kCameraId), 5000);
        // One recorder serves the whole loop; without this the recording event of the previous
        // round would satisfy the wait below.
        m_recorder->clear();
        m_engine->startAudioCapture();
        m_engine->startVideoCapture();
        QVERIFY(m_recorder->waitFor("onLocalVideoStateChanged", [](const QJsonObject &o) {
            return o["state"].toInt() == zentra::kLocalVideoStreamStateRecording;
        }, 5000));
        QElapsedTimer t;
        t.start();
        ::destroyRTCVideo();
        slowest = std::max(slowest, t.elapsed());
        // The engine is gone, and cleanup must not be given a pointer to it.
        m_engine = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            returnedRound = round;
            ++round;
        }
        changed.notify_all();
    }
    // Raised after the twelfth destroy and not inside the loop, since the same recorder goes on to
    // serve the next round's engine.
    m_recorder->destroyed = true;
    QVERIFY2(slowest < 10000, qPrintable(QStringLiteral("a destroy took %1 ms").arg(slowest)));
}

void TestZentraDevices::remoteSoundMovesToTheChosenOutput()
{
    startCall(QStringLiteral("call_53"));
    if (QTest::currentTestFailed())
        return;
    zentra::IAudioDeviceManager *audio = m_engine->getAudioDeviceManager();
    QCOMPARE(audio->setAudioPlaybackDevice(kSpeakerA), 0);
    // Both monitors listen from here on; loudestDb throws away older messages, so each look covers
    // just its own time.
    MonitorLevel a("merisk_speaker_a");
    MonitorLevel b("merisk_speaker_b");
    // Bob's tone talks in bursts: the loudest moment of a few seconds.
    QVERIFY2(waitUntil([&] { return a.loudestDb(1500) > -30; }, kMediaTimeoutMs), "bob is not heard on A");

    QCOMPARE(audio->setAudioPlaybackDevice(kSpeakerB), 0);
    double onB = -200;
    // Keeps the latest reading in onB, so the failure message can tell how loud B was.
    QVERIFY2(waitUntil([&] { return (onB = b.loudestDb(1500)) > -30; }, kMediaTimeoutMs),
             qPrintable(QStringLiteral("bob is not heard on B: %1 dB").arg(onB)));
    // Measured once B is known to play. The same monitor heard A above -30 dB a moment ago, so a
    // reading below -80 now means that A fell silent, not that the monitor does not work.
    const double onA = a.loudestDb(1500);
    QVERIFY2(onA < -80, qPrintable(QStringLiteral("A still plays bob: %1 dB").arg(onA)));
    char current[zentra::kMaxDeviceIdLength] = {};
    QCOMPARE(audio->getAudioPlaybackDevice(current), 0);
    QCOMPARE(QString::fromUtf8(current), QString::fromLatin1(kSpeakerB));
}

// A camera chosen during the call takes over from the one in use within a
// second: the other side goes from the first camera's colour to the second's
// with no longer gap, and the room is not left.
void TestZentraDevices::switchingCameraInACallKeepsThePictureGoing()
{
    // Far from the first camera's colour in each channel, so a window showing one cannot pass for
    // the other.
    constexpr int kRed = 0x20, kGreen = 0xc0, kBlue = 0x40;
    const char *const secondId = "pipewire:merisk_second_camera";
    QVERIFY(startCameraNode(m_secondCamera, "merisk_second_camera", "SecondCamera", kRed, kGreen, kBlue));
    zentra::IVideoDeviceManager *video = nullptr;
    startCall(QStringLiteral("call_56"));
    if (QTest::currentTestFailed())
        return;
    video = m_engine->getVideoDeviceManager();
    QTRY_VERIFY_WITH_TIMEOUT(idsOf(listOf(video->enumerateVideoCaptureDevices())).contains(secondId), 5000);
    QCOMPARE(video->setVideoCaptureDevice(kCameraId), 0);
    QVERIFY2(waitUntil([&] { return colourShare(m_bobSeesAlice, kCameraRed, kCameraGreen, kCameraBlue) > 0.9; },
                       kMediaTimeoutMs),
             "bob does not see the first camera");

    // The checks at the end then cover the switch alone, without the states reported while the
    // call was set up.
    m_recorder->clear();
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(video->setVideoCaptureDevice(secondId), 0);
    // The first camera's last picture stays until the second's arrives, so
    // the time to the second camera's picture is how long it stood still.
    qint64 firstSecond = -1;
    // Looks about every 20 ms plus the time it takes to read the window, so the measured time can
    // be late by that much but not early.
    while (clock.elapsed() < kMediaTimeoutMs && firstSecond < 0) {
        if (colourShare(m_bobSeesAlice, kRed, kGreen, kBlue) > 0.9)
            firstSecond = clock.elapsed();
        else
            QTest::qWait(20);
    }
    qInfo("camera switch: the second camera's picture after %lld ms", static_cast<long long>(firstSecond));
    QVERIFY2(firstSecond >= 0, "bob never sees the second camera");
    QVERIFY2(firstSecond <= 1000, "the picture stood still for more than a second");
    // Leaving or rejoining the room would have reported a new room state.
    QVERIFY(m_recorder->named("onRoomStateChanged").isEmpty());
    for (const Event &e : m_recorder->named("onLocalVideoStateChanged"))
        QVERIFY(e.args["state"].toInt() != zentra::kLocalVideoStreamStateFailed);
}

// Creates a QCoreApplication without Qt's GUI; the windows come from TestDisplay. The moc file is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestZentraDevices)
#include "tst_zentra_devices.moc"

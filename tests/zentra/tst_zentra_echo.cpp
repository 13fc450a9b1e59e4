// Echo cancellation, measured end to end. Bob (this process) plays what he
// receives on a PulseAudio null sink whose monitor is his microphone, as a
// loudspeaker beside its microphone: whatever Bob hears he sends back.
// Alice (the peer process, the engine's talking tone as her microphone)
// measures the level of what arrives from Bob, which is her own voice
// coming back unless Bob's engine takes it out. The sound server is this
// test's own, under a runtime folder of its own; the call gathers ICE
// candidates, so the test runs inside a network namespace of its own
// (scripts/netns-run).

#include "zentra_test_support.h"

#include "media_backend.h"
#include "server/engine_service/engine_service.h"
#include "zentra/rtc_video.h"
#include "zentra/testing.h"

#include <gst/gst.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace zentra_test;

namespace {

const char *const kFastEngine = R"({"stats_interval_ms": 500, "audio_frame_ms": 50,
    "reconnect_initial_ms": 100, "reconnect_max_ms": 500})";
const char *const kRoomSpeaker = "pulse:merisk_echo_room";
const char *const kRoomMicrophone = "pulse:merisk_echo_mic";
// Alice's tone talks in phrases of about 6 s with pauses of up to 2.5 s:
// a look this long always hears her talk.
constexpr int kLookMs = 4000;
// How long Alice talks to Bob before the first look: his canceller adapts
// to the room while she does (some 2 to 4 s of her voice).
constexpr int kAdaptMs = 4000;

// What Alice heard from Bob over a while: the loudest 100 ms and the mean
// power of all of them (the echo's return loss compares powers), in dB.
struct Heard
{
    double loudest = -127;
    double power = -127;
};

QJsonObject ownReport()
{
    QByteArray text(1 << 16, '\0');
    const int n = getMediaQualityReport(text.data(), text.size());
    return QJsonDocument::fromJson(text.left(std::max(0, std::min(n, text.size() - 1)))).object();
}

QJsonObject entryOf(const QJsonObject &report, const char *kind, const char *field, const QJsonValue &value)
{
    for (const QJsonValue &v : report[QLatin1String(kind)].toArray()) {
        if (v.toObject()[QLatin1String(field)] == value)
            return v.toObject();
    }
    return QJsonObject();
}

// A voice in Bob's room that the call has nothing to do with: a tone
// played straight into the room's sink.
class RoomVoice
{
public:
    RoomVoice()
    {
        m_pipeline = gst_parse_launch("audiotestsrc is-live=true wave=sine freq=700 volume=0.3 ! audioconvert"
                                      " ! pulsesink device=merisk_echo_room",
                                      nullptr);
        if (m_pipeline)
            gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    }
    ~RoomVoice()
    {
        if (m_pipeline) {
            gst_element_set_state(m_pipeline, GST_STATE_NULL);
            gst_object_unref(m_pipeline);
        }
    }

private:
    GstElement *m_pipeline = nullptr;
};

} // namespace

class TestZentraEcho : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void echoIsTakenOutAndTheOwnVoiceKept();

private:
    Heard aliceHearsFromBob(int ms);
    // Whether Bob's microphone goes through processing, once his engine's
    // report says so either way.
    bool bobsMicrophoneProcessed(bool *known);
    // Waits, bounded, until Bob has heard Alice talk for that long.
    bool bobHearsAliceTalkFor(int ms, int timeoutMs);

    QTemporaryDir m_dir;
    QProcess m_pulse;
    std::unique_ptr<MediaServerProcess> m_mediaServer;
    std::unique_ptr<merisk::EngineService> m_service;
    QString m_serviceUrl;

    std::unique_ptr<Recorder> m_recorder;
    zentra::IRTCVideo *m_engine = nullptr;
    zentra::IRTCRoom *m_room = nullptr;
    std::unique_ptr<PeerProcess> m_alice;
    int m_seq = 0;
};

void TestZentraEcho::initTestCase()
{
    if (!qEnvironmentVariableIsSet("MERISK_NETNS"))
        QSKIP("gathers ICE candidates: runs inside scripts/netns-run");
    if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty())
        QSKIP("no pulseaudio on this machine");
    QVERIFY(m_dir.isValid());
    const QString runtime = m_dir.filePath("run");
    QVERIFY(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("HOME", m_dir.path());
    env.remove("PULSE_SERVER");
    m_pulse.setProcessEnvironment(env);
    m_pulse.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The room at the engine's own rate: the sound server resamples
    // nothing between what plays and what the microphone hears.
    m_pulse.start("pulseaudio",
                  {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--log-target=stderr",
                   "--log-level=error", "-L", "module-native-protocol-unix",
                   "-L", "module-null-sink sink_name=merisk_echo_room rate=48000 channels=1 "
                         "sink_properties=device.description=Room",
                   "-L", "module-remap-source source_name=merisk_echo_mic master=merisk_echo_room.monitor "
                         "source_properties=device.description=RoomMicrophone"});
    QVERIFY(m_pulse.waitForStarted(5000));
    if (!waitUntil([&] { return QFileInfo::exists(runtime + "/pulse/native"); }, 5000))
        QSKIP("pulseaudio does not start here");
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    gst_init(nullptr, nullptr);

    QString why;
    QVERIFY2(startMediaBackend(m_dir.path(), m_mediaServer, m_service, m_serviceUrl, &why), qPrintable(why));
}

void TestZentraEcho::cleanupTestCase()
{
    m_service.reset();
    m_mediaServer.reset();
    if (m_pulse.state() != QProcess::NotRunning) {
        m_pulse.terminate();
        if (!m_pulse.waitForFinished(3000))
            m_pulse.kill();
    }
}

void TestZentraEcho::cleanup()
{
    if (m_recorder)
        endCall(m_alice, m_room, m_engine, *m_recorder);
    setVoiceProcessing(1);
}

Heard TestZentraEcho::aliceHearsFromBob(int ms)
{
    Heard heard;
    double powerSum = 0;
    int reports = 0;
    QElapsedTimer t;
    t.start();
    // Each report holds what came since the one before; asking twice as
    // often as they come misses none and weighs each alike.
    while (t.elapsed() < ms) {
        const int seq = ++m_seq;
        m_alice->send({{"cmd", "quality"}, {"seq", seq}});
        QJsonObject e;
        if (m_alice->waitFor("quality", [&](const QJsonObject &o) { return o["seq"].toInt() == seq; }, 2000, &e)) {
            const QJsonObject bob = entryOf(e["report"].toObject(), "remote", "uid", "bob");
            if (bob.contains("audio_level_db") && bob.contains("audio_power_db")) {
                heard.loudest = std::max(heard.loudest, bob["audio_level_db"].toDouble());
                powerSum += std::pow(10.0, bob["audio_power_db"].toDouble() / 10.0);
                ++reports;
            }
        }
        QTest::qWait(250);
    }
    if (reports > 0 && powerSum > 0)
        heard.power = std::max(-127.0, 10.0 * std::log10(powerSum / reports));
    return heard;
}

bool TestZentraEcho::bobHearsAliceTalkFor(int ms, int timeoutMs)
{
    constexpr int kPollMs = 250;
    int heard = 0;
    QElapsedTimer t;
    t.start();
    while (heard < ms && t.elapsed() < timeoutMs) {
        if (entryOf(ownReport(), "remote", "uid", "alice")["audio_level_db"].toDouble(-127) > -30)
            heard += kPollMs;
        QTest::qWait(kPollMs);
    }
    return heard >= ms;
}

bool TestZentraEcho::bobsMicrophoneProcessed(bool *known)
{
    const QJsonObject main = entryOf(ownReport(), "local", "index", 0);
    *known = main.contains("audio_processed");
    return main["audio_processed"].toBool();
}

void TestZentraEcho::echoIsTakenOutAndTheOwnVoiceKept()
{
    const QString roomId = QStringLiteral("echo_1");
    m_recorder = std::make_unique<Recorder>();
    setServiceUrl(m_serviceUrl.toUtf8().constData());
    m_engine = createRTCVideo(appId(), m_recorder.get(), kFastEngine);
    QVERIFY(m_engine);
    zentra::IAudioDeviceManager *audio = m_engine->getAudioDeviceManager();
    auto listsTheMicrophone = [&] {
        zentra::IAudioDeviceCollection *c = audio->enumerateAudioCaptureDevices();
        bool found = false;
        for (int i = 0; c && i < c->getCount() && !found; ++i) {
            char name[zentra::kMaxDeviceIdLength] = {};
            char id[zentra::kMaxDeviceIdLength] = {};
            found = c->getDevice(i, name, id) == 0 && qstrcmp(id, kRoomMicrophone) == 0;
        }
        if (c)
            c->release();
        return found;
    };
    QTRY_VERIFY_WITH_TIMEOUT(listsTheMicrophone(), 5000);
    QCOMPARE(audio->setAudioCaptureDevice(kRoomMicrophone), 0);
    QCOMPARE(audio->setAudioPlaybackDevice(kRoomSpeaker), 0);
    m_engine->startAudioCapture();
    m_room = joinRoomAs(m_engine, m_recorder.get(), roomId, QStringLiteral("bob"), QStringLiteral("Bob"));
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", [](const QJsonObject &o) { return o["state"].toInt() == 0; },
                                5000));

    m_alice = std::make_unique<PeerProcess>();
    // Alice's engine sees no sound server: her microphone is the tone.
    m_alice->useOwnRuntime(m_dir.filePath("alice-run"));
    QVERIFY(m_alice->start(m_serviceUrl, QString::fromLatin1(kFastEngine)));
    m_alice->send({{"cmd", "capture"}, {"audio", true}, {"video", false}});
    m_alice->join(roomId, "alice", extraOf("alice", "Alice"));

    // Processing is on unless turned off.
    bool known = false;
    QVERIFY2(waitUntil([&] {
        bobsMicrophoneProcessed(&known);
        return known;
    }, kMediaTimeoutMs),
             "bob's engine does not say what his microphone goes through");
    QVERIFY(bobsMicrophoneProcessed(&known));
    QVERIFY2(bobHearsAliceTalkFor(kAdaptMs, kAdaptMs + 2 * kMediaTimeoutMs), "bob does not hear alice");
    const Heard processed = aliceHearsFromBob(kLookMs);

    // What nothing in the call plays still goes through: Bob's own voice,
    // while Alice is quiet.
    m_alice->send({{"cmd", "capture"}, {"audio", false}, {"video", false}});
    Heard voice;
    {
        RoomVoice bobTalks;
        voice = aliceHearsFromBob(kLookMs);
    }
    m_alice->send({{"cmd", "capture"}, {"audio", true}, {"video", false}});

    // The same room without processing: Bob's microphone starts again
    // unprocessed, and Alice's voice comes back.
    setVoiceProcessing(0);
    m_engine->stopAudioCapture();
    m_engine->startAudioCapture();
    QVERIFY2(waitUntil([&] { return !bobsMicrophoneProcessed(&known) && known; }, kMediaTimeoutMs),
             "bob's microphone is still processed");
    const Heard unprocessed = aliceHearsFromBob(kLookMs);

    qInfo("echo alice hears from bob, mean power (loudest 100 ms): %.1f dB (%.1f dB) with processing,"
          " %.1f dB (%.1f dB) without, %.1f dB taken out; bob's own voice with processing %.1f dB (%.1f dB)",
          processed.power, processed.loudest, unprocessed.power, unprocessed.loudest,
          unprocessed.power - processed.power, voice.power, voice.loudest);
    QVERIFY2(voice.loudest > -30, qPrintable(QStringLiteral("bob's own voice is lost: %1 dB").arg(voice.loudest)));
    // Without processing the echo is her own voice, about as loud as she
    // sent it; otherwise the comparison says nothing.
    QVERIFY2(unprocessed.loudest > -30,
             qPrintable(QStringLiteral("no echo to cancel: %1 dB").arg(unprocessed.loudest)));
    QVERIFY2(unprocessed.power - processed.power >= 20,
             qPrintable(QStringLiteral("only %1 dB taken out").arg(unprocessed.power - processed.power)));
}

QTEST_GUILESS_MAIN(TestZentraEcho)
#include "tst_zentra_echo.moc"

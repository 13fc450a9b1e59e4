/*
 * Runs the engine wrapper against a fake engine that logs the calls it receives as text, and
 * checks both directions between them. Downwards, a test presets devices, sources or results in
 * the fake, calls the wrapper and compares its result, its indices and the log. Upwards, a
 * callback fired on the fake's worker thread must come out as a signal on the GUI thread with data
 * of its own. The wrapper is one instance for the whole process, so init and cleanup rebuild the
 * engine and clear the fake around every data row.
 */
#include "engine/rtc_engine_wrap.h"

#include "app/catalogue.h"
#include "tests/fakes/fake_engine.h"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTranslator>

#include <functional>
#include <memory>

using zentra_fake::Scratch;

namespace {

RtcEngineWrap &wrap()
{
    return RtcEngineWrap::instance();
}

zentra_fake::FakeEngine &fake()
{
    // Looked up on every call, because init and createEngine replace the engine and a kept pointer
    // would go stale.
    zentra_fake::FakeEngine *engine = zentra_fake::engine();
    if (!engine)
        qFatal("the test needs a live fake engine");
    return *engine;
}

// What a forwarded signal was seen with, and on which thread.
struct Observed
{
    std::unique_ptr<QSignalSpy> spy;
    // Shared with the connected lambda, which holds its own copy. It starts as null, so a slot
    // that never ran cannot pass for one that ran on the GUI thread.
    std::shared_ptr<QThread *> thread = std::make_shared<QThread *>(nullptr);
    QMetaObject::Connection connection;

    // The connection's sender and context are both the process-wide wrapper, which outlives the
    // row. Without this the lambda would stay connected and run again for later rows.
    ~Observed() { QObject::disconnect(connection); }
};

template <typename Signal>
std::function<std::unique_ptr<Observed>()> observe(Signal signal)
{
    // Returns a factory instead of a finished spy: the rows are built in the _data function,
    // before init has made the engine for any of them. The spy then exists only while its own row
    // runs. The signal is captured by value because the parameter is gone by then.
    return [signal] {
        auto observed = std::make_unique<Observed>();
        observed->spy = std::make_unique<QSignalSpy>(&wrap(), signal);
        std::shared_ptr<QThread *> thread = observed->thread;
        observed->connection =
            QObject::connect(&wrap(), signal, &wrap(), [thread] { *thread = QThread::currentThread(); });
        return observed;
    };
}

// One engine callback: how to fire it on the engine's worker, which signal
// it must come out as, and what that signal must carry.
struct ForwardCase
{
    // Called by the test body just before fire, so the spy sees only what comes after it.
    std::function<std::unique_ptr<Observed>()> observe;
    // Must not return before the callback has finished on the worker, since the test relies on the
    // callback's buffers being gone by then.
    std::function<void()> fire;
    // Gets the arguments of the one recorded emission, in the order the signal declares them.
    std::function<void(const QList<QVariant> &)> verify;
};

void fireVideo(const zentra_fake::VideoHandlerCall &call)
{
    fake().fireOnWorker(call);
}

// Needs call_1 to be joined already, which the test body does before firing. A room without a
// handler ends the run at once, rather than showing up later as a signal that timed out.
void fireRoom(const zentra_fake::RoomHandlerCall &call)
{
    if (!fake().fireRoomOnWorker("call_1", call))
        qFatal("room call_1 has no handler");
}

template <typename T>
T arg(const QList<QVariant> &args, int index)
{
    // qvariant_cast gives a default-constructed T when the stored type does not fit, so a wrong
    // type shows up as an empty or zero value in the comparison.
    return qvariant_cast<T>(args.at(index));
}

} // namespace

// Both types travel through test data columns, which store their values in QVariant. Declaring
// Source is also what lets a std::vector of it be a column type.
Q_DECLARE_METATYPE(ForwardCase)
Q_DECLARE_METATYPE(zentra_fake::Source)

namespace QTest {
// Lets a failed QCOMPARE print both strings. Qt Test frees the result with delete[], which is why
// it must come from qstrdup.
template <>
inline char *toString(const std::string &text)
{
    return qstrdup(text.c_str());
}
} // namespace QTest

// Qt Test runs init and cleanup around every data row, not only around every function, so each row
// gets a new engine and an empty call log. A _data function runs before the init of its rows and
// must not touch the engine.
class TestRtcEngineWrap : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everySignalParameterIsAMetaType();
    void callbackArrivesOnTheGuiThreadWithCopiedData_data();
    void callbackArrivesOnTheGuiThreadWithCopiedData();

    void emptyRoomIdGivesNoRoom();
    void refusedWithoutEngineOrValidIndex_data();
    void refusedWithoutEngineOrValidIndex();
    void initEngineStartsCaptureAndSilencesTheLeftoverRoom();
    void muteTogglesPublishingOnTheCurrentRoom_data();
    void muteTogglesPublishingOnTheCurrentRoom();
    void roomsGoBeforeTheirEngine_data();
    void roomsGoBeforeTheirEngine();

    void microphoneListAndIndex_data();
    void microphoneListAndIndex();
    void cameraIndexFallsBackToTheFirst();
    void choosingAMicrophoneStopsFollowingTheSystem();
    void usableAudioInput_data();
    void usableAudioInput();

    void screensComeFirstAndAreNumbered_data();
    void screensComeFirstAndAreNumbered();
    void thumbnailKindsAndPixels_data();
    void thumbnailKindsAndPixels();
    void sharingPublishesTheScreenOnlyWhenStarted_data();
    void sharingPublishesTheScreenOnlyWhenStarted();

private:
    // A member because installTranslator does not take ownership: the catalogue has to stay alive
    // for as long as any test may look up a screen name.
    QTranslator m_videocall;
};

// The locale is fixed to en_US, so names such as "Desktop 1" do not depend on the machine's
// language.
void TestRtcEngineWrap::initTestCase()
{
    // Screen names are looked up once per process: the catalogue goes in first.
    QVERIFY(hux::loadCatalogue(m_videocall, QStringLiteral("videocall"), QStringLiteral(":/videocall_translations"),
                               QLocale(QLocale::English, QLocale::UnitedStates)));
    QCoreApplication::installTranslator(&m_videocall);
}

// The old engine goes before the fake is reset, so the calls made by its teardown are wiped with
// the rest. The log a test sees therefore begins with the creation of its own engine.
void TestRtcEngineWrap::init()
{
    wrap().destroyEngine();
    zentra_fake::reset();
    QCOMPARE(wrap().createEngine("app-test"), 0);
    QVERIFY(zentra_fake::engine());
}

// Takes the wrapper down from the inside out: first the room, then the device managers, then the
// engine they came from. Tests may have done part of this already, so these calls also run without
// an engine.
void TestRtcEngineWrap::cleanup()
{
    wrap().leaveRoom();
    wrap().releaseDeviceManagers();
    wrap().destroyEngine();
    // Delivers forwards still queued for the wrapper now, so that none of them reaches the spy of
    // the next row.
    QCoreApplication::sendPostedEvents(&wrap());
    // Asked last, when the engine is gone: a call on a room that outlived its engine fails the row
    // that caused it.
    QCOMPARE(zentra_fake::callsOnOrphanedRooms(), 0);
}

void TestRtcEngineWrap::everySignalParameterIsAMetaType()
{
    // Receivers on other threads and QSignalSpy both need every parameter
    // to be known to the meta-type system by the name the signal uses.
    const QMetaObject &meta = RtcEngineWrap::staticMetaObject;
    int signalCount = 0;
    // Starting at methodOffset leaves out the signals inherited from QObject, which would
    // otherwise be part of the count below.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() != QMetaMethod::Signal)
            continue;
        ++signalCount;
        for (int p = 0; p < method.parameterCount(); ++p) {
            // UnknownType means that a queued connection could not copy the argument and a spy
            // could not record it. The message gives the signature, the position and the type
            // name, which is what a missing registration needs.
            QVERIFY2(method.parameterType(p) != QMetaType::UnknownType,
                     qPrintable(QStringLiteral("%1, parameter %2 (%3)")
                                    .arg(QString::fromLatin1(method.methodSignature()))
                                    .arg(p)
                                    .arg(QString::fromLatin1(method.parameterTypes().at(p)))));
        }
    }
    // Has to be changed along with the signal list. It also keeps the loop honest: if it found no
    // signals at all, the checks inside would never run.
    QCOMPARE(signalCount, 36);
}

// Each row pairs an engine callback with the signal it must become. The callback's arguments come
// from Scratch, whose buffers do not survive the call, so a wrapper that kept a pointer instead of
// a copy would fail in verify. Nothing is fired here; the lambdas run later, in the test body.
void TestRtcEngineWrap::callbackArrivesOnTheGuiThreadWithCopiedData_data()
{
    QTest::addColumn<ForwardCase>("c");

    // This row and the next two enter through different callbacks, one on the video handler and
    // two on the room handler, but must all come out as sigOnMessageReceived with the sender first
    // and the text second. A slot on that signal cannot tell the three apart.
    QTest::newRow("message from outside rooms")
        << ForwardCase{observe(&RtcEngineWrap::sigOnMessageReceived),
                       [] {
                           fireVideo([](zentra::IRTCVideoEventHandler *h, Scratch &s) {
                               h->onMessageReceived(s.text("merisk_app_server"), s.text(R"({"message_type":"inform"})"));
                           });
                       },
                       [](const QList<QVariant> &a) {
                           QCOMPARE(arg<std::string>(a, 0), std::string("merisk_app_server"));
                           QCOMPARE(arg<std::string>(a, 1), std::string(R"({"message_type":"inform"})"));
                       }};
    QTest::newRow("room message")
        << ForwardCase{observe(&RtcEngineWrap::sigOnMessageReceived),
                       [] {
                           fireRoom([](zentra::IRTCRoomEventHandler *h, Scratch &s) {
                               h->onRoomMessageReceived(s.text("peer_7"), s.text("hello room"));
                           });
                       },
                       [](const QList<QVariant> &a) {
                           QCOMPARE(arg<std::string>(a, 0), std::string("peer_7"));
                           QCOMPARE(arg<std::string>(a, 1), std::string("hello room"));
                       }};
    QTest::newRow("user message in a room")
        << ForwardCase{observe(&RtcEngineWrap::sigOnMessageReceived),
                       [] {
                           fireRoom([](zentra::IRTCRoomEventHandler *h, Scratch &s) {
                               h->onUserMessageReceived(s.text("peer_8"), s.text("just you"));
                           });
                       },
                       [](const QList<QVariant> &a) {
                           QCOMPARE(arg<std::string>(a, 0), std::string("peer_8"));
                           QCOMPARE(arg<std::string>(a, 1), std::string("just you"));
                       }};
    // The extra info has to pass through as the exact text it was. The record holding the two
    // pointers is temporary as well, so both the struct and its strings need copying.
    QTest::newRow("user joined, extra info kept")
        << ForwardCase{observe(&RtcEngineWrap::sigOnUserJoined),
                       [] {
                           fireRoom([](zentra::IRTCRoomEventHandler *h, Scratch &s) {
                               zentra::UserInfo info;
                               info.uid = s.text("u42");
                               info.extra_info = s.text(R"({"user_id":"u42","user_name":"Ann"})");
                               h->onUserJoined(s.record(info), 17);
                           });
                       },
                       [](const QList<QVariant> &a) {
                           const UserInfoWrap user = arg<UserInfoWrap>(a, 0);
                           QCOMPARE(user.uid, std::string("u42"));
                           QCOMPARE(user.extra_info, std::string(R"({"user_id":"u42","user_name":"Ann"})"));
                           QCOMPARE(arg<int>(a, 1), 17);
                       }};
    QTest::newRow("room state with extra info")
        << ForwardCase{observe(&RtcEngineWrap::sigOnRoomStateChanged),
                       [] {
                           fireRoom([](zentra::IRTCRoomEventHandler *h, Scratch &s) {
                               h->onRoomStateChanged(s.text("call_1"), s.text("me"), 0, s.text(R"({"join_type":1})"));
                           });
                       },
                       [](const QList<QVariant> &a) {
                           QCOMPARE(arg<std::string>(a, 0), std::string("call_1"));
                           QCOMPARE(arg<std::string>(a, 1), std::string("me"));
                           QCOMPARE(arg<int>(a, 2), 0);
                           QCOMPARE(arg<std::string>(a, 3), std::string(R"({"join_type":1})"));
                       }};
    // Fields from the nested audio and video parts are mixed with top-level ones, so a conversion
    // that copies only one level is noticed.
    QTest::newRow("remote stream stats")
        << ForwardCase{observe(&RtcEngineWrap::sigOnRemoteStreamStats),
                       [] {
                           fireRoom([](zentra::IRTCRoomEventHandler *h, Scratch &s) {
                               zentra::RemoteStreamStats stats;
                               stats.uid = s.text("u9");
                               stats.video_stats.width = 1280;
                               stats.audio_stats.audio_loss_rate = 0.25f;
                               stats.remote_tx_quality = 4;
                               stats.is_screen = true;
                               h->onRemoteStreamStats(s.record(stats));
                           });
                       },
                       [](const QList<QVariant> &a) {
                           const RemoteStreamStatsWrap stats = arg<RemoteStreamStatsWrap>(a, 0);
                           QCOMPARE(stats.uid, std::string("u9"));
                           QCOMPARE(stats.video_stats.width, 1280);
                           QCOMPARE(stats.audio_stats.audio_loss_rate, 0.25f);
                           QCOMPARE(stats.remote_tx_quality, 4);
                           QVERIFY(stats.is_screen);
                       }};
    // The engine passes a bare pointer and a count; the signal carries a vector that owns its
    // texts. Two entries with different users, volumes and stream indices show that the order is
    // kept and that no entry is written twice. The main stream becomes index 0 and the screen
    // stream index 1.
    QTest::newRow("remote audio levels")
        << ForwardCase{observe(&RtcEngineWrap::sigOnRemoteAudioVolumeIndication),
                       [] {
                           fireVideo([](zentra::IRTCVideoEventHandler *h, Scratch &s) {
                               std::vector<zentra::RemoteAudioPropertiesInfo> infos(2);
                               infos[0].stream_key = {s.text("call_1"), s.text("alice"), zentra::kStreamIndexMain};
                               infos[0].audio_properties_info.linear_volume = 120;
                               infos[1].stream_key = {s.text("call_1"), s.text("bob"), zentra::kStreamIndexScreen};
                               infos[1].audio_properties_info.linear_volume = 7;
                               // The 2 is the length of the array and does not appear in the
                               // signal; 127 does, as its second argument.
                               h->onRemoteAudioPropertiesReport(s.array(infos), 2, 127);
                           });
                       },
                       [](const QList<QVariant> &a) {
                           const auto levels = arg<std::vector<AudioVolumeInfoWrap>>(a, 0);
                           QCOMPARE(levels.size(), std::size_t(2));
                           QCOMPARE(levels[0].user_id, std::string("alice"));
                           QCOMPARE(levels[0].room_id, std::string("call_1"));
                           QCOMPARE(levels[0].volume, 120);
                           QCOMPARE(levels[0].stream_index, 0);
                           QCOMPARE(levels[1].user_id, std::string("bob"));
                           QCOMPARE(levels[1].volume, 7);
                           QCOMPARE(levels[1].stream_index, 1);
                           QCOMPARE(arg<int>(a, 1), 127);
                       }};
    // Local levels use the same element type as remote ones, but their source has no stream key to
    // take a user or room from. Those two fields must be empty, not left over from elsewhere.
    QTest::newRow("local audio levels carry no texts")
        << ForwardCase{observe(&RtcEngineWrap::sigOnLocalAudioVolumeIndication),
                       [] {
                           fireVideo([](zentra::IRTCVideoEventHandler *h, Scratch &s) {
                               std::vector<zentra::LocalAudioPropertiesInfo> infos(1);
                               infos[0].stream_index = zentra::kStreamIndexMain;
                               infos[0].audio_properties_info.linear_volume = 33;
                               h->onLocalAudioPropertiesReport(s.array(infos), 1);
                           });
                       },
                       [](const QList<QVariant> &a) {
                           const auto levels = arg<std::vector<AudioVolumeInfoWrap>>(a, 0);
                           QCOMPARE(levels.size(), std::size_t(1));
                           QCOMPARE(levels[0].volume, 33);
                           QVERIFY(levels[0].user_id.empty());
                           QVERIFY(levels[0].room_id.empty());
                       }};
    QTest::newRow("server message result with its acknowledgement")
        << ForwardCase{observe(&RtcEngineWrap::sigOnServerMessageSendResult),
                       [] {
                           fireVideo([](zentra::IRTCVideoEventHandler *h, Scratch &s) {
                               zentra::ServerACKMsg ack;
                               ack.length = 3;
                               std::memcpy(ack.data, "ack", 3);
                               // The id 1 << 40 needs more than 32 bits. Cut down to an int on its
                               // way it would arrive as 0, so this value proves the full width.
                               h->onServerMessageSendResult(int64_t(1) << 40, -2, s.record(ack));
                           });
                       },
                       [](const QList<QVariant> &a) {
                           QCOMPARE(arg<int64_t>(a, 0), int64_t(1) << 40);
                           QCOMPARE(arg<int>(a, 1), -2);
                           const auto ack = arg<zentra::ServerACKMsg>(a, 2);
                           // The text is rebuilt from exactly length bytes, since the three bytes
                           // copied in above bring no terminator.
                           QCOMPARE(std::string(ack.data, ack.length), std::string("ack"));
                       }};
    // Two records cross in one callback: the key has texts and is turned into a wrapper type,
    // while the frame info is plain numbers and keeps the engine's type.
    QTest::newRow("first remote frame with its stream key")
        << ForwardCase{observe(&RtcEngineWrap::sigOnFirstRemoteVideoFrameDecoded),
                       [] {
                           fireVideo([](zentra::IRTCVideoEventHandler *h, Scratch &s) {
                               zentra::RemoteStreamKey key{s.text("call_1"), s.text("carol"), zentra::kStreamIndexScreen};
                               zentra::VideoFrameInfo info;
                               info.width = 320;
                               info.height = 180;
                               h->onFirstRemoteVideoFrameDecoded(s.record(key), s.record(info));
                           });
                       },
                       [](const QList<QVariant> &a) {
                           const auto key = arg<RemoteStreamKeyWrap>(a, 0);
                           QCOMPARE(key.room_id, std::string("call_1"));
                           QCOMPARE(key.user_id, std::string("carol"));
                           QCOMPARE(key.stream_index, 1);
                           QCOMPARE(arg<zentra::VideoFrameInfo>(a, 1).height, 180);
                       }};
    // The engine's enums travel in the signal under their own types, so each of them needs its own
    // meta-type registration to be read back here.
    QTest::newRow("audio device unplugged")
        << ForwardCase{observe(&RtcEngineWrap::sigOnAudioDeviceStateChanged),
                       [] {
                           fireVideo([](zentra::IRTCVideoEventHandler *h, Scratch &s) {
                               h->onAudioDeviceStateChanged(s.text("mic-usb"), zentra::kRTCAudioDeviceTypeCaptureDevice,
                                                            zentra::kMediaDeviceStateRemoved,
                                                            zentra::kMediaDeviceErrorOK);
                           });
                       },
                       [](const QList<QVariant> &a) {
                           QCOMPARE(arg<std::string>(a, 0), std::string("mic-usb"));
                           QCOMPARE(arg<zentra::RTCAudioDeviceType>(a, 1), zentra::kRTCAudioDeviceTypeCaptureDevice);
                           QCOMPARE(arg<zentra::MediaDeviceState>(a, 2), zentra::kMediaDeviceStateRemoved);
                       }};
    QTest::newRow("user left with reason")
        << ForwardCase{observe(&RtcEngineWrap::sigOnUserLeave),
                       [] {
                           fireRoom([](zentra::IRTCRoomEventHandler *h, Scratch &s) {
                               h->onUserLeave(s.text("dave"), zentra::kUserOfflineReasonDropped);
                           });
                       },
                       [](const QList<QVariant> &a) {
                           QCOMPARE(arg<std::string>(a, 0), std::string("dave"));
                           QCOMPARE(arg<zentra::UserOfflineReason>(a, 1), zentra::kUserOfflineReasonDropped);
                       }};
}

// Joins a room, starts observing, fires the callback and then checks delivery in two steps:
// nothing may arrive before the event loop turns, and exactly one signal afterwards, on the GUI
// thread and with intact data.
void TestRtcEngineWrap::callbackArrivesOnTheGuiThreadWithCopiedData()
{
    QFETCH(ForwardCase, c);
    // Creates call_1 and its handler, which the fireRoom rows need. Observing starts only
    // afterwards, so signals emitted earlier are not counted.
    QCOMPARE(wrap().joinRoom("room-token", "call_1", "me", "{}", 0), 0);
    const std::unique_ptr<Observed> observed = c.observe();

    // Returns after the callback has run on the worker and its buffers are
    // overwritten and freed: only copies can reach the signal intact.
    c.fire();
    // QSignalSpy connects directly and would count an emission made on the worker right away. Zero
    // here means that the callback only queued its work.
    QCOMPARE(observed->spy->count(), 0);

    // Turns the event loop until the queued work has run, or fails after the default timeout.
    QTRY_COMPARE(observed->spy->count(), 1);
    QCOMPARE(*observed->thread, QCoreApplication::instance()->thread());
    c.verify(observed->spy->at(0));
}

void TestRtcEngineWrap::emptyRoomIdGivesNoRoom()
{
    QVERIFY(!wrap().getRoom(""));
    // Matches a creation with any id, so the empty one cannot have slipped through as a room
    // without a name.
    QCOMPARE(zentra_fake::countCalls("createRTCRoom("), 0);

    // A known id is created once and then found again.
    const auto room = wrap().getRoom("call_2");
    QVERIFY(room);
    QCOMPARE(wrap().getRoom("call_2"), room);
    QCOMPARE(zentra_fake::countCalls("createRTCRoom("), 1);
    // The event handler is attached once, at creation; finding the room again must not attach it a
    // second time.
    QCOMPARE(zentra_fake::countCalls("room[call_2].setRTCRoomEventHandler(handler)"), 1);
}

// With two microphones and one camera preset, the first index past the end is 2 for
// setAudioInputDevice and 1 for setVideoCaptureDevice. The device list row keeps its engine but
// skips initEngine, so the device managers have not been fetched yet.
void TestRtcEngineWrap::refusedWithoutEngineOrValidIndex_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("withEngine");

    QTest::newRow("joinRoom with an empty room id") << "joinRoom" << true;
    QTest::newRow("enableVideoCapture(true) without engine") << "enableVideoCapture" << false;
    QTest::newRow("muteLocalVideo(true) without engine") << "muteLocalVideo" << false;
    QTest::newRow("setAudioInputDevice(list size)") << "setAudioInputDevice" << true;
    QTest::newRow("setAudioInputDevice(-1)") << "setAudioInputDevice-1" << true;
    QTest::newRow("setVideoCaptureDevice(list size)") << "setVideoCaptureDevice" << true;
    QTest::newRow("device list before initEngine") << "getAudioInputDevices" << true;
}

// A refusal must have no effect: it returns the refusal code, makes no engine call and leaves the
// chosen microphone as it was. The first block brings the wrapper into a working state, so that
// only the one condition named by the row is missing.
void TestRtcEngineWrap::refusedWithoutEngineOrValidIndex()
{
    QFETCH(QString, operation);
    QFETCH(bool, withEngine);

    zentra_fake::setMicrophones({{"Mic A", "mic-a"}, {"Mic B", "mic-b"}}, "mic-b");
    zentra_fake::setCameras({{"Cam A", "cam-a"}}, "cam-a");
    std::vector<DeviceInfo> devices;
    if (operation != QLatin1String("getAudioInputDevices")) {
        wrap().initEngine();
        // Fills the wrapper's own device lists, against which the index rows are measured. Without
        // it every index would be out of range and the rows would prove nothing about the
        // boundary.
        QCOMPARE(wrap().getAudioInputDevices(devices), 0);
        QCOMPARE(wrap().getVideoCaptureDevices(devices), 0);
    }
    if (!withEngine)
        wrap().destroyEngine();
    // Both snapshots are taken after the setup and after the engine may have been destroyed, so
    // that only the refused call lies between them and the checks.
    const int microphoneBefore = wrap().currentAudioInputIndex();
    const int callsBefore = int(zentra_fake::calls().size());

    int result = 0;
    if (operation == QLatin1String("joinRoom"))
        result = wrap().joinRoom("room-token", "", "me", "{}", 0);
    else if (operation == QLatin1String("enableVideoCapture"))
        result = wrap().enableVideoCapture(true);
    else if (operation == QLatin1String("muteLocalVideo"))
        result = wrap().muteLocalVideo(true);
    else if (operation == QLatin1String("setAudioInputDevice"))
        result = wrap().setAudioInputDevice(2);
    else if (operation == QLatin1String("setAudioInputDevice-1"))
        result = wrap().setAudioInputDevice(-1);
    else if (operation == QLatin1String("setVideoCaptureDevice"))
        result = wrap().setVideoCaptureDevice(1);
    else if (operation == QLatin1String("getAudioInputDevices"))
        result = wrap().getAudioInputDevices(devices);

    // This is the wrapper's own code and not an engine result, as the unchanged call count on the
    // next line confirms.
    QCOMPARE(result, -999);
    QCOMPARE(int(zentra_fake::calls().size()), callsBefore);
    QCOMPARE(wrap().currentAudioInputIndex(), microphoneBefore);
}

// Sets up a wrapper that still has a joined room when initEngine runs. The old room object is
// destroyed, capture is started, and a new object for the same id is created only to stop its
// publishing, so starting capture does not put the user on air in a room left over from before.
void TestRtcEngineWrap::initEngineStartsCaptureAndSilencesTheLeftoverRoom()
{
    QCOMPARE(wrap().joinRoom("t", "call_5", "me", "{}", 0), 0);
    // Clears the log of the join, so the list below holds the calls of initEngine alone.
    zentra_fake::reset();
    // The preset makes the last step answer 7; getting 7 back shows that initEngine returns the
    // result of the encoder configuration.
    zentra_fake::setResult("setVideoEncoderConfig[]", 7);

    QCOMPARE(wrap().initEngine(), 7);

    const std::vector<std::string> expected{
        "room[call_5].destroy()",
        "getAudioDeviceManager()",
        "getVideoDeviceManager()",
        "startVideoCapture()",
        "startAudioCapture()",
        "createRTCRoom(call_5)",
        "room[call_5].setRTCRoomEventHandler(handler)",
        "room[call_5].unpublishStream(3)",
        "setVideoEncoderConfig[1](640,480,15,600,0,1)",
    };
    // Compares the whole log, so an added, missing or reordered call fails. A deliberate change to
    // initEngine has to be repeated in the list above.
    QCOMPARE(zentra_fake::calls(), expected);
}

// Muting unpublishes and unmuting publishes, with 1 for the microphone and 2 for the camera. For
// example, audio = true and mute = false must end in publishStream(1).
void TestRtcEngineWrap::muteTogglesPublishingOnTheCurrentRoom_data()
{
    QTest::addColumn<bool>("audio");
    QTest::addColumn<bool>("mute");
    QTest::addColumn<QString>("expected");

    QTest::newRow("mute microphone") << true << true << "room[call_3].unpublishStream(1)";
    QTest::newRow("unmute microphone") << true << false << "room[call_3].publishStream(1)";
    QTest::newRow("camera off") << false << true << "room[call_3].unpublishStream(2)";
    QTest::newRow("camera on") << false << false << "room[call_3].publishStream(2)";
}

void TestRtcEngineWrap::muteTogglesPublishingOnTheCurrentRoom()
{
    QFETCH(bool, audio);
    QFETCH(bool, mute);
    QFETCH(QString, expected);

    // The mute calls take no room id; joining is what makes call_3 the room they act on.
    QCOMPARE(wrap().joinRoom("t", "call_3", "me", "{}", 0), 0);
    QCOMPARE(audio ? wrap().muteLocalAudio(mute) : wrap().muteLocalVideo(mute), 0);
    // Only the last log entry is compared, so the publishing call must be the final one the
    // wrapper makes.
    QCOMPARE(QString::fromStdString(zentra_fake::calls().back()), expected);
}

void TestRtcEngineWrap::roomsGoBeforeTheirEngine_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("destroyEngine") << "destroy";
    QTest::newRow("createEngine replaces the engine") << "replace";
    QTest::newRow("a caller still holds a room") << "held";
}

// Rooms belong to the engine that created them, so their destroy calls must come before
// destroyRTCVideo, whether the engine is dropped or replaced. A room that a caller still holds
// cannot be destroyed in time and must then be left alone for good.
void TestRtcEngineWrap::roomsGoBeforeTheirEngine()
{
    QFETCH(QString, how);

    QCOMPARE(wrap().joinRoom("t", "call_1", "me", "{}", 0), 0);
    // A second room that was created but never joined: teardown has to cover every room the
    // wrapper knows, not only the current one.
    QVERIFY(wrap().getRoom("call_2"));
    // Keeps call_2 alive past the teardown, as a caller with its own shared pointer would.
    std::shared_ptr<zentra::IRTCRoom> held;
    if (how == QLatin1String("held"))
        held = wrap().getRoom("call_2");

    if (how == QLatin1String("replace"))
        QCOMPARE(wrap().createEngine("app-next"), 0);
    else
        QCOMPARE(wrap().destroyEngine(), 0);

    // Init cleared the log after its own teardown, so the entry found here comes from the step
    // above. A call that is not in the log gives a negative index, hence the checks for >= 0
    // before positions are compared.
    const int engineGone = zentra_fake::indexOfCall("destroyRTCVideo()");
    QVERIFY(engineGone >= 0);
    const int first = zentra_fake::indexOfCall("room[call_1].destroy()");
    QVERIFY(first >= 0);
    QVERIFY(first < engineGone);
    if (how == QLatin1String("held")) {
        // Nobody may touch a room once its engine is gone, not even to destroy it.
        held.reset();
        QCOMPARE(zentra_fake::countCalls("room[call_2].destroy()"), 0);
    } else {
        const int second = zentra_fake::indexOfCall("room[call_2].destroy()");
        QVERIFY(second >= 0);
        QVERIFY(second < engineGone);
    }
    if (how == QLatin1String("replace")) {
        // The id differs from the app-test of init, so this cannot match the engine created there.
        // The new engine may only appear once the old one is gone.
        QVERIFY(zentra_fake::indexOfCall("createRTCVideo(app-next)") > engineGone);
        QVERIFY(wrap().engine());
        // Rooms are not carried over: the new engine starts without any, even though call_1 was
        // joined on the old one.
        QVERIFY(zentra_fake::engine()->liveRooms().empty());
    } else {
        QVERIFY(!wrap().engine());
    }
    QCOMPARE(zentra_fake::callsOnOrphanedRooms(), 0);
}

// The index counts positions in the list handed to the caller, not in the engine's collection. An
// unknown current id leaves the index at the 2 set before, although the new list has only two
// entries; cameras behave differently and go back to 0.
void TestRtcEngineWrap::microphoneListAndIndex_data()
{
    QTest::addColumn<QString>("currentId");
    QTest::addColumn<int>("expectedIndex");

    // The unreadable second entry is skipped, so "mic-c" sits at position 1.
    QTest::newRow("current after a skipped entry") << "mic-c" << 1;
    QTest::newRow("current first") << "mic-a" << 0;
    QTest::newRow("current unknown keeps the old index") << "mic-gone" << 2;
}

void TestRtcEngineWrap::microphoneListAndIndex()
{
    QFETCH(QString, currentId);
    QFETCH(int, expectedIndex);

    wrap().initEngine();
    // Starts from an index that none of the rows below expects.
    zentra_fake::setMicrophones({{"Mic A", "mic-a"}, {"Mic B", "mic-b"}, {"Mic C", "mic-c"}}, "mic-c");
    std::vector<DeviceInfo> devices;
    QCOMPARE(wrap().getAudioInputDevices(devices), 0);
    // The current id mic-c is the third of three readable entries, which gives 2.
    QCOMPARE(wrap().currentAudioInputIndex(), 2);

    // The false marks mic-b as unreadable. It is third in the engine's collection but second in
    // the result, so mic-c has to be reported as 1.
    zentra_fake::setMicrophones(
        {{"Mic A", "mic-a"}, {"Broken", "mic-b", false}, {"Mic C", "mic-c"}}, currentId.toStdString());
    // The output starts with an old entry; the size of 2 further down shows that the list is
    // replaced and not appended to.
    devices = {{"stale", "stale", 1}};
    QCOMPARE(wrap().getAudioInputDevices(devices), 0);

    QCOMPARE(devices.size(), std::size_t(2));
    QCOMPARE(devices[0].name, std::string("Mic A"));
    // Microphones are listed with type 1, cameras with type 0.
    QCOMPARE(devices[0].type, 1);
    QCOMPARE(devices[1].id, std::string("mic-c"));
    QCOMPARE(wrap().currentAudioInputIndex(), expectedIndex);
    // Every device collection obtained from the engine must have been released, also on the path
    // that skips an entry.
    QCOMPARE(zentra_fake::openDeviceCollections(), 0);
}

void TestRtcEngineWrap::cameraIndexFallsBackToTheFirst()
{
    wrap().initEngine();
    zentra_fake::setCameras({{"Cam A", "cam-a"}, {"Cam B", "cam-b"}}, "cam-b");
    std::vector<DeviceInfo> cameras;
    QCOMPARE(wrap().getVideoCaptureDevices(cameras), 0);
    QCOMPARE(wrap().currentVideoCaptureIndex(), 1);

    // The current camera was unplugged: the first one is the choice now.
    zentra_fake::setCameras({{"Cam A", "cam-a"}}, "cam-b");
    QCOMPARE(wrap().getVideoCaptureDevices(cameras), 0);
    QCOMPARE(cameras.size(), std::size_t(1));
    QCOMPARE(cameras[0].type, 0);
    QCOMPARE(wrap().currentVideoCaptureIndex(), 0);

    // The index is translated to a device id through the list fetched last, so callers have to
    // refresh the list before they choose.
    QCOMPARE(wrap().setVideoCaptureDevice(0), 0);
    QCOMPARE(zentra_fake::calls().back(), std::string("video.setVideoCaptureDevice(cam-a)"));
}

void TestRtcEngineWrap::choosingAMicrophoneStopsFollowingTheSystem()
{
    wrap().initEngine();
    zentra_fake::setMicrophones({{"Mic A", "mic-a"}, {"Mic B", "mic-b"}}, "mic-a");
    std::vector<DeviceInfo> devices;
    QCOMPARE(wrap().getAudioInputDevices(devices), 0);
    // Makes the engine refuse the device, to show what the wrapper does with a failure.
    zentra_fake::setResult("audio.setAudioCaptureDevice", 5);

    QCOMPARE(wrap().setAudioInputDevice(1), 5);
    // The index moves from 0 to 1 although the engine answered 5: it records what was chosen, not
    // what the engine accepted.
    QCOMPARE(wrap().currentAudioInputIndex(), 1);
    const std::vector<std::string> all = zentra_fake::calls();
    // Following the system is switched off before the device is set, and the 5 returned above is
    // the result of the second call, not of the first.
    QCOMPARE(std::vector<std::string>(all.end() - 2, all.end()),
             (std::vector<std::string>{"audio.followSystemCaptureDevice(0)", "audio.setAudioCaptureDevice(mic-b)"}));
}

void TestRtcEngineWrap::usableAudioInput_data()
{
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("usableOne"); // -1: none passes its test
    QTest::addColumn<bool>("expected");

    QTest::newRow("no microphone") << 0 << -1 << false;
    QTest::newRow("none passes") << 3 << -1 << false;
    QTest::newRow("only the last passes") << 3 << 2 << true;
}

// A microphone counts as usable when its engine test returns 0. The devices are tried until one
// passes, and the log shows how many tests that took.
void TestRtcEngineWrap::usableAudioInput()
{
    QFETCH(int, devices);
    QFETCH(int, usableOne);
    QFETCH(bool, expected);

    QVERIFY(!wrap().hasUsableAudioInput()); // no device manager yet
    wrap().initEngine();
    std::vector<zentra_fake::Device> list;
    for (int i = 0; i < devices; ++i) {
        const std::string id = "mic-" + std::to_string(i);
        list.push_back({"Mic " + std::to_string(i), id});
        // Gives exactly one device the passing result 0. With usableOne at -1 no index matches, so
        // all of them fail.
        zentra_fake::setMicrophoneTestResult(id, i == usableOne ? 0 : -1);
    }
    zentra_fake::setMicrophones(list, "mic-2");
    std::vector<DeviceInfo> out;
    wrap().getAudioInputDevices(out);

    QCOMPARE(wrap().hasUsableAudioInput(), expected);
    // In both rows with three microphones the number of tests is 3: either none passes, or only
    // the last one does, so an early stop would be seen.
    QCOMPARE(zentra_fake::countCalls("audio.testAudioCaptureDevice("), devices);
    // The current device was mic-2, at index 2, yet the index reads 0 after the check, even in the
    // row where mic-2 is the one that passes. Callers that need the earlier choice have to restore
    // it.
    if (devices > 0)
        QCOMPARE(wrap().currentAudioInputIndex(), 0);
    QCOMPARE(zentra_fake::openDeviceCollections(), 0);
}

void TestRtcEngineWrap::screensComeFirstAndAreNumbered_data()
{
    using zentra_fake::Source;
    QTest::addColumn<std::vector<Source>>("sources");
    QTest::addColumn<QStringList>("expectedNames");
    QTest::addColumn<QList<int>>("expectedKinds");

    const auto window = zentra::kScreenCaptureSourceTypeWindow;
    const auto screen = zentra::kScreenCaptureSourceTypeScreen;
    // Screens are moved to the front in the engine's order and numbered from 1, so eDP-1, HDMI-1
    // and DP-2 become Desktop 1 to 3. Windows follow in their own order and keep their titles.
    // Kind 1 is a screen, kind 2 a window.
    QTest::newRow("window, screen, window, screen, screen")
        << std::vector<Source>{{window, 101, "Editor"}, {screen, 0, "eDP-1"}, {window, 102, "Browser"},
                               {screen, 1, "HDMI-1"}, {screen, 2, "DP-2"}}
        << QStringList{"Desktop 1", "Desktop 2", "Desktop 3", "Editor", "Browser"} << QList<int>{1, 1, 1, 2, 2};
    QTest::newRow("sources of other kinds are skipped")
        << std::vector<Source>{{zentra::kScreenCaptureSourceTypeUnknown, 7, "?"}, {window, 103, "Mail"}}
        << QStringList{"Mail"} << QList<int>{2};

    std::vector<Source> eleven;
    QStringList names;
    QList<int> kinds;
    for (int i = 0; i < 11; ++i) {
        eleven.push_back({screen, i, "screen"});
        names << QStringLiteral("Desktop %1").arg(i + 1);
        kinds << 1;
    }
    // Numbering has to go on past ten. The ids run from 0 to 10 while the names run from 1 to 11,
    // so an id used as the number would show.
    QTest::newRow("an eleventh screen") << eleven << names << kinds;
}

void TestRtcEngineWrap::screensComeFirstAndAreNumbered()
{
    QFETCH(std::vector<zentra_fake::Source>, sources);
    QFETCH(QStringList, expectedNames);
    QFETCH(QList<int>, expectedKinds);

    zentra_fake::setScreenSources(sources);
    std::vector<SnapshotAttr> out;
    QCOMPARE(wrap().getShareSources(out), 0);

    QStringList names;
    QList<int> kinds;
    for (const SnapshotAttr &entry : out) {
        names << QString::fromStdString(entry.name);
        kinds << entry.kind;
        QCOMPARE(entry.reserved, 0);
    }
    QCOMPARE(names, expectedNames);
    QCOMPARE(kinds, expectedKinds);
    // Names alone would not show a mixed-up id, so every entry is traced back to a preset source.
    // The kind is compared along with the id, because a screen and a window could share the same
    // number.
    for (const SnapshotAttr &entry : out) {
        const auto it = std::find_if(sources.begin(), sources.end(), [&](const zentra_fake::Source &s) {
            return (s.type == zentra::kScreenCaptureSourceTypeScreen) == (entry.kind == 1)
                   && s.id == entry.source_id;
        });
        QVERIFY(it != sources.end());
    }
    // The source list taken from the engine has to be given back once its entries are copied.
    QCOMPARE(zentra_fake::openSourceLists(), 0);
}

void TestRtcEngineWrap::thumbnailKindsAndPixels_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("engineType");

    QTest::newRow("screen") << 1 << int(zentra::kScreenCaptureSourceTypeScreen);
    QTest::newRow("window") << 2 << int(zentra::kScreenCaptureSourceTypeWindow);
    // A kind that is neither 1 nor 2 is still passed on, as the engine's unknown type, instead of
    // being refused.
    QTest::newRow("anything else") << 9 << int(zentra::kScreenCaptureSourceTypeUnknown);
}

void TestRtcEngineWrap::thumbnailKindsAndPixels()
{
    QFETCH(int, kind);
    QFETCH(int, engineType);

    // The frame is 24 by 10 pixels, smaller than the 240 by 100 asked for below; the pixmap must
    // take the frame's size. Red, green and blue all differ, so swapped channels would be seen.
    zentra_fake::setThumbnail(static_cast<zentra::ScreenCaptureSourceType>(engineType), 55, 24, 10, 0xff3366ccu);
    const QPixmap pixmap = wrap().getThumbnail(kind, 55, 240, 100);

    QCOMPARE(QString::fromStdString(zentra_fake::calls().back()),
             QStringLiteral("getThumbnail(%1,55,240,100)").arg(engineType));
    QCOMPARE(pixmap.size(), QSize(24, 10));
    // The engine overwrote its frame when it was given back; the pixmap
    // must hold its own pixels, stride padding excluded.
    const QImage image = pixmap.toImage();
    QCOMPARE(image.pixelColor(0, 0), QColor(0x33, 0x66, 0xcc));
    // The last pixel of the last row is where a wrong row length shows: the error grows with each
    // row, while the pixel at 0,0 stays right.
    QCOMPARE(image.pixelColor(23, 9), QColor(0x33, 0x66, 0xcc));

    // The fake has no picture for source 56, and a missing thumbnail must come back as a null
    // pixmap.
    QVERIFY(wrap().getThumbnail(kind, 56, 240, 100).isNull());
}

// The first logged number is 1 for a window and 2 for a screen, the reverse of the kinds in
// getShareSources and getThumbnail, so the two must not be mixed. The window row expects an empty
// exclusion list, the screen row the two handles it passed in.
void TestRtcEngineWrap::sharingPublishesTheScreenOnlyWhenStarted_data()
{
    QTest::addColumn<bool>("window");
    QTest::addColumn<int>("startResult");
    QTest::addColumn<QString>("expectedStart");

    QTest::newRow("window") << true << 0 << "startScreenVideoCapture(1,777,[],1,4280929443,4,1)";
    QTest::newRow("screen with exclusions") << false << 0 << "startScreenVideoCapture(2,1,[11;12],1,4280929443,4,0)";
    QTest::newRow("refused start") << true << -3 << "startScreenVideoCapture(1,777,[],1,4280929443,4,1)";
}

// The screen stream is published only after the engine has accepted the capture; a refusal is
// handed back to the caller unchanged and nothing is published.
void TestRtcEngineWrap::sharingPublishesTheScreenOnlyWhenStarted()
{
    QFETCH(bool, window);
    QFETCH(int, startResult);
    QFETCH(QString, expectedStart);

    QCOMPARE(wrap().joinRoom("t", "call_4", "me", "{}", 0), 0);
    zentra_fake::setResult("startScreenVideoCapture", startResult);
    // The casts turn 11 and 12 into window handles that stand for no real window; the log prints
    // them as [11;12].
    const int result = window ? wrap().startWindowShare(777)
                              : wrap().startScreenShare(1, {reinterpret_cast<void *>(11), reinterpret_cast<void *>(12)});
    QCOMPARE(result, startResult);
    QCOMPARE(zentra_fake::countCalls(expectedStart.toStdString()), 1);
    QCOMPARE(zentra_fake::countCalls("room[call_4].publishScreen(3)"), startResult == 0 ? 1 : 0);

    // Stopping works without asking whether a start succeeded: in the refused row, too, the
    // capture is stopped first and the screen unpublished after it.
    QCOMPARE(wrap().stopScreenShare(), 0);
    const std::vector<std::string> all = zentra_fake::calls();
    QCOMPARE(std::vector<std::string>(all.end() - 2, all.end()),
             (std::vector<std::string>{"stopScreenVideoCapture()", "room[call_4].unpublishScreen(3)"}));
}

// The thumbnail test builds a QPixmap, which needs a GUI application object, so the guiless main
// would not do here.
QTEST_MAIN(TestRtcEngineWrap)
#include "tst_rtcenginewrap.moc"

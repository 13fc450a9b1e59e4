/*
 * Runs the call controller singleton against a fake engine and checks what comes out: the calls
 * logged by the engine, the contents of the shared CallState, the signals emitted and the toasts
 * on screen. Before a test runs, init() builds a new engine, a fresh CallState and a joined room,
 * since the controller and the state are process-wide and would carry leftovers over. A test then
 * either calls the controller directly or fires an engine event through fireRoom() or fireVideo(),
 * which return after the event loop has been pumped, so results can be compared straight away.
 * Expected engine calls are plain text, and a test notes callCount() before acting so that calls
 * from the set-up are left out.
 */
#include "scenes/videocall/video_call_rtc_engine_wrap.h"

#include "app/catalogue.h"
#include "engine/rtc_engine_wrap.h"
#include "scenes/videocall/call_state.h"
#include "tests/fakes/fake_engine.h"
#include "ui/common/toast.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using videocall::CallState;
using videocall::Participant;
using videocall::StatsRecord;

namespace {

// The room init() joins and the one fireRoom() looks up. The expected calls in
// operationsReachTheEngine_data() spell out call_1 by hand, so a change here has to be made there
// too.
constexpr char kRoom[] = "call_1";
constexpr char kLocalUser[] = "me";

VideoCallRtcEngineWrap &controller()
{
    return VideoCallRtcEngineWrap::instance();
}

// The engine is looked up anew on each use because init() destroys and recreates it, so a
// reference kept from one test would dangle in the next.
zentra_fake::FakeEngine &fake()
{
    zentra_fake::FakeEngine *engine = zentra_fake::engine();
    // A missing engine aborts the whole run instead of failing one test, as nothing after it could
    // be fired or checked.
    if (!engine)
        qFatal("no fake engine");
    return *engine;
}

// Engine events come from the engine's worker and reach the controller only
// through the engine wrapper's posted events.
void settle()
{
    // Handling one event may post another, so the queue is pumped several times before the test
    // looks at the results. There is no timed wait here: the worker must have posted its events by
    // the time the fire call returns.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Runs the callback on the handler registered for kRoom and returns after the controller has had
// its turn. It needs a joined room, which init() provides; without a handler the run aborts, so a
// test cannot pass merely because its event went nowhere.
void fireRoom(const zentra_fake::RoomHandlerCall &call)
{
    if (!fake().fireRoomOnWorker(kRoom, call))
        qFatal("room %s has no handler", kRoom);
    settle();
}

// The counterpart of fireRoom() for events that belong to the engine and not to a room, such as
// device changes, capture starts and audio levels. It needs no joined room.
void fireVideo(const zentra_fake::VideoHandlerCall &call)
{
    fake().fireOnWorker(call);
    settle();
}

void userJoins(const std::string &uid, const std::string &extra)
{
    // The strings are captured by copy, so the callback carries its own data and does not depend
    // on the arguments of this function. The scratch object turns them into the form the event
    // record takes.
    fireRoom([uid, extra](zentra::IRTCRoomEventHandler *handler, zentra_fake::Scratch &scratch) {
        zentra::UserInfo info;
        info.uid = scratch.text(uid);
        info.extra_info = scratch.text(extra);
        handler->onUserJoined(scratch.record(info), 0);
    });
}

// Builds the JSON that a joining user brings along, here with user_name alone. Going through
// QJsonDocument keeps names with quotes or non-ASCII letters valid, which pasting text together
// would not.
std::string extraNamed(const std::string &name)
{
    return QJsonDocument(QJsonObject{{"user_name", QString::fromStdString(name)}}).toJson().toStdString();
}

void userLeaves(const std::string &uid)
{
    fireRoom([uid](zentra::IRTCRoomEventHandler *handler, zentra_fake::Scratch &scratch) {
        handler->onUserLeave(scratch.text(uid), zentra::kUserOfflineReasonQuit);
    });
}

// The id, type, state and error reach the handler unchanged, so the data tables can pair values
// freely, for example a stopped state with a disconnect error.
void videoDeviceEvent(const std::string &id, zentra::RTCVideoDeviceType type, zentra::MediaDeviceState state,
                      zentra::MediaDeviceError error)
{
    fireVideo([=](zentra::IRTCVideoEventHandler *handler, zentra_fake::Scratch &scratch) {
        handler->onVideoDeviceStateChanged(scratch.text(id), type, state, error);
    });
}

// Microphone and speaker changes are also delivered by the video event handler, which is why this
// goes through fireVideo() in spite of its name.
void audioDeviceEvent(const std::string &id, zentra::RTCAudioDeviceType type, zentra::MediaDeviceState state,
                      zentra::MediaDeviceError error)
{
    fireVideo([=](zentra::IRTCVideoEventHandler *handler, zentra_fake::Scratch &scratch) {
        handler->onAudioDeviceStateChanged(scratch.text(id), type, state, error);
    });
}

// Reduces a list to its user ids in their stored order and keeps duplicates, so one comparison
// checks membership, order and repeats together.
std::vector<std::string> ids(const std::vector<Participant> &participants)
{
    std::vector<std::string> out;
    for (const Participant &p : participants)
        out.push_back(p.user_id);
    return out;
}

std::vector<std::string> ids(const std::vector<StatsRecord> &records)
{
    std::vector<std::string> out;
    for (const StatsRecord &r : records)
        out.push_back(r.user_id);
    return out;
}

// Turns an id such as c1 into a device named "Device c1" with the id c1. An empty list gives an
// empty result, which is how the tables describe that the last device is gone.
std::vector<zentra_fake::Device> devices(const QStringList &deviceIds)
{
    std::vector<zentra_fake::Device> out;
    for (const QString &id : deviceIds)
        out.push_back({("Device " + id).toStdString(), id.toStdString(), true});
    return out;
}

// A position in the engine's call log. Taken just before an action, it separates the calls of that
// action from those init() has already caused.
int callCount()
{
    return static_cast<int>(zentra_fake::calls().size());
}

// Engine calls made since `from` (a callCount()) whose name starts with `prefix`.
QStringList callsSince(int from, const std::string &prefix)
{
    // An index at or past the end of the log gives an empty list, which is the expected value
    // wherever a test demands that nothing was called.
    QStringList found;
    const std::vector<std::string> all = zentra_fake::calls();
    for (std::size_t i = static_cast<std::size_t>(from); i < all.size(); ++i) {
        // Comparing from position 0 is valid for entries shorter than the prefix as well: they
        // simply compare unequal.
        if (all[i].compare(0, prefix.size(), prefix) == 0)
            found << QString::fromStdString(all[i]);
    }
    return found;
}

// Lists what was asked of kRoom since the given mark, without the room part:
// "room[call_1].unpublishStream(2)" becomes "unpublishStream(2)". Apart from leaveRoom(), which is
// dropped, other calls on the room stay in the list and make a comparison fail.
QStringList roomPublishingSince(int from)
{
    QStringList found;
    for (const QString &call : callsSince(from, std::string("room[") + kRoom + "]."))
        found << call.mid(call.indexOf("].") + 2);
    found.removeAll(QStringLiteral("leaveRoom()"));
    return found;
}

// A toast without the expected label yields an empty text and not a crash, so it shows up as a
// wrong entry in the compared list.
QString textOf(const Toast *toast)
{
    const auto *label = toast->findChild<QLabel *>(QStringLiteral("lbl_text"));
    return label ? label->text() : QString();
}

// Finds toasts among the application's top-level windows, so the tests need no pointer from the
// controller. Hidden toasts are left out.
QStringList visibleToastTexts()
{
    QStringList texts;
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *toast = qobject_cast<Toast *>(window);
        if (toast && toast->isVisible())
            texts << textOf(toast);
    }
    // The order of top-level windows is not something to rely on, so the texts are sorted. A row
    // that expects several toasts has to list them in sorted order too.
    texts.sort();
    return texts;
}

void deleteToasts()
{
    // This list is a copy, so deleting windows does not disturb the loop. A toast left on screen
    // would otherwise be counted by visibleToastTexts() in the next test.
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (auto *toast = qobject_cast<Toast *>(window))
            delete toast;
    }
}

// Texts as they read in US English once initTestCase() has installed the catalogues. They are
// compared with what the toast label shows, so a reworded translation has to be repeated here.
const QString kNoCamera = QStringLiteral("No Camera Permission!");
const QString kCameraUnplugged = QStringLiteral("Camera is unplugged");
const QString kCameraPlugged = QStringLiteral("New camera is plugged in");
const QString kNoMic = QStringLiteral("No Microphone Permission!");
const QString kMicUnplugged = QStringLiteral("Microphone is unplugged");
const QString kMicPlugged = QStringLiteral("New microphone is plugged in");

} // namespace

namespace QTest {
// QCOMPARE uses these specialisations to print values when a comparison fails. Qt Test releases
// the result with delete[], so it must come from qstrdup() and cannot point into the string.
template <>
inline char *toString(const std::string &text)
{
    return qstrdup(text.c_str());
}
template <>
inline char *toString(const std::vector<std::string> &list)
{
    // A list of u2 and u3 prints as [u2,u3] and an empty one as []. The first element gets no
    // comma.
    std::string joined = "[";
    for (std::size_t i = 0; i < list.size(); ++i)
        joined += (i ? "," : "") + list[i];
    return qstrdup((joined + "]").c_str());
}
} // namespace QTest

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data fills
// the table for the slot of the same name, and init() and cleanup() run around each row, so rows
// do not see one another's state.
class TestVideoCallRtcEngineWrap : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void setUpPreparesTheEngine();
    void setUpReturnsTheEnvironmentResult();
    void secondSetUpHandlesEventsOnce();
    void tearDownStopsTheEvents();
    void joinRoomCarriesTheUserName();
    void operationsReachTheEngine_data();
    void operationsReachTheEngine();

    void joinsAndLeaves();
    void joinedUserNames_data();
    void joinedUserNames();
    void remoteFlags_data();
    void remoteFlags();
    void screenPublishing_data();
    void screenPublishing();

    void localVideoFailure_data();
    void localVideoFailure();
    void cameraDeviceEvents_data();
    void cameraDeviceEvents();
    void shareSourceLost_data();
    void shareSourceLost();
    void microphoneDeviceEvents_data();
    void microphoneDeviceEvents();

    void audioLevelsReplaceTheLastReport();
    void remoteStatistics_data();
    void remoteStatistics();
    void localStatisticsAreUnscaled();
    void roomStateIsForwarded();

private:
    // Installing a translator stores just its address, so both are members and live as long as the
    // test object.
    QTranslator m_common;
    QTranslator m_videocall;
};

void TestVideoCallRtcEngineWrap::initTestCase()
{
    // The locale is fixed so that the toast texts do not depend on the language of the machine. If
    // a catalogue fails to load, initTestCase() fails and Qt Test runs none of the test functions.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    QVERIFY(hux::loadCatalogue(m_common, QStringLiteral("common"), QStringLiteral(":/translations"), english));
    QVERIFY(hux::loadCatalogue(m_videocall, QStringLiteral("videocall"), QStringLiteral(":/videocall_translations"),
                               english));
    QCoreApplication::installTranslator(&m_common);
    QCoreApplication::installTranslator(&m_videocall);
}

void TestVideoCallRtcEngineWrap::init()
{
    // The engine goes before the fake is reset, so that calls made while it shuts down come before
    // the reset and not after it.
    RtcEngineWrap::instance().destroyEngine();
    zentra_fake::reset();
    // The devices are in place before the engine is created, so set-up already finds them. The
    // second argument names the device in use: the microphone rows rely on m1 being that one.
    zentra_fake::setMicrophones(devices({"m1", "m2"}), "m1");
    zentra_fake::setCameras(devices({"c1"}), "c1");
    QCOMPARE(RtcEngineWrap::instance().createEngine("app-1"), 0);

    // Assigning a new state drops participants, statistics and the mute flags of the previous
    // test. The name has to be set before joinRoom(), which sends it along, as
    // joinRoomCarriesTheUserName() shows.
    CallState::instance() = CallState();
    CallState::instance().local_user_id = kLocalUser;
    CallState::instance().user_name = "Me";
    CallState::instance().room_id = kRoom;

    // The join comes after setUp() and gives the room the handler that fireRoom() needs. The
    // result of setUp() is left to setUpReturnsTheEnvironmentResult().
    controller().setUp();
    QCOMPARE(controller().joinRoom(kRoom, kLocalUser, "tok"), 0);
}

// Also runs after a failed test. The controller is torn down and the room left while the engine
// still exists; some tests have already done one of these themselves, so both calls must cope with
// being repeated.
void TestVideoCallRtcEngineWrap::cleanup()
{
    controller().tearDown();
    controller().leaveRoom();
    RtcEngineWrap::instance().destroyEngine();
    deleteToasts();
    // Delivers what is still queued now, so that no late event lands in the state of the next
    // test.
    settle();
}

void TestVideoCallRtcEngineWrap::setUpPreparesTheEngine()
{
    const int env = zentra_fake::indexOfCall("setEnv(0)");
    const int managers = zentra_fake::indexOfCall("getAudioDeviceManager()");
    const int reports = zentra_fake::indexOfCall("enableAudioPropertiesReport(1000,0,0,0,1.00,0)");
    // One check for presence is enough: a missing call has a negative index, so a missing manager
    // call would fail the next comparison, and a missing report call the one after it.
    QVERIFY(env >= 0);
    QVERIFY(env < managers);
    QVERIFY(managers < reports);
    // Capture runs once more on top of what the engine's own set-up started,
    // in the order audio, then video.
    const QStringList capture = callsSince(managers, "start");
    QCOMPARE(capture, (QStringList{"startVideoCapture()", "startAudioCapture()", "startAudioCapture()",
                                   "startVideoCapture()"}));
    QVERIFY(zentra_fake::indexOfCall("startVideoCapture()") < reports);
}

void TestVideoCallRtcEngineWrap::setUpReturnsTheEnvironmentResult()
{
    // init() has already set the controller up, so it is torn down first to make setUp() start
    // from the beginning.
    controller().tearDown();
    // The value -7 is one that no other step returns here, so getting it back shows that it came
    // from setEnv. The second half shows that a refused set-up does not stand in the way of a
    // later successful one.
    zentra_fake::setResult("setEnv", -7);
    QCOMPARE(controller().setUp(), -7);
    zentra_fake::setResult("setEnv", 0);
    QCOMPARE(controller().setUp(), 0);
}

void TestVideoCallRtcEngineWrap::secondSetUpHandlesEventsOnce()
{
    // Together with init() this is the second set-up without a tear-down in between. Were the
    // handlers connected twice, one join would add two statistics records and send two updates.
    // The participant count alone would not show it, because a repeated join adds no second tile.
    controller().setUp();
    QCOMPARE(controller().joinRoom(kRoom, kLocalUser, "tok"), 0);
    QSignalSpy updates(&controller(), &VideoCallRtcEngineWrap::sigUpdateMainPageData);
    userJoins("u2", extraNamed("Bob"));
    QCOMPARE(CallState::instance().participants.size(), size_t(1));
    QCOMPARE(CallState::instance().remote_stats.size(), size_t(1));
    QCOMPARE(updates.count(), 1);
}

void TestVideoCallRtcEngineWrap::tearDownStopsTheEvents()
{
    QSignalSpy updates(&controller(), &VideoCallRtcEngineWrap::sigUpdateMainPageData);
    QSignalSpy roomStates(&controller(), &VideoCallRtcEngineWrap::sigOnRoomStateChanged);
    QCOMPARE(controller().tearDown(), 0);

    // The room has not been left, so its handler still exists and fireRoom() does deliver the
    // event. What is tested is that the controller no longer acts on it, neither in the state nor
    // by signals.
    userJoins("u2", extraNamed("Bob"));
    fireRoom([](zentra::IRTCRoomEventHandler *handler, zentra_fake::Scratch &scratch) {
        handler->onRoomStateChanged(scratch.text(kRoom), scratch.text(kLocalUser), 0, scratch.text("{}"));
    });
    QVERIFY(CallState::instance().participants.empty());
    QCOMPARE(updates.count(), 0);
    QCOMPARE(roomStates.count(), 0);

    // The device managers are gone with it.
    std::vector<DeviceInfo> list;
    // The engine itself is still alive at this point, as the events fired above need it. The error
    // therefore comes from the controller having dropped its device managers.
    QCOMPARE(controller().getAudioInputDevices(list), RtcEngineWrap::kNoEngine);
    QCOMPARE(controller().getVideoCaptureDevices(list), RtcEngineWrap::kNoEngine);
}

void TestVideoCallRtcEngineWrap::joinRoomCarriesTheUserName()
{
    // A non-ASCII letter shows that the name survives the way through UTF-8 and JSON.
    CallState::instance().user_name = "Zoë";
    const int from = callCount();
    QCOMPARE(controller().joinRoom("call_2", "u-7", "tok-2"), 0);

    const QStringList joins = callsSince(from, "room[call_2].joinRoom(");
    QCOMPARE(joins.size(), 1);
    const QString call = joins.first();
    const QString head = QStringLiteral("room[call_2].joinRoom(tok-2,u-7,");
    const QString tail = QStringLiteral(",0,1,1,1)");
    QVERIFY2(call.startsWith(head) && call.endsWith(tail), qPrintable(call));
    // The JSON contains commas of its own, so the call cannot be split at commas. Cutting off the
    // known head and tail leaves exactly the extra information.
    const QString extra = call.mid(head.size(), call.size() - head.size() - tail.size());
    QVERIFY2(extra.contains('\n'), "extra information is indented JSON");
    // Comparing parsed objects makes the check independent of key order and spacing; the line
    // break was checked separately above.
    QCOMPARE(QJsonDocument::fromJson(extra.toUtf8()).object(),
             (QJsonObject{{"user_id", "u-7"}, {"user_name", QStringLiteral("Zoë")}}));
    controller().leaveRoom();
}

// The operation picks a branch in operationsReachTheEngine(). The failing column names an engine
// call that is made to return the result column, and is empty when nothing should fail. The calls
// column is the complete list of engine calls in order, so one call too many fails the row as
// well.
void TestVideoCallRtcEngineWrap::operationsReachTheEngine_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("calls");

    // The first four numbers are the width, height, frame rate and bitrate passed in by the test;
    // the last two are added on the way. They differ between camera (0,1) and screen (0,2).
    QTest::newRow("camera encoder") << "camera encoder" << "" << 0
                                    << QStringList{"setVideoEncoderConfig(960,540,15,500,0,1)"};
    QTest::newRow("screen encoder") << "screen encoder" << "" << 0
                                    << QStringList{"setScreenVideoEncoderConfig(1920,1080,15,3000,0,2)"};
    QTest::newRow("audio quality is the profile") << "audio quality 2" << "" << 0 << QStringList{"setAudioProfile(2)"};
    QTest::newRow("mirror on") << "mirror on" << "" << 0 << QStringList{"setLocalVideoMirrorType(3)"};
    QTest::newRow("mirror off") << "mirror off" << "" << 0 << QStringList{"setLocalVideoMirrorType(0)"};
    // Switching beauty on takes four calls in a fixed order: the effect first, then the
    // intensities 0.20, 0.30 and 0.40 for the indexes 0, 1 and 2.
    QTest::newRow("beauty on sets three intensities")
        << "beauty on" << "" << 0
        << QStringList{"enableEffectBeauty(1)", "setBeautyIntensity(0,0.20)", "setBeautyIntensity(1,0.30)",
                       "setBeautyIntensity(2,0.40)"};
    // When the engine answers the first call with 5, that value is returned and no intensity is
    // set.
    QTest::newRow("beauty refused sets none") << "beauty on" << "enableEffectBeauty" << 5
                                              << QStringList{"enableEffectBeauty(1)"};
    QTest::newRow("beauty off") << "beauty off" << "" << 0 << QStringList{"enableEffectBeauty(0)"};
    QTest::newRow("local canvas") << "local canvas" << "" << 0 << QStringList{"setLocalVideoCanvas(0,4096,1,0)"};
    // The test fills in nothing but the user id of the participant, so call_1 has to come from the
    // current call. The 0 after u2 selects the main stream, and the 1 in the row below the screen
    // stream.
    QTest::newRow("remote canvas, main stream of the current room")
        << "remote canvas" << "" << 0 << QStringList{"setRemoteVideoCanvas(call_1,u2,0,4096,1)"};
    // The caller passes no render mode for a shared screen. The final 2 is chosen by the
    // controller, while the row above shows the caller's own 1.
    QTest::newRow("remote screen canvas, fitted")
        << "remote screen canvas" << "" << 0 << QStringList{"setRemoteVideoCanvas(call_1,u2,1,4096,2)"};
    // Muting withdraws the stream and leaves capture running. Stream type 1 is audio and 2 is
    // video, as in the row below.
    QTest::newRow("mute audio") << "mute audio" << "" << 0 << QStringList{"room[call_1].unpublishStream(1)"};
    QTest::newRow("unmute video") << "unmute video" << "" << 0 << QStringList{"room[call_1].publishStream(2)"};
    // Two controller calls share this row. Their results are added up and have to come to 0.
    QTest::newRow("stop capture") << "stop capture" << "" << 0
                                  << QStringList{"stopAudioCapture()", "stopVideoCapture()"};
}

void TestVideoCallRtcEngineWrap::operationsReachTheEngine()
{
    QFETCH(QString, operation);
    QFETCH(QString, failing);
    QFETCH(int, result);
    QFETCH(QStringList, calls);

    if (!failing.isEmpty())
        zentra_fake::setResult(failing.toStdString(), result);
    // A made-up address that is not null. It appears in the expected canvas calls as 4096, which
    // shows that the view is passed through unchanged.
    void *view = reinterpret_cast<void *>(intptr_t(4096));
    Participant remote;
    remote.user_id = "u2";

    const int from = callCount();
    // No row expects -1, so the initial value cannot be mistaken for a result.
    int got = -1;
    if (operation == "camera encoder")
        got = controller().setVideoEncoderConfig({960, 540, 15, 500});
    else if (operation == "screen encoder")
        got = controller().setScreenEncoderConfig({1920, 1080, 15, 3000});
    else if (operation == "audio quality 2")
        got = controller().setAudioProfile(2);
    else if (operation == "mirror on")
        got = controller().setMirror(true);
    else if (operation == "mirror off")
        got = controller().setMirror(false);
    else if (operation == "beauty on")
        got = controller().setBeauty(true);
    else if (operation == "beauty off")
        got = controller().setBeauty(false);
    else if (operation == "local canvas")
        got = controller().setLocalCanvas(view, 1);
    else if (operation == "remote canvas")
        got = controller().setRemoteCanvas(remote, view, 1);
    else if (operation == "remote screen canvas")
        got = controller().setRemoteScreenCanvas(remote, view);
    else if (operation == "mute audio")
        got = controller().muteLocalAudio(true);
    else if (operation == "unmute video")
        got = controller().muteLocalVideo(false);
    else if (operation == "stop capture")
        got = controller().enableAudioCapture(false) + controller().enableVideoCapture(false);
    else
        QFAIL("unknown operation");

    QCOMPARE(got, result);
    // The log is taken without a prefix filter here, so unrelated calls caused by the operation
    // would be noticed.
    QStringList made;
    const std::vector<std::string> all = zentra_fake::calls();
    for (std::size_t i = static_cast<std::size_t>(from); i < all.size(); ++i)
        made << QString::fromStdString(all[i]);
    QCOMPARE(made, calls);
}

void TestVideoCallRtcEngineWrap::joinsAndLeaves()
{
    QSignalSpy updates(&controller(), &VideoCallRtcEngineWrap::sigUpdateMainPageData);
    CallState &state = CallState::instance();

    userJoins("u2", extraNamed("Bob"));
    userJoins("u3", extraNamed("Cid"));
    // Joining twice is deliberate. The participant list ignores an id it already holds, but the
    // statistics list takes a second record and the page is told to redraw, which gives two tiles,
    // three records and three updates.
    userJoins("u2", extraNamed("Bob"));
    QCOMPARE(ids(state.participants), (std::vector<std::string>{"u2", "u3"}));
    QCOMPARE(ids(state.remote_stats), (std::vector<std::string>{"u2", "u3", "u2"}));
    QCOMPARE(updates.count(), 3);

    // This reference points into the list and is valid until the first leave below removes the
    // entry, so it must not be used after that.
    const Participant &bob = state.participants.front();
    QCOMPARE(bob.user_name, std::string("Bob"));
    QCOMPARE(bob.duration, int64_t(0));
    QVERIFY(!bob.sharing);
    QVERIFY(!bob.mic_on);
    QVERIFY(!bob.camera_on);
    QCOMPARE(bob.volume, 0);

    // One leave takes the participant and the first of its records; the
    // others keep their order.
    userLeaves("u2");
    QCOMPARE(ids(state.participants), (std::vector<std::string>{"u3"}));
    QCOMPARE(ids(state.remote_stats), (std::vector<std::string>{"u3", "u2"}));
    QCOMPARE(updates.count(), 4);

    // The participant is already gone, yet the second leave still removes the remaining u2 record
    // and sends an update. Two joins are thus balanced by two leaves.
    userLeaves("u2");
    QCOMPARE(ids(state.participants), (std::vector<std::string>{"u3"}));
    QCOMPARE(ids(state.remote_stats), (std::vector<std::string>{"u3"}));
    QCOMPARE(updates.count(), 5);
}

// The two names follow different rules. The tile falls back to the user id when there is no usable
// name, so it is not blank; the statistics record keeps the name as received, even when empty.
void TestVideoCallRtcEngineWrap::joinedUserNames_data()
{
    QTest::addColumn<std::string>("extra");
    QTest::addColumn<std::string>("tileName");
    QTest::addColumn<std::string>("statsName");

    QTest::newRow("named") << QJsonDocument(QJsonObject{{"user_id", "u2"}, {"user_name", "Bob"}}).toJson().toStdString()
                           << std::string("Bob") << std::string("Bob");
    QTest::newRow("empty user_name: tile shows the id") << extraNamed("") << std::string("u2") << std::string();
    QTest::newRow("no user_name") << std::string("{\"user_id\": \"u2\"}") << std::string("u2") << std::string();
    // Text that cannot be parsed is treated like a missing name and does not stop the user from
    // being added.
    QTest::newRow("extra information is not JSON") << std::string("Bob") << std::string("u2") << std::string();
    QTest::newRow("no extra information") << std::string() << std::string("u2") << std::string();
}

void TestVideoCallRtcEngineWrap::joinedUserNames()
{
    QFETCH(std::string, extra);
    QFETCH(std::string, tileName);
    QFETCH(std::string, statsName);

    userJoins("u2", extra);
    const CallState &state = CallState::instance();
    QCOMPARE(state.participants.size(), size_t(1));
    QCOMPARE(state.participants.front().user_name, tileName);
    QCOMPARE(state.remote_stats.size(), size_t(1));
    QCOMPARE(state.remote_stats.front().user_name, statsName);
}

// The type column holds a stream type: 1 for audio, 2 for video, 3 for both; capture events do not
// use it. The flagsBefore value is given to both camera and microphone, so a row also shows that
// the other flag stays as it was.
void TestVideoCallRtcEngineWrap::remoteFlags_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("flagsBefore");
    QTest::addColumn<bool>("cameraAfter");
    QTest::addColumn<bool>("micAfter");
    QTest::addColumn<int>("updates");

    QTest::newRow("video capture started") << "start capture" << "u2" << 0 << false << true << false << 1;
    QTest::newRow("video capture stopped") << "stop capture" << "u2" << 0 << true << false << true << 1;
    // The one participant stays unchanged, but the update is sent without regard to whether the
    // user was found.
    QTest::newRow("capture of an unknown user still redraws") << "start capture" << "ghost" << 0 << false << false
                                                              << false << 1;
    QTest::newRow("audio published") << "publish" << "u2" << 1 << false << false << true << 1;
    QTest::newRow("audio and video published") << "publish" << "u2" << 3 << false << false << true << 1;
    // The camera flag follows capture events and not publishing, so a video-only stream changes
    // nothing and causes no redraw.
    QTest::newRow("video published: not followed") << "publish" << "u2" << 2 << false << false << false << 0;
    QTest::newRow("audio unpublished") << "unpublish" << "u2" << 1 << true << true << false << 1;
    // Both flags start as true and type 3 includes audio, so the microphone goes to false. The
    // camera stays true although its stream was withdrawn too.
    QTest::newRow("both unpublished: camera follows capture only") << "unpublish" << "u2" << 3 << true << true
                                                                   << false << 1;
    QTest::newRow("video unpublished: not followed") << "unpublish" << "u2" << 2 << true << true << true << 0;
}

void TestVideoCallRtcEngineWrap::remoteFlags()
{
    QFETCH(QString, event);
    QFETCH(QString, uid);
    QFETCH(int, type);
    QFETCH(bool, flagsBefore);
    QFETCH(bool, cameraAfter);
    QFETCH(bool, micAfter);
    QFETCH(int, updates);

    userJoins("u2", extraNamed("Bob"));
    Participant &bob = CallState::instance().participants.front();
    bob.camera_on = flagsBefore;
    bob.mic_on = flagsBefore;
    // Created after the join, so the update caused by the join is not counted.
    QSignalSpy redraws(&controller(), &VideoCallRtcEngineWrap::sigUpdateMainPageData);

    const std::string user = uid.toStdString();
    const auto streamType = static_cast<zentra::MediaStreamType>(type);
    // Capture events come from the engine-wide handler, publishing events from the room handler.
    // The two need different fire functions and callback types.
    if (event == "start capture" || event == "stop capture") {
        const bool start = event == "start capture";
        fireVideo([user, start](zentra::IRTCVideoEventHandler *handler, zentra_fake::Scratch &scratch) {
            if (start)
                handler->onUserStartVideoCapture(scratch.text(kRoom), scratch.text(user));
            else
                handler->onUserStopVideoCapture(scratch.text(kRoom), scratch.text(user));
        });
    } else {
        const bool publish = event == "publish";
        fireRoom([user, publish, streamType](zentra::IRTCRoomEventHandler *handler, zentra_fake::Scratch &scratch) {
            if (publish)
                handler->onUserPublishStream(scratch.text(user), streamType);
            else
                handler->onUserUnpublishStream(scratch.text(user), streamType, zentra::kStreamRemoveReasonUnpublish);
        });
    }

    // The participant is fetched again rather than read through the earlier reference, which an
    // event that changes the list could have made invalid.
    const Participant &after = CallState::instance().participants.front();
    QCOMPARE(after.camera_on, cameraAfter);
    QCOMPARE(after.mic_on, micAfter);
    QCOMPARE(redraws.count(), updates);
}

void TestVideoCallRtcEngineWrap::screenPublishing_data()
{
    QTest::addColumn<bool>("publish");
    QTest::newRow("screen published") << true;
    QTest::newRow("screen unpublished") << false;
}

void TestVideoCallRtcEngineWrap::screenPublishing()
{
    QFETCH(bool, publish);

    userJoins("u2", extraNamed("Bob"));
    QSignalSpy sharing(&controller(), &VideoCallRtcEngineWrap::sigOnShareScreenStatusChanged);
    QSignalSpy redraws(&controller(), &VideoCallRtcEngineWrap::sigUpdateMainPageData);
    fireRoom([publish](zentra::IRTCRoomEventHandler *handler, zentra_fake::Scratch &scratch) {
        if (publish)
            handler->onUserPublishScreen(scratch.text("u2"), zentra::kMediaStreamTypeBoth);
        else
            handler->onUserUnpublishScreen(scratch.text("u2"), zentra::kMediaStreamTypeBoth,
                                           zentra::kStreamRemoveReasonUnpublish);
    });

    // Publishing and unpublishing use the same signal. Its second argument tells them apart, true
    // for a started share.
    QCOMPARE(sharing.count(), 1);
    QCOMPARE(sharing.first().at(0).value<std::string>(), std::string("u2"));
    QCOMPARE(sharing.first().at(1).toBool(), publish);
    // The share layout is the page manager's business; the participant list is left alone.
    QVERIFY(!CallState::instance().participants.front().sharing);
    QCOMPARE(redraws.count(), 0);
}

// State 3 is a failed stream, and with it the errors 2, 3 and 5 switch the camera off. The rows
// with errors 4 and 1, and the one with state 1, guard the other side: neither the state nor the
// error is enough alone.
void TestVideoCallRtcEngineWrap::localVideoFailure_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("offBefore");
    QTest::addColumn<bool>("switchesOff");

    QTest::newRow("failed, no permission") << 3 << 2 << false << true;
    QTest::newRow("failed, busy") << 3 << 3 << false << true;
    QTest::newRow("failed, capture failure") << 3 << 5 << false << true;
    QTest::newRow("failed, device not found: nothing") << 3 << 4 << false << false;
    QTest::newRow("failed, plain failure: nothing") << 3 << 1 << false << false;
    QTest::newRow("recording, no permission: nothing") << 1 << 2 << false << false;
    // A camera that is already off causes no toast, no unpublishing and no redraw, so a failure
    // reported repeatedly does not pile up messages.
    QTest::newRow("camera already off: no second toast") << 3 << 2 << true << false;
}

void TestVideoCallRtcEngineWrap::localVideoFailure()
{
    QFETCH(int, state);
    QFETCH(int, error);
    QFETCH(bool, offBefore);
    QFETCH(bool, switchesOff);

    CallState::instance().camera_off = offBefore;
    QSignalSpy videoRedraws(&controller(), &VideoCallRtcEngineWrap::sigUpdateVideo);
    const int from = callCount();
    fireVideo([state, error](zentra::IRTCVideoEventHandler *handler, zentra_fake::Scratch &) {
        handler->onLocalVideoStateChanged(zentra::kStreamIndexMain, static_cast<zentra::LocalVideoStreamState>(state),
                                          static_cast<zentra::LocalVideoStreamError>(error));
    });

    // The expectation combines both flags because a failure can turn the camera off but has no way
    // of turning it back on.
    QCOMPARE(CallState::instance().camera_off, offBefore || switchesOff);
    QCOMPARE(roomPublishingSince(from), switchesOff ? QStringList{"unpublishStream(2)"} : QStringList());
    QCOMPARE(visibleToastTexts(), switchesOff ? QStringList{kNoCamera} : QStringList());
    QCOMPARE(videoRedraws.count(), switchesOff ? 1 : 0);
}

// The first entry of camerasBefore is the camera in use. State 11 is an unplugged device, 10 a
// plugged one, and 3 together with an error a device that failed. The publishing column is checked
// on its own, since the stream is published or withdrawn to match camera_off even when that flag
// did not change.
void TestVideoCallRtcEngineWrap::cameraDeviceEvents_data()
{
    QTest::addColumn<QStringList>("camerasBefore");
    QTest::addColumn<QStringList>("camerasAfter");
    QTest::addColumn<bool>("offBefore");
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("toasts");
    QTest::addColumn<bool>("offAfter");
    QTest::addColumn<QStringList>("publishing");
    QTest::addColumn<int>("videoRedraws");
    QTest::addColumn<int>("listRedraws");
    QTest::addColumn<QStringList>("cameraChoice");

    QTest::newRow("the only camera unplugged, camera on")
        << QStringList{"c1"} << QStringList() << false << "c1" << 11 << 0 << QStringList{kCameraUnplugged} << true
        << QStringList{"unpublishStream(2)"} << 1 << 1 << QStringList();
    // The user is still told and the device list refreshed, but camera_off was already true, so
    // there is no video redraw. Unpublishing is sent again all the same.
    QTest::newRow("the only camera unplugged, camera off")
        << QStringList{"c1"} << QStringList() << true << "c1" << 11 << 0 << QStringList{kCameraUnplugged} << true
        << QStringList{"unpublishStream(2)"} << 0 << 1 << QStringList();
    // Removing c2 leaves c1 in use, and c1 is set again as the capture device. The stream is
    // published because the camera was on.
    QTest::newRow("another camera unplugged: the current one stays")
        << QStringList{"c1", "c2"} << QStringList{"c1"} << false << "c2" << 11 << 0
        << QStringList{kCameraUnplugged} << false << QStringList{"publishStream(2)"} << 0 << 1
        << QStringList{"video.setVideoCaptureDevice(c1)"};
    // The engine still names c1, which is missing from the new list of c2 and c3, so the first
    // entry, c2, is chosen and the camera stays on.
    QTest::newRow("the current camera unplugged: the first remaining takes over")
        << QStringList{"c1", "c2", "c3"} << QStringList{"c2", "c3"} << false << "c1" << 11 << 0
        << QStringList{kCameraUnplugged} << false << QStringList{"publishStream(2)"} << 0 << 1
        << QStringList{"video.setVideoCaptureDevice(c2)"};
    // A new camera is announced and listed, but the one in use is kept: no capture device is set.
    QTest::newRow("plugged in") << QStringList{"c1"} << QStringList{"c1", "c2"} << false << "c2" << 10 << 0
                                << QStringList{kCameraPlugged} << false << QStringList{"publishStream(2)"} << 0 << 1
                                << QStringList();
    QTest::newRow("plugged in while off: stays unpublished")
        << QStringList{"c1"} << QStringList{"c1", "c2"} << true << "c2" << 10 << 0 << QStringList{kCameraPlugged}
        << true << QStringList{"unpublishStream(2)"} << 0 << 1 << QStringList();
    QTest::newRow("no permission") << QStringList{"c1"} << QStringList{"c1"} << false << "c1" << 3 << 1
                                   << QStringList{kNoCamera} << true << QStringList{"unpublishStream(2)"} << 1 << 0
                                   << QStringList();
    // The toast belongs to the change from on to off. Here the camera is off beforehand, so just
    // the unpublishing is repeated.
    QTest::newRow("no permission, camera already off: quiet")
        << QStringList{"c1"} << QStringList{"c1"} << true << "c1" << 3 << 1 << QStringList() << true
        << QStringList{"unpublishStream(2)"} << 0 << 0 << QStringList();
    // Error 2 leaves the camera on and shows nothing here, unlike error 1 above. The stream is
    // simply published again to match the unchanged flag.
    QTest::newRow("busy camera: publishing only follows the choice")
        << QStringList{"c1"} << QStringList{"c1"} << false << "c1" << 3 << 2 << QStringList() << false
        << QStringList{"publishStream(2)"} << 0 << 0 << QStringList();
}

void TestVideoCallRtcEngineWrap::cameraDeviceEvents()
{
    QFETCH(QStringList, camerasBefore);
    QFETCH(QStringList, camerasAfter);
    QFETCH(bool, offBefore);
    QFETCH(QString, device);
    QFETCH(int, state);
    QFETCH(int, error);
    QFETCH(QStringList, toasts);
    QFETCH(bool, offAfter);
    QFETCH(QStringList, publishing);
    QFETCH(int, videoRedraws);
    QFETCH(int, listRedraws);
    QFETCH(QStringList, cameraChoice);

    // The device pop-up listed the cameras while the one in use was there.
    zentra_fake::setCameras(devices(camerasBefore), camerasBefore.first().toStdString());
    std::vector<DeviceInfo> listed;
    QCOMPARE(controller().getVideoCaptureDevices(listed), 0);
    // A real engine may already have moved on; this one still names the old device.
    zentra_fake::setCameras(devices(camerasAfter), camerasBefore.first().toStdString());
    CallState::instance().camera_off = offBefore;

    QSignalSpy video(&controller(), &VideoCallRtcEngineWrap::sigUpdateVideo);
    QSignalSpy lists(&controller(), &VideoCallRtcEngineWrap::sigUpdateVideoDevices);
    // Marked after the listing above, so that the calls it made are not counted as a reaction to
    // the event.
    const int from = callCount();
    videoDeviceEvent(device.toStdString(), zentra::kRTCVideoDeviceTypeCaptureDevice,
                     static_cast<zentra::MediaDeviceState>(state), static_cast<zentra::MediaDeviceError>(error));

    QCOMPARE(visibleToastTexts(), toasts);
    QCOMPARE(CallState::instance().camera_off, offAfter);
    QCOMPARE(roomPublishingSince(from), publishing);
    QCOMPARE(video.count(), videoRedraws);
    QCOMPARE(lists.count(), listRedraws);
    QCOMPARE(callsSince(from, "video.setVideoCaptureDevice("), cameraChoice);
}

// Type 2 is a screen source and type 1 a camera. A share counts as lost when a screen source
// reports error 5; the other rows change one of the two values at a time.
void TestVideoCallRtcEngineWrap::shareSourceLost_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("lost");

    QTest::newRow("screen source disconnected") << 2 << 5 << true;
    QTest::newRow("screen source, another error") << 2 << 3 << false;
    QTest::newRow("camera disconnected is not a share") << 1 << 5 << false;
}

void TestVideoCallRtcEngineWrap::shareSourceLost()
{
    QFETCH(int, type);
    QFETCH(int, error);
    QFETCH(bool, lost);

    QSignalSpy lostSpy(&controller(), &VideoCallRtcEngineWrap::sigShareSourceLost);
    const int from = callCount();
    videoDeviceEvent("screen-1", static_cast<zentra::RTCVideoDeviceType>(type), zentra::kMediaDeviceStateStopped,
                     static_cast<zentra::MediaDeviceError>(error));
    QCOMPARE(lostSpy.count(), lost ? 1 : 0);
    // Camera rows are left out because a camera event may well touch the camera and its stream,
    // which cameraDeviceEvents() covers.
    if (type == zentra::kRTCVideoDeviceTypeScreenCaptureDevice) {
        // The camera is none of its business.
        QCOMPARE(callsSince(from, "video."), QStringList());
        QCOMPARE(roomPublishingSince(from), QStringList());
        QVERIFY(!CallState::instance().camera_off);
    }
}

// Columns work as in cameraDeviceEvents_data(), with type 1 for microphones and 0 for speakers. In
// place of choosing a remaining device, the controller lets the engine follow the system default,
// which followsDefault expects when the microphone in use is unplugged.
void TestVideoCallRtcEngineWrap::microphoneDeviceEvents_data()
{
    QTest::addColumn<QStringList>("microphones");
    QTest::addColumn<bool>("mutedBefore");
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("toasts");
    QTest::addColumn<bool>("mutedAfter");
    QTest::addColumn<QStringList>("publishing");
    QTest::addColumn<int>("audioRedraws");
    QTest::addColumn<int>("listRedraws");
    QTest::addColumn<bool>("followsDefault");

    // The microphone in use is "m1" in every row.
    QTest::newRow("the current one unplugged, others remain")
        << QStringList{"m2"} << false << "m1" << 1 << 11 << 0 << QStringList{kMicUnplugged} << false
        << QStringList{"publishStream(1)"} << 0 << 1 << true;
    // With no microphone left the user is muted before the stream is matched to the flag, so there
    // is one unpublishStream(1) and no publishStream(1) ahead of it.
    QTest::newRow("the last one unplugged: also muted")
        << QStringList() << false << "m1" << 1 << 11 << 0 << QStringList{kMicUnplugged} << true
        << QStringList{"unpublishStream(1)"} << 1 << 1 << true;
    QTest::newRow("another one unplugged: the choice stays")
        << QStringList{"m1"} << false << "m2" << 1 << 11 << 0 << QStringList{kMicUnplugged} << false
        << QStringList{"publishStream(1)"} << 0 << 1 << false;
    // Losing the device while muted still shows the toast and switches to the default, but
    // mic_muted does not change and the audio button is not redrawn.
    QTest::newRow("the current one unplugged while muted")
        << QStringList{"m2"} << true << "m1" << 1 << 11 << 0 << QStringList{kMicUnplugged} << true
        << QStringList{"unpublishStream(1)"} << 0 << 1 << true;
    QTest::newRow("plugged in") << QStringList{"m1", "m2", "m3"} << false << "m3" << 1 << 10 << 0
                                << QStringList{kMicPlugged} << false << QStringList{"publishStream(1)"} << 0 << 1
                                << false;
    // Two calls are expected, in this order. The stream is first matched to the flag, which is
    // still unmuted, giving publishStream(1); then the error mutes the user, giving
    // unpublishStream(1). Swapping the steps would end with a muted user who is still published.
    QTest::newRow("the current one without permission")
        << QStringList{"m1", "m2"} << false << "m1" << 1 << 3 << 1 << QStringList{kNoMic} << true
        << QStringList{"publishStream(1)", "unpublishStream(1)"} << 1 << 0 << false;
    // Errors 2 and 3 are handled like missing permission and show the same text, unlike the
    // camera, where error 2 stays quiet.
    QTest::newRow("the current one busy") << QStringList{"m1", "m2"} << false << "m1" << 1 << 3 << 2
                                          << QStringList{kNoMic} << true
                                          << QStringList{"publishStream(1)", "unpublishStream(1)"} << 1 << 0 << false;
    QTest::newRow("the current one failing") << QStringList{"m1", "m2"} << false << "m1" << 1 << 3 << 3
                                             << QStringList{kNoMic} << true
                                             << QStringList{"publishStream(1)", "unpublishStream(1)"} << 1 << 0
                                             << false;
    QTest::newRow("the current one not found: no message")
        << QStringList{"m1", "m2"} << false << "m1" << 1 << 3 << 4 << QStringList() << false
        << QStringList{"publishStream(1)"} << 0 << 0 << false;
    // An error of m2 does not concern the user, who speaks through m1, so there is no toast and no
    // muting.
    QTest::newRow("another one without permission")
        << QStringList{"m1", "m2"} << false << "m2" << 1 << 3 << 1 << QStringList() << false
        << QStringList{"publishStream(1)"} << 0 << 0 << false;
    QTest::newRow("the current one without permission, already muted")
        << QStringList{"m1", "m2"} << true << "m1" << 1 << 3 << 1 << QStringList() << true
        << QStringList{"unpublishStream(1)"} << 0 << 0 << false;
    // The device list is empty and the id is m1, so this would mute the user if the event were
    // taken for a microphone. Nothing may happen.
    QTest::newRow("speakers are not looked at") << QStringList() << false << "m1" << 0 << 11 << 0 << QStringList()
                                                << false << QStringList() << 0 << 0 << false;
}

void TestVideoCallRtcEngineWrap::microphoneDeviceEvents()
{
    QFETCH(QStringList, microphones);
    QFETCH(bool, mutedBefore);
    QFETCH(QString, device);
    QFETCH(int, type);
    QFETCH(int, state);
    QFETCH(int, error);
    QFETCH(QStringList, toasts);
    QFETCH(bool, mutedAfter);
    QFETCH(QStringList, publishing);
    QFETCH(int, audioRedraws);
    QFETCH(int, listRedraws);
    QFETCH(bool, followsDefault);

    // The engine still names "m1" as the microphone in use when it reports.
    zentra_fake::setMicrophones(devices(microphones), "m1");
    CallState::instance().mic_muted = mutedBefore;

    QSignalSpy audio(&controller(), &VideoCallRtcEngineWrap::sigUpdateAudio);
    QSignalSpy lists(&controller(), &VideoCallRtcEngineWrap::sigUpdateAudioDevices);
    const int from = callCount();
    audioDeviceEvent(device.toStdString(), static_cast<zentra::RTCAudioDeviceType>(type),
                     static_cast<zentra::MediaDeviceState>(state), static_cast<zentra::MediaDeviceError>(error));

    QCOMPARE(visibleToastTexts(), toasts);
    QCOMPARE(CallState::instance().mic_muted, mutedAfter);
    QCOMPARE(roomPublishingSince(from), publishing);
    QCOMPARE(audio.count(), audioRedraws);
    QCOMPARE(lists.count(), listRedraws);
    QCOMPARE(callsSince(from, "audio.followSystemCaptureDevice("),
             followsDefault ? QStringList{"audio.followSystemCaptureDevice(1)"} : QStringList());
    // A speaker event must not even query the audio device manager, which a comparison of outcomes
    // alone would miss.
    if (type != zentra::kRTCAudioDeviceTypeCaptureDevice)
        QCOMPARE(callsSince(from, "audio."), QStringList());
}

void TestVideoCallRtcEngineWrap::audioLevelsReplaceTheLastReport()
{
    QSignalSpy updates(&controller(), &VideoCallRtcEngineWrap::sigOnAudioVolumeUpdate);
    const CallState &state = CallState::instance();

    // Sends one remote report with the given user and volume pairs. The levels are copied into the
    // callback, and the records are built there because their texts need the scratch object.
    const auto remoteReport = [](std::vector<std::pair<std::string, int>> levels) {
        fireVideo([levels](zentra::IRTCVideoEventHandler *handler, zentra_fake::Scratch &scratch) {
            std::vector<zentra::RemoteAudioPropertiesInfo> infos;
            for (const auto &level : levels) {
                zentra::RemoteAudioPropertiesInfo info;
                info.stream_key.room_id = scratch.text(kRoom);
                info.stream_key.user_id = scratch.text(level.first);
                info.audio_properties_info.linear_volume = level.second;
                infos.push_back(info);
            }
            handler->onRemoteAudioPropertiesReport(scratch.array(infos), static_cast<int>(infos.size()), 0);
        });
    };

    remoteReport({{"u2", 40}, {"u3", 7}});
    QCOMPARE(state.remote_audio_levels.size(), size_t(2));
    QCOMPARE(state.remote_audio_levels[0].user_id, std::string("u2"));
    QCOMPARE(state.remote_audio_levels[0].volume, 40);
    QCOMPARE(state.remote_audio_levels[1].room_id, std::string(kRoom));
    QCOMPARE(updates.count(), 1);

    // The new report names just u3, so u2 has to disappear: 2 entries become 1. Merging by user
    // would leave a stale level for somebody who has gone silent.
    remoteReport({{"u3", 9}});
    QCOMPARE(state.remote_audio_levels.size(), size_t(1));
    QCOMPARE(state.remote_audio_levels[0].user_id, std::string("u3"));
    QCOMPARE(updates.count(), 2);

    fireVideo([](zentra::IRTCVideoEventHandler *handler, zentra_fake::Scratch &scratch) {
        std::vector<zentra::LocalAudioPropertiesInfo> infos(2);
        infos[0].stream_index = zentra::kStreamIndexMain;
        infos[0].audio_properties_info.linear_volume = 30;
        infos[1].stream_index = zentra::kStreamIndexScreen;
        infos[1].audio_properties_info.linear_volume = 80;
        handler->onLocalAudioPropertiesReport(scratch.array(infos), 2);
    });
    QCOMPARE(state.local_audio_levels.size(), size_t(2));
    QCOMPARE(state.local_audio_levels[0].volume, 30);
    // The stream index is stored as a number, 1 for the screen stream, which keeps the two local
    // levels apart.
    QCOMPARE(state.local_audio_levels[1].stream_index, 1);
    // A local report leaves the remote one alone.
    QCOMPARE(state.remote_audio_levels.size(), size_t(1));
    QCOMPARE(updates.count(), 3);
}

void TestVideoCallRtcEngineWrap::remoteStatistics_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<bool>("kept");

    QTest::newRow("a user with a record") << "u2" << true;
    // Statistics fill records made by a join and do not create any, so a report for an unknown
    // user leaves the list at one entry.
    QTest::newRow("a user without a record: dropped") << "ghost" << false;
}

void TestVideoCallRtcEngineWrap::remoteStatistics()
{
    QFETCH(QString, uid);
    QFETCH(bool, kept);

    userJoins("u2", extraNamed("Bob"));
    QSignalSpy infos(&controller(), &VideoCallRtcEngineWrap::sigUpdateInfo);
    const std::string user = uid.toStdString();
    fireRoom([user](zentra::IRTCRoomEventHandler *handler, zentra_fake::Scratch &scratch) {
        zentra::RemoteStreamStats stats;
        stats.uid = scratch.text(user);
        stats.video_stats.width = 640;
        stats.video_stats.height = 360;
        // Loss arrives as a fraction and is stored as a percentage: 0.25 becomes 25 and, for
        // audio, 0.125 becomes 12.5. Local statistics are stored without this scaling.
        stats.video_stats.video_loss_rate = 0.25f;
        stats.video_stats.received_kbitrate = 480;
        stats.video_stats.renderer_output_frame_rate = 15;
        stats.video_stats.e2e_delay = 120;
        stats.audio_stats.audio_loss_rate = 0.125f;
        stats.audio_stats.receive_kbitrate = 32;
        stats.audio_stats.e2e_delay = 80;
        // The two directions get different values so that the final check can tell them apart: the
        // record must hold 3, not 1.
        stats.remote_rx_quality = 1;
        stats.remote_tx_quality = 3;
        handler->onRemoteStreamStats(scratch.record(stats));
    });

    QCOMPARE(CallState::instance().remote_stats.size(), size_t(1));
    const StatsRecord &record = CallState::instance().remote_stats.front();
    // For the unknown user the remaining record is the one of u2. Its zeros show that the report
    // was not written to the wrong entry.
    if (!kept) {
        QCOMPARE(infos.count(), 0);
        QCOMPARE(record.width, 0);
        QCOMPARE(record.video_loss, 0.0f);
        return;
    }
    QCOMPARE(infos.count(), 1);
    QCOMPARE(infos.first().at(0).value<std::string>(), std::string("u2"));
    QCOMPARE(record.user_name, std::string("Bob"));
    QCOMPARE(record.width, 640);
    QCOMPARE(record.height, 360);
    QCOMPARE(record.video_loss, 25.0f);
    QCOMPARE(record.video_bitrate, 480);
    QCOMPARE(record.frame_rate, 15);
    QCOMPARE(record.video_delay, 120);
    QCOMPARE(record.audio_loss, 12.5f);
    QCOMPARE(record.audio_bitrate, 32);
    QCOMPARE(record.audio_delay, 80);
    QCOMPARE(record.network_quality, 3);
}

void TestVideoCallRtcEngineWrap::localStatisticsAreUnscaled()
{
    CallState &state = CallState::instance();
    // The local report below sets no user, so the identity has to be in the state already. It is
    // sent with the signal and must still be there after the numbers have been overwritten.
    state.local_stats.user_id = kLocalUser;
    state.local_stats.user_name = "Me";
    QSignalSpy infos(&controller(), &VideoCallRtcEngineWrap::sigUpdateInfo);
    fireRoom([](zentra::IRTCRoomEventHandler *handler, zentra_fake::Scratch &scratch) {
        zentra::LocalStreamStats stats;
        // Stored as it comes, so the expected value is 0.25 and not 25 as it would be for a remote
        // user. Code that shows both kinds has to allow for this.
        stats.audio_stats.audio_loss_rate = 0.25f;
        stats.audio_stats.send_kbitrate = 48;
        stats.audio_stats.rtt = 30;
        // A fractional bitrate is cut off and not rounded: 610.7 is stored as 610.
        stats.video_stats.sent_kbitrate = 610.7f;
        stats.video_stats.sent_frame_rate = 14;
        stats.video_stats.video_loss_rate = 0.5f;
        stats.video_stats.rtt = 35;
        stats.video_stats.encoded_frame_width = 1280;
        stats.video_stats.encoded_frame_height = 720;
        stats.local_tx_quality = zentra::kNetworkQualityGood;
        handler->onLocalStreamStats(scratch.record(stats));
    });

    QCOMPARE(infos.count(), 1);
    QCOMPARE(infos.first().at(0).value<std::string>(), std::string(kLocalUser));
    const StatsRecord &local = state.local_stats;
    QCOMPARE(local.audio_loss, 0.25f);
    QCOMPARE(local.video_loss, 0.5f);
    QCOMPARE(local.audio_bitrate, 48);
    QCOMPARE(local.audio_delay, 30);
    QCOMPARE(local.video_bitrate, 610);
    QCOMPARE(local.frame_rate, 14);
    QCOMPARE(local.video_delay, 35);
    QCOMPARE(local.width, 1280);
    QCOMPARE(local.height, 720);
    // The quality constant set above is stored as its number, 2.
    QCOMPARE(local.network_quality, 2);
    QCOMPARE(local.user_id, std::string(kLocalUser));
    QCOMPARE(local.user_name, std::string("Me"));
}

void TestVideoCallRtcEngineWrap::roomStateIsForwarded()
{
    QSignalSpy states(&controller(), &VideoCallRtcEngineWrap::sigOnRoomStateChanged);
    fireRoom([](zentra::IRTCRoomEventHandler *handler, zentra_fake::Scratch &scratch) {
        handler->onRoomStateChanged(scratch.text(kRoom), scratch.text(kLocalUser), 0,
                                    scratch.text("{\"join_type\":1}"));
    });
    QCOMPARE(states.count(), 1);
    const QList<QVariant> args = states.first();
    // The texts travel through the signal as std::string and are taken out of the QVariant with
    // value(). The JSON is compared as plain text because the controller has to pass it on as it
    // is, without parsing or reformatting.
    QCOMPARE(args.at(0).value<std::string>(), std::string(kRoom));
    QCOMPARE(args.at(1).value<std::string>(), std::string(kLocalUser));
    QCOMPARE(args.at(2).toInt(), 0);
    QCOMPARE(args.at(3).value<std::string>(), std::string("{\"join_type\":1}"));
}

// The macro supplies main() with the application object that widgets such as the toasts need. The
// moc file is included after it because a class with Q_OBJECT is declared in this source file and
// not in a header.
QTEST_MAIN(TestVideoCallRtcEngineWrap)
#include "tst_videocallrtcenginewrap.moc"

/*
 * Runs the video call scene against a local HTTP server and a fake engine, from the home screen
 * through the pre-call page into a call and back. The manager, the CallState, the navigator and
 * the controller are process-wide singletons, so the pages are built once before the first test
 * and state carries over unless cleanup() puts it back. Most tests go through enterScene() or
 * startCall(), then emit a signal or inject a server message and check state, widgets and recorded
 * engine calls. Server requests are answered by hand, and settle() lets posted work run before
 * results that depend on it are checked.
 */
#include "scenes/videocall/video_call_manager.h"

#include "call_page_test_support.h"

#include "app/module_navigator.h"
#include "scenes/videocall/focus_video_view.h"
#include "scenes/videocall/normal_video_view.h"
#include "scenes/videocall/share_button_bar.h"
#include "scenes/videocall/video_call_data.h"
#include "scenes/videocall/video_call_login_widget.h"
#include "scenes/videocall/video_call_main_page.h"
#include "scenes/videocall/video_call_module.h"
#include "scenes/videocall/video_call_setting.h"
#include "scenes/videocall/video_call_video_widget.h"
#include "ui/common/check_button.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QToolButton>

using namespace call_test;
using videocall::CallState;
using videocall::Participant;

namespace {

// Kept short because one failure row waits it out in full; the rows that must not depend on it set
// 60000 instead.
constexpr int kSceneJoinTimeoutMs = 200;
// Short HTTP attempts, so that retries take no real seconds.
const HttpOptions kHttpOptions{300, 3};
// One test lets this bound expire. Its own watchdog fires at ten times the value, 2000 ms, so the
// two must stay well apart.
constexpr int kLeaveAnswerTimeoutMs = 200;
// What gets typed into the room field. The room joined carries a prefix, so "31" becomes
// "call_31".
constexpr char kRoomDigits[] = "31";
// Must stay in step with kRoomDigits and with the literal "room[call_31]" texts that the tests
// look for among the recorded calls.
constexpr char kRoom[] = "call_31";

// The home screen's module: nothing to do but to be there.
class HomeModule : public hux::IModule
{
public:
    // Counted so that a test can tell one return to the home screen from two.
    void open() override { ++opened; }
    void close() override {}
    void quit() override {}
    // Grows over the whole run, so tests compare it with a value taken just before the step they
    // check.
    int opened = 0;
};

// The tests share this one manager, with the pages and tiles it has built.
videocall::VideoCallManager &manager()
{
    return videocall::VideoCallManager::instance();
}

// Usable only after initTestCase() has registered the navigator under the interface's key. It is
// fetched as the concrete class.
std::shared_ptr<hux::ModuleNavigator> navigator()
{
    return hux::ComponentRegistry::instance().get<hux::ModuleNavigator>(HUX_COMPONENT_KEY(hux::INavigator));
}

// Returns null while no notice is up, so callers wait for it with QTRY_VERIFY before they use the
// pointer. Hidden boxes are skipped, because a notice that was closed may still exist as a widget.
QMessageBox *visibleNotice()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(window);
        if (box && box->objectName() == "minutes_notice" && box->isVisible())
            return box;
    }
    return nullptr;
}

// The progress window shown while the scene is being joined, or null when none is visible.
QWidget *visibleProgress()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->objectName() == "scene_join_progress" && window->isVisible())
            return window;
    }
    return nullptr;
}

// A remote user with microphone and camera on; volume and sharing keep their defaults.
Participant remote(const std::string &id, const std::string &name)
{
    Participant p;
    p.user_id = id;
    p.user_name = name;
    p.mic_on = true;
    p.camera_on = true;
    return p;
}

// An empty uid makes an entry for the local user, which then has an empty room id too. Stream
// index 1 is used for the local screen stream, which must not count as speech.
AudioVolumeInfoWrap level(const std::string &uid, int volume, int streamIndex = 0)
{
    AudioVolumeInfoWrap entry;
    entry.user_id = uid;
    entry.volume = volume;
    entry.stream_index = streamIndex;
    entry.room_id = uid.empty() ? std::string() : std::string(kRoom);
    return entry;
}

using Levels = std::vector<AudioVolumeInfoWrap>;

// Whether the tile's video page shows the speaking frame.
bool videoPageSpeaking(const VideoCallVideoWidget *tile)
{
    // A tile without that page counts as not speaking.
    const auto *page = tile->findChild<QWidget *>("HasVideoWidget");
    return page && page->property("speaking").toBool();
}

// Tests emit this object's signals themselves to play the part of engine events, without going
// through the engine.
VideoCallRtcEngineWrap &controller()
{
    return VideoCallRtcEngineWrap::instance();
}

// A room event of the call's room, from the engine's worker as the engine sends it.
void fireRoom(const zentra_fake::RoomHandlerCall &call)
{
    // The engine exists only while the scene is open. A failed QVERIFY in a helper marks the test
    // as failed but returns from the helper alone, so the calling test runs on.
    zentra_fake::FakeEngine *engine = zentra_fake::engine();
    QVERIFY(engine && engine->fireRoomOnWorker(kRoom, call));
    // The handler was called on another thread; this lets what it queued for the GUI thread run,
    // so callers can check results straight away.
    settle();
}

} // namespace


// Qt Test runs the private slots in the order they are declared, and a slot with a matching
// _data() function runs once per row. The object and the singletons live through the whole run, so
// a test must not leave behind anything that cleanup() does not undo.
class TestVideoCallManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // Qt Test calls this after each test function and after each data row, also when the test has
    // failed.
    void cleanup();

    void installingRegistersTheScene();
    void enteringTheSceneShowsTheNoticeEachTime();
    void failedSceneJoinReturnsHome_data();
    void failedSceneJoinReturnsHome();
    void slowAppServerStillGetsTheUserIn();
    void cancellingTheSceneJoinReturnsHome();
    void enteringACallShowsTheMainPage();
    void closingThePageDuringAJoinLeavesThatRoom();
    void activeSpeaker_data();
    void activeSpeaker();
    void shareStatus_data();
    void shareStatus();
    void sharerLeavingEndsTheShare_data();
    void sharerLeavingEndsTheShare();
    void reconnect_data();
    void reconnect();
    void closeRoomInformEndsTheCall();
    void closeRoomInformOutsideACallDoesNothing();
    void leavingWhileSharingStopsTheShareFirst();
    void unansweredLeaveEndsTheCallHere_data();
    void unansweredLeaveEndsTheCallHere();
    void stopSharing_data();
    void stopSharing();
    void shareBarSitsAboveTheBottomCentre();
    void settingsAreAppliedOnlyWhenConfirmed_data();
    void settingsAreAppliedOnlyWhenConfirmed();
    void confirmedSettingsAreInEffectInTheNextCall();
    void deviceRefreshReachesEveryPage_data();
    void deviceRefreshReachesEveryPage();
    void cameraSwitchOfTheMainPageFlipsTheLocalTile();
    void statisticsDialogIsKeptAndReused();

private:
    void enterScene();
    void startCall(const std::vector<Participant> &others = {});
    void endCallIfAny();

    // Answers the joinRTS posts. It is shared by the tests, so post counts are compared with a
    // count taken at the start of a test.
    CannedHttpServer m_server;
    // The same object the navigator holds for "videocall"; kept here to set its give-up time and
    // to spy on its signal.
    std::shared_ptr<hux::VideoCallModule> m_module;
    // Shared with the navigator, and kept here so that the tests can read how often home was
    // opened.
    std::shared_ptr<HomeModule> m_home;
};

// The order matters: the server listens before the session is pointed at it, and the navigator is
// registered before the home module is added to it and the scene is installed.
void TestVideoCallManager::initTestCase()
{
    // Sends the standard paths to test locations, so that a run does not touch the user's own
    // settings and data.
    QStandardPaths::setTestModeEnabled(true);
    // The tests compare visible texts literally, so the language has to be fixed.
    installEnglish();
    QVERIFY(m_server.listen());
    // The normal answer. Tests that replace it rely on cleanup() to put it back.
    m_server.answerPosts({200, "OK", joinRtsAnswer()});
    signIn();
    registerSession(m_server, kHttpOptions);
    hux::ComponentRegistry::instance().registerComponent(HUX_COMPONENT_KEY(hux::INavigator),
                                                         std::make_shared<hux::ModuleNavigator>());
    m_home = std::make_shared<HomeModule>();
    navigator()->registerModule("scene_select", m_home);

    m_module = hux::VideoCallModule::install();
    // The pages are built on the first entry into the scene.
    QVERIFY(!manager().loginWidget());
    // No tiles exist either: installing the module registers it but builds no widgets.
    QVERIFY(manager().videoWidgets().empty());
    // Called by hand rather than through a first entry, because the time-outs below are set on
    // pages that must exist by then.
    manager().setUp();
    m_module->setSceneJoinTimeoutMs(kSceneJoinTimeoutMs);
    // Long, since the tests give the replies themselves and a slow machine must not turn a late
    // one into a time-out. The leave time-out is short because one test waits until it expires.
    manager().loginWidget()->setReplyTimeoutMs(5000);
    manager().mainPage()->setLeaveAnswerTimeoutMs(kLeaveAnswerTimeoutMs);
}

// cleanup() has already run after the last test, so the first steps normally find nothing to do.
// The final check makes sure that no engine outlives the scene.
void TestVideoCallManager::cleanupTestCase()
{
    endCallIfAny();
    if (manager().loginWidget()->isVisible())
        manager().loginWidget()->close();
    settle();
    QVERIFY(!RtcEngineWrap::instance().engine());
}

// Brings the scene back to the home screen from whatever state the test ended in. The call is
// ended first, because ending it brings back the pre-call page, which must then be closed in its
// turn to end the channel.
void TestVideoCallManager::cleanup()
{
    endCallIfAny();
    if (manager().loginWidget()->isVisible())
        manager().loginWidget()->close();
    if (QMessageBox *notice = visibleNotice())
        notice->close();
    // Several tests compare the complete list of visible toasts, so one left over from here would
    // make the next test fail.
    deleteToasts();
    settle();
    // Undoes what single tests change on the shared server and module: the canned answer, the
    // number of posts left hanging and the give-up time.
    m_server.answerPosts({200, "OK", joinRtsAnswer()});
    m_server.leavePostsUnanswered(0);
    m_module->setSceneJoinTimeoutMs(kSceneJoinTimeoutMs);
}

// Uses the forced way out, which asks no question. The ordinary close() would open a modal dialog
// that nobody here answers.
void TestVideoCallManager::endCallIfAny()
{
    if (manager().inCall())
        manager().mainPage()->forceClose();
}

// Opens the scene as the home screen's card does and waits for the pre-call
// page and its notice; the notice is closed again.
void TestVideoCallManager::enterScene()
{
    // Starts from a fresh fake. The devices are attached again after each reset and before the
    // scene opens.
    zentra_fake::reset();
    attachDevices();
    navigator()->go("videocall");
    QTRY_VERIFY(manager().loginWidget()->isVisible());
    // The notice may come up after the page itself, so it gets a wait of its own.
    QTRY_VERIFY(visibleNotice());
    visibleNotice()->close();
    // Drops the calls recorded while entering. Counts and positions checked by a test therefore
    // begin at the pre-call page and not at the scene's own login.
    zentra_fake::reset();
    attachDevices();
}

// Joins room 31 through the pre-call page; `others` are in the room already.
void TestVideoCallManager::startCall(const std::vector<Participant> &others)
{
    enterScene();
    VideoCallLoginWidget *login = manager().loginWidget();
    login->findChild<QLineEdit *>("edt_room_id")->setText(kRoomDigits);
    login->findChild<QLineEdit *>("edt_user_name")->setText(kLocalName);
    QTest::mouseClick(login->findChild<QPushButton *>("btn_login"), Qt::LeftButton);
    // The page joins in two requests, clearUser and then joinRoom. The first is answered without a
    // wait, so it must have been sent during the click; the second is waited for.
    answer(lastEnvelope("videocallClearUser"), 200);
    QTRY_VERIFY(!lastEnvelope("videocallJoinRoom").isEmpty());
    // The token given here is the one that must turn up in the engine's joinRoom(RTC-31,u-me,
    // call.
    answer(lastEnvelope("videocallJoinRoom"), 200, {{"rtc_token", "RTC-31"}, {"duration", 3}});
    QTRY_VERIFY(manager().inCall());
    // The others are added behind the local user, who is at index 0. With {u-2, u-3}, u-2 is
    // participants[1] and u-3 is participants[2].
    CallState &state = CallState::instance();
    for (const Participant &other : others)
        state.participants.push_back(other);
    settle();
}

void TestVideoCallManager::installingRegistersTheScene()
{
    QCOMPARE(AppDataStore::instance().sceneList(), QList<QByteArray>{"videocall"});
    // The navigator must hand out the very object that install() returned, since the tests set
    // time-outs on that one.
    QCOMPARE(navigator()->getModule("videocall"), std::static_pointer_cast<hux::IModule>(m_module));
    // The scene's catalogue came with the set-up.
    QCOMPARE(QCoreApplication::translate("QObject", "minutes_meeting"),
             QStringLiteral("The duration of meeting has reached 20 minutes"));
    // A fixed pool built at set-up and reused from call to call. Tile i shows participant i.
    QCOMPARE(manager().videoWidgets().size(), std::size_t(12));
    QVERIFY(manager().shareWidget());
    // Setting up again builds nothing new.
    VideoCallMainPage *page = manager().mainPage();
    // Each entry into the scene may ask for set-up, so a second run has to leave the existing
    // pages in place; a new page would lose its connections and time-outs.
    manager().setUp();
    QCOMPARE(manager().mainPage(), page);
}

// Two rounds, because the notice has to come back on a second entry and the state has to be
// cleaned up again after leaving.
void TestVideoCallManager::enteringTheSceneShowsTheNoticeEachTime()
{
    for (int round = 0; round < 2; ++round) {
        CallState &state = CallState::instance();
        // Values as an earlier visit could leave them. Entering must bring back the signed-in
        // user's name and set the share preference to 0.
        state.mic_muted = true;
        state.share_preference = 1;
        state.user_name = "stale";
        QSignalSpy home(m_module.get(), &hux::VideoCallModule::sigReturnHome);

        navigator()->go("videocall");
        QTRY_VERIFY(manager().loginWidget()->isVisible());
        QCOMPARE(manager().currentPage(), manager().loginWidget());
        QTRY_VERIFY(visibleNotice());
        QCOMPARE(visibleNotice()->windowTitle(), QStringLiteral("Group Video Call"));
        QCOMPARE(visibleNotice()->text(), QStringLiteral("This application is just used for experiencing. The "
                                                         "duration of a meeting can't exceed 20 minutes"));
        QCOMPARE(state.user_name, std::string(kLocalName));
        QCOMPARE(state.local_user_id, std::string(kLocalUser));
        QCOMPARE(state.share_preference, 0);
        visibleNotice()->close();

        // Closing the pre-call page goes home and ends the channel.
        const int homeOpened = m_home->opened;
        manager().loginWidget()->close();
        // Checked without waiting, so going home and taking the engine down must be finished by
        // the time close() returns. The spy is new in each round, hence 1 both times.
        QCOMPARE(home.size(), 1);
        QCOMPARE(navigator()->currentModule(), QByteArray("scene_select"));
        QCOMPARE(m_home->opened, homeOpened + 1);
        QVERIFY(!RtcEngineWrap::instance().engine());
    }
}

void TestVideoCallManager::failedSceneJoinReturnsHome_data()
{
    // The columns count success differently: 200 for the joinRTS answer and the server parameters,
    // 0 for the messaging login. Each of the first three rows breaks one step; in the last one the
    // codes are fine but the engine stays silent.
    QTest::addColumn<int>("joinRtsCode");
    QTest::addColumn<int>("loginError");
    QTest::addColumn<int>("paramsError");
    QTest::addColumn<bool>("engineSilent");

    // A step that reports its failure sends the user home at once; only
    // silence waits for the give-up time.
    QTest::newRow("joinRTS answered 500") << 500 << 0 << 200 << false;
    QTest::newRow("messaging login refused") << 200 << -1 << 200 << false;
    QTest::newRow("server parameters refused") << 200 << 0 << 500 << false;
    QTest::newRow("the engine never answers the login") << 200 << 0 << 200 << true;
}

// Whichever step fails, the user must end up on the home screen with one toast, no page, no
// notice, no progress window and no engine. Afterwards the scene must open as if nothing had
// happened.
void TestVideoCallManager::failedSceneJoinReturnsHome()
{
    QFETCH(int, joinRtsCode);
    QFETCH(int, loginError);
    QFETCH(int, paramsError);
    QFETCH(bool, engineSilent);

    zentra_fake::reset();
    zentra_fake::setMessagingAnswers(loginError, paramsError, 0);
    // Without automatic answers the login is never completed or refused, so only the module's own
    // timer can end the join.
    zentra_fake::setAutoAnswers(!engineSilent);
    m_server.answerPosts({200, "OK", joinRtsAnswer(joinRtsCode)});
    QSignalSpy home(m_module.get(), &hux::VideoCallModule::sigReturnHome);
    // Far beyond the test's wait unless nothing reports.
    m_module->setSceneJoinTimeoutMs(engineSilent ? kSceneJoinTimeoutMs : 60000);

    // Qt Test also fails a test whose expected message never comes. The text therefore proves
    // which path was taken, the timer or a reported failure.
    QTest::ignoreMessage(QtWarningMsg, engineSilent
                                           ? "the video call scene did not come up in time; back to the home screen"
                                           : "the video call scene could not be brought up; back to the home screen");
    navigator()->go("videocall");
    // go() returns before the join is decided, and the page must not show up until it has
    // succeeded.
    QVERIFY(!manager().loginWidget()->isVisible());
    // The wait is 200 * 25 = 5000 ms. Rows with a reported failure have a give-up time of 60000
    // ms, so coming home within the wait shows that the report did it.
    QTRY_COMPARE_WITH_TIMEOUT(home.size(), 1, kSceneJoinTimeoutMs * 25);

    QCOMPARE(navigator()->currentModule(), QByteArray("scene_select"));
    QCOMPARE(visibleToastTexts(), QStringList{"Request failed. Please retry"});
    QVERIFY(!manager().loginWidget()->isVisible());
    QVERIFY(!visibleNotice());
    QVERIFY(!visibleProgress());
    // Pending work runs first, so that the check sees the end state of the teardown.
    settle();
    QVERIFY(!RtcEngineWrap::instance().engine());

    // The scene opens normally the next time.
    zentra_fake::setMessagingAnswers(0, 200, 0);
    zentra_fake::setAutoAnswers(true);
    m_server.answerPosts({200, "OK", joinRtsAnswer()});
    // Carries the checks itself: it fails the test if the page or the notice does not appear.
    enterScene();
}

void TestVideoCallManager::slowAppServerStillGetsTheUserIn()
{
    // The give-up time the session reports: all of joinRTS's attempts, then
    // the messaging steps.
    m_module->setSceneJoinTimeoutMs(0);
    zentra_fake::reset();
    attachDevices();
    // The server has counted the posts of earlier tests too, so only the difference means
    // anything.
    const int posts = m_server.postBodies().size();
    // With three attempts of 300 ms each, the first two run into their time-out and the third gets
    // its answer.
    m_server.leavePostsUnanswered(2);
    QSignalSpy home(m_module.get(), &hux::VideoCallModule::sigReturnHome);

    navigator()->go("videocall");
    // The progress window must cover the wait, and the page must stay hidden behind it.
    QTRY_VERIFY(visibleProgress());
    QWidget *progress = visibleProgress();
    QCOMPARE(progress->findChild<QLabel *>("lbl_joining")->text(), QStringLiteral("Connecting to Group Video Call…"));
    QVERIFY(!manager().loginWidget()->isVisible());

    // In on the third attempt, well after one attempt's time-out.
    QTRY_VERIFY_WITH_TIMEOUT(manager().loginWidget()->isVisible(), 3 * kHttpOptions.timeoutMs + 3000);
    // Two posts without an answer and the one that succeeded. A fourth would mean that the join
    // went on after its success.
    QCOMPARE(m_server.postBodies().size(), posts + 3);
    QCOMPARE(home.size(), 0);
    QCOMPARE(navigator()->currentModule(), QByteArray("videocall"));
    QVERIFY(!visibleProgress());
    QTRY_VERIFY(visibleNotice());
    visibleNotice()->close();
}

void TestVideoCallManager::cancellingTheSceneJoinReturnsHome()
{
    zentra_fake::reset();
    const int posts = m_server.postBodies().size();
    // Keeps the join pending long enough for the cancel button to be there and be clicked.
    m_server.leavePostsUnanswered(2);
    QSignalSpy home(m_module.get(), &hux::VideoCallModule::sigReturnHome);
    // Takes the give-up timer out of play, so that only the click can bring the user home.
    m_module->setSceneJoinTimeoutMs(60000);

    navigator()->go("videocall");
    QTRY_VERIFY(visibleProgress());
    QWidget *progress = visibleProgress();
    QTest::mouseClick(progress->findChild<QPushButton *>("btn_cancel_join"), Qt::LeftButton);

    // Cancelling works at once, inside the click, although the HTTP attempts are still running.
    QCOMPARE(home.size(), 1);
    QCOMPARE(navigator()->currentModule(), QByteArray("scene_select"));
    QVERIFY(!visibleProgress());
    // The user asked for this, so unlike a failed join it shows no error toast.
    QCOMPARE(visibleToastTexts(), QStringList());
    // The joinRTS answer that comes after all brings nothing up.
    QTRY_VERIFY_WITH_TIMEOUT(m_server.postBodies().size() == posts + 3, kHttpOptions.timeoutMs * 5);
    // Cancelling does not stop the attempts: the third one is still answered. What that late
    // answer sets up has to be taken down again, and the recorded logout() shows that it was.
    QTRY_VERIFY(zentra_fake::indexOfCall("logout()") >= 0);
    settle();
    QVERIFY(!manager().loginWidget()->isVisible());
    QVERIFY(!RtcEngineWrap::instance().engine());
}

void TestVideoCallManager::enteringACallShowsTheMainPage()
{
    startCall();
    QVERIFY(manager().mainPage()->isVisible());
    QVERIFY(!manager().loginWidget()->isVisible());
    QCOMPARE(manager().currentPage(), manager().mainPage());
    // Only the local user is in the list so far.
    QCOMPARE(manager().mainPage()->normalView()->userCount(), 1);
    // The local tile is laid out and handed to the engine.
    QVERIFY(manager().videoWidgets()[0]->isVisible());
    // At least one call rather than exactly one, because a tile may bind its canvas again when its
    // surface is shown.
    QVERIFY(countCallsStartingWith("setLocalVideoCanvas(0,") >= 1);
    // Exactly one join, with the server's token and the local user's id.
    QCOMPARE(countCallsStartingWith("room[call_31].joinRoom(RTC-31,u-me,"), 1);

    // A joined user reaches the tiles after the handler that added it.
    CallState::instance().participants.push_back(remote("u-2", "Bo"));
    emit controller().sigUpdateMainPageData();
    // Still the old count: the signal only posts the refresh, and settle() lets it run.
    QCOMPARE(manager().mainPage()->normalView()->userCount(), 1);
    settle();
    QCOMPARE(manager().mainPage()->normalView()->userCount(), 2);

    // Leaving takes every tile out of the views, clears the list, and
    // leaves nothing of this call in the tiles the next call reuses.
    manager().mainPage()->forceClose();
    QVERIFY(!manager().inCall());
    QVERIFY(manager().loginWidget()->isVisible());
    QVERIFY(CallState::instance().participants.empty());
    for (const auto &tile : manager().videoWidgets()) {
        // The tiles belong to the manager's pool, not to the page. A tile that kept its parent or
        // its user's name would carry this call into the next one.
        QVERIFY(!tile->parent());
        QCOMPARE(tile->accessibleName(), QString());
    }
    QVERIFY(!manager().shareWidget()->parent());
    // Showing a tile that still had its user would bind the canvas once more. An unchanged count
    // proves that the user was cleared from it.
    const int canvases = countCallsStartingWith("setLocalVideoCanvas(0,");
    manager().videoWidgets()[0]->show();
    settle();
    QCOMPARE(countCallsStartingWith("setLocalVideoCanvas(0,"), canvases);
    manager().videoWidgets()[0]->hide();
    QCOMPARE(zentra_fake::countCalls("room[call_31].leaveRoom()"), 1);
}

void TestVideoCallManager::closingThePageDuringAJoinLeavesThatRoom()
{
    enterScene();
    CallState &state = CallState::instance();
    // Values from before this join. The unfinished join must not write its own room or token over
    // them, which the last two checks confirm.
    state.room_id = "call_9";
    state.rtc_token = "RTC-BEFORE";
    VideoCallLoginWidget *login = manager().loginWidget();
    login->findChild<QLineEdit *>("edt_room_id")->setText(kRoomDigits);
    login->findChild<QLineEdit *>("edt_user_name")->setText(kLocalName);
    QTest::mouseClick(login->findChild<QPushButton *>("btn_login"), Qt::LeftButton);
    answer(lastEnvelope("videocallClearUser"), 200);
    // From here on the request is out and stays unanswered, so the server may already have given
    // the user a seat.
    QTRY_VERIFY(!lastEnvelope("videocallJoinRoom").isEmpty());

    // Home before the answer: with the channel gone it can never arrive, so
    // the seat it may get is given back on the way out.
    login->close();
    QCOMPARE(navigator()->currentModule(), QByteArray("scene_select"));
    QVERIFY(!RtcEngineWrap::instance().engine());
    const std::vector<std::string> calls = zentra_fake::calls();
    // Recognises a leave request among the recorded calls by its event name inside a message to
    // the server.
    const auto isLeave = [](const std::string &call) {
        return call.rfind("sendServerMessage(", 0) == 0 && call.find("videocallLeaveRoom") != std::string::npos;
    };
    const auto leave = std::find_if(calls.begin(), calls.end(), isLeave);
    QVERIFY(leave != calls.end());
    // The leave must name the room being joined, call_31, and not the call_9 that the state still
    // holds.
    QVERIFY(leave->find("call_31") != std::string::npos);
    QCOMPARE(std::count_if(calls.begin(), calls.end(), isLeave), std::ptrdiff_t(1));
    // The order counts: once the channel has logged out, it can no longer carry the leave request.
    QVERIFY(leave - calls.begin() < zentra_fake::indexOfCall("logout()"));
    QCOMPARE(state.room_id, std::string("call_9"));
    QCOMPARE(state.rtc_token, std::string("RTC-BEFORE"));
}

void TestVideoCallManager::activeSpeaker_data()
{
    QTest::addColumn<Levels>("remoteLevels");
    QTest::addColumn<Levels>("localLevels");
    QTest::addColumn<std::string>("speaker");
    // Expected volumes in list order: the local user, u-2, u-3. In the first row local 20 and
    // remote 30 and 10 give {20, 30, 10}, with u-2 the loudest.
    QTest::addColumn<QList<int>>("volumes");

    QTest::newRow("the loudest remote user")
        << Levels{level("u-2", 30), level("u-3", 10)} << Levels{level("", 20)} << std::string("u-2")
        << QList<int>{20, 30, 10};
    // u-3 has no entry among the levels, so its volume goes to 0 and does not keep an older value.
    QTest::newRow("the local user loudest")
        << Levels{level("u-2", 10)} << Levels{level("", 40)} << std::string(kLocalUser) << QList<int>{40, 10, 0};
    // The limit is exclusive: 5 is silence and 6 is speech. The volumes are stored in both cases;
    // only the speaker stays empty.
    QTest::newRow("loudest exactly 5: nobody speaks")
        << Levels{level("u-2", 5), level("u-3", 1)} << Levels{level("", 3)} << std::string() << QList<int>{3, 5, 1};
    QTest::newRow("6 is speaking") << Levels{level("u-3", 6)} << Levels{} << std::string("u-3")
                                   << QList<int>{0, 0, 6};
    // The 90 belongs to stream index 1 and is ignored. The local user therefore counts with 2, and
    // u-2 wins with 10.
    QTest::newRow("the local screen stream takes no part")
        << Levels{level("u-2", 10)} << Levels{level("", 90, 1), level("", 2)} << std::string("u-2")
        << QList<int>{2, 10, 0};
    QTest::newRow("no levels at all") << Levels{} << Levels{} << std::string() << QList<int>{0, 0, 0};
}

void TestVideoCallManager::activeSpeaker()
{
    QFETCH(Levels, remoteLevels);
    QFETCH(Levels, localLevels);
    QFETCH(std::string, speaker);
    QFETCH(QList<int>, volumes);

    startCall({remote("u-2", "Bo"), remote("u-3", "Cy")});
    CallState &state = CallState::instance();
    // A speaker from an earlier update, so that the rows where nobody speaks prove that it is
    // cleared.
    state.active_speaker = "u-3";
    state.remote_audio_levels = remoteLevels;
    state.local_audio_levels = localLevels;

    emit controller().sigOnAudioVolumeUpdate();

    // The handler updates the state during the emit, so no settle() is needed for the list, only
    // for the tiles below.
    QCOMPARE(state.active_speaker, speaker);
    QList<int> seen;
    for (const Participant &p : state.participants)
        seen << p.volume;
    QCOMPARE(seen, volumes);

    // The tiles follow once the posted refresh has run.
    settle();
    for (std::size_t i = 0; i < state.participants.size(); ++i) {
        // An empty speaker means that no tile may show the frame. Otherwise exactly the tile at
        // the speaker's index must.
        const bool speaking = !speaker.empty() && state.participants[i].user_id == speaker;
        QVERIFY2(videoPageSpeaking(manager().videoWidgets()[i].get()) == speaking,
                 qPrintable(QString::number(i)));
    }
}

void TestVideoCallManager::shareStatus_data()
{
    QTest::addColumn<std::string>("uid");
    QTest::addColumn<bool>("sharing");
    // Layout mode 0 is the normal view with the users' tiles; mode 1 is the focus view with the
    // share beside them.
    QTest::addColumn<int>("mode");
    QTest::addColumn<std::string>("sharer");

    QTest::newRow("a remote user starts") << std::string("u-2") << true << 1 << std::string("u-2");
    // The local user's own share is not news from the room and must not switch the layout.
    QTest::newRow("the local user id changes nothing") << std::string(kLocalUser) << true << 0 << std::string();
    QTest::newRow("a user not in the list changes nothing") << std::string("u-9") << true << 0 << std::string();
}

void TestVideoCallManager::shareStatus()
{
    QFETCH(std::string, uid);
    QFETCH(bool, sharing);
    QFETCH(int, mode);
    QFETCH(std::string, sharer);

    startCall({remote("u-2", "Bo")});
    emit controller().sigOnShareScreenStatusChanged(uid, sharing);

    CallState &state = CallState::instance();
    VideoCallMainPage *page = manager().mainPage();
    // Checked right after the emit: the switch of layout happens in the handler itself and is not
    // posted.
    QCOMPARE(page->layoutMode(), mode);
    QCOMPARE(state.room_info.share_user_id, sharer);
    // Index 1 is u-2. In the rows that change nothing the sharer is empty, so the flag must be
    // false.
    QCOMPARE(state.participants[1].sharing, !sharer.empty());
    if (mode == 1) {
        // The share tile is big beside the column of both users.
        QCOMPARE(page->focusView()->tileCount(), 2);
        QVERIFY(manager().shareWidget()->isVisibleTo(page));
        // Bound when filled, and again when its surface shows.
        QVERIFY(countCallsStartingWith("setRemoteVideoCanvas(call_31,u-2,1,") >= 1);

        // And back when that user stops.
        emit controller().sigOnShareScreenStatusChanged("u-2", false);
        QCOMPARE(page->layoutMode(), 0);
        QVERIFY(state.room_info.share_user_id.empty());
        QVERIFY(!state.participants[1].sharing);
        QCOMPARE(page->normalView()->userCount(), 2);
    }
}

// A sharer who leaves may never report the end of the screen stream, so the departure itself has
// to end the share, whatever its reason.
void TestVideoCallManager::sharerLeavingEndsTheShare_data()
{
    QTest::addColumn<std::string>("leaver");
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("shareEnds");

    QTest::newRow("the sharer quits") << std::string("u-2") << int(zentra::kUserOfflineReasonQuit) << true;
    QTest::newRow("the sharer drops") << std::string("u-2") << int(zentra::kUserOfflineReasonDropped) << true;
    QTest::newRow("another user quits: the share goes on")
        << std::string("u-3") << int(zentra::kUserOfflineReasonQuit) << false;
}

// Goes through the engine's room handler rather than the controller's signals, so the way from the
// worker thread to the page is covered too.
void TestVideoCallManager::sharerLeavingEndsTheShare()
{
    QFETCH(std::string, leaver);
    QFETCH(int, reason);
    QFETCH(bool, shareEnds);

    startCall({remote("u-2", "Bo"), remote("u-3", "Cy")});
    fireRoom([](zentra::IRTCRoomEventHandler *handler, zentra_fake::Scratch &scratch) {
        handler->onUserPublishScreen(scratch.text("u-2"), zentra::kMediaStreamTypeVideo);
    });
    VideoCallMainPage *page = manager().mainPage();
    CallState &state = CallState::instance();
    QCOMPARE(page->layoutMode(), 1);
    QCOMPARE(state.room_info.share_user_id, std::string("u-2"));

    // Gone without unpublishing the screen first.
    fireRoom([leaver, reason](zentra::IRTCRoomEventHandler *handler, zentra_fake::Scratch &scratch) {
        // Runs on the engine's worker, with its own copies of the leaver and the reason.
        handler->onUserLeave(scratch.text(leaver), static_cast<zentra::UserOfflineReason>(reason));
    });
    settle();

    // Three users less the one who left, whichever row is running. The layout then tells whether
    // the share went with that user.
    QCOMPARE(state.participants.size(), std::size_t(2));
    QCOMPARE(page->layoutMode(), shareEnds ? 0 : 1);
    QCOMPARE(state.room_info.share_user_id, shareEnds ? std::string() : std::string("u-2"));
    if (shareEnds)
        QCOMPARE(page->normalView()->userCount(), 2);
    else
        QCOMPARE(page->focusView()->tileCount(), 2);

    // The share button offers the picker again only once the slot is free.
    QSignalSpy asked(page, &VideoCallMainPage::sigShareButtonClicked);
    // Has to be set up before the click: the picker is modal, so the click does not return until
    // the dialog is closed.
    if (shareEnds)
        whenModal([](QDialog *dialog) { dialog->reject(); });
    QTest::mouseClick(page->findChild<QToolButton *>("shareBtn"), Qt::LeftButton);
    // While u-3's departure leaves the share running, the page turns the click down itself with a
    // toast and does not pass the signal on.
    QCOMPARE(asked.size(), shareEnds ? 1 : 0);
    QCOMPARE(visibleToastTexts(),
             shareEnds ? QStringList()
                       : QStringList{"A screen is sharing. Please start sharing after the current session ends"});
}

void TestVideoCallManager::reconnect_data()
{
    QTest::addColumn<std::string>("room");
    QTest::addColumn<std::string>("uid");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("extra");
    // Whether the room event leads to a videocallReconnect request at all. Where it is false, code
    // and ends are not used.
    QTest::addColumn<bool>("asks");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("ends");

    const std::string me = kLocalUser;
    const std::string room = kRoom;
    const QString rejoined = R"({"join_type": 1})";
    QTest::newRow("rejoined, 200: the call goes on") << room << me << 0 << rejoined << true << 200 << false;
    // An answer of 404, 419 or 422 ends the call, whereas a plain server error such as 500 leaves
    // it running.
    QTest::newRow("rejoined, 404 ends the call") << room << me << 0 << rejoined << true << 404 << true;
    QTest::newRow("rejoined, 419 ends the call") << room << me << 0 << rejoined << true << 419 << true;
    QTest::newRow("rejoined, 422 ends the call") << room << me << 0 << rejoined << true << 422 << true;
    QTest::newRow("rejoined, 500 goes on") << room << me << 0 << rejoined << true << 500 << false;
    // A join_type of 0 is the first join, which the pre-call page has already arranged; only 1 is
    // a return after a lost connection.
    QTest::newRow("first join: no request") << room << me << 0 << R"({"join_type": 0})" << false << 0 << false;
    QTest::newRow("an error state: no request") << room << me << -1 << rejoined << false << 0 << false;
    QTest::newRow("another room: no request") << std::string("call_8") << me << 0 << rejoined << false << 0 << false;
    QTest::newRow("another user: no request") << room << std::string("u-2") << 0 << rejoined << false << 0 << false;
    // Extra info that cannot be parsed is treated like a first join, so no request goes out.
    QTest::newRow("extra info not JSON: no request") << room << me << 0 << "join_type=1" << false << 0 << false;
}

void TestVideoCallManager::reconnect()
{
    QFETCH(std::string, room);
    QFETCH(std::string, uid);
    QFETCH(int, state);
    QFETCH(QString, extra);
    QFETCH(bool, asks);
    QFETCH(int, code);
    QFETCH(bool, ends);

    startCall();
    emit controller().sigOnRoomStateChanged(room, uid, state, extra.toStdString());
    // The request goes out during the emit, so the count is final here.
    QCOMPARE(sentEvents().count("videocallReconnect"), asks ? 1 : 0);
    if (!asks)
        return;

    answer(lastEnvelope("videocallReconnect"), code, {{"rtc_token", "RTC-FRESH"}});
    if (ends) {
        QTRY_VERIFY(!manager().inCall());
        QVERIFY(!manager().mainPage()->isVisible());
        QVERIFY(manager().loginWidget()->isVisible());
        // Forced: nobody was asked, nothing told to the app server.
        QCOMPARE(sentEvents().count("videocallLeaveRoom"), 0);
    } else {
        // Nothing visible marks a call that goes on, so the answer gets its posted work and
        // another 20 ms in which it could wrongly end the call.
        settle();
        QTest::qWait(20);
        QVERIFY(manager().inCall());
        QVERIFY(manager().mainPage()->isVisible());
    }
}

void TestVideoCallManager::closeRoomInformEndsTheCall()
{
    startCall();
    // The message names a different room, so this call has to survive it.
    inform("videocallOnCloseRoom", {{"room_id", "call_8"}});
    settle();
    QVERIFY(manager().inCall());

    inform("videocallOnCloseRoom", {{"room_id", kRoom}});
    QTRY_VERIFY(!manager().inCall());
    QVERIFY(!manager().mainPage()->isVisible());
    QVERIFY(manager().loginWidget()->isVisible());
    QCOMPARE(visibleToastTexts(), QStringList{"The duration of meeting has reached 20 minutes"});
    // One leave only, although the close is started by the server and not by the user.
    QCOMPARE(zentra_fake::countCalls("room[call_31].leaveRoom()"), 1);
}

void TestVideoCallManager::closeRoomInformOutsideACallDoesNothing()
{
    startCall();
    // Leaves the call but not the scene, so the channel is still up and can deliver the late
    // message.
    manager().mainPage()->forceClose();
    QVERIFY(manager().loginWidget()->isVisible());
    deleteToasts();

    // Names the room that was just left. Matching the room id is therefore not enough; the user
    // must also be in a call.
    inform("videocallOnCloseRoom", {{"room_id", kRoom}});
    settle();
    QTest::qWait(20);
    QVERIFY(manager().loginWidget()->isVisible());
    QVERIFY(!manager().mainPage()->isVisible());
    QCOMPARE(visibleToastTexts(), QStringList());
}

void TestVideoCallManager::leavingWhileSharingStopsTheShareFirst()
{
    startCall();
    CallState &state = CallState::instance();
    // Sets up a share by hand: the local user holds the share slot, the main page is hidden and
    // the bar stands in for it.
    state.local_sharing = true;
    state.room_info.share_user_id = kLocalUser;
    manager().mainPage()->hide();
    manager().showShareBar();
    QVERIFY(manager().shareBar()->isVisible());

    manager().mainPage()->forceClose();

    QVERIFY(!state.local_sharing);
    QVERIFY(state.room_info.share_user_id.empty());
    QVERIFY(!manager().shareBar()->isVisible());
    // Both positions are in the record of this call. Capture has to stop while the room is still
    // joined, so its index must be the smaller one.
    const int stopped = zentra_fake::indexOfCall("stopScreenVideoCapture()");
    const int left = zentra_fake::indexOfCall("room[call_31].leaveRoom()");
    QVERIFY(stopped >= 0);
    QVERIFY(left > stopped);
}

void TestVideoCallManager::unansweredLeaveEndsTheCallHere_data()
{
    QTest::addColumn<bool>("answered");
    QTest::newRow("the app server answers") << true;
    QTest::newRow("the app server never answers") << false;
}

// Closes the page in the ordinary way, which asks first and tells the app server, unlike
// forceClose().
void TestVideoCallManager::unansweredLeaveEndsTheCallHere()
{
    QFETCH(bool, answered);

    startCall();
    bool asked = false;
    // Prepared before close(), which does not return while the question is up. The answer is given
    // from inside the dialog, while the page is waiting for it.
    whenModal([&asked, answered](QDialog *dialog) {
        asked = true;
        QTest::mouseClick(dialog->findChild<QPushButton *>("btn_end"), Qt::LeftButton);
        if (answered)
            answer(lastEnvelope("videocallLeaveRoom"), 200);
    });
    if (!answered)
        QTest::ignoreMessage(QtWarningMsg, "no answer to the leave request; the call ends here");
    // Without a bounded wait the question would stay up for good; this
    // gives it up well after that bound, so that the test fails instead.
    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, [] {
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    // 2000 ms, against the page's own bound of 200 ms. It is stopped as soon as close() returns.
    giveUp.start(kLeaveAnswerTimeoutMs * 10);
    QElapsedTimer clock;
    clock.start();
    manager().mainPage()->close();
    giveUp.stop();

    QVERIFY(asked);
    QCOMPARE(sentEvents().count("videocallLeaveRoom"), 1);
    QVERIFY(!manager().inCall());
    QVERIFY(!manager().mainPage()->isVisible());
    QVERIFY(manager().loginWidget()->isVisible());
    QCOMPARE(zentra_fake::countCalls("room[call_31].leaveRoom()"), 1);
    if (answered) {
        QCOMPARE(visibleToastTexts(), QStringList());
    } else {
        // At least 180 ms: the page must really have waited. The 20 ms allow for a timer that
        // fires slightly early.
        QVERIFY(clock.elapsed() >= kLeaveAnswerTimeoutMs - 20);
        QCOMPARE(visibleToastTexts(), QStringList{"The server did not answer. The call has ended on this device."});
        // The answer that comes after all finds nothing left to end.
        answer(lastEnvelope("videocallLeaveRoom"), 200);
        settle();
        QVERIFY(manager().loginWidget()->isVisible());
        QCOMPARE(zentra_fake::countCalls("room[call_31].leaveRoom()"), 1);
    }
}

// The two rows pair the two ways a share can end with the two kinds of answer, accepted and
// refused.
void TestVideoCallManager::stopSharing_data()
{
    QTest::addColumn<bool>("fromBar");
    QTest::addColumn<int>("code");

    QTest::newRow("the bar's stop button") << true << 200;
    QTest::newRow("the shared window went away, refused") << false << 500;
}

// The share ends on this device first and the server is told about it. The checks come before the
// answer is given, so a refusal can only lead to a warning and cannot bring the share back.
void TestVideoCallManager::stopSharing()
{
    QFETCH(bool, fromBar);
    QFETCH(int, code);

    startCall();
    CallState &state = CallState::instance();
    state.local_sharing = true;
    state.room_info.share_user_id = kLocalUser;
    manager().mainPage()->hide();
    manager().showShareBar();

    if (fromBar)
        emit manager().shareBar()->sigShareStateChanged(false);
    else
        emit controller().sigShareSourceLost();

    QVERIFY(!state.local_sharing);
    QVERIFY(state.room_info.share_user_id.empty());
    QVERIFY(manager().mainPage()->isVisible());
    QCOMPARE(manager().currentPage(), manager().mainPage());
    QVERIFY(!manager().shareBar()->isVisible());
    QCOMPARE(zentra_fake::countCalls("stopScreenVideoCapture()"), 1);
    QCOMPARE(sentEvents().count("videocallEndShareScreen"), 1);

    // Has to be announced before the answer that causes the warning.
    if (code != 200)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("failed to stop screen sharing, error = %1").arg(code)));
    answer(lastEnvelope("videocallEndShareScreen"), code);
    settle();

    // A second loss after the share ended sends nothing.
    emit controller().sigShareSourceLost();
    QCOMPARE(sentEvents().count("videocallEndShareScreen"), 1);
    QVERIFY(manager().mainPage()->isVisible());
}

void TestVideoCallManager::shareBarSitsAboveTheBottomCentre()
{
    startCall();
    manager().showShareBar();
    ShareButtonBar *bar = manager().shareBar();
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    // Centred across the screen, with its top edge 100 pixels above the bottom. On a 1920 x 1080
    // screen a bar 400 wide sits at (760, 980).
    QCOMPARE(bar->pos(), QPoint((screen.width() - bar->width()) / 2, screen.height() - 100));

    // Dragged away, it comes back to the same place next time.
    bar->move(5, 5);
    bar->hide();
    manager().showShareBar();
    QCOMPARE(bar->pos(), QPoint((screen.width() - bar->width()) / 2, screen.height() - 100));
    // The bar is kept and placed anew each time it is shown, so a dragged position does not last.
    QCOMPARE(manager().shareBar(), bar);
    bar->hide();
}

void TestVideoCallManager::settingsAreAppliedOnlyWhenConfirmed_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::newRow("confirmed") << true;
    QTest::newRow("cancelled") << false;
}

void TestVideoCallManager::settingsAreAppliedOnlyWhenConfirmed()
{
    QFETCH(bool, confirm);

    startCall();
    CallState &state = CallState::instance();
    // Known values, so that the engine calls below can only come from this state having been
    // applied.
    state.resolution = {640, 360};
    state.audio_quality = 2;
    state.mirror = 0;
    whenModal([confirm](QDialog *dialog) {
        // Any other dialog is rejected as well, because one left open would block the emit below
        // for good.
        auto *settings = qobject_cast<VideoCallSetting *>(dialog);
        if (settings && confirm)
            settings->onConfirm();
        else
            dialog->reject();
    });
    emit manager().mainPage()->sigVideoCallSetting();

    // The emit returned only after the dialog had closed, so the counts are final. Cancelling must
    // send none of the three settings to the engine.
    QCOMPARE(countCallsStartingWith("setVideoEncoderConfig(640,360,15,500,"), confirm ? 1 : 0);
    QCOMPARE(zentra_fake::countCalls("setAudioProfile(2)"), confirm ? 1 : 0);
    QCOMPARE(zentra_fake::countCalls("setLocalVideoMirrorType(0)"), confirm ? 1 : 0);
}

// Regression: the next call started with the engine's defaults while the
// settings dialog went on showing the user's confirmed choice.
void TestVideoCallManager::confirmedSettingsAreInEffectInTheNextCall()
{
    startCall();
    whenModal([](QDialog *dialog) {
        auto *settings = qobject_cast<VideoCallSetting *>(dialog);
        if (!settings) {
            dialog->reject();
            return;
        }
        settings->findChild<QComboBox *>("cmb_resolution")->setCurrentIndex(1); // 640*360
        // The click toggles the button, so the check for 0 below relies on mirroring being on when
        // the call starts.
        QTest::mouseClick(settings->findChild<CheckButton *>("mirror_camera_btn"), Qt::LeftButton);
        settings->onConfirm();
    });
    emit manager().mainPage()->sigVideoCallSetting();
    QCOMPARE(CallState::instance().mirror, 0);
    // Ends the call but keeps the scene open, so the confirmed choice has to last from one call to
    // the next without a new entry.
    manager().mainPage()->forceClose();
    QTRY_VERIFY(manager().loginWidget()->isVisible());

    // The next call, from the same pre-call page.
    zentra_fake::reset();
    attachDevices();
    // Neither the room nor the name is typed again.
    QTest::mouseClick(manager().loginWidget()->findChild<QPushButton *>("btn_login"), Qt::LeftButton);
    answer(lastEnvelope("videocallClearUser"), 200);
    QTRY_VERIFY(!lastEnvelope("videocallJoinRoom").isEmpty());
    answer(lastEnvelope("videocallJoinRoom"), 200, {{"rtc_token", "RTC-31"}, {"duration", 0}});
    QTRY_VERIFY(manager().inCall());

    // The two counts work together: one call in total, and that one with the chosen size. Defaults
    // sent first and corrected afterwards would make the total 2.
    QCOMPARE(countCallsStartingWith("setVideoEncoderConfig("), 1);
    QCOMPARE(countCallsStartingWith("setVideoEncoderConfig(640,360,15,500,"), 1);
    QCOMPARE(zentra_fake::countCalls("setLocalVideoMirrorType(0)"), 1);
    QCOMPARE(countCallsStartingWith("setLocalVideoMirrorType("), 1);
    // A new dialog filled from the state must agree with what the engine was given.
    VideoCallSetting dialog;
    dialog.loadFromCallState();
    QCOMPARE(dialog.findChild<QComboBox *>("cmb_resolution")->currentText(), QStringLiteral("640*360"));
    QVERIFY(!dialog.findChild<CheckButton *>("mirror_camera_btn")->isChecked());
}

void TestVideoCallManager::deviceRefreshReachesEveryPage_data()
{
    QTest::addColumn<bool>("camera");
    QTest::newRow("microphone muted by the controller") << false;
    QTest::newRow("camera switched off by the controller") << true;
}

void TestVideoCallManager::deviceRefreshReachesEveryPage()
{
    QFETCH(bool, camera);

    startCall();
    // Nobody is sharing; the bar is shown only so that its buttons can be checked along with the
    // pages.
    manager().showShareBar();
    CallState &state = CallState::instance();
    if (camera) {
        state.camera_off = true;
        emit controller().sigUpdateVideo();
    } else {
        state.mic_muted = true;
        emit controller().sigUpdateAudio();
    }

    const Participant &self = state.participants.front();
    // Only the switched device may change: with the camera off, the microphone must still read as
    // on, and the other way round.
    QCOMPARE(camera ? self.camera_on : self.mic_on, false);
    QCOMPARE(camera ? self.mic_on : self.camera_on, true);
    const auto *label = manager().loginWidget()->findChild<QLabel *>(camera ? "cameraLabel" : "micLabel");
    QCOMPARE(label->text(), camera ? QStringLiteral("Start Video") : QStringLiteral("Unmute"));
    const char *icon = camera ? ":/img/videocall_camera_off" : ":/img/videocall_mic_off";
    const auto *pageButton = manager().mainPage()->findChild<QAbstractButton *>(camera ? "cameraBtn" : "micBtn");
    const auto *barButton = manager().shareBar()->findChild<QAbstractButton *>(camera ? "btn_camera" : "btn_mic");
    // The icons are rendered at the same size and compared as images, which tells whether the
    // button shows the right picture and not merely whether it has one.
    const QImage expected = QIcon(icon).pixmap(22, 22).toImage();
    QCOMPARE(pageButton->icon().pixmap(22, 22).toImage(), expected);
    QCOMPARE(barButton->icon().pixmap(22, 22).toImage(), expected);
    manager().shareBar()->hide();
}

void TestVideoCallManager::cameraSwitchOfTheMainPageFlipsTheLocalTile()
{
    startCall({remote("u-2", "Bo")});
    // Put the local user second, so that "the local tile" is not simply tile 0.
    CallState &state = CallState::instance();
    // The local user is now at index 1 and Bo at index 0, so the tiles trade places as well.
    std::swap(state.participants[0], state.participants[1]);
    auto *localStack = manager().videoWidgets()[1]->findChild<QStackedWidget *>();
    auto *remoteStack = manager().videoWidgets()[0]->findChild<QStackedWidget *>();
    QVERIFY(localStack && remoteStack);
    // Both tiles start on the video page, index 0, so that a change to either one is noticed.
    manager().videoWidgets()[0]->setHasVideo(true);
    manager().videoWidgets()[1]->setHasVideo(true);

    emit manager().mainPage()->sigCameraEnabled(false);
    QCOMPARE(localStack->currentIndex(), 1);
    // The remote tile must not follow the local camera switch.
    QCOMPARE(remoteStack->currentIndex(), 0);
    emit manager().mainPage()->sigCameraEnabled(true);
    QCOMPARE(localStack->currentIndex(), 0);
}

void TestVideoCallManager::statisticsDialogIsKeptAndReused()
{
    startCall();
    // The dialog is created on the first request and not together with the pages.
    QVERIFY(!manager().dataDialog());
    emit manager().mainPage()->sigRealTimeDataClicked();
    // A QPointer turns null if the dialog is deleted, so the comparison after the second request
    // cannot match a stale address.
    QPointer<VideoCallData> dialog = manager().dataDialog();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->parentWidget(), manager().mainPage());

    // Hiding stands for the user putting the dialog away; the next request must show the same
    // object again.
    dialog->hide();
    emit manager().mainPage()->sigRealTimeDataClicked();
    QCOMPARE(manager().dataDialog(), dialog.data());
    QVERIFY(dialog->isVisible());
    dialog->hide();
}

// The moc file is included below because the Q_OBJECT class is defined in this source file;
// without it the class's meta-object would be missing at link time.
QTEST_MAIN(TestVideoCallManager)
#include "tst_videocallmanager.moc"

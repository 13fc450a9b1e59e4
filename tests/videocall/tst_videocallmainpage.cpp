/*
 * Drives the real call page through clicks, keys and forced closes, and checks what each one
 * leaves behind. The page belongs to the manager singleton and is shared by nearly all the tests,
 * so init() rebuilds CallState, the fake engine and the call before each test, and cleanup()
 * closes the page again. Results are read from CallState, the log of engine calls, the signaling
 * events sent, the visible toasts and the widgets themselves. Data is put into CallState first,
 * because the page reads it when prepareForCall(), a refresh or a click runs.
 */
#include "scenes/videocall/video_call_main_page.h"

#include "call_page_test_support.h"
#include "tests/a11y_test_support.h"

#include "scenes/videocall/focus_video_view.h"
#include "scenes/videocall/normal_video_view.h"
#include "scenes/videocall/video_call_data.h"
#include "scenes/videocall/video_call_manager.h"
#include "scenes/videocall/video_call_video_widget.h"
#include "ui/common/popup_arrow_widget.h"

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QToolButton>

using namespace call_test;
using videocall::CallState;
using videocall::Participant;

namespace {

// Length of one clock "second" in these tests. It is short enough to wait for, yet leaves a test
// 200 ms to read the label between the first tick and the second.
constexpr int kTickMs = 200;
constexpr char kRoom[] = "call_31";

videocall::VideoCallManager &manager()
{
    return videocall::VideoCallManager::instance();
}

VideoCallMainPage *page()
{
    return manager().mainPage();
}

// Looks through the whole widget tree of the page by object name. A missing child ends the whole
// run with qFatal(), which is why callers use the result without a null check.
template <typename T>
T *child(const char *name)
{
    T *found = page()->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

QString label(const char *name)
{
    return child<QLabel>(name)->text();
}

// Collects the text of every label below the widget, at any depth and whether or not it is
// visible. Callers therefore only ask whether a text is among them.
QStringList labelTexts(const QWidget *widget)
{
    QStringList texts;
    for (const QLabel *label : widget->findChildren<QLabel *>())
        texts << label->text();
    return texts;
}

QTimer *clockTimer()
{
    return child<QTimer>("clock_timer");
}

// QIcon has no comparison of its own, so both icons are rendered at the same size and their pixels
// compared. The button's icon and the resource must use one size, or equal icons would differ.
bool showsIcon(const QAbstractButton *button, const char *path)
{
    const QSize size(23, 23);
    return button->icon().pixmap(size).toImage() == QIcon(QString::fromLatin1(path)).pixmap(size).toImage();
}

// A participant with everything switched on. A test that needs a muted or hidden one turns the
// flag off afterwards.
Participant participant(const std::string &id, const std::string &name)
{
    Participant p;
    p.user_id = id;
    p.user_name = name;
    p.mic_on = true;
    p.camera_on = true;
    return p;
}

// The state right after a join reply 200, as the signaling leaves it.
void joined(int64_t duration, const std::string &room = kRoom)
{
    // The room id goes into both room_id and the room info. The duration is how many seconds the
    // room has already run, and the clock counts on from it.
    CallState &state = CallState::instance();
    state.room_id = room;
    state.setRoomInfo({room, std::string(), duration});
    state.rtc_token = "RTC-31";
    // Replaces the list instead of adding to it, so the local user is at index 0 and the first
    // participant a test appends is at index 1.
    state.participants = {participant(kLocalUser, kLocalName)};
}

} // namespace

class TestVideoCallMainPage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void preparingStartsTheCallAfresh_data();
    void preparingStartsTheCallAfresh();
    void clock_data();
    void clock();
    void timeLimit_data();
    void timeLimit();
    void noWarningAfterTheClose();
    void roomLabel_data();
    void roomLabel();
    void cameraButton_data();
    void cameraButton();
    void microphoneButton_data();
    void microphoneButton();
    void shareButton_data();
    void shareButton();
    void beautyButtonToggles();
    void endButtonDoubleClickSendsOneLeave();
    void cancelAfterOkKeepsTheCall();
    void forcedCloseAsksNothing();
    void forcedCloseWhileAskingEndsTheCall();
    void cameraListFollowsTheDevices();
    void virtualCameraShowsItsCatalogueName();
    void sharePreference_data();
    void sharePreference();
    void layoutModeSwitchesTheView();
    void statisticsDialogOverThePageIsWhite();
    void shortcutClicksItsButton_data();
    void shortcutClicksItsButton();
    void refusedByKeyAsByClick();
    void tabWalksTheControlBar();
    void controlsHaveNames_data();
    void controlsHaveNames();
    void stateIconsAreDescribed();
    void tilesTellWhoAndWhat();
    void leaveQuestionByKeyboard();
    void deviceListByKeyboard();

private:
    // Runs the page's leave question with `act` once it is up; true when
    // the page closed.
    bool closeWith(const std::function<void(QDialog *)> &act);

    // A member, so that it goes on listening through the whole run: the session registered in
    // initTestCase() is built on it.
    CannedHttpServer m_server;
};

// One-time set-up whose order matters: the server listens before the session is registered with
// it, and the scene is up before the manager and its page are used. English is installed because
// the tests compare literal texts.
void TestVideoCallMainPage::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    installEnglish();
    QVERIFY(m_server.listen());
    m_server.answerPosts({200, "OK", joinRtsAnswer()});
    signIn();
    registerSession(m_server);
    zentra_fake::reset();
    attachDevices();
    QVERIFY(bringUpScene());
    manager().setUp();
    // The page alone: what the manager does with its signals is tested there.
    disconnect(page(), nullptr, &manager(), nullptr);
    // Set once for the whole run. prepareForCall() keeps the interval, which
    // preparingStartsTheCallAfresh() checks.
    page()->setClockIntervalMs(kTickMs);
}

void TestVideoCallMainPage::cleanupTestCase()
{
    VideoCallRtcEngineWrap::instance().tearDown();
    videocall::leaveScene();
}

// Gives each test a running call in a new room, with the local user alone in it and the page
// exposed. The devices are attached again because an earlier test may have removed them.
void TestVideoCallMainPage::init()
{
    zentra_fake::reset();
    attachDevices();
    CallState &state = CallState::instance();
    // Assigns over the singleton, so every field returns to its default and nothing from the last
    // test remains. It must come before joined() and prepareForCall(), which fill and read the
    // same object.
    state = CallState();
    state.local_user_id = kLocalUser;
    state.user_name = kLocalName;
    joined(0);
    // Runs after the fake was reset, so the engine calls it makes are in the log a test counts.
    // Exact counts in the tests therefore cover this step as well as the action under test.
    page()->prepareForCall();
    page()->show();
    QVERIFY(QTest::qWaitForWindowExposed(page()));
}

// forceClose() is used because it asks no question; an ordinary close would wait for an answer
// that nobody gives. Toasts are deleted so that the next test's visibleToastTexts() starts empty.
void TestVideoCallMainPage::cleanup()
{
    if (page()->isVisible())
        page()->forceClose();
    deleteToasts();
    settle();
}

// The action is registered before the click, because the click does not return until the question
// has been dealt with. `act` therefore runs inside mouseClick(), and the result is read from the
// page's visibility after the dialog is gone.
bool TestVideoCallMainPage::closeWith(const std::function<void(QDialog *)> &act)
{
    bool asked = false;
    whenModal([&](QDialog *dialog) {
        asked = true;
        act(dialog);
    });
    QTest::mouseClick(child<QToolButton>("endCallBtn"), Qt::LeftButton);
    if (!asked)
        qWarning("the leave question was never shown");
    return !page()->isVisible();
}

// The engine column holds the beginnings of the expected calls; arguments after the last listed
// one are left open. The screen encoder follows the share preference, not the camera resolution:
// with 320x180 and preference 1 it still gets 640x360. Mirror 1 becomes mirror type 3, and mirror
// 0 becomes type 0.
void TestVideoCallMainPage::preparingStartsTheCallAfresh_data()
{
    QTest::addColumn<videocall::VideoResolution>("resolution");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("mirror");
    QTest::addColumn<int>("sharePreference");
    QTest::addColumn<QStringList>("engine");

    QTest::newRow("the defaults") << videocall::VideoResolution{1280, 720} << 1 << 1 << 0
                                  << QStringList{"setVideoEncoderConfig(1280,720,15,500,",
                                                 "setScreenVideoEncoderConfig(1280,720,15,-1,", "setAudioProfile(1)",
                                                 "setLocalVideoMirrorType(3)"};
    // Regression: a call started with the defaults while the dialog and the
    // pop-up still showed what the user had confirmed in an earlier call.
    QTest::newRow("confirmed in an earlier call") << videocall::VideoResolution{320, 180} << 2 << 0 << 1
                                                  << QStringList{"setVideoEncoderConfig(320,180,15,500,",
                                                                 "setScreenVideoEncoderConfig(640,360,15,64,",
                                                                 "setAudioProfile(2)", "setLocalVideoMirrorType(0)"};
}

// Puts settings into the call state as an earlier call would have left them, then checks that
// preparing hands them to the engine once each, while the page's own state (layout, beauty, clock)
// starts from the beginning.
void TestVideoCallMainPage::preparingStartsTheCallAfresh()
{
    QFETCH(videocall::VideoResolution, resolution);
    QFETCH(int, quality);
    QFETCH(int, mirror);
    QFETCH(int, sharePreference);
    QFETCH(QStringList, engine);
    CallState &state = CallState::instance();
    state.resolution = resolution;
    state.audio_quality = quality;
    state.mirror = mirror;
    state.share_preference = sharePreference;
    // The camera is off and the microphone on, so the two buttons must show opposite states and a
    // mix-up between them would be seen.
    state.camera_off = true;
    state.mic_muted = false;
    // Leaves the focus layout behind on purpose; the check further down that the mode is 0 would
    // mean little if the page had been there already.
    page()->setLayoutMode(1);
    page()->forceClose();
    // Drops the calls made by init() and the close, so that the counts below belong to the one
    // prepareForCall() that follows.
    zentra_fake::reset();

    page()->prepareForCall();

    for (const QString &call : engine) {
        QVERIFY2(countCallsStartingWith(call.toStdString()) == 1, qPrintable(call));
    }
    // Nothing else reached the encoders, the audio profile or the mirror.
    QCOMPARE(countCallsStartingWith("setVideoEncoderConfig("), 1);
    QCOMPARE(countCallsStartingWith("setScreenVideoEncoderConfig("), 1);
    QCOMPARE(countCallsStartingWith("setAudioProfile("), 1);
    QCOMPARE(countCallsStartingWith("setLocalVideoMirrorType("), 1);
    // The call state is what the settings dialog shows: unchanged.
    QCOMPARE(state.resolution.width, resolution.width);
    QCOMPARE(state.mirror, mirror);
    QCOMPARE(zentra_fake::countCalls("enableEffectBeauty(1)"), 1);
    QVERIFY(page()->beautyEnabled());
    QVERIFY(showsIcon(child<QToolButton>("cameraBtn"), ":/img/videocall_camera_off"));
    QVERIFY(showsIcon(child<QToolButton>("micBtn"), ":/img/videocall_mic_on"));
    QCOMPARE(page()->layoutMode(), 0);
    QCOMPARE(child<QStackedWidget>("stackedWidget")->currentIndex(), 0);
    QCOMPARE(page()->normalView()->userCount(), 1);
    // The clock is started by prepareForCall() itself: at this point the page is still hidden from
    // the forced close.
    QVERIFY(clockTimer()->isActive());
    QCOMPARE(clockTimer()->interval(), kTickMs);

    // A forced close of the last call does not carry over: ending this one asks.
    page()->show();
    QVERIFY(closeWith([](QDialog *dialog) { dialog->reject(); }) == false);
}

// The text is that of duration + 1 seconds. 75 + 1 = 76 s gives 01:16, and 5999 + 1 = 6000 s gives
// 100:00, so minutes are not folded into hours.
void TestVideoCallMainPage::clock_data()
{
    QTest::addColumn<qint64>("duration");
    QTest::addColumn<QString>("afterOneTick");

    QTest::newRow("a new room") << qint64(0) << "00:01";
    QTest::newRow("joined 75 s after the room began") << qint64(75) << "01:16";
    QTest::newRow("59 s: the minute turns") << qint64(59) << "01:00";
    QTest::newRow("100 minutes: three digits") << qint64(5999) << "100:00";
}

void TestVideoCallMainPage::clock()
{
    QFETCH(qint64, duration);
    QFETCH(QString, afterOneTick);

    // Ends the call that init() began, so that the next prepareForCall() starts the clock again
    // from the new duration.
    page()->forceClose();
    joined(duration);
    page()->prepareForCall();
    page()->show();
    // The label begins at 00:00 even when the room has been running for a while; the duration
    // shows only from the first tick on.
    QCOMPARE(label("lbl_time"), QStringLiteral("00:00"));
    // The first change is exactly one tick; the next is kTickMs away.
    QTRY_VERIFY(label("lbl_time") != QStringLiteral("00:00"));
    QCOMPARE(label("lbl_time"), afterOneTick);
}

// The expected texts imply a limit of 1200 s. A start of 1200 - 302 = 898 ticks to 899, which is
// 14:59 with 301 s left. A start of 1139 ticks to 1140 with 60 s left, and from there to the limit
// the clock shows the time left in red: 1170 reads 00:30. At 1201 it counts up again as 20:01. The
// toasts belong to exactly 300 s and 60 s left, so the rows one second earlier expect none.
void TestVideoCallMainPage::timeLimit_data()
{
    QTest::addColumn<qint64>("duration");
    QTest::addColumn<QString>("clock");
    QTest::addColumn<bool>("red");
    QTest::addColumn<QStringList>("toasts");

    const qint64 limit = VideoCallMainPage::kRoomTimeLimitSecs;
    QTest::newRow("5:01 left: nothing yet") << limit - 302 << "14:59" << false << QStringList();
    QTest::newRow("5:00 left: first warning") << limit - 301 << "15:00" << false
                                              << QStringList{"This call ends in 5 minutes"};
    QTest::newRow("1:01 left: clock still counts up") << limit - 62 << "18:59" << false << QStringList();
    QTest::newRow("1:00 left: warning, clock counts down") << limit - 61 << "01:00" << true
                                                           << QStringList{"This call ends in 1 minute"};
    QTest::newRow("0:30 left: counting down") << limit - 31 << "00:30" << true << QStringList();
    QTest::newRow("the limit itself") << limit - 1 << "00:00" << true << QStringList();
    QTest::newRow("past the limit: up again") << limit << "20:01" << false << QStringList();
}

// One tick from a chosen start: the text, the colour and the toasts of
// that second.
void TestVideoCallMainPage::timeLimit()
{
    QFETCH(qint64, duration);
    QFETCH(QString, clock);
    QFETCH(bool, red);
    QFETCH(QStringList, toasts);

    page()->forceClose();
    joined(duration);
    // Created while the clock is stopped and before the call is prepared, so the tick that wait()
    // sees is the first one.
    QSignalSpy ticks(clockTimer(), &QTimer::timeout);
    page()->prepareForCall();
    page()->show();
    // The page's own handler is connected first, so it has run by now.
    QVERIFY(ticks.wait());
    QCOMPARE(label("lbl_time"), clock);
    QCOMPARE(child<QLabel>("lbl_time")->styleSheet().contains(QLatin1String("#F53F3F")), red);
    // Compares the whole list, so a second toast or a wrong one fails as surely as a missing one.
    QCOMPARE(visibleToastTexts(), toasts);
}

// The start is two ticks before the last-minute warning: 1138 goes to 1139 and then to 1140, with
// 60 s left. The page closes before the first tick, and the wait of three ticks passes the moment
// at which a clock still running would have warned.
void TestVideoCallMainPage::noWarningAfterTheClose()
{
    page()->forceClose();
    joined(VideoCallMainPage::kRoomTimeLimitSecs - 62);
    page()->prepareForCall();
    page()->show();
    page()->forceClose();
    QVERIFY(!clockTimer()->isActive());
    QTest::qWait(3 * kTickMs);
    QCOMPARE(visibleToastTexts(), QStringList());
    // The next call starts with the ordinary colour.
    joined(0);
    page()->prepareForCall();
    QVERIFY(!child<QLabel>("lbl_time")->styleSheet().contains(QLatin1String("#F53F3F")));
}

// The label shows what follows the first "call_" in the id, wherever that stands, or the whole id
// if there is none. "xcall_7" becomes "7", not "x7", and the second "call_" of "call_call_5"
// stays. The rest is kept as text, so "0123" does not turn into 123.
void TestVideoCallMainPage::roomLabel_data()
{
    QTest::addColumn<std::string>("roomId");
    QTest::addColumn<QString>("shown");

    QTest::newRow("call_42") << std::string("call_42") << "42";
    QTest::newRow("no prefix") << std::string("42") << "42";
    QTest::newRow("xcall_7") << std::string("xcall_7") << "7";
    QTest::newRow("only the first call_ goes") << std::string("call_call_5") << "call_5";
    QTest::newRow("leading zeros stay") << std::string("call_0123") << "0123";
}

void TestVideoCallMainPage::roomLabel()
{
    QFETCH(std::string, roomId);
    QFETCH(QString, shown);

    // The page is prepared again without closing first: the room label is taken from the call
    // state on every prepareForCall().
    joined(0, roomId);
    page()->prepareForCall();
    QCOMPARE(label("lbl_room_id"), shown);
    QCOMPARE(label("label"), QStringLiteral("Room ID:"));
}

// Devices matter only in one direction. Switching on needs an attached camera, while switching off
// must work without one, or a user whose camera was unplugged could not leave the "on" state.
void TestVideoCallMainPage::cameraButton_data()
{
    QTest::addColumn<bool>("cameraOff");
    QTest::addColumn<bool>("attached");
    QTest::addColumn<bool>("switched");

    QTest::newRow("off, attached: switches on") << true << true << true;
    QTest::newRow("off, none attached: toast, unchanged") << true << false << false;
    QTest::newRow("on, none attached: switching off always works") << false << false << true;
}

void TestVideoCallMainPage::cameraButton()
{
    QFETCH(bool, cameraOff);
    QFETCH(bool, attached);
    QFETCH(bool, switched);

    CallState &state = CallState::instance();
    state.camera_off = cameraOff;
    // init() has already prepared the page with the default camera state, so the button has to be
    // brought into line with the value just written to the call state.
    page()->updateCameraButton(!cameraOff);
    if (!attached)
        zentra_fake::setCameras({}, "");
    QSignalSpy enabled(page(), &VideoCallMainPage::sigCameraEnabled);

    QTest::mouseClick(child<QToolButton>("cameraBtn"), Qt::LeftButton);

    // The expected state after the click: the opposite of the start if the switch is allowed,
    // otherwise the start itself.
    const bool offNow = switched ? !cameraOff : cameraOff;
    QCOMPARE(state.camera_off, offNow);
    QVERIFY(showsIcon(child<QToolButton>("cameraBtn"),
                      offNow ? ":/img/videocall_camera_off" : ":/img/videocall_camera_on"));
    if (switched) {
        // The size is checked before first() is used. QCOMPARE leaves the test on failure, so an
        // empty spy is never read.
        QCOMPARE(enabled.size(), 1);
        // The signal carries "enabled", the reverse of camera_off.
        QCOMPARE(enabled.first().first().toBool(), !offNow);
        QCOMPARE(zentra_fake::countCalls(offNow ? "stopVideoCapture()" : "startVideoCapture()"), 1);
        QCOMPARE(visibleToastTexts(), QStringList());
    } else {
        QCOMPARE(enabled.size(), 0);
        QCOMPARE(zentra_fake::countCalls("startVideoCapture()"), 0);
        QCOMPARE(visibleToastTexts(),
                 QStringList{"Camera Access Not Enabled. Please go to Settings to turn on camera access"});
    }
}

// The same one-way rule as for the camera: only unmuting needs a usable microphone.
void TestVideoCallMainPage::microphoneButton_data()
{
    QTest::addColumn<bool>("muted");
    QTest::addColumn<bool>("attached");
    QTest::addColumn<bool>("switched");

    QTest::newRow("muted, attached: unmutes") << true << true << true;
    QTest::newRow("muted, none usable: toast, unchanged") << true << false << false;
    QTest::newRow("on, none usable: muting always works") << false << false << true;
}

void TestVideoCallMainPage::microphoneButton()
{
    QFETCH(bool, muted);
    QFETCH(bool, attached);
    QFETCH(bool, switched);

    CallState &state = CallState::instance();
    state.mic_muted = muted;
    page()->updateMicButton(!muted);
    if (!attached)
        zentra_fake::setMicrophones({}, "");

    QTest::mouseClick(child<QToolButton>("micBtn"), Qt::LeftButton);

    const bool mutedNow = switched ? !muted : muted;
    QCOMPARE(state.mic_muted, mutedNow);
    QVERIFY(showsIcon(child<QToolButton>("micBtn"), mutedNow ? ":/img/videocall_mic_off" : ":/img/videocall_mic_on"));
    // The name asked for follows the state after the click. In the row that mutes, it is
    // stopAudioCapture() and the count is 1; in the refused row the state stays muted, so the same
    // name is looked up and must not be found.
    QCOMPARE(zentra_fake::countCalls(mutedNow ? "stopAudioCapture()" : "startAudioCapture()"), switched ? 1 : 0);
    QCOMPARE(visibleToastTexts().size(), switched ? 0 : 1);
}

// Only a sharer other than the local user blocks the button. An empty id and the local user's own
// id both let the click through.
void TestVideoCallMainPage::shareButton_data()
{
    QTest::addColumn<std::string>("sharer");
    QTest::addColumn<bool>("asks");

    QTest::newRow("nobody shares") << std::string() << true;
    QTest::newRow("the local user is recorded as the sharer") << std::string(kLocalUser) << true;
    QTest::newRow("another user shares") << std::string("u-other") << false;
}

// The page itself only decides between the signal and the toast, and each click gives exactly one
// of them. The manager is disconnected in initTestCase(), so no share is started here.
void TestVideoCallMainPage::shareButton()
{
    QFETCH(std::string, sharer);
    QFETCH(bool, asks);

    CallState::instance().room_info.share_user_id = sharer;
    QSignalSpy clicked(page(), &VideoCallMainPage::sigShareButtonClicked);

    QTest::mouseClick(child<QToolButton>("shareBtn"), Qt::LeftButton);

    QCOMPARE(clicked.size(), asks ? 1 : 0);
    QCOMPARE(visibleToastTexts(),
             asks ? QStringList()
                  : QStringList{"A screen is sharing. Please start sharing after the current session ends"});
}

void TestVideoCallMainPage::beautyButtonToggles()
{
    // prepareForCall() in init() switched the effect on, so the first click turns it off and the
    // second turns it on again.
    QVERIFY(page()->beautyEnabled());
    QTest::mouseClick(child<QToolButton>("beautyBtn"), Qt::LeftButton);
    QVERIFY(!page()->beautyEnabled());
    QVERIFY(showsIcon(child<QToolButton>("beautyBtn"), ":/img/videocall_beauty_off"));
    QCOMPARE(zentra_fake::countCalls("enableEffectBeauty(0)"), 1);
    QTest::mouseClick(child<QToolButton>("beautyBtn"), Qt::LeftButton);
    QVERIFY(showsIcon(child<QToolButton>("beautyBtn"), ":/img/videocall_beauty"));
}

// Clicks OK repeatedly while the leave request is unanswered. The first click sends the request
// and disables the button, so the others have no effect. Everything seen while the dialog is up is
// stored and checked later, because the dialog is gone once closeWith() returns.
void TestVideoCallMainPage::endButtonDoubleClickSendsOneLeave()
{
    QSignalSpy closed(page(), &VideoCallMainPage::sigClose);
    QStringList sentWhileAsking;
    bool centred = false;
    bool disabledWhileWaiting = false;
    QStringList texts;
    const bool gone = closeWith([&](QDialog *dialog) {
        texts << dialog->findChild<QLabel *>("lbl_info")->text()
              << dialog->findChild<QPushButton *>("btn_end")->text()
              << dialog->findChild<QPushButton *>("btn_cancel")->text();
        // Half of the size difference on each axis is the offset from the page's corner that
        // centres the dialog over the page.
        const QPoint expected = page()->pos() + QPoint((page()->width() - dialog->width()) / 2,
                                                       (page()->height() - dialog->height()) / 2);
        centred = dialog->pos() == expected;
        auto *ok = dialog->findChild<QPushButton *>("btn_end");
        QTest::mouseDClick(ok, Qt::LeftButton);
        QTest::mouseClick(ok, Qt::LeftButton);
        disabledWhileWaiting = !ok->isEnabled();
        // Read before the answer, to separate what the clicks sent from what closing the page
        // might add. The second comparison below shows that closing adds nothing.
        sentWhileAsking = sentEvents();
        // The answer is what closes the dialog and lets closeWith() return; until then the page
        // waits.
        answer(lastEnvelope("videocallLeaveRoom"), 500);
    });

    QVERIFY(gone);
    QVERIFY(centred);
    QVERIFY(disabledWhileWaiting);
    QCOMPARE(texts, QStringList({"Are you going to leave the room?", "OK", "Cancel"}));
    QCOMPARE(sentWhileAsking, QStringList{"videocallLeaveRoom"});
    QCOMPARE(sentEvents(), QStringList{"videocallLeaveRoom"});
    QCOMPARE(contentOf(lastEnvelope("videocallLeaveRoom")).value("room_id").toString(), QString(kRoom));
    QCOMPARE(closed.size(), 1);
    QVERIFY(!clockTimer()->isActive());
    // An error answer ends the call all the same, and shows nothing.
    QCOMPARE(visibleToastTexts(), QStringList());
}

void TestVideoCallMainPage::cancelAfterOkKeepsTheCall()
{
    QSignalSpy closed(page(), &VideoCallMainPage::sigClose);
    QJsonObject leave;
    const bool gone = closeWith([&](QDialog *dialog) {
        QTest::mouseClick(dialog->findChild<QPushButton *>("btn_end"), Qt::LeftButton);
        // Kept because the request is answered only after the dialog has gone.
        leave = lastEnvelope("videocallLeaveRoom");
        QTest::mouseClick(dialog->findChild<QPushButton *>("btn_cancel"), Qt::LeftButton);
    });

    QVERIFY(!gone);
    QVERIFY(page()->isVisible());
    QCOMPARE(closed.size(), 0);
    QVERIFY(clockTimer()->isActive());
    QVERIFY(!leave.isEmpty());

    // The answer to the request already sent finds no dialog and ends nothing.
    answer(leave, 200);
    settle();
    // Gives the late answer time to take effect, so the checks after it do not pass merely because
    // they ran too early.
    QTest::qWait(20);
    QVERIFY(page()->isVisible());
    QCOMPARE(closed.size(), 0);
    QCOMPARE(sentEvents(), QStringList{"videocallLeaveRoom"});
}

// A forced close skips the question and the leave event but still stops the clock and emits
// sigClose once, so whoever listens learns of the end in the same way.
void TestVideoCallMainPage::forcedCloseAsksNothing()
{
    QSignalSpy closed(page(), &VideoCallMainPage::sigClose);
    bool asked = false;
    whenModal([&](QDialog *dialog) {
        asked = true;
        dialog->reject();
    }, 300);
    page()->forceClose();
    // Longer than the 300 given to whenModal(), so a question that came up late would still set
    // `asked`.
    QTest::qWait(350);

    QVERIFY(!asked);
    QVERIFY(!page()->isVisible());
    QCOMPARE(closed.size(), 1);
    QCOMPARE(sentEvents(), QStringList());
    QVERIFY(!clockTimer()->isActive());
}

// forceClose() is called from inside the question. It has to end the dialog as well, since
// closeWith() gets control back only when the dialog is done, and sigClose must not come a second
// time as the question unwinds.
void TestVideoCallMainPage::forcedCloseWhileAskingEndsTheCall()
{
    QSignalSpy closed(page(), &VideoCallMainPage::sigClose);
    const bool gone = closeWith([](QDialog *) { page()->forceClose(); });
    QVERIFY(gone);
    QCOMPARE(closed.size(), 1);
    QVERIFY(!clockTimer()->isActive());
}

// The list is created as a child of the arrow when the arrow is clicked. For the gap above the
// arrow, QRect::bottom() is the last row inside the list, so + 1 gives the first row below it and
// + 10 the clearance.
void TestVideoCallMainPage::cameraListFollowsTheDevices()
{
    auto *arrow = child<QPushButton>("btn_camera_arrow");
    QCOMPARE(arrow->size(), QSize(16, 16));
    QCOMPARE(arrow->pos(), QPoint(88 - 25, 8));
    QTest::mouseClick(arrow, Qt::LeftButton);

    // A QPointer, because the list is deleted when it closes; the pointer turning null is how the
    // test sees that.
    QPointer<PopupArrowWidget> popup = arrow->findChild<PopupArrowWidget *>("camera_list");
    QVERIFY(popup);
    QTRY_VERIFY(popup->isVisible());
    const QList<QRadioButton *> cameras = popup->findChildren<QRadioButton *>();
    // Checked before the buttons are indexed, so a shorter list fails here instead of being read
    // past its end.
    QCOMPARE(cameras.size(), 2);
    QCOMPARE(cameras[0]->text(), QStringLiteral("Camera A"));
    QVERIFY(cameras[0]->isChecked());
    QVERIFY(!cameras[1]->isChecked());
    QVERIFY(showsIcon(arrow, ":img/videocall_up_arrow"));
    // Above the arrow, 10 px clear of it.
    QCOMPARE(popup->geometry().bottom() + 1 + 10, arrow->mapToGlobal(QPoint(0, 0)).y());

    QTest::mouseClick(cameras[1], Qt::LeftButton);
    QVERIFY(cameras[1]->isChecked());
    QCOMPARE(zentra_fake::countCalls("video.setVideoCaptureDevice(cam-b)"), 1);

    // A camera unplugged while the list is open: its positions are stale.
    emit VideoCallRtcEngineWrap::instance().sigUpdateVideoDevices();
    // The list is not necessarily gone when the signal returns, so the test waits for the
    // deletion.
    QTRY_VERIFY(!popup);
    QVERIFY(showsIcon(arrow, ":img/videocall_down_arrow"));
}

// The engine's stand-in camera is named by the catalogue, not by the engine;
// a real one keeps the system's name.
void TestVideoCallMainPage::virtualCameraShowsItsCatalogueName()
{
    zentra_fake::setCameras({{"USB Camera", "v4l2:/dev/video0", true}, {"Zentra Virtual Camera", "zentra-virtual-camera", true}},
                            "v4l2:/dev/video0");
    auto *arrow = child<QPushButton>("btn_camera_arrow");
    QTest::mouseClick(arrow, Qt::LeftButton);
    QPointer<PopupArrowWidget> popup = arrow->findChild<PopupArrowWidget *>("camera_list");
    QVERIFY(popup);
    QTRY_VERIFY(popup->isVisible());
    const QList<QRadioButton *> cameras = popup->findChildren<QRadioButton *>();
    QCOMPARE(cameras.size(), 2);
    QCOMPARE(cameras[0]->text(), QStringLiteral("USB Camera"));
    QCOMPARE(cameras[1]->text(), QStringLiteral("Virtual camera"));
    // Used here to dismiss the list, so that no open pop-up is left on the shared page for the
    // next test.
    emit VideoCallRtcEngineWrap::instance().sigUpdateVideoDevices();
    QTRY_VERIFY(!popup);
}

// Preference 0 is clarity and shares at 1280x720; preference 1 is fluency and shares at 640x360.
// Each row begins with the other choice checked, so the click has to change something.
void TestVideoCallMainPage::sharePreference_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("pressed");
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<int>("preference");

    QTest::newRow("clarity shown checked, fluency chosen") << 0 << "fluency_priority" << "640,360,15,64," << 1;
    QTest::newRow("fluency shown checked, clarity chosen") << 1 << "clarity_priority" << "1280,720,15,64," << 0;
}

void TestVideoCallMainPage::sharePreference()
{
    QFETCH(int, stored);
    QFETCH(QString, pressed);
    QFETCH(QString, encoder);
    QFETCH(int, preference);

    // Must be set before the arrow is clicked, because the list takes its checked button from the
    // call state when it opens.
    CallState::instance().share_preference = stored;
    auto *arrow = child<QPushButton>("btn_share_arrow");
    QTest::mouseClick(arrow, Qt::LeftButton);
    QPointer<PopupArrowWidget> popup = arrow->findChild<PopupArrowWidget *>("share_preference");
    QVERIFY(popup);
    auto *clarity = popup->findChild<QRadioButton *>("clarity_priority");
    auto *fluency = popup->findChild<QRadioButton *>("fluency_priority");
    QCOMPARE(clarity->text(), QStringLiteral("Clarity preferred"));
    QCOMPARE(fluency->text(), QStringLiteral("Fluency preferred"));
    QCOMPARE(clarity->isChecked(), stored == 0);
    QCOMPARE(fluency->isChecked(), stored == 1);

    QTest::mouseClick(popup->findChild<QRadioButton *>(pressed), Qt::LeftButton);
    QCOMPARE(CallState::instance().share_preference, preference);
    // The 64 in the expected text matters. init() has already logged a screen configuration
    // beginning 1280,720,15,-1, and a shorter prefix would count that one too in the clarity row.
    QCOMPARE(countCallsStartingWith("setScreenVideoEncoderConfig(" + encoder.toStdString()), 1);
    QCOMPARE(clarity->isChecked(), preference == 0);
    QCOMPARE(fluency->isChecked(), preference == 1);
    popup->close();
    QTRY_VERIFY(!popup);
}

// The participants are added to the call state without telling the page. setLayoutMode() reads the
// list again, so both views show three tiles, the local user included.
void TestVideoCallMainPage::layoutModeSwitchesTheView()
{
    CallState &state = CallState::instance();
    state.participants.push_back(participant("u-2", "Bo"));
    state.participants.push_back(participant("u-3", "Cy"));

    page()->setLayoutMode(1);
    QCOMPARE(child<QStackedWidget>("stackedWidget")->currentIndex(), 1);
    QCOMPARE(page()->focusView()->tileCount(), 3);

    page()->setLayoutMode(0);
    QCOMPARE(child<QStackedWidget>("stackedWidget")->currentIndex(), 0);
    QCOMPARE(page()->normalView()->userCount(), 3);
    // Tile j shows entry j: the local user under "(Me)", the others by name.
    QVERIFY(labelTexts(manager().videoWidgets()[0].get()).contains("Me (Me)"));
    QVERIFY(labelTexts(manager().videoWidgets()[1].get()).contains("Bo"));
    QVERIFY(labelTexts(manager().videoWidgets()[2].get()).contains("Cy"));
}

// Regression: the page's rule for its own top bar also painted the statistics
// dialog's top_widget (the dialog is a child of the page), dark under a dark
// title.
void TestVideoCallMainPage::statisticsDialogOverThePageIsWhite()
{
    VideoCallData dialog(page());
    // The dialog is filled before it is shown and grabbed, so the picture has its final content.
    dialog.rebuildPanels();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QImage shot = dialog.grab().toImage();

    auto *band = dialog.findChild<QWidget *>(QStringLiteral("top_widget"));
    auto *title = dialog.findChild<QLabel *>(QStringLiteral("lbl_title"));
    QVERIFY(band && title);
    QCOMPARE(title->text(), QStringLiteral("Call Statistics"));
    // mapTo() turns the band's own origin into dialog coordinates, which are those of the picture.
    const QRect bandRect(band->mapTo(&dialog, QPoint(0, 0)), band->size());
    // Sampled near the left edge as well as in the middle, so a band that is white in only one of
    // these places is noticed.
    QCOMPARE(shot.pixel(bandRect.left() + 4, bandRect.center().y()), qRgb(255, 255, 255));
    QCOMPARE(shot.pixel(bandRect.center()), qRgb(255, 255, 255));

    // The title's glyphs are dark on that white.
    const QRect titleRect(title->mapTo(&dialog, QPoint(0, 0)), title->size());
    // Counts pixels with a grey value below 100 of 255. This says something about the glyphs only
    // because the band was found white just above; on a dark band the background would be counted
    // as well. The light, smoothed edges of the letters do not count.
    int dark = 0;
    for (int x = titleRect.left(); x <= titleRect.right(); ++x) {
        for (int y = titleRect.top(); y <= titleRect.bottom(); ++y) {
            if (qGray(shot.pixel(x, y)) < 100)
                ++dark;
        }
    }
    QVERIFY2(dark > 20, qPrintable(QString::number(dark)));
}

// The keys are written in Qt's portable form. The tooltip is compared with the native form, which
// can look different from platform to platform.
void TestVideoCallMainPage::shortcutClicksItsButton_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("button");

    QTest::newRow("microphone") << "Ctrl+D" << "micBtn";
    QTest::newRow("camera") << "Ctrl+E" << "cameraBtn";
    QTest::newRow("share") << "Ctrl+Shift+S" << "shareBtn";
    QTest::newRow("statistics") << "Ctrl+I" << "dataBtn";
    QTest::newRow("settings") << "Ctrl+," << "settingBtn";
    QTest::newRow("leave") << "Ctrl+Shift+H" << "endCallBtn";
}

// Each key is a click of its button: it does what the click does, and
// nothing while the button is disabled. Its tooltip names the key.
void TestVideoCallMainPage::shortcutClicksItsButton()
{
    QFETCH(QString, keys);
    QFETCH(QString, button);

    auto *target = child<QToolButton>(button.toLatin1().constData());
    const QKeySequence sequence(keys, QKeySequence::PortableText);
    QVERIFY(target->toolTip().contains(sequence.toString(QKeySequence::NativeText)));
    QVERIFY(target->toolTip().startsWith(target->text()));
    // Keyboard shortcuts work only in the active window, so the test waits until the page is
    // active before it sends a key.
    QApplication::setActiveWindow(page());
    QVERIFY(QTest::qWaitForWindowActive(page()));
    QSignalSpy clicks(target, &QAbstractButton::clicked);
    // The leave question the end button asks is answered Cancel; no other
    // button asks anything, and a waiting answer would catch a later test's.
    if (button == QLatin1String("endCallBtn"))
        whenModal([](QDialog *dialog) { dialog->reject(); });

    // For the leave key this returns only after the question has been answered with Cancel, which
    // is why the page is still visible below.
    QTest::keySequence(page(), sequence);
    QCOMPARE(clicks.size(), 1);
    QVERIFY(page()->isVisible());

    target->setEnabled(false);
    QTest::keySequence(page(), sequence);
    // Enabled again before the comparison: a failed QCOMPARE leaves the function at once, and the
    // shared page would keep a dead button for the tests that follow.
    target->setEnabled(true);
    QCOMPARE(clicks.size(), 1);
}

// The microphone key meets the same refusal as the button: muted, no usable
// microphone, a toast and no change.
void TestVideoCallMainPage::refusedByKeyAsByClick()
{
    CallState &state = CallState::instance();
    state.mic_muted = true;
    page()->updateMicButton(false);
    zentra_fake::setMicrophones({}, "");
    QApplication::setActiveWindow(page());
    QVERIFY(QTest::qWaitForWindowActive(page()));

    QTest::keyClick(page(), Qt::Key_D, Qt::ControlModifier);

    QVERIFY(state.mic_muted);
    QCOMPARE(zentra_fake::countCalls("startAudioCapture()"), 0);
    QCOMPARE(visibleToastTexts().size(), 1);

    // With a microphone back, the same key unmutes. This shows that the missing device caused the
    // refusal and that the key itself works.
    attachDevices();
    QTest::keyClick(page(), Qt::Key_D, Qt::ControlModifier);
    QVERIFY(!state.mic_muted);
    QCOMPARE(zentra_fake::countCalls("startAudioCapture()"), 1);
}

void TestVideoCallMainPage::tabWalksTheControlBar()
{
    QApplication::setActiveWindow(page());
    QVERIFY(QTest::qWaitForWindowActive(page()));
    // Puts the focus on the leftmost control, so the walk has a fixed beginning and the names can
    // be compared in order.
    child<QToolButton>("cameraBtn")->setFocus(Qt::TabFocusReason);

    const QList<QWidget *> chain = a11y_test::walk(page());
    QStringList names;
    for (const QWidget *widget : chain)
        names << widget->objectName();
    // Left to right, each arrow right after its button.
    QCOMPARE(names, (QStringList{"cameraBtn", "btn_camera_arrow", "micBtn", "btn_mic_arrow", "dataBtn", "shareBtn",
                                 "btn_share_arrow", "beautyBtn", "settingBtn", "endCallBtn"}));
    // The walk moved the focus, so it is put back to the start before the chain is examined a
    // second time.
    child<QToolButton>("cameraBtn")->setFocus(Qt::TabFocusReason);
    const QString fault = a11y_test::chainFault(page());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    // Space acts on the control that has the focus.
    auto *mic = child<QToolButton>("micBtn");
    mic->setFocus(Qt::TabFocusReason);
    // Remembered instead of assumed, since the start value is the default of the call state.
    // Either way round works, because init() attached a microphone.
    const bool muted = CallState::instance().mic_muted;
    QTest::keyClick(mic, Qt::Key_Space);
    QCOMPARE(CallState::instance().mic_muted, !muted);
}

void TestVideoCallMainPage::controlsHaveNames_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("micName");

    QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates) << "Mic";
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China) << QString::fromUtf8("麦克风");
}

// A page built in either language names every control a Tab reaches.
void TestVideoCallMainPage::controlsHaveNames()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, micName);

    // Installed before the page is built, so the page takes its texts from this language. Being
    // declared first, it is also destroyed after the page.
    a11y_test::Catalogues catalogues(locale);
    QCOMPARE(catalogues.loaded(), 2);
    // A page of its own, not the manager's: that one was built before this language was installed.
    VideoCallMainPage fresh;
    fresh.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fresh));

    QCOMPARE(a11y_test::unnamedControls(&fresh), QStringList());
    auto *mic = fresh.findChild<QToolButton *>(QStringLiteral("micBtn"));
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(mic);
    QVERIFY(face);
    QCOMPARE(face->text(QAccessible::Name), micName);
    QVERIFY(!face->text(QAccessible::Description).isEmpty());
}

// The states the icons alone show reach a screen reader as descriptions.
void TestVideoCallMainPage::stateIconsAreDescribed()
{
    // Asks for the description anew on every call, so each comparison sees the state at that
    // moment.
    auto description = [](const char *name) {
        return QAccessible::queryAccessibleInterface(child<QToolButton>(name))->text(QAccessible::Description);
    };
    CallState &state = CallState::instance();
    state.mic_muted = false;
    state.camera_off = false;
    page()->updateMicButton(true);
    page()->updateCameraButton(true);
    QCOMPARE(description("micBtn"), QStringLiteral("Microphone on"));
    QCOMPARE(description("cameraBtn"), QStringLiteral("Camera on"));

    QTest::mouseClick(child<QToolButton>("micBtn"), Qt::LeftButton);
    QTest::mouseClick(child<QToolButton>("cameraBtn"), Qt::LeftButton);
    QCOMPARE(description("micBtn"), QStringLiteral("Microphone muted"));
    QCOMPARE(description("cameraBtn"), QStringLiteral("Camera off"));

    // Three cases come from the sharer's id: empty means nobody, the local user's id means "you",
    // and any other id means another participant.
    QCOMPARE(description("shareBtn"), QStringLiteral("Nobody is sharing a screen"));
    state.participants.push_back(participant("u-2", "Bo"));
    state.room_info.share_user_id = "u-2";
    // Here the layout switch brings the share button's description up to date; further down
    // refreshVideoViews() does the same without changing the layout.
    page()->setLayoutMode(1);
    QCOMPARE(description("shareBtn"), QStringLiteral("Another participant is sharing a screen"));
    state.room_info.share_user_id = kLocalUser;
    page()->refreshVideoViews();
    QCOMPARE(description("shareBtn"), QStringLiteral("You are sharing your screen"));
}

// The description lists only what stands out, in a fixed order: speaking, sharing, microphone
// muted. A camera or microphone that is on is not mentioned, so with only the camera off the text
// is just "camera off".
void TestVideoCallMainPage::tilesTellWhoAndWhat()
{
    CallState &state = CallState::instance();
    Participant bo = participant("u-2", "Bo");
    bo.mic_on = false;
    bo.sharing = true;
    // The list holds a copy, so the later changes are made to participants[1] and not to `bo`.
    state.participants.push_back(bo);
    state.active_speaker = "u-2";
    page()->refreshVideoViews();

    QAccessibleInterface *tile = QAccessible::queryAccessibleInterface(manager().videoWidgets()[1].get());
    QVERIFY(tile);
    QCOMPARE(tile->text(QAccessible::Name), QStringLiteral("Bo"));
    QCOMPARE(tile->text(QAccessible::Description), QStringLiteral("speaking, sharing the screen, microphone muted"));

    state.active_speaker.clear();
    state.participants[1].sharing = false;
    state.participants[1].mic_on = true;
    state.participants[1].camera_on = false;
    // The tile is updated in place: the accessible interface fetched before still belongs to the
    // same widget and now gives the new text.
    page()->refreshVideoViews();
    QCOMPARE(tile->text(QAccessible::Description), QStringLiteral("camera off"));
}

// The leave question: Tab reaches both buttons, both have names, the focus
// starts on Cancel, and Escape is Cancel.
void TestVideoCallMainPage::leaveQuestionByKeyboard()
{
    // Starts as a failure text. If the question never comes up, the lambda does not run and the
    // check below reports exactly that.
    QString fault = QStringLiteral("never asked");
    QString first;
    const bool closed = closeWith([&](QDialog *dialog) {
        if (QWidget *focus = QApplication::focusWidget())
            first = focus->objectName();
        // Runs after the first focus has been noted, because checking the dialog may move the
        // focus. Escape then goes to whichever control has it.
        fault = a11y_test::pageFault(dialog);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    });
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(first, QStringLiteral("btn_cancel"));
    QVERIFY(!closed);
    QVERIFY(!sentEvents().contains("videocallLeaveRoom"));
}

// Space on an arrow opens its list with the focus on the device in use;
// Down chooses the next one; Escape closes the list.
void TestVideoCallMainPage::deviceListByKeyboard()
{
    QApplication::setActiveWindow(page());
    QVERIFY(QTest::qWaitForWindowActive(page()));
    auto *arrow = child<QPushButton>("btn_camera_arrow");
    arrow->setFocus(Qt::TabFocusReason);
    QTest::keyClick(arrow, Qt::Key_Space);

    QPointer<PopupArrowWidget> list = arrow->findChild<PopupArrowWidget *>(QStringLiteral("camera_list"));
    QVERIFY(list && list->isVisible());
    // The cast doubles as a check: it gives null if the focus stayed on the arrow or went to
    // something that is not a device button.
    auto *focus = qobject_cast<QRadioButton *>(QApplication::focusWidget());
    QVERIFY(focus);
    QCOMPARE(focus->text(), QStringLiteral("Camera A"));
    QTest::keyClick(focus, Qt::Key_Down);
    // Moving with the arrow key already selects the camera in the engine, once, with no extra key
    // to confirm.
    QCOMPARE(zentra_fake::countCalls("video.setVideoCaptureDevice(cam-b)"), 1);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // Accepts a list that is already deleted as well as one that is only hidden, and looks at
    // visibility only while the pointer is still set.
    QTRY_VERIFY(list.isNull() || !list->isVisible());
}

// Creates the QApplication and runs the slots of the class. The .moc file is included after it
// because the Q_OBJECT class is declared in this .cpp and not in a header.
QTEST_MAIN(TestVideoCallMainPage)
#include "tst_videocallmainpage.moc"

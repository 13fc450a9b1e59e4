/*
 * Runs the page where a user enters a room and a name against a local HTTP server and a fake
 * engine. Tests act through child widgets found by object name and answer the page's requests by
 * hand: the start button sends videocallClearUser, its reply leads to videocallJoinRoom, and that
 * reply opens the call or refuses it. The page, the manager and CallState are shared by all tests,
 * so init() and cleanup() restore them around each one. A test that starts a join must also see it
 * end.
 */
#include "scenes/videocall/video_call_login_widget.h"
#include "tests/a11y_test_support.h"

#include "call_page_test_support.h"

#include "scenes/videocall/video_call_main_page.h"
#include "scenes/videocall/video_call_manager.h"
#include "ui/common/line_edit_warp.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

using namespace call_test;
using videocall::CallState;

namespace {

// Short intervals handed to the page in initTestCase(), so that tests need not sit through its
// normal ones. The waits below allow 20 times as long, 2000 ms and 3000 ms, for slow machines.
constexpr int kHintMs = 100;
constexpr int kReplyTimeoutMs = 150;

// Compared character by character with the field's style sheet, so spacing counts too. A field
// without an error has an empty style sheet.
const QString kFieldErrorStyle = QStringLiteral(
    "font-family : 'Microsoft YaHei UI';font-size : 14px;padding-left : 16px;color : #fff;"
    "background : #1C222D;border : 1px solid #F53F3F;border-radius : 8px;");

// The room field uses one message for both a cut and a bad character. The name field has one for
// each, kNameError and kNameLimit.
const QString kRoomError = QStringLiteral("Sorry, only no more than 18 numbers are allowed.");
const QString kNameError = QStringLiteral("Sorry, only letters and numbers are allowed.");
const QString kNameLimit = QStringLiteral("Sorry, use 128 characters or fewer.");

videocall::VideoCallManager &manager()
{
    return videocall::VideoCallManager::instance();
}

// The manager hands out the same page each time, so text and settings left in it carry over to the
// next test.
VideoCallLoginWidget *page()
{
    return manager().loginWidget();
}

template <typename T>
T *child(const char *name)
{
    // Ends the run with the missing name, so the helpers below can use the pointer without a
    // check.
    T *found = page()->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

LineEditWarp *roomField()
{
    return child<LineEditWarp>("edt_room_id");
}

LineEditWarp *nameField()
{
    return child<LineEditWarp>("edt_user_name");
}

QPushButton *startButton()
{
    return child<QPushButton>("btn_login");
}

QString text(const char *label)
{
    return child<QLabel>(label)->text();
}

// Counts the requests sent under exactly this name. Tests compare absolute numbers, which relies
// on init() starting each one from a clean record.
int countEvents(const QString &event)
{
    return sentEvents().count(event);
}

} // namespace

class TestVideoCallLoginWidget : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void roomIdCheck_data();
    void roomIdCheck();
    void userNameCheck_data();
    void userNameCheck();
    void cutHintGoesAfterTwoSeconds_data();
    void cutHintGoesAfterTwoSeconds();
    void startButtonNeedsBothFields_data();
    void startButtonNeedsBothFields();
    void showingThePageStartsTheDevices_data();
    void showingThePageStartsTheDevices();
    void deviceButtons_data();
    void deviceButtons();
    void doublePressSendsOneClearAndOneJoin();
    void refusedJoinKeepsThePage();
    void unansweredRequestReleasesTheButton_data();
    void unansweredRequestReleasesTheButton();
    void closingResetsTheCallSettings();
    void keyboardAndNames();

private:
    void fillFields(const QString &room, const QString &name);
    void pressStart() { QTest::mouseClick(startButton(), Qt::LeftButton); }

    CannedHttpServer m_server;
};

void TestVideoCallLoginWidget::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    installEnglish();
    QVERIFY(m_server.listen());
    // The server has its canned answer before registerSession() is given it, so a request made
    // from there on finds a reply.
    m_server.answerPosts({200, "OK", joinRtsAnswer()});
    signIn();
    registerSession(m_server);
    zentra_fake::reset();
    attachDevices();
    QVERIFY(bringUpScene());

    manager().setUp();
    // Set once, because the page lives as long as the manager and keeps them.
    page()->setHintIntervalMs(kHintMs);
    page()->setReplyTimeoutMs(kReplyTimeoutMs);
}

void TestVideoCallLoginWidget::cleanupTestCase()
{
    VideoCallRtcEngineWrap::instance().tearDown();
    videocall::leaveScene();
}

void TestVideoCallLoginWidget::init()
{
    // An open join would swallow the next press of the start button, and its timeout would strike
    // in the middle of this test. Failing here points at the test that left it.
    QVERIFY2(!page()->joinInProgress(), "an earlier test left a join open");
    zentra_fake::reset();
    attachDevices();
    CallState &state = CallState::instance();
    // A fresh state must be in place before show(), which fills the name field from it and
    // switches on the devices.
    state = CallState();
    state.local_user_id = kLocalUser;
    state.user_name = kLocalName;
    page()->show();
    QVERIFY(QTest::qWaitForWindowExposed(page()));
    // The room field keeps its text from one test to the next, so it is emptied by hand.
    roomField()->clear();
    settle();
}

void TestVideoCallLoginWidget::cleanup()
{
    // A test that got into a call leaves the call page open, and it must be closed before the
    // login page is shown again.
    if (manager().mainPage()->isVisible())
        manager().mainPage()->forceClose();
    page()->hide();
    deleteToasts();
    settle();
}

// setText() is enough to run the page's checks on both fields; no key presses are needed.
void TestVideoCallLoginWidget::fillFields(const QString &room, const QString &name)
{
    roomField()->setText(room);
    nameField()->setText(name);
}

void TestVideoCallLoginWidget::roomIdCheck_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("enabled");

    const QString eighteen = QStringLiteral("123456789012345678");
    QTest::newRow("18 digits") << eighteen << eighteen << QString() << true;
    // The cut shows a message but leaves the button enabled, since the 18 digits that remain are
    // valid.
    QTest::newRow("19th digit is cut") << eighteen + "9" << eighteen << kRoomError << true;
    QTest::newRow("12a") << "12a" << "12a" << kRoomError << false;
    // \b stands for a press of Backspace. With the bad letter gone, message and error style must
    // go too.
    QTest::newRow("12a, then the a deleted") << "12a\b" << "12" << QString() << true;
    QTest::newRow("a space") << "1 2" << "1 2" << kRoomError << false;
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("\u0664\u0662") << QString::fromUtf8("\u0664\u0662")
                                         << QString() << true;
    // An emptied field is no error, so there is no message, yet the button is off.
    QTest::newRow("everything deleted") << "12\b\b" << "" << QString() << false;
}

void TestVideoCallLoginWidget::roomIdCheck()
{
    QFETCH(QString, typed);
    QFETCH(QString, field);
    QFETCH(QString, message);
    QFETCH(bool, enabled);

    // A valid name comes first, so the state of the button depends on the room ID alone.
    nameField()->setText("Anna");
    roomField()->setFocus();
    typeText(roomField(), typed);

    QCOMPARE(roomField()->text(), field);
    QCOMPARE(text("txt_msg"), message);
    // Message and error style go together: both present or both absent.
    QCOMPARE(roomField()->styleSheet(), message.isEmpty() ? QString() : kFieldErrorStyle);
    QCOMPARE(startButton()->isEnabled(), enabled);
}

void TestVideoCallLoginWidget::userNameCheck_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("letters and digits") << "Anna42" << 6 << QString() << true;
    QTest::newRow("CJK") << QString::fromUtf8("\u5F20\u4E09") << 2 << QString() << true;
    QTest::newRow("underscore") << "anna_b" << 6 << kNameError << false;
    QTest::newRow("space") << "anna b" << 6 << kNameError << false;
    QTest::newRow("title-case letter") << QString::fromUtf8("\u01C5ana") << 4 << kNameError << false;
    // One character too many gives the length message, not the one about characters, and the
    // shortened name can still be used.
    QTest::newRow("129 characters: cut, the length message") << QString(129, 'n') << 128 << kNameLimit << true;
}

void TestVideoCallLoginWidget::userNameCheck()
{
    QFETCH(QString, name);
    QFETCH(int, length);
    QFETCH(QString, message);
    QFETCH(bool, enabled);

    // A valid room ID, so the button follows the name alone. It also lets the last check show that
    // a bad name puts no message under the room field.
    roomField()->setText("42");
    nameField()->setText(name);

    QCOMPARE(nameField()->text(), name.left(length));
    QCOMPARE(text("txt_msg2"), message);
    QCOMPARE(nameField()->styleSheet(), message.isEmpty() ? QString() : kFieldErrorStyle);
    QCOMPARE(startButton()->isEnabled(), enabled);
    // The other field's line is its own.
    QCOMPARE(text("txt_msg"), QString());
}

void TestVideoCallLoginWidget::cutHintGoesAfterTwoSeconds_data()
{
    QTest::addColumn<bool>("roomField");
    QTest::newRow("room ID") << true;
    QTest::newRow("user name") << false;
}

void TestVideoCallLoginWidget::cutHintGoesAfterTwoSeconds()
{
    QFETCH(bool, roomField);

    fillFields("42", "Anna");
    // The fetched bool hides the helper function of the same name inside this slot, so the
    // function is called with ::.
    LineEditWarp *field = roomField ? ::roomField() : nameField();
    const char *line = roomField ? "txt_msg" : "txt_msg2";
    // One character over each limit: 19 for 18 and 129 for 128.
    field->setText(roomField ? QString(19, '7') : QString(129, 'a'));
    QVERIFY(!text(line).isEmpty());
    QCOMPARE(field->styleSheet(), kFieldErrorStyle);
    // The button is on while the hint shows and must still be on after it has gone; the hint does
    // not block the call.
    QVERIFY(startButton()->isEnabled());

    // The timer clears message and error style together. The field itself keeps the shortened
    // text.
    QTRY_COMPARE_WITH_TIMEOUT(text(line), QString(), kHintMs * 20);
    QCOMPARE(field->styleSheet(), QString());
    QVERIFY(startButton()->isEnabled());
}

void TestVideoCallLoginWidget::startButtonNeedsBothFields_data()
{
    QTest::addColumn<QString>("room");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("both") << "1" << "a" << true;
    QTest::newRow("no room ID") << "" << "a" << false;
    QTest::newRow("no name") << "1" << "" << false;
    QTest::newRow("neither") << "" << "" << false;
}

void TestVideoCallLoginWidget::startButtonNeedsBothFields()
{
    QFETCH(QString, room);
    QFETCH(QString, name);
    QFETCH(bool, enabled);

    fillFields(room, name);
    QCOMPARE(startButton()->isEnabled(), enabled);
    // Empty fields turn the button off without blaming the user: no message in any row.
    QCOMPARE(text("txt_msg"), QString());
    QCOMPARE(text("txt_msg2"), QString());
}

void TestVideoCallLoginWidget::showingThePageStartsTheDevices_data()
{
    QTest::addColumn<bool>("camera");
    QTest::addColumn<bool>("microphone");
    QTest::addColumn<QStringList>("toasts");

    QTest::newRow("both attached") << true << true << QStringList();
    QTest::newRow("no camera") << false << true
                               << QStringList{"Camera Access Not Enabled. Please go to Settings to turn on camera "
                                              "access"};
    QTest::newRow("no microphone")
        << true << false
        << QStringList{"Microphone Access Not Enabled. Please go to Settings to turn on microphone access"};
}

void TestVideoCallLoginWidget::showingThePageStartsTheDevices()
{
    QFETCH(bool, camera);
    QFETCH(bool, microphone);
    QFETCH(QStringList, toasts);

    // init() has already shown the page with both devices attached. Hiding it makes the next
    // show() start them again under the conditions of this row.
    page()->hide();
    deleteToasts();
    CallState &state = CallState::instance();
    state.camera_off = true;
    state.mic_muted = true;
    state.user_name = "Last";
    // Flags and buttons begin as off, the opposite of what show() should set, so a page that does
    // nothing fails.
    page()->updateCameraButton(false);
    page()->updateMicButton(false);
    // Clears the calls made so far, so the counts below come from this show() alone. Devices are
    // attached again after it and then taken away as the row asks.
    zentra_fake::reset();
    attachDevices();
    if (!camera)
        zentra_fake::setCameras({}, "");
    if (!microphone)
        zentra_fake::setMicrophones({}, "");

    page()->show();
    settle();

    QCOMPARE(visibleToastTexts(), toasts);
    // A missing device leaves its flag and button as they were.
    QCOMPARE(state.camera_off, !camera);
    QCOMPARE(state.mic_muted, !microphone);
    // The label names what a press would do, not the present state: a running camera reads "Stop
    // Video".
    QCOMPARE(text("cameraLabel"), camera ? QStringLiteral("Stop Video") : QStringLiteral("Start Video"));
    QCOMPARE(text("micLabel"), microphone ? QStringLiteral("Mute") : QStringLiteral("Unmute"));
    QCOMPARE(zentra_fake::countCalls("startVideoCapture()"), camera ? 1 : 0);
    QCOMPARE(zentra_fake::countCalls("startAudioCapture()"), microphone ? 1 : 0);

    QCOMPARE(nameField()->text(), QStringLiteral("Last"));
    // The app version is written out here and must be changed together with the app's, while the
    // SDK version below is asked from the engine.
    QCOMPARE(text("lbl_demo_ver"), QStringLiteral("App Version 3.0.2"));
    QCOMPARE(text("lbl_sdk_ver"),
             QStringLiteral("SDK Version %1").arg(QString::fromStdString(RtcEngineWrap::instance().getSdkVersion())));
}

void TestVideoCallLoginWidget::deviceButtons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("attached");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<QString>("toast");

    QTest::newRow("camera off") << "cameraBtn" << true << "Start Video" << true << QString();
    QTest::newRow("no camera: toast, nothing changes")
        << "cameraBtn" << false << "Stop Video" << false
        << "Camera Access Not Enabled. Please go to Settings to turn on camera access";
    QTest::newRow("microphone muted") << "micBtn" << true << "Unmute" << true << QString();
    QTest::newRow("no microphone: toast, nothing changes")
        << "micBtn" << false << "Mute" << false
        << "Microphone Access Not Enabled. Please go to Settings to turn on microphone access";
}

void TestVideoCallLoginWidget::deviceButtons()
{
    QFETCH(QString, button);
    QFETCH(bool, attached);
    QFETCH(QString, label);
    QFETCH(bool, flag);
    QFETCH(QString, toast);

    const bool camera = button == "cameraBtn";
    // Removes toasts left from opening the page, so the list compared below holds what the click
    // caused.
    deleteToasts();
    // The device goes away after the page has opened with it, so flag and label start as on. The
    // press must leave them so and show a toast.
    if (!attached) {
        if (camera)
            zentra_fake::setCameras({}, "");
        else
            zentra_fake::setMicrophones({}, "");
    }
    // Count before the click; the difference below is what the click did.
    const int captureCalls = zentra_fake::countCalls("stopVideoCapture()");

    QTest::mouseClick(child<QPushButton>(qPrintable(button)), Qt::LeftButton);

    const CallState &state = CallState::instance();
    QCOMPARE(text(camera ? "cameraLabel" : "micLabel"), label);
    QCOMPARE(camera ? state.camera_off : state.mic_muted, flag);
    QCOMPARE(visibleToastTexts(), toast.isEmpty() ? QStringList() : QStringList{toast});
    // The camera stops its capture; the microphone only stops publishing.
    QCOMPARE(zentra_fake::countCalls("stopVideoCapture()") - captureCalls, camera && attached ? 1 : 0);
    // An absolute zero is right here, since init() cleared the record. A mute in the call page
    // differs: tst_globalmutekey.cpp expects that one to stop the capture.
    if (!camera)
        QCOMPARE(zentra_fake::countCalls("stopAudioCapture()"), 0);

    // And back on.
    if (attached) {
        // The second press must undo the first. Without a device there was no change to undo.
        QTest::mouseClick(child<QPushButton>(qPrintable(button)), Qt::LeftButton);
        QCOMPARE(camera ? state.camera_off : state.mic_muted, false);
    }
}

void TestVideoCallLoginWidget::doublePressSendsOneClearAndOneJoin()
{
    // The leading zero has to survive up to the server: the room is "call_0123", not "call_123".
    fillFields("0123", "Anna");
    QVERIFY(startButton()->isEnabled());
    pressStart();
    // The first request is still unanswered, so this press must be ignored; a second clear would
    // start a second join.
    pressStart();
    QCOMPARE(sentEvents(), QStringList{"videocallClearUser"});
    QVERIFY(page()->joinInProgress());
    // The name is stored when the button is pressed, before any reply.
    QCOMPARE(CallState::instance().user_name, std::string("Anna"));

    // Even a 500 leads on to the join: the page waits for this reply but does not need it to
    // succeed.
    answer(lastEnvelope("videocallClearUser"), 500);
    QTRY_COMPARE(sentEvents(), QStringList({"videocallClearUser", "videocallJoinRoom"}));
    const QJsonObject join = lastEnvelope("videocallJoinRoom");
    QCOMPARE(contentOf(join).value("room_id").toString(), QStringLiteral("call_0123"));
    QCOMPARE(contentOf(join).value("user_id").toString(), QString(kLocalUser));
    // A press while the join is open must be ignored too; the list of events checked below stays
    // at two.
    pressStart();

    answer(join, 200, {{"rtc_token", "RTC-T"}, {"duration", 5}});
    QTRY_VERIFY(!page()->joinInProgress());
    settle();
    QCOMPARE(sentEvents(), QStringList({"videocallClearUser", "videocallJoinRoom"}));

    // Handed over to the call.
    QVERIFY(!page()->isVisible());
    QVERIFY(manager().mainPage()->isVisible());
    QCOMPARE(manager().currentPage(), manager().mainPage());
    // The token from the join reply and the local user id must reach the engine, in the right
    // room.
    QCOMPARE(countCallsStartingWith("room[call_0123].joinRoom(RTC-T,u-me,"), 1);
    // The room goes into every later envelope of the session.
    videocall::videocallLeaveRoom(nullptr);
    // Reads room_id from the envelope itself and not from its content, which is where the session
    // puts the current room.
    QCOMPARE(lastEnvelope("videocallLeaveRoom").value("room_id").toString(), QStringLiteral("call_0123"));
}

void TestVideoCallLoginWidget::refusedJoinKeepsThePage()
{
    fillFields("77", "Anna");
    pressStart();
    answer(lastEnvelope("videocallClearUser"), 200);
    QTRY_COMPARE(countEvents("videocallJoinRoom"), 1);
    // The server's code for a full room. The page shows the matching toast and stays open, with
    // the button usable again.
    answer(lastEnvelope("videocallJoinRoom"), 406);
    QTRY_VERIFY(!page()->joinInProgress());

    QVERIFY(page()->isVisible());
    QVERIFY(!manager().mainPage()->isVisible());
    QCOMPARE(visibleToastTexts(), QStringList{"Number of users exceeded the limit"});
    QCOMPARE(zentra_fake::countCalls("room[call_77].joinRoom("), 0);

    pressStart();
    // A retry starts from the beginning: a second clear comes before the second join.
    QCOMPARE(countEvents("videocallClearUser"), 2);
    answer(lastEnvelope("videocallClearUser"), 200);
    QTRY_COMPARE(countEvents("videocallJoinRoom"), 2);
    // The last join is answered as well, so that no open attempt reaches the next test.
    answer(lastEnvelope("videocallJoinRoom"), 500, {}, "x");
    QTRY_VERIFY(!page()->joinInProgress());
}

void TestVideoCallLoginWidget::unansweredRequestReleasesTheButton_data()
{
    // Chooses which of the two requests runs into the timeout. lateCode matters in the join rows;
    // a late clear reply is sent as 200.
    QTest::addColumn<bool>("clearAnswered");
    QTest::addColumn<int>("lateCode");
    QTest::newRow("the clear-user reply never comes") << false << 200;
    QTest::newRow("the join reply comes late: seated") << true << 200;
    QTest::newRow("the join reply comes late: refused") << true << 406;
}

void TestVideoCallLoginWidget::unansweredRequestReleasesTheButton()
{
    QFETCH(bool, clearAnswered);
    QFETCH(int, lateCode);

    CallState &state = CallState::instance();
    // Marks from before the attempt. The checks below expect both unchanged, so a late reply that
    // wrote its room or token into the state would show.
    state.room_id = "call_9";
    state.rtc_token = "RTC-BEFORE";
    fillFields("55", "Anna");
    pressStart();
    if (clearAnswered) {
        answer(lastEnvelope("videocallClearUser"), 200);
        QTRY_COMPARE(countEvents("videocallJoinRoom"), 1);
    }
    QVERIFY(page()->joinInProgress());
    QTRY_VERIFY_WITH_TIMEOUT(!page()->joinInProgress(), kReplyTimeoutMs * 20);
    QCOMPARE(visibleToastTexts(), QStringList{"Request failed. Please retry"});

    // The answer that comes late belongs to an attempt given up on.
    if (clearAnswered) {
        // The reply goes to the very request that timed out, so the page must recognise it as
        // belonging to an abandoned attempt.
        answer(lastEnvelope("videocallJoinRoom"), lateCode, {{"rtc_token", "RTC-LATE"}, {"duration", 1}});
    } else {
        answer(lastEnvelope("videocallClearUser"), 200);
    }
    settle();
    // Nothing is expected to happen, so there is nothing to poll for. The events are run, given 20
    // ms and run again, so that a wrong reaction would have shown.
    QTest::qWait(20);
    settle();
    // A late clear reply must not set off a join: the count stays 0 there, and 1 where the join
    // had already been sent.
    QCOMPARE(countEvents("videocallJoinRoom"), clearAnswered ? 1 : 0);
    QVERIFY(page()->isVisible());
    QVERIFY(!manager().mainPage()->isVisible());
    QCOMPARE(zentra_fake::countCalls("room[call_55].joinRoom("), 0);
    // Nothing of it reaches the call state or the screen.
    QCOMPARE(state.room_id, std::string("call_9"));
    QCOMPARE(state.rtc_token, std::string("RTC-BEFORE"));
    QVERIFY(state.participants.empty());
    QCOMPARE(visibleToastTexts(), QStringList{"Request failed. Please retry"});
    // A seat the late answer gave is handed back at once.
    const bool seated = clearAnswered && lateCode == 200;
    // The server counts the user as present after a late 200, though the page has given up, so one
    // leave request must follow. A 406 gave no seat, and neither did a late clear reply.
    QCOMPARE(countEvents("videocallLeaveRoom"), seated ? 1 : 0);
    if (seated) {
        const QJsonObject leave = contentOf(lastEnvelope("videocallLeaveRoom"));
        // The room to leave is that of the abandoned attempt, call_55. The state still says
        // call_9, so the request cannot take it from there.
        QCOMPARE(leave.value("room_id").toString(), QStringLiteral("call_55"));
        QCOMPARE(leave.value("user_id").toString(), QString(kLocalUser));
        answer(lastEnvelope("videocallLeaveRoom"), 200);
        settle();
    }

    // A new press is a new attempt.
    pressStart();
    QCOMPARE(countEvents("videocallClearUser"), 2);
    answer(lastEnvelope("videocallClearUser"), 200);
    // The second join where the first attempt got that far, otherwise the first.
    QTRY_COMPARE(countEvents("videocallJoinRoom"), clearAnswered ? 2 : 1);
    answer(lastEnvelope("videocallJoinRoom"), 500, {}, "x");
    QTRY_VERIFY(!page()->joinInProgress());
}

void TestVideoCallLoginWidget::closingResetsTheCallSettings()
{
    CallState &state = CallState::instance();
    // Each setting gets a value other than its default, so the checks below fail for any that is
    // not reset.
    state.resolution = {320, 180};
    state.frame_rate = 30;
    state.max_bitrate = 900;
    state.audio_quality = 2;
    state.mirror = 0;
    state.global_mute_key = true;
    state.mic_muted = true;

    QSignalSpy closed(page(), &VideoCallLoginWidget::sigClose);
    QSignalSpy home(&manager(), &videocall::VideoCallManager::sigReturnMainPage);
    QVERIFY(page()->close());

    // Closing emits sigClose once, and the manager passes it on as one return to the main page. A
    // second signal would be as wrong as none.
    QCOMPARE(closed.size(), 1);
    QCOMPARE(home.size(), 1);
    QVERIFY(!page()->isVisible());
    QCOMPARE(state.resolution, CallState::kDefaultResolution);
    QCOMPARE(state.frame_rate, 15);
    QCOMPARE(state.max_bitrate, 500);
    QCOMPARE(state.audio_quality, 1);
    QCOMPARE(state.mirror, 1);
    QVERIFY(!state.global_mute_key);
    // Only the settings: the switches are the scene's to reset.
    QVERIFY(state.mic_muted);
}

// The page is built once with the scene, in English here; its Chinese texts
// come from the same catalogue keys the other pages' tests check.
void TestVideoCallLoginWidget::keyboardAndNames()
{
    // An empty result means no problem; otherwise the text says what is wrong and becomes the
    // failure message.
    const QString fault = a11y_test::pageFault(page());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// The page is made of widgets, so this main creates a QApplication first.
QTEST_MAIN(TestVideoCallLoginWidget)
#include "tst_videocallloginwidget.moc"

// The global mute key on a real X server: the test's own Xvfb, the call page
// on the fake engine, xdotool as the user's hand, and a second X client that
// holds the keyboard focus or the key combination.

#include "scenes/videocall/video_call_main_page.h"

#include "call_page_test_support.h"
#include "scenes/videocall/video_call_manager.h"
#include "tests/e2e/xvfb_display.h"

#include <QDir>
#include <QProcess>
#include <QToolButton>

using namespace call_test;
using videocall::CallState;

namespace {

// Carries the result of starting the X server from main(), which runs before any test object
// exists, to the test slots. The problem text ends up in the skip message of initTestCase().
struct DisplaySetUp
{
    XvfbDisplay xvfb;
    QString problem;
};

DisplaySetUp &displaySetUp()
{
    // Built on the first call, which main() makes, and the same object afterwards. main() stops
    // the server itself, so that does not wait for static destruction.
    static DisplaySetUp setUp;
    return setUp;
}

videocall::VideoCallManager &manager()
{
    return videocall::VideoCallManager::instance();
}

VideoCallMainPage *page()
{
    return manager().mainPage();
}

// Another X client, until it is stopped.
class OtherClient
{
public:
    // Runs the helper program in the given mode, "focus" or "grab", and blocks until it has
    // printed one line. Returns false if the program does not start within 5 s, or if its line
    // does not begin with "ready", which includes no line at all. After true, the helper has
    // reported that it is in place, so a test can go on at once.
    bool start(const char *mode)
    {
        m_process.start(QStringLiteral(X_KEY_HOLDER_PATH), {QString::fromLatin1(mode)});
        if (!m_process.waitForStarted(5000))
            return false;
        QElapsedTimer clock;
        clock.start();
        // Output can arrive in pieces, so the loop waits for a whole line, not for the first
        // bytes.
        while (!m_process.canReadLine() && clock.elapsed() < 5000)
            m_process.waitForReadyRead(100);
        const QByteArray line = m_process.readLine().trimmed();
        // The window id is what follows the first space: "ready 4194305" gives "4194305". Without
        // a space indexOf() returns -1 and the whole line is kept.
        m_window = line.mid(line.indexOf(' ') + 1);
        return line.startsWith("ready");
    }
    QByteArray window() const { return m_window; }
    ~OtherClient()
    {
        // Closing its input is the polite request to exit. A helper still running after 3 s is
        // killed, and the last wait lets QProcess see the end before it is destroyed.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }

private:
    QProcess m_process;
    QByteArray m_window;
};

// Blocks until xdotool has exited. The page handles the key later, in its own event loop, so
// callers poll for the effect. A hang returns a marker text that shows up in a failed comparison.
QByteArray xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(5000))
        return QByteArray("(xdotool hung)");
    return process.readAllStandardOutput().trimmed();
}

// Puts the shared state where a successful join would leave it, with the local user alone in the
// room, without asking the server. The whole state is replaced, so a test sets global_mute_key
// after this call, not before.
void joined()
{
    CallState &state = CallState::instance();
    state = CallState();
    state.local_user_id = kLocalUser;
    state.user_name = kLocalName;
    state.room_id = "call_77";
    state.setRoomInfo({"call_77", std::string(), 0});
    state.rtc_token = "RTC-77";
    videocall::Participant me;
    me.user_id = kLocalUser;
    me.user_name = kLocalName;
    state.participants = {me};
}

} // namespace

class TestGlobalMuteKey : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void offByDefault();
    void keyTogglesTheMicrophoneFromAnotherWindow();
    void takenCombinationIsReported();

private:
    CannedHttpServer m_server;
};

void TestGlobalMuteKey::initTestCase()
{
    // Comes before anything is built. Qt Test still calls cleanupTestCase() after a skip here,
    // which is why that slot repeats the check.
    if (!displaySetUp().xvfb.running())
        QSKIP(qPrintable(QStringLiteral("no X server: ") + displaySetUp().problem));
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is not installed");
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
    // Signals of the call page no longer reach the manager, so the tests work on the page alone.
    // It can drop just the connections that exist by now, hence its place after setUp().
    disconnect(page(), nullptr, &manager(), nullptr);
}

void TestGlobalMuteKey::cleanupTestCase()
{
    if (!displaySetUp().xvfb.running())
        return;
    VideoCallRtcEngineWrap::instance().tearDown();
    videocall::leaveScene();
}

void TestGlobalMuteKey::cleanup()
{
    if (page()->isVisible())
        page()->forceClose();
    // Closing the page must have given the combination back. This runs after each test, so it also
    // proves the release at the end of the call for the test that had it grabbed.
    QVERIFY(!page()->globalMuteKeyGrabbed());
    deleteToasts();
    settle();
}

void TestGlobalMuteKey::offByDefault()
{
    QVERIFY(!CallState().global_mute_key);
    joined();
    page()->prepareForCall();
    page()->show();
    QVERIFY(!page()->globalMuteKeyGrabbed());
}

// While another client's window has the keyboard, each press of the
// combination toggles the microphone once; the call's end releases it.
void TestGlobalMuteKey::keyTogglesTheMicrophoneFromAnotherWindow()
{
    joined();
    // Set after joined(), which resets it, and before prepareForCall(), so the page finds the
    // setting on when the call starts.
    CallState::instance().global_mute_key = true;
    page()->prepareForCall();
    page()->show();
    QVERIFY(QTest::qWaitForWindowExposed(page()));
    QVERIFY(page()->globalMuteKeyGrabbed());
    // A successful grab is silent; a refused one shows a toast, as takenCombinationIsReported()
    // expects.
    QCOMPARE(visibleToastTexts(), QStringList());

    OtherClient other;
    QVERIFY(other.start("focus"));
    // Focus moves asynchronously in X. Sending the key too early could deliver it to the page's
    // own window, and the test would pass without a global grab.
    QTRY_COMPARE(xdotool({QStringLiteral("getwindowfocus")}), other.window());
    QVERIFY(!page()->isActiveWindow());

    // Starting values, because opening the page may already have made capture calls. The checks
    // below compare differences: exactly one more stop, then exactly one more start.
    const bool muted = CallState::instance().mic_muted;
    const int stops = zentra_fake::countCalls("stopAudioCapture()");
    const int starts = zentra_fake::countCalls("startAudioCapture()");
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+m")});
    QTRY_COMPARE(CallState::instance().mic_muted, !muted);
    QCOMPARE(zentra_fake::countCalls("stopAudioCapture()"), stops + 1);
    // Caps Lock on: the same key.
    xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")});
    // X matches the modifiers of a grab exactly and counts Caps Lock as one, so this press differs
    // from the first for the server. The next line switches the lock off again for the presses
    // that follow.
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+m")});
    xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")});
    QTRY_COMPARE(CallState::instance().mic_muted, muted);
    QCOMPARE(zentra_fake::countCalls("startAudioCapture()"), starts + 1);

    // Off in the settings: the key is another program's again.
    page()->setGlobalMuteKeyEnabled(false);
    QVERIFY(!page()->globalMuteKeyGrabbed());
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+m")});
    // The expected value is already there, so polling would succeed at once. A fixed wait gives a
    // stray toggle time to show.
    QTest::qWait(200);
    QCOMPARE(CallState::instance().mic_muted, muted);
}

void TestGlobalMuteKey::takenCombinationIsReported()
{
    OtherClient holder;
    // The helper must own the combination before the page asks for it. It keeps it until the end
    // of this slot, when its destructor stops the program.
    QVERIFY(holder.start("grab"));
    joined();
    CallState::instance().global_mute_key = true;
    page()->prepareForCall();
    page()->show();
    QVERIFY(QTest::qWaitForWindowExposed(page()));

    // A refused grab does not stop the call: the page is shown, and the user is told why the key
    // is off.
    QVERIFY(!page()->globalMuteKeyGrabbed());
    QTRY_COMPARE(visibleToastTexts(),
                 QStringList{"Ctrl+Alt+M is already used by another program, so the global mute key is off"});
}

int main(int argc, char *argv[])
{
    // The platform is chosen when the application object is made, so the
    // display must exist before it.
    DisplaySetUp &setUp = displaySetUp();
    // Every way of failing leaves a text. start() may fail without giving one, and the last branch
    // fills that gap.
    if (XvfbDisplay::program().isEmpty())
        setUp.problem = QStringLiteral("no Xvfb");
    else if (!setUp.xvfb.start(&setUp.problem) && setUp.problem.isEmpty())
        setUp.problem = QStringLiteral("unknown error");
    if (setUp.xvfb.running()) {
        // Set in the environment so that the child processes, xdotool and the helper, inherit the
        // same display as the application.
        qputenv("DISPLAY", setUp.xvfb.name().toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        // Lets QApplication start without an X server, so the run ends in a reported skip and not
        // in an abort.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    // The XDG runtime directory has to be accessible to its owner alone, mode 0700; these three
    // flags are that mode.
    if (!runtimeDir.isEmpty() && QDir().mkpath(QFile::decodeName(runtimeDir)))
        QFile::setPermissions(QFile::decodeName(runtimeDir), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    int result = 0;
    {
        // The inner scope destroys the application while its X server is still running; stop()
        // follows after it.
        QApplication app(argc, argv);
        TestGlobalMuteKey test;
        result = QTest::qExec(&test, argc, argv);
    }
    setUp.xvfb.stop();
    return result;
}

#include "tst_globalmutekey.moc"

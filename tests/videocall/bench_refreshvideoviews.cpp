// What one refresh of the call main page costs with a full room: 12
// participants, each tile filled and handed to the (fake) engine, then laid
// out. Measures only; it asserts no timing.

#include "call_page_test_support.h"

#include "scenes/videocall/video_call_main_page.h"
#include "scenes/videocall/video_call_manager.h"

using namespace call_test;
using videocall::CallState;
using videocall::Participant;

namespace {

// Discards every message, so that writing log output adds nothing to the measured time.
void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

class BenchRefreshVideoViews : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void refresh_data();
    void refresh();

private:
    // A member, so the session can reach the server for the whole run.
    CannedHttpServer m_server;
};

void BenchRefreshVideoViews::initTestCase()
{
    qInstallMessageHandler(dropMessages);
    QStandardPaths::setTestModeEnabled(true);
    installEnglish();
    // The server has to listen before registerSession() reads its URL, and the answer and the
    // sign-in are in place before bringUpScene() joins.
    QVERIFY(m_server.listen());
    m_server.answerPosts({200, "OK", joinRtsAnswer()});
    signIn();
    registerSession(m_server);
    zentra_fake::reset();
    attachDevices();
    QVERIFY(bringUpScene());
    videocall::VideoCallManager::instance().setUp();

    CallState &state = CallState::instance();
    state.room_id = "call_12";
    state.setRoomInfo({"call_12", std::string(), 0});
    state.participants.clear();
    // Mixes the tile states: microphones are on for even numbers, cameras off for 0, 3, 6 and 9,
    // which leaves 8 of 12 on. Number 0 is the local user.
    for (int i = 0; i < 12; ++i) {
        Participant p;
        p.user_id = i == 0 ? std::string(kLocalUser) : "u-" + std::to_string(i);
        p.user_name = i == 0 ? std::string(kLocalName) : "User" + std::to_string(i);
        p.mic_on = i % 2 == 0;
        p.camera_on = i % 3 != 0;
        state.participants.push_back(p);
    }
    state.active_speaker = "u-5";
}

void BenchRefreshVideoViews::cleanupTestCase()
{
    VideoCallMainPage *page = videocall::VideoCallManager::instance().mainPage();
    page->forceClose();
    VideoCallRtcEngineWrap::instance().tearDown();
    videocall::leaveScene();
    // Null restores Qt's default message handler.
    qInstallMessageHandler(nullptr);
}

void BenchRefreshVideoViews::refresh_data()
{
    QTest::addColumn<int>("mode");
    // The loudest speaker moves between two users from one audio-level
    // report to the next, so two tiles change their frame.
    QTest::addColumn<bool>("speakerMoves");
    QTest::newRow("grid, page 1 of 3") << 0 << false;
    QTest::newRow("focus, column of 12") << 1 << false;
    QTest::newRow("grid, speaker moves") << 0 << true;
}

void BenchRefreshVideoViews::refresh()
{
    QFETCH(int, mode);
    QFETCH(bool, speakerMoves);

    VideoCallMainPage *page = videocall::VideoCallManager::instance().mainPage();
    page->prepareForCall();
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page));
    page->setLayoutMode(mode);
    // Lets posted work from showing the page and switching the layout finish before the
    // measurement starts.
    settle();

    CallState &state = CallState::instance();
    const std::string quiet = state.active_speaker;
    const std::string loud = "u-6";
    // The body runs many times. Swapping u-5 and u-6 on each pass gives every refresh a real
    // change; setting the speaker once would leave later passes with nothing new.
    QBENCHMARK {
        if (speakerMoves)
            state.active_speaker = state.active_speaker == quiet ? loud : quiet;
        page->refreshVideoViews();
    }
    // The number of passes may be odd, so the next row would otherwise start with u-6.
    state.active_speaker = quiet;
}

QTEST_MAIN(BenchRefreshVideoViews)
#include "bench_refreshvideoviews.moc"

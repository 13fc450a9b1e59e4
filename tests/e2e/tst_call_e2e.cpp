// A whole group call on a real X server, in this process: the client's own
// pages, the real engine and the real demo server, with headless
// participants (zentra-bot) joining, sharing, leaving and being killed, and
// the server itself killed and restarted, or stopped, mid-call. The steps
// run in order, one call from the sign-in to the home screen again; a step
// that fails skips the rest, since they would only report its consequences.
//
// The test starts its own Xvfb before the application object exists and is
// skipped where there is none. With MERISK_E2E_SHOTS=<folder> it also saves
// a picture of the login page, the pre-call page and a call with three
// participants.

#include "call_e2e_support.h"
#include "integration/demo_server_process.h"
#include "media_server_process.h"
#include "integration/server_db.h"

#include "app/catalogue.h"
#include "app/component_registry.h"
#include "app/module_navigator.h"
#include "app/settings_store.h"
#include "app/token_protector.h"
#include "engine/rtc_engine_wrap.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/focus_video_view.h"
#include "scenes/videocall/normal_video_view.h"
#include "scenes/videocall/share_button_bar.h"
#include "scenes/videocall/video_call_main_page.h"
#include "scenes/videocall/video_call_manager.h"
#include "scenes/videocall/video_call_video_widget.h"
#include "session/session_base.h"
#include "ui/account/login_widget.h"
#include "ui/account/start_decision.h"
#include "ui/common/image_button.h"
#include "ui/common/share_view_wnd.h"
#include "ui/home/scene_select_widget.h"
#include "ui/home/top_bar_widget.h"

#include <zentra/rtc_video.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <map>
#include <memory>

#include <csignal>
#include <sys/types.h>

namespace {

// A page change on the GUI thread; generous for a loaded machine.
const int kUiMs = 5000;
// A bot signs in, brings its engine up and joins, or the scene's channel
// comes up: several round trips to the server each.
const int kJoinMs = 10000;
// A picture through the media server: ICE and DTLS, then a keyframe to
// decode, each slower on a loaded two-core machine than a page change.
const int kMediaMs = 20000;
// A bot given SIGTERM tells the app server and leaves the engine room.
const int kBotExitMs = 8000;
// The bots the test stops itself stay at most this long on their own.
const int kLongStaySeconds = 60;
// Dan leaves by himself after this long in the room: time enough for his
// picture to arrive and be looked at.
const int kShortStaySeconds = 10;
// The engine follows a canvas window's new size on its own poll (every
// 500 ms); until then a tile that moved still holds the old layout's
// picture. Only pictures wait for it; no check does.
const int kPictureSettleMs = 1000;

const QString kRoomDigits = QStringLiteral("123");
const int kGraceMs = 2000;
// A restarted server is back within this long after it died.
const int kRestartMs = 5000;
const int kDownMs = 1500;

// Who is in the call, whatever order they came back in.
QStringList sortedParticipantNames()
{
    QStringList names = participantNames();
    names.sort();
    return names;
}

const videocall::Participant *participantNamed(const QString &name)
{
    for (const videocall::Participant &participant : callState().participants) {
        if (QString::fromStdString(participant.user_name) == name)
            return &participant;
    }
    return nullptr;
}

VideoCallVideoWidget *tile(int i)
{
    const auto &tiles = manager().videoWidgets();
    return i < static_cast<int>(tiles.size()) ? tiles[static_cast<std::size_t>(i)].get() : nullptr;
}

// The name on the tile's page in front (video or avatar).
QString shownName(const QWidget *widget)
{
    if (!widget)
        return QStringLiteral("<no tile>");
    for (const QLabel *label : widget->findChildren<QLabel *>(QStringLiteral("lbl_name"))) {
        if (label->isVisibleTo(widget))
            return label->text();
    }
    return QString();
}

// The tiles the grid shows, by their names, in the grid's reading order.
QStringList namesInGrid()
{
    QStringList names;
    const NormalVideoView *grid = manager().mainPage()->normalView();
    if (!grid->isVisible())
        return names;
    for (int i = 0; i < videocall::VideoCallManager::kUserTiles; ++i) {
        const VideoCallVideoWidget *t = tile(i);
        if (t && t->isVisible() && grid->isAncestorOf(t))
            names << shownName(t);
    }
    return names;
}

QStringList namesInFocusColumn()
{
    QStringList names;
    const FocusVideoView *focus = manager().mainPage()->focusView();
    const QWidget *column = focus->findChild<QWidget *>(QStringLiteral("video_list"));
    if (!focus->isVisible() || !column)
        return names;
    for (int i = 0; i < videocall::VideoCallManager::kUserTiles; ++i) {
        const VideoCallVideoWidget *t = tile(i);
        if (t && t->isVisible() && column->isAncestorOf(t))
            names << shownName(t);
    }
    return names;
}

} // namespace

class tst_CallE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void signInShowsTheHomeScreen();
    void videoCallCardOpensThePreCallPage();
    void startShowsTheCallWithTheLocalTile();
    void joiningUserGetsATile();
    void remoteShareShowsTheFocusView();
    void sharerLeavingRestoresTheGrid();
    void thirdUserJoinsTheGrid();
    void userWhoseStayEndsLosesTheTile();
    void terminatedUserLosesTheTile();
    void callGoesOnAcrossAServerRestart();
    void killedSharerFreesTheScreenForEveryone();
    void endButtonGoesBackToThePreCallPage();
    void leaveUnansweredEndsTheCallHere();
    void closingThePreCallPageGoesHome();

private:
    QUrl loginUrl() const { return m_server.url(QStringLiteral("/merisk_demo/login")); }
    QWidget *preCallPage() const { return topLevel(QStringLiteral("VideoCallLoginWidget")); }
    QWidget *callPage() const { return topLevel(QStringLiteral("VideoCallMainPage")); }

    QProcess *startBot(const QString &name, int staySeconds, bool share);
    QString botOutput(const QString &name);
    // The user id the bot got at its sign-in, from its progress lines.
    QString botUserId(const QString &name);
    // Waits for the bot's end; it must have gone with exit code 0.
    void expectBotExit(const QString &name, int timeoutMs);
    void saveShot(QWidget *window, const QString &fileName);
    // The tile's video surface shows a picture that changes, as the
    // generated cameras' moving bars do after their way through the media
    // server.
    bool showsMovingPicture(VideoCallVideoWidget *tile);
    // Clicks the page's start button once the room and name are there.
    void startCallFromThePreCallPage();

    QTemporaryDir m_dir;
    DemoServerProcess::Files m_files;
    DemoServerProcess m_server{QStringLiteral(MERISK_SERVER_PATH)};
    std::unique_ptr<MediaServerProcess> m_mediaServer;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<LoginWidget> m_login;
    std::map<QString, std::unique_ptr<QProcess>> m_bots;
    std::map<QString, QByteArray> m_botOutput;
    QString m_shotDir;
    bool m_broken = false;
};

void tst_CallE2e::initTestCase()
{
    if (displaySetUp().missing)
        QSKIP("no Xvfb on this machine");
    QVERIFY2(displaySetUp().problem.isEmpty(),
             qPrintable(QStringLiteral("Xvfb did not start: ") + displaySetUp().problem));
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));

    m_shotDir = qEnvironmentVariable("MERISK_E2E_SHOTS");
    if (!m_shotDir.isEmpty())
        QVERIFY2(QDir().mkpath(m_shotDir), qPrintable(m_shotDir));

    installEnglish();
    // As the program has it: only the login page and the home screen end it.
    QApplication::setQuitOnLastWindowClosed(false);

    QVERIFY(m_dir.isValid());
    m_files = {m_dir.filePath(QStringLiteral("signing.key")), m_dir.filePath(QStringLiteral("demo.sqlite")),
               m_dir.filePath(QStringLiteral("blocklist.txt"))};
    QVERIFY(DemoServerProcess::writeKeyFile(m_files.keyFile));
    QVERIFY(DemoServerProcess::writeBlocklist(m_files.blocklist, {QStringLiteral("forbidden")}));
    QString why;
    // The call's pictures travel through a media server, which gathers ICE
    // candidates: only inside a network namespace of the test's own.
    if (!qEnvironmentVariableIsSet("MERISK_NETNS"))
        QSKIP("the call's media gathers ICE candidates: runs inside scripts/netns-run");
    m_mediaServer = std::make_unique<MediaServerProcess>(m_dir.filePath(QStringLiteral("janus")),
                                                         m_dir.filePath(QStringLiteral("media.secrets")));
    QVERIFY2(m_mediaServer->start(&why), qPrintable(why));
    // A dropped member's seat is given back after 2 s instead of 10.
    m_server.setExtraArguments({QStringLiteral("--grace-ms"), QString::number(kGraceMs),
                                QStringLiteral("--media-server"), m_mediaServer->url(),
                                QStringLiteral("--media-secrets"), m_mediaServer->secretsFile()});
    QVERIFY2(m_server.start(m_files, &why), qPrintable(why));
    setServiceUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.servicePort()).toUtf8().constData());

    // What start-up assembles, pointed at the test's server and settings.
    hux::ComponentRegistry &registry = hux::ComponentRegistry::instance();
    registry.registerComponent(HUX_COMPONENT_KEY(hux::SessionBase), std::make_shared<hux::SessionBase>(loginUrl()));
    registry.registerComponent(HUX_COMPONENT_KEY(hux::INavigator), std::make_shared<hux::ModuleNavigator>());
    m_settings = std::make_unique<SettingsStore>(m_dir.filePath(QStringLiteral("MeriskDemo.ini")),
                                                 TokenProtector(m_dir.filePath(QStringLiteral("token.key"))));
    m_login = std::make_unique<LoginWidget>(loginUrl(), m_settings.get());
    SceneSelectWidget::instance().setSettingsStore(m_settings.get());
    hux::showFirstWindow(*m_login, *m_settings);
    QVERIFY(QTest::qWaitForWindowExposed(m_login.get(), kUiMs));
}

void tst_CallE2e::cleanupTestCase()
{
    for (auto &[name, bot] : m_bots) {
        if (bot->state() != QProcess::NotRunning) {
            bot->kill();
            bot->waitForFinished(2000);
        }
    }
    m_bots.clear();
    // A run cut short leaves the scene open, and with it the engine, whose
    // pictures draw into the scene's windows over connections of their own:
    // the scene goes home first, which destroys the engine while the windows
    // and the X server are still there.
    if (RtcEngineWrap::instance().engine()) {
        for (const char *name : {"VideoCallMainPage", "VideoCallLoginWidget"}) {
            if (QWidget *window = topLevel(QLatin1String(name)))
                window->hide();
        }
        hux::ComponentRegistry::instance()
            .get<hux::INavigator>(HUX_COMPONENT_KEY(hux::INavigator))
            ->go(QByteArrayLiteral("scene_select"));
        QVERIFY(!RtcEngineWrap::instance().engine());
    }
    m_login.reset();
    if (m_server.running()) {
        m_server.stop();
        QVERIFY2(m_server.exitedCleanly(), m_server.log().constData());
    }
    m_mediaServer.reset();
}

void tst_CallE2e::init()
{
    if (m_broken)
        QSKIP("an earlier step of the call failed");
}

void tst_CallE2e::cleanup()
{
    if (!QTest::currentTestFailed())
        return;
    m_broken = true;
    for (const auto &entry : m_bots)
        qInfo().noquote() << QStringLiteral("output of bot %1:\n%2").arg(entry.first, botOutput(entry.first));
    qInfo().noquote() << "participants:" << participantNames().join(QStringLiteral(", "));
}

// ---- Helpers --------------------------------------------------------------------

QProcess *tst_CallE2e::startBot(const QString &name, int staySeconds, bool share)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(QStringLiteral(ZENTRA_BOT_PATH));
    QStringList arguments{QStringLiteral("--app-server"), QStringLiteral("http://127.0.0.1:%1").arg(m_server.port()),
                          QStringLiteral("--service"), QStringLiteral("ws://127.0.0.1:%1").arg(m_server.servicePort()),
                          QStringLiteral("--room"), kRoomDigits,
                          QStringLiteral("--name"), name,
                          QStringLiteral("--duration"), QString::number(staySeconds)};
    if (share)
        arguments << QStringLiteral("--share");
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start();
    QProcess *started = process.get();
    m_bots[name] = std::move(process);
    return started->waitForStarted(kUiMs) ? started : nullptr;
}

QString tst_CallE2e::botOutput(const QString &name)
{
    const auto bot = m_bots.find(name);
    if (bot != m_bots.end())
        m_botOutput[name] += bot->second->readAll();
    return QString::fromLocal8Bit(m_botOutput[name]);
}

QString tst_CallE2e::botUserId(const QString &name)
{
    static const QRegularExpression signedIn(QStringLiteral("^zentra-bot: signed in as user (\\S+)$"),
                                             QRegularExpression::MultilineOption);
    return signedIn.match(botOutput(name)).captured(1);
}

void tst_CallE2e::expectBotExit(const QString &name, int timeoutMs)
{
    QProcess *bot = m_bots.at(name).get();
    QVERIFY2(bot->state() == QProcess::NotRunning || bot->waitForFinished(timeoutMs),
             qPrintable(QStringLiteral("%1 is still running").arg(name)));
    QCOMPARE(bot->exitStatus(), QProcess::NormalExit);
    QVERIFY2(bot->exitCode() == 0, qPrintable(botOutput(name)));
}

void tst_CallE2e::saveShot(QWidget *window, const QString &fileName)
{
    if (m_shotDir.isEmpty())
        return;
    QVERIFY(QTest::qWaitForWindowExposed(window, kUiMs));
    QTest::qWait(kPictureSettleMs);
    // From the screen, not the widget: the video is drawn by the engine into
    // native windows that the widget's own rendering knows nothing of.
    QScreen *screen = window->windowHandle() ? window->windowHandle()->screen() : QGuiApplication::primaryScreen();
    const QRect area = window->frameGeometry();
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    QVERIFY(!shot.isNull());
    const QString path = QDir(m_shotDir).filePath(fileName);
    QVERIFY2(shot.save(path), qPrintable(path));
    qInfo().noquote() << "saved" << path;
}

bool tst_CallE2e::showsMovingPicture(VideoCallVideoWidget *tile)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    const WId window = reinterpret_cast<WId>(tile->videoWindowId());
    auto look = [&] { return screen->grabWindow(window).toImage(); };
    auto varied = [](const QImage &image) {
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                colours.insert(image.pixel(x, y));
        return colours.size() >= 16;
    };
    const QImage before = look();
    QTest::qWait(600);
    const QImage after = look();
    return !before.isNull() && varied(before) && varied(after) && before != after;
}

// ---- The call, step by step ---------------------------------------------------

void tst_CallE2e::signInShowsTheHomeScreen()
{
    QVERIFY(m_login->isVisible());
    saveShot(m_login.get(), QStringLiteral("call_e2e_login.png"));
    auto *name = m_login->findChild<QLineEdit *>(QStringLiteral("edt_username"));
    auto *agree = m_login->findChild<QRadioButton *>(QStringLiteral("rdo_agree"));
    auto *button = m_login->findChild<QPushButton *>(QStringLiteral("btn_login"));
    QVERIFY(name && agree && button);

    QTest::keyClicks(name, QStringLiteral("Ada"));
    QTest::mouseClick(agree, Qt::LeftButton, Qt::NoModifier, QPoint(8, agree->height() / 2));
    QVERIFY(agree->isChecked());
    QVERIFY(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);

    SceneSelectWidget &home = SceneSelectWidget::instance();
    QTRY_VERIFY_WITH_TIMEOUT(home.isVisible(), kUiMs);
    QVERIFY(!m_login->isVisible());
    QCOMPARE(home.findChild<TopBarWidget *>(QStringLiteral("top_bar"))->userName(), QStringLiteral("Ada"));
}

void tst_CallE2e::videoCallCardOpensThePreCallPage()
{
    SceneSelectWidget &home = SceneSelectWidget::instance();
    auto *card = home.findChild<ImageButton *>(QStringLiteral("card_videocall"));
    QVERIFY(card);
    QCOMPARE(card->textLabel()->text(), QStringLiteral("Group Video Call"));
    QTest::mouseClick(card, Qt::LeftButton);
    QVERIFY(!home.isVisible());

    // The scene's channel to the app server comes up first.
    QTRY_VERIFY_WITH_TIMEOUT(isShown(QStringLiteral("VideoCallLoginWidget")), kJoinMs);
    QWidget *page = preCallPage();
    QCOMPARE(page->findChild<QLineEdit *>(QStringLiteral("edt_user_name"))->text(), QStringLiteral("Ada"));

    QPointer<QMessageBox> notice;
    QTRY_VERIFY_WITH_TIMEOUT((notice = page->findChild<QMessageBox *>(QStringLiteral("minutes_notice")))
                                 && notice->isVisible(),
                             kUiMs);
    QCOMPARE(notice->windowTitle(), QStringLiteral("Group Video Call"));
    QCOMPARE(notice->text(), QStringLiteral("This application is just used for experiencing. "
                                            "The duration of a meeting can't exceed 20 minutes"));
    QTest::mouseClick(notice->button(QMessageBox::Ok), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!notice, kUiMs);

    saveShot(page, QStringLiteral("call_e2e_precall.png"));
}

void tst_CallE2e::startShowsTheCallWithTheLocalTile()
{
    QWidget *page = preCallPage();
    QVERIFY(page && page->isVisible());
    auto *room = page->findChild<QLineEdit *>(QStringLiteral("edt_room_id"));
    auto *name = page->findChild<QLineEdit *>(QStringLiteral("edt_user_name"));
    auto *start = page->findChild<QPushButton *>(QStringLiteral("btn_login"));
    QVERIFY(room && name && start);
    QVERIFY(!start->isEnabled());

    QTest::keyClicks(room, kRoomDigits);
    // The signed-in name is there already; typed over, as a user would.
    QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(name, QStringLiteral("Ada"));
    QCOMPARE(name->text(), QStringLiteral("Ada"));
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), kUiMs);
    QTest::mouseClick(start, Qt::LeftButton);

    QTRY_VERIFY_WITH_TIMEOUT(isShown(QStringLiteral("VideoCallMainPage")), kJoinMs);
    QVERIFY(!page->isVisible());
    QCOMPARE(callPage()->findChild<QLabel *>(QStringLiteral("lbl_room_id"))->text(), kRoomDigits);
    QCOMPARE(QString::fromStdString(callState().room_id), QStringLiteral("call_123"));
    QCOMPARE(participantNames(), QStringList{QStringLiteral("Ada")});
    QTRY_COMPARE_WITH_TIMEOUT(namesInGrid(), QStringList{QStringLiteral("Ada (Me)")}, kUiMs);
}

void tst_CallE2e::joiningUserGetsATile()
{
    QVERIFY(startBot(QStringLiteral("Bob"), kLongStaySeconds, false));

    QTRY_COMPARE_WITH_TIMEOUT(participantNames(), (QStringList{QStringLiteral("Ada"), QStringLiteral("Bob")}),
                              kJoinMs);
    QTRY_COMPARE_WITH_TIMEOUT(namesInGrid(), (QStringList{QStringLiteral("Ada (Me)"), QStringLiteral("Bob")}),
                              kUiMs);
    QCOMPARE(QString::fromStdString(participantNamed(QStringLiteral("Bob"))->user_id),
             botUserId(QStringLiteral("Bob")));
    // Two users side by side.
    QCOMPARE(tile(1)->y(), tile(0)->y());
    QVERIFY(tile(1)->x() > tile(0)->x());
    QCOMPARE(manager().mainPage()->layoutMode(), 0);
}

void tst_CallE2e::remoteShareShowsTheFocusView()
{
    QVERIFY(startBot(QStringLiteral("Cleo"), kLongStaySeconds, true));

    QTRY_COMPARE_WITH_TIMEOUT(participantNames(),
                              (QStringList{QStringLiteral("Ada"), QStringLiteral("Bob"), QStringLiteral("Cleo")}),
                              kJoinMs);
    QTRY_COMPARE_WITH_TIMEOUT(manager().mainPage()->layoutMode(), 1, kJoinMs);

    const QString cleo = botUserId(QStringLiteral("Cleo"));
    QVERIFY(!cleo.isEmpty());
    QCOMPARE(QString::fromStdString(callState().room_info.share_user_id), cleo);
    QVERIFY(participantNamed(QStringLiteral("Cleo"))->sharing);

    const FocusVideoView *focus = manager().mainPage()->focusView();
    QTRY_VERIFY_WITH_TIMEOUT(focus->isVisible(), kUiMs);
    QVERIFY(!manager().mainPage()->normalView()->isVisible());
    const VideoCallVideoWidget *share = manager().shareWidget().get();
    QVERIFY(share->isVisible());
    QVERIFY(focus->findChild<QWidget *>(QStringLiteral("big_view"))->isAncestorOf(share));
    QCOMPARE(shownName(share), QStringLiteral("Cleo's screen sharing"));
    QTRY_COMPARE_WITH_TIMEOUT(namesInFocusColumn(),
                              (QStringList{QStringLiteral("Ada (Me)"), QStringLiteral("Bob"), QStringLiteral("Cleo")}),
                              kUiMs);
}

void tst_CallE2e::sharerLeavingRestoresTheGrid()
{
    m_bots.at(QStringLiteral("Cleo"))->terminate();
    expectBotExit(QStringLiteral("Cleo"), kBotExitMs);

    QTRY_COMPARE_WITH_TIMEOUT(participantNames(), (QStringList{QStringLiteral("Ada"), QStringLiteral("Bob")}),
                              kJoinMs);
    QTRY_COMPARE_WITH_TIMEOUT(manager().mainPage()->layoutMode(), 0, kUiMs);
    QVERIFY(callState().room_info.share_user_id.empty());
    QTRY_COMPARE_WITH_TIMEOUT(namesInGrid(), (QStringList{QStringLiteral("Ada (Me)"), QStringLiteral("Bob")}),
                              kUiMs);
    QVERIFY(!manager().mainPage()->focusView()->isVisible());
    QVERIFY(!manager().shareWidget()->isVisible());
    QVERIFY(!tile(2)->isVisible());
}

void tst_CallE2e::thirdUserJoinsTheGrid()
{
    QVERIFY(startBot(QStringLiteral("Dan"), kShortStaySeconds, false));

    const QStringList three{QStringLiteral("Ada"), QStringLiteral("Bob"), QStringLiteral("Dan")};
    QTRY_COMPARE_WITH_TIMEOUT(participantNames(), three, kJoinMs);
    QTRY_COMPARE_WITH_TIMEOUT(namesInGrid(),
                              (QStringList{QStringLiteral("Ada (Me)"), QStringLiteral("Bob"), QStringLiteral("Dan")}),
                              kUiMs);
    QCOMPARE(manager().mainPage()->layoutMode(), 0);
    // Two in the first row, the third below the first.
    QCOMPARE(tile(2)->x(), tile(0)->x());
    QVERIFY(tile(2)->y() > tile(0)->y());

    // Everybody's camera is on before the picture is taken.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(callState().participants.cbegin(), callState().participants.cend(),
                                         [](const videocall::Participant &p) { return p.camera_on; }),
                             kUiMs);
    // The local camera in its own tile, and both bots' pictures, which
    // travelled through the media server.
    for (int i = 0; i < 3; ++i)
        QTRY_VERIFY2_WITH_TIMEOUT(showsMovingPicture(tile(i)), qPrintable(shownName(tile(i))), kMediaMs);
    saveShot(callPage(), QStringLiteral("call_e2e_three_participants.png"));
}

void tst_CallE2e::userWhoseStayEndsLosesTheTile()
{
    // Dan's --duration runs out: he leaves by himself.
    QTRY_COMPARE_WITH_TIMEOUT(participantNames(), (QStringList{QStringLiteral("Ada"), QStringLiteral("Bob")}),
                              (kShortStaySeconds * 1000) + kUiMs);
    expectBotExit(QStringLiteral("Dan"), kBotExitMs);
    QVERIFY(botOutput(QStringLiteral("Dan")).contains(QStringLiteral("zentra-bot: %1 s are over").arg(kShortStaySeconds)));
    QTRY_COMPARE_WITH_TIMEOUT(namesInGrid(), (QStringList{QStringLiteral("Ada (Me)"), QStringLiteral("Bob")}),
                              kUiMs);
    QVERIFY(!tile(2)->isVisible());
}

void tst_CallE2e::terminatedUserLosesTheTile()
{
    m_bots.at(QStringLiteral("Bob"))->terminate();
    expectBotExit(QStringLiteral("Bob"), kBotExitMs);

    QTRY_COMPARE_WITH_TIMEOUT(participantNames(), QStringList{QStringLiteral("Ada")}, kJoinMs);
    QTRY_COMPARE_WITH_TIMEOUT(namesInGrid(), QStringList{QStringLiteral("Ada (Me)")}, kUiMs);
    QVERIFY(!tile(1)->isVisible());
}

void tst_CallE2e::callGoesOnAcrossAServerRestart()
{
    QVERIFY(startBot(QStringLiteral("Eve"), kLongStaySeconds, false));
    QVERIFY(startBot(QStringLiteral("Finn"), kLongStaySeconds, true));
    const QStringList three{QStringLiteral("Ada"), QStringLiteral("Eve"), QStringLiteral("Finn")};
    QTRY_COMPARE_WITH_TIMEOUT(sortedParticipantNames(), three, kJoinMs);
    QTRY_COMPARE_WITH_TIMEOUT(manager().mainPage()->layoutMode(), 1, kJoinMs);
    const QString finn = botUserId(QStringLiteral("Finn"));
    QCOMPARE(QString::fromStdString(callState().room_info.share_user_id), finn);

    // kill -9, and the same server again on the same ports and database.
    const quint16 httpPort = m_server.port();
    const quint16 servicePort = m_server.servicePort();
    QElapsedTimer down;
    down.start();
    m_server.killHard();
    QVERIFY(!m_server.running());
    // Down for a while, as a restart by hand would be: the engines' retries
    // are spaced out by then.
    QTest::qWait(kDownMs);
    QString why;
    QVERIFY2(m_server.start(m_files, &why, kRestartMs, httpPort, servicePort), qPrintable(why));
    const qint64 backAfterMs = down.elapsed();
    QVERIFY2(backAfterMs < kRestartMs, qPrintable(QString::number(backAfterMs)));

    // Every engine comes back by itself; the client asks the app server,
    // which still has the call, whether it goes on.
    for (const char *bot : {"Eve", "Finn"}) {
        QTRY_VERIFY2_WITH_TIMEOUT(
            botOutput(QLatin1String(bot)).contains(QStringLiteral("back in call_123 after a lost connection")),
            qPrintable(botOutput(QLatin1String(bot))), kJoinMs);
    }
    const QByteArray adaReconnected
        = QStringLiteral("videocallReconnect from %1: 200").arg(QString::fromStdString(callState().local_user_id)).toUtf8();
    QTRY_VERIFY2_WITH_TIMEOUT(m_server.log().contains(adaReconnected), m_server.log().right(3000).constData(), kJoinMs);
    QTRY_COMPARE_WITH_TIMEOUT(sortedParticipantNames(), three, kJoinMs);
    QTRY_COMPARE_WITH_TIMEOUT(manager().mainPage()->layoutMode(), 1, kUiMs);
    QCOMPARE(QString::fromStdString(callState().room_info.share_user_id), finn);
    qInfo("server listening again %lld ms after kill -9; the call whole again after %lld ms",
          static_cast<long long>(backAfterMs), static_cast<long long>(down.elapsed()));

    // And it stays so: nobody is sent back to the pre-call page or dropped
    // a moment later.
    QTest::qWait(kGraceMs + 500);
    QVERIFY(isShown(QStringLiteral("VideoCallMainPage")));
    QVERIFY(manager().inCall());
    QCOMPARE(sortedParticipantNames(), three);
    for (const char *bot : {"Eve", "Finn"})
        QCOMPARE(m_bots.at(QLatin1String(bot))->state(), QProcess::Running);
    QVERIFY(!m_server.log().contains("dropped without"));
}

void tst_CallE2e::killedSharerFreesTheScreenForEveryone()
{
    // Finn shares and dies without a word: no unpublish, no leave.
    QCOMPARE(manager().mainPage()->layoutMode(), 1);
    m_bots.at(QStringLiteral("Finn"))->kill();
    QVERIFY(m_bots.at(QStringLiteral("Finn"))->waitForFinished(kBotExitMs));

    // After the grace period everyone is back in the grid.
    const QStringList two{QStringLiteral("Ada"), QStringLiteral("Eve")};
    QTRY_COMPARE_WITH_TIMEOUT(sortedParticipantNames(), two, kGraceMs + kJoinMs);
    QTRY_COMPARE_WITH_TIMEOUT(manager().mainPage()->layoutMode(), 0, kUiMs);
    QVERIFY(callState().room_info.share_user_id.empty());
    QTRY_COMPARE_WITH_TIMEOUT(namesInGrid(), (QStringList{QStringLiteral("Ada (Me)"), QStringLiteral("Eve")}), kUiMs);
    QVERIFY(!manager().shareWidget()->isVisible());

    // And the screen is free: Ada shares as a user does, through the picker.
    bool picked = false;
    QTimer picker;
    picker.setInterval(50);
    connect(&picker, &QTimer::timeout, this, [&] {
        QWidget *dialog = topLevel(QStringLiteral("VideoCallShareWidget"));
        if (picked || !dialog || !dialog->isVisible())
            return;
        const auto sources = dialog->findChildren<ShareViewWnd *>();
        if (sources.isEmpty())
            return;
        picked = true;
        QTest::mouseClick(sources.first(), Qt::LeftButton);
    });
    QElapsedTimer clock;
    clock.start();
    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, this, [&] {
        if (auto *dialog = qobject_cast<QDialog *>(topLevel(QStringLiteral("VideoCallShareWidget"))))
            dialog->reject();
    });
    picker.start();
    giveUp.start(kJoinMs);
    QTest::mouseClick(callPage()->findChild<QAbstractButton *>(QStringLiteral("shareBtn")), Qt::LeftButton);
    picker.stop();
    giveUp.stop();
    QVERIFY2(picked, "the share picker did not open");
    QTRY_VERIFY_WITH_TIMEOUT(callState().local_sharing, kUiMs);
    const QString ada = QString::fromStdString(callState().local_user_id);
    QCOMPARE(QString::fromStdString(callState().room_info.share_user_id), ada);
    QVERIFY(m_server.log().contains(QStringLiteral("videocallStartShareScreen from %1: 200").arg(ada).toUtf8()));
    QTRY_VERIFY_WITH_TIMEOUT(botOutput(QStringLiteral("Eve")).contains(QStringLiteral("%1 started sharing").arg(ada)),
                             kJoinMs);

    // Ada ends her share from the share bar; the call page comes back.
    ShareButtonBar *bar = nullptr;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (auto *b = qobject_cast<ShareButtonBar *>(window); b && b->isVisible())
            bar = b;
    }
    QVERIFY(bar);
    QTest::mouseClick(bar->findChild<QPushButton *>(QStringLiteral("btn_end")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(isShown(QStringLiteral("VideoCallMainPage")), kUiMs);
    QVERIFY(!callState().local_sharing);
    QTRY_VERIFY_WITH_TIMEOUT(botOutput(QStringLiteral("Eve")).contains(QStringLiteral("%1 stopped sharing").arg(ada)),
                             kJoinMs);
}

void tst_CallE2e::endButtonGoesBackToThePreCallPage()
{
    QWidget *page = callPage();
    QVERIFY(page && page->isVisible());
    auto *end = page->findChild<QAbstractButton *>(QStringLiteral("endCallBtn"));
    QVERIFY(end);

    // The leave question runs modally inside the click; it is answered from
    // the event loop, and given up (cancelled) if its answer never comes.
    QString question;
    bool confirmed = false;
    bool gaveUp = false;
    QElapsedTimer clock;
    clock.start();
    QTimer answer;
    answer.setInterval(50);
    connect(&answer, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<QDialog *>(topLevel(QStringLiteral("VideoCallQuitDlg")));
        const bool open = dialog && dialog->isVisible();
        if (open && !confirmed) {
            confirmed = true;
            if (const auto *info = dialog->findChild<QLabel *>(QStringLiteral("lbl_info")))
                question = info->text();
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("btn_end")), Qt::LeftButton);
        } else if (open && clock.elapsed() > kUiMs) {
            gaveUp = true;
            dialog->reject();
        } else if (clock.elapsed() > 2 * kUiMs) {
            answer.stop();
        }
    });
    answer.start();
    QTest::mouseClick(end, Qt::LeftButton);
    answer.stop();
    QVERIFY2(confirmed, "the end button did not ask before leaving");
    QCOMPARE(question, QStringLiteral("Are you going to leave the room?"));
    QVERIFY2(!gaveUp, "the leave question stayed open after it was confirmed");

    QTRY_VERIFY_WITH_TIMEOUT(isShown(QStringLiteral("VideoCallLoginWidget")), kUiMs);
    QVERIFY(!page->isVisible());
    QVERIFY(callState().participants.empty());
    QVERIFY(!manager().inCall());
}

void tst_CallE2e::startCallFromThePreCallPage()
{
    QWidget *page = preCallPage();
    QVERIFY(page && page->isVisible());
    auto *room = page->findChild<QLineEdit *>(QStringLiteral("edt_room_id"));
    auto *start = page->findChild<QPushButton *>(QStringLiteral("btn_login"));
    QVERIFY(room && start);
    if (room->text() != kRoomDigits) {
        room->clear();
        QTest::keyClicks(room, kRoomDigits);
    }
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), kUiMs);
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(isShown(QStringLiteral("VideoCallMainPage")), kJoinMs);
}

void tst_CallE2e::leaveUnansweredEndsTheCallHere()
{
    startCallFromThePreCallPage();
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(sortedParticipantNames(), (QStringList{QStringLiteral("Ada"), QStringLiteral("Eve")}),
                              kJoinMs);
    const QString ada = QString::fromStdString(callState().local_user_id);
    auto *page = qobject_cast<VideoCallMainPage *>(callPage());
    QVERIFY(page);
    constexpr int kAnswerMs = 1500;
    page->setLeaveAnswerTimeoutMs(kAnswerMs);

    // The whole server stops answering (SIGSTOP), and the user ends the call.
    const qint64 serverPid = m_server.pid();
    QVERIFY(serverPid > 0);
    QCOMPARE(::kill(static_cast<pid_t>(serverPid), SIGSTOP), 0);
    struct Resume {
        qint64 pid;
        ~Resume() { ::kill(static_cast<pid_t>(pid), SIGCONT); }
    } resume{serverPid};

    bool confirmed = false;
    QTimer answer;
    answer.setInterval(50);
    connect(&answer, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<QDialog *>(topLevel(QStringLiteral("VideoCallQuitDlg")));
        if (!confirmed && dialog && dialog->isVisible()) {
            confirmed = true;
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("btn_end")), Qt::LeftButton);
        }
    });
    QElapsedTimer waited;
    waited.start();
    answer.start();
    QTest::mouseClick(page->findChild<QAbstractButton *>(QStringLiteral("endCallBtn")), Qt::LeftButton);
    answer.stop();
    QVERIFY(confirmed);
    // The question gave up waiting after its bound, not at once and not never.
    QTRY_VERIFY_WITH_TIMEOUT(isShown(QStringLiteral("VideoCallLoginWidget")), kAnswerMs + kUiMs);
    // Qt's coarse timers may fire up to 5 % early.
    QVERIFY2(waited.elapsed() >= kAnswerMs * 95 / 100, qPrintable(QString::number(waited.elapsed())));
    QVERIFY(!manager().inCall());
    QVERIFY(!page->isVisible());
    QVERIFY(page->leftWithoutAnswer());
    bool told = false;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        for (const QLabel *label : window->findChildren<QLabel *>()) {
            if (label->isVisible()
                && label->text() == QStringLiteral("The server did not answer. The call has ended on this device."))
                told = true;
        }
    }
    QVERIFY2(told, "the user was not told that the call ended without the server");

    // Once the server runs again it learns of the leave as well: Eve sees
    // Ada go, and Ada's seat is free.
    ::kill(static_cast<pid_t>(serverPid), SIGCONT);
    QTRY_VERIFY_WITH_TIMEOUT(botOutput(QStringLiteral("Eve")).contains(QStringLiteral("user left: %1").arg(ada)),
                             kJoinMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        !query(m_files.dbPath, "SELECT members FROM video_call_rooms WHERE room_id = 'call_123'")
             .rows.value(0)
             .value(0)
             .contains(ada),
        kJoinMs);
}

void tst_CallE2e::closingThePreCallPageGoesHome()
{
    QWidget *page = preCallPage();
    QVERIFY(page && page->isVisible());
    // What the window manager's close button does.
    QVERIFY(page->close());

    QTRY_VERIFY_WITH_TIMEOUT(SceneSelectWidget::instance().isVisible(), kUiMs);
    QVERIFY(!page->isVisible());
    QVERIFY(!m_login->isVisible());
    // The scene is torn down with its page: no engine is left behind.
    QVERIFY(!RtcEngineWrap::instance().engine());
}

int main(int argc, char *argv[])
{
    return runUnderXvfb<tst_CallE2e>(argc, argv);
}

#include "tst_call_e2e.moc"

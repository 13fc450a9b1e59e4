/*
 * Tests the two windows of screen sharing in a call: a picker that lists screens and windows, and
 * a floating button bar. A press on a thumbnail sends a request to the app server through the fake
 * engine; answerLast() plays the reply, and the picker then starts the capture or shows a toast.
 * The scene and the room are joined once in initTestCase(), while init() resets the fake, the
 * devices, the sources and CallState for each test. Replies and deferred deletions arrive through
 * the event loop, so settle() or a QTRY_ macro stands between such an action and its check.
 */
#include "scenes/videocall/share_button_bar.h"
#include "scenes/videocall/video_call_share_widget.h"
#include "tests/a11y_test_support.h"

#include "app/app_data_store.h"
#include "app/build_settings.h"
#include "app/catalogue.h"
#include "app/component_registry.h"
#include "engine/rtc_engine_wrap.h"
#include "scenes/videocall/call_signaling.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"
#include "session/session_base.h"
#include "tests/fakes/fake_engine.h"
#include "tests/session/canned_http_server.h"
#include "call_page_test_support.h"
#include "ui/common/popup_arrow_widget.h"
#include "ui/common/share_view_container.h"
#include "ui/common/share_view_wnd.h"
#include "ui/common/toast.h"

#include <QApplication>
#include <QGridLayout>
#include <QIcon>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using videocall::CallState;

namespace {

constexpr char kLoginToken[] = "LOGIN-1";
constexpr char kLocalUser[] = "u-me";
constexpr char kOtherUser[] = "u-other";
// The fake records room calls under this id, so the literal texts room[call_9] in the expected
// calls have to change along with it.
constexpr char kRoom[] = "call_9";
// Long enough that no connectivity probe runs during the tests.
constexpr int kNoProbe = 3600 * 1000;

// Plain int copies of the enum values, so that arg() can write them as numbers into the expected
// call texts.
constexpr int kScreen = zentra::kScreenCaptureSourceTypeScreen;
constexpr int kWindow = zentra::kScreenCaptureSourceTypeWindow;

// These are the English catalogue texts and are compared word for word, so they hold only with the
// translators that initTestCase() installs.
const QString kGrabSharing = QStringLiteral("A screen is sharing. Please start sharing after the current session ends");
const QString kSomebodyShares = QStringLiteral("A user in the room is screen-sharing");
const QString kSwitchSharing = QStringLiteral("You are sharing a screen. Please stop it and try again");
const QString kSettingsWhileSharing = QStringLiteral("You need to stop screen sharing before going to Settings");
const QString kNoCamera =
    QStringLiteral("Camera Access Not Enabled. Please go to Settings to turn on camera access");
const QString kNoMicrophone =
    QStringLiteral("Microphone Access Not Enabled. Please go to Settings to turn on microphone access");

using call_test::joinRtsAnswer;
using call_test::json;
using call_test::sentEnvelopes;
using call_test::sentEvents;

void settle()
{
    // Handling one event may post others, so a few rounds are made to let such chains run out.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        // processEvents() alone does not deliver a deleteLater() made outside a running event
        // loop, so these deletions are asked for by type. Tests that expect a popup to be gone
        // depend on it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// The app server's answer to the last request, as the engine delivers it.
void answerLast(int code)
{
    // The reply carries the request_id of the newest request, which ties the two together. With
    // several requests out, the older ones stay unanswered.
    const QList<QJsonObject> envelopes = sentEnvelopes();
    zentra_fake::FakeEngine *engine = zentra_fake::engine();
    // With no request or no engine nothing is delivered, and the test fails at its own later check
    // instead of crashing here.
    if (envelopes.isEmpty() || !engine)
        return;
    const std::string text = json({{"message_type", "return"},
                                   {"request_id", envelopes.last().value("request_id").toString()},
                                   {"code", code},
                                   {"message", "answer"},
                                   {"response", QJsonObject()}})
                                 .toStdString();
    // The callback holds its own copy of the text, so it does not depend on this function's
    // locals. The sender id is the app server's, as set in the build settings.
    engine->fireOnWorker([text](zentra::IRTCVideoEventHandler *handler, zentra_fake::Scratch &scratch) {
        handler->onMessageReceived(scratch.text(hux::build::kAppServerUid), scratch.text(text));
    });
}

QStringList visibleToastTexts()
{
    QStringList texts;
    // Toasts are windows of their own and not children of the widget under test, so they are
    // looked up through the application.
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *toast = qobject_cast<Toast *>(window);
        if (!toast || !toast->isVisible())
            continue;
        // A toast without its label adds an empty text, so it still shows up as an unexpected
        // entry instead of being skipped.
        const auto *label = toast->findChild<QLabel *>(QStringLiteral("lbl_text"));
        texts << (label ? label->text() : QString());
    }
    return texts;
}

void deleteToasts()
{
    // topLevelWidgets() returns a separate list, so deleting a toast does not disturb the loop
    // over it.
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (auto *toast = qobject_cast<Toast *>(window))
            delete toast;
    }
}

bool sessionRegistered()
{
    // The registry reports a missing component by throwing std::out_of_range, which is turned into
    // a plain answer here. Other exceptions pass through.
    try {
        hux::ComponentRegistry::instance().getComponent(HUX_COMPONENT_KEY(hux::SessionBase));
        return true;
    } catch (const std::out_of_range &) {
        return false;
    }
}

std::vector<zentra_fake::Device> devices(const QStringList &deviceIds)
{
    std::vector<zentra_fake::Device> out;
    // An id c1 becomes a device named "Device c1". The device list test expects these names in the
    // popup.
    for (const QString &id : deviceIds)
        out.push_back({("Device " + id).toStdString(), id.toStdString(), true});
    return out;
}

QStringList callsSince(int from, const std::string &prefix)
{
    QStringList found;
    const std::vector<std::string> all = zentra_fake::calls();
    // `from` is a callCount() taken before the action, so earlier calls are left out. A value of
    // -1 turns into a huge index, the loop does not run and the result is empty.
    for (std::size_t i = static_cast<std::size_t>(from); i < all.size(); ++i) {
        if (all[i].compare(0, prefix.size(), prefix) == 0)
            found << QString::fromStdString(all[i]);
    }
    return found;
}

int callCount()
{
    return static_cast<int>(zentra_fake::calls().size());
}

uint32_t pixelFor(intptr_t id)
{
    // Builds an opaque colour from the id: red is the low byte of id * 40, green is fixed at 0x33
    // and blue is the low byte of the id. Id 1 gives 0xff283301.
    return 0xff000000u | static_cast<uint32_t>((id * 40) & 0xff) << 16 | 0x3300u | static_cast<uint32_t>(id & 0xff);
}

// Screens and windows in the order the engine lists them, each with its own
// thumbnail colour.
void offerSources(int screens, const QStringList &windows)
{
    // Screens get the ids 0, 1, 2 and so on, windows count up from 0x4000, so the two kinds do not
    // share ids in these tests. The call replaces the earlier list, and tests make it before they
    // build a picker.
    std::vector<zentra_fake::Source> sources;
    for (int i = 0; i < screens; ++i) {
        sources.push_back({zentra::kScreenCaptureSourceTypeScreen, i, "Screen " + std::to_string(i)});
        zentra_fake::setThumbnail(zentra::kScreenCaptureSourceTypeScreen, i, 160, 90, pixelFor(i));
    }
    for (int i = 0; i < windows.size(); ++i) {
        const intptr_t id = 0x4000 + i;
        sources.push_back({zentra::kScreenCaptureSourceTypeWindow, id, windows.at(i).toStdString()});
        zentra_fake::setThumbnail(zentra::kScreenCaptureSourceTypeWindow, id, 160, 90, pixelFor(id));
    }
    zentra_fake::setScreenSources(sources);
}

ShareViewContainer *container(QWidget *picker, const char *name)
{
    // Gives null when there is no such container; thumbnailsInGridOrder() accepts that and returns
    // an empty list.
    return picker->findChild<ShareViewContainer *>(QString::fromLatin1(name));
}

// The thumbnails of a container row by row, as the grid holds them.
QList<ShareViewWnd *> thumbnailsInGridOrder(ShareViewContainer *views)
{
    // The order is read from the layout cell by cell, because findChildren() follows the order of
    // creation and would not prove where a thumbnail stands.
    QList<ShareViewWnd *> found;
    auto *grid = views ? views->findChild<QGridLayout *>() : nullptr;
    if (!grid)
        return found;
    for (int row = 0; row < grid->rowCount(); ++row) {
        for (int column = 0; column < grid->columnCount(); ++column) {
            QLayoutItem *item = grid->itemAtPosition(row, column);
            // Empty cells, such as the rest of a row that is not full, are skipped. A widget of
            // another type becomes a null entry, so it is not lost silently.
            if (item && item->widget())
                found << qobject_cast<ShareViewWnd *>(item->widget());
        }
    }
    return found;
}

QStringList titles(const QList<ShareViewWnd *> &views)
{
    // A null entry gets a text of its own, so a wrong widget in the grid shows up in the failure
    // message by its place.
    QStringList out;
    for (const ShareViewWnd *view : views)
        out << (view ? view->title() : QStringLiteral("(not a thumbnail)"));
    return out;
}

ShareViewWnd *firstThumbnail(QWidget *picker, const char *containerName)
{
    const QList<ShareViewWnd *> views = thumbnailsInGridOrder(container(picker, containerName));
    // Null stands for an empty container, which is why the callers verify the result before they
    // click on it.
    return views.isEmpty() ? nullptr : views.first();
}

QImage iconImage(const QIcon &icon)
{
    // One size and one pixel format for both sides, so that comparing two images compares their
    // pixels.
    return icon.pixmap(QSize(22, 22)).toImage().convertToFormat(QImage::Format_ARGB32);
}

bool showsIcon(const QPushButton *button, const char *path)
{
    const QImage expected = iconImage(QIcon(QString::fromLatin1(path)));
    // A wrong resource path gives a null image. Without the first test, a missing picture would
    // match a button that has no icon.
    return !expected.isNull() && iconImage(button->icon()) == expected;
}

QPushButton *button(QWidget *window, const QString &name)
{
    return window->findChild<QPushButton *>(name);
}

void sendMouse(QWidget *target, QEvent::Type type, const QPoint &local, const QPoint &global,
               Qt::MouseButton button, Qt::MouseButtons buttons)
{
    // Built by hand because the dragging test has to choose the local and the global position
    // independently of each other.
    QMouseEvent event(type, QPointF(local), QPointF(local), QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace

// The tests share one joined room but not their settings: init() puts the fake and CallState back
// before each test and each data row, and cleanup() removes leftover popups and toasts.
class TestVideoCallShareWidget : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void pickerListsScreensThenWindows_data();
    void pickerListsScreensThenWindows();
    void pickerLayout();
    void pickerIsDarkWithReadableTitles();
    void pressWhileSomebodyShares_data();
    void pressWhileSomebodyShares();
    void grantedShareStartsTheCapture_data();
    void grantedShareStartsTheCapture();
    void refusedShareKeepsThePickerOpen_data();
    void refusedShareKeepsThePickerOpen();
    void secondPressWaitsForTheAnswer();
    void closeButtonRejects();
    void grantAfterThePickerClosed_data();
    void grantAfterThePickerClosed();

    void barCamera_data();
    void barCamera();
    void barMicrophone_data();
    void barMicrophone();
    void barButtons_data();
    void barButtons();
    void barIconsFollowUpdates();
    void barStopSharingFitsItsPill_data();
    void barStopSharingFitsItsPill();
    void barDragging();
    void barDeviceLists_data();
    void barDeviceLists();
    void barSharePreference_data();
    void barSharePreference();
    void keyboardAndNames_data();
    void keyboardAndNames();

private:
    QTranslator m_common;
    QTranslator m_videocall;
    // Held for the whole run, since the session is given this server's address once and is not
    // created again.
    std::unique_ptr<CannedHttpServer> m_server;
};

void TestVideoCallShareWidget::initTestCase()
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    QVERIFY(hux::loadCatalogue(m_common, QStringLiteral("common"), QStringLiteral(":/translations"), english));
    QVERIFY(hux::loadCatalogue(m_videocall, QStringLiteral("videocall"), QStringLiteral(":/videocall_translations"),
                               english));
    QCoreApplication::installTranslator(&m_common);
    QCoreApplication::installTranslator(&m_videocall);

    // The server has to listen and have its answer ready before the session gets its address and
    // joinScene() runs.
    m_server = std::make_unique<CannedHttpServer>();
    QVERIFY(m_server->listen());
    m_server->answerPosts({200, "OK", joinRtsAnswer()});
    AppDataStore::instance().setLoginToken(kLoginToken);

    // Nothing may have been registered before, so that the session found under this key later is
    // the one made here.
    QVERIFY(!sessionRegistered());
    auto session = std::make_shared<hux::SessionBase>(m_server->url(), kNoProbe);
    session->setUserId(kLocalUser);
    session->setLoginToken(kLoginToken);
    hux::ComponentRegistry::instance().registerComponent(HUX_COMPONENT_KEY(hux::SessionBase), session);

    zentra_fake::reset();
    // joinScene() reports through a callback, so the test waits for it. The exact count 1 also
    // shows that it did not report twice by then.
    int ready = 0;
    videocall::joinScene([&ready] { ++ready; });
    QTRY_COMPARE(ready, 1);
    // The scene has to be ready before the wrapper is set up and the room joined. A result of 0
    // means the join was accepted.
    VideoCallRtcEngineWrap::instance().setUp();
    QCOMPARE(VideoCallRtcEngineWrap::instance().joinRoom(kRoom, kLocalUser, "tok"), 0);
}

void TestVideoCallShareWidget::init()
{
    // The reset clears the fake's records but the engine and the room from initTestCase() stay in
    // use. The expected calls on room[call_9] rely on that.
    zentra_fake::reset();
    // The current camera is the second of its list and the current microphone the first of its
    // own. These are the entries the device lists must show as checked.
    zentra_fake::setCameras(devices({"c1", "c2"}), "c2");
    zentra_fake::setMicrophones(devices({"m1", "m2"}), "m1");
    // One screen and one window are enough for most tests; those that need more call
    // offerSources() again before they build the picker.
    offerSources(1, {"Editor"});

    // The shared object is overwritten in place, so no sharer, mute flag or share preference
    // carries over from the test before.
    CallState::instance() = CallState();
    CallState &state = CallState::instance();
    state.local_user_id = kLocalUser;
    state.user_name = "Me";
    state.room_id = kRoom;
    state.room_info.room_id = kRoom;
}

void TestVideoCallShareWidget::cleanup()
{
    // Closes popups that a failed test left open, so they cannot cover or confuse the next one.
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (qobject_cast<PopupArrowWidget *>(window))
            window->close();
    }
    // A toast still on screen would appear in the next test's visibleToastTexts(), so these are
    // deleted at once, whatever time they have left.
    deleteToasts();
    settle();
}

// The engine goes before the program's statics do.
void TestVideoCallShareWidget::cleanupTestCase()
{
    // The wrapper is taken down first, then the room is left and then the scene. The final
    // settle() delivers what these steps posted while the application object still exists.
    VideoCallRtcEngineWrap::instance().tearDown();
    VideoCallRtcEngineWrap::instance().leaveRoom();
    videocall::leaveScene();
    settle();
}

// ---- Picker ------------------------------------------------------------------

void TestVideoCallShareWidget::pickerListsScreensThenWindows_data()
{
    QTest::addColumn<int>("screens");
    QTest::addColumn<QStringList>("windows");
    // The fake names its screens "Screen 0" and so on, but the picker numbers them itself as
    // "Desktop 1" upwards. Windows keep the names they come with.
    QTest::addColumn<QStringList>("screenTitles");

    QTest::newRow("two screens, three windows")
        << 2 << QStringList{"Editor", "Terminal", "Browser"} << QStringList{"Desktop 1", "Desktop 2"};
    QTest::newRow("five windows fill a second row")
        << 1 << QStringList{"w1", "w2", "w3", "w4", "w5"} << QStringList{"Desktop 1"};
    QTest::newRow("screens only") << 3 << QStringList() << QStringList{"Desktop 1", "Desktop 2", "Desktop 3"};
}

void TestVideoCallShareWidget::pickerListsScreensThenWindows()
{
    QFETCH(int, screens);
    QFETCH(QStringList, windows);
    QFETCH(QStringList, screenTitles);
    offerSources(screens, windows);

    // The picker is never shown in this test, so the lists have to be complete once the
    // constructor returns.
    VideoCallShareWidget picker;
    const QList<ShareViewWnd *> screenViews = thumbnailsInGridOrder(container(&picker, "screen_views"));
    const QList<ShareViewWnd *> windowViews = thumbnailsInGridOrder(container(&picker, "window_views"));
    QCOMPARE(titles(screenViews), screenTitles);
    QCOMPARE(titles(windowViews), windows);

    // Four to a row: the fifth window opens the second row.
    auto *grid = container(&picker, "window_views")->findChild<QGridLayout *>();
    QVERIFY(grid);
    for (int i = 0; i < windows.size(); ++i) {
        // Window 4, the fifth, belongs at row 4 / 4 = 1 and column 4 % 4 = 0.
        QLayoutItem *item = grid->itemAtPosition(i / 4, i % 4);
        QVERIFY(item && item->widget() == windowViews.at(i));
    }

    // One thumbnail per source, asked for at 160 x 90, screens before windows.
    const QStringList thumbnails = callsSince(0, "getThumbnail(");
    // The expected calls are built in order and compared as a whole, so a missing, doubled or
    // misplaced request fails. Reading the record from 0 works because init() has just reset it.
    QStringList expected;
    for (int i = 0; i < screens; ++i)
        expected << QStringLiteral("getThumbnail(%1,%2,160,90)").arg(kScreen).arg(i);
    // arg() writes the id in decimal, so the first window is expected as 16384 and the second as
    // 16385.
    for (int i = 0; i < windows.size(); ++i)
        expected << QStringLiteral("getThumbnail(%1,%2,160,90)").arg(kWindow).arg(0x4000 + i);
    QCOMPARE(thumbnails, expected);

    // Each thumbnail shows its own source's picture inside the frame.
    const QList<QPair<ShareViewWnd *, intptr_t>> probes = {{screenViews.value(0), 0},
                                                           {windowViews.value(0, nullptr), 0x4000}};
    for (const auto &probe : probes) {
        // In the row without windows, value() gives null for the window probe, and there is
        // nothing to look at.
        if (!probe.first)
            continue;
        const QImage image = probe.first->grab().toImage();
        // The picture starts 4 pixels inside the thumbnail, so (84, 49) is the middle of its 160 x
        // 90 area, well away from the frame.
        QCOMPARE(image.pixel(4 + 80, 4 + 45), static_cast<QRgb>(pixelFor(probe.second)));
    }
}

void TestVideoCallShareWidget::pickerLayout()
{
    VideoCallShareWidget picker;
    QVERIFY(picker.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(picker.size(), QSize(800, 500));
    QCOMPARE(picker.minimumSize(), QSize(800, 500));

    auto *heading = picker.findChild<QLabel *>(QStringLiteral("lbl_info"));
    QVERIFY(heading);
    QCOMPARE(heading->text(), QStringLiteral("Desktop and windows"));

    auto *tabs = picker.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QVERIFY(tabs);
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Desktop"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("Window"));
    QCOMPARE(tabs->widget(0)->objectName(), QStringLiteral("screenScrollArea"));
    QCOMPARE(tabs->widget(1)->objectName(), QStringLiteral("windowScrollArea"));
    // isAncestorOf() is used because a scroll area puts its viewport between itself and the
    // content, so the container is not its direct child.
    QVERIFY(tabs->widget(0)->isAncestorOf(container(&picker, "screen_views")));
    QVERIFY(tabs->widget(1)->isAncestorOf(container(&picker, "window_views")));
    // The containers are as wide as the picker itself, which is 800.
    QCOMPARE(container(&picker, "screen_views")->minimumWidth(), 800);
    QCOMPARE(container(&picker, "window_views")->minimumWidth(), 800);
}

// Regression: the grids inside the scroll areas painted the light window
// colour, so the white window titles stood on grey; the tab bar drew a light
// base line over the tab that is not selected.
void TestVideoCallShareWidget::pickerIsDarkWithReadableTitles()
{
    // Two windows, and the window tab is selected next, because the titles to be measured stand
    // under the window thumbnails.
    offerSources(1, {"Editor", "Terminal"});
    VideoCallShareWidget picker;
    picker.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(1);
    picker.show();
    // The picture is taken after the window is on screen, when the layout has its final positions.
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    const QImage shot = picker.grab().toImage();
    const QRgb dark = qRgb(0x1d, 0x21, 0x29);

    ShareViewWnd *window = firstThumbnail(&picker, "window_views");
    QVERIFY(window);
    // The screenshot covers the whole picker, so the thumbnail's corner is turned into picker
    // coordinates before pixels are read.
    const QPoint thumb = window->mapTo(&picker, QPoint(0, 0));
    // The body: beside and below the thumbnails.
    QCOMPARE(shot.pixel(thumb.x() - 8, thumb.y() + 60), dark);
    QCOMPARE(shot.pixel(picker.width() / 2, picker.height() - 30), dark);
    // The title row of the thumbnail is the grid's background around the white title.
    const QRect titleRow(thumb + QPoint(0, 106), QSize(168, 22));
    // Counts light pixels in the title row. At least one must exist, or the title cannot be seen.
    // Fewer than a quarter, here 168 * 22 / 4 = 924, may exist, or the background itself is light.
    int light = 0;
    for (int x = titleRow.left(); x <= titleRow.right(); ++x) {
        for (int y = titleRow.top(); y <= titleRow.bottom(); ++y) {
            if (qGray(shot.pixel(x, y)) > 200)
                ++light;
        }
    }
    QVERIFY2(light > 0 && light < titleRow.width() * titleRow.height() / 4, qPrintable(QString::number(light)));

    // Nothing light across the top of the tab that is not selected (its
    // text and underline sit lower).
    auto *bar = picker.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->tabBar();
    // Tab 1 was selected above, so tab 0 is the one that is not. tabRect() is relative to the tab
    // bar and is moved into picker coordinates.
    const QRect unselected = bar->tabRect(0).translated(bar->mapTo(&picker, QPoint(0, 0)));
    // Looks at every seventh column, leaving out two pixels at each side, and from 3 pixels above
    // the tab's top edge to 3 below it, where a base line would run.
    for (int x = unselected.left() + 2; x < unselected.right() - 2; x += 7) {
        for (int y = unselected.top() - 3; y <= unselected.top() + 3; ++y)
            QVERIFY2(qGray(shot.pixel(x, y)) < 110, qPrintable(QStringLiteral("light at %1,%2").arg(x).arg(y)));
    }
}

void TestVideoCallShareWidget::pressWhileSomebodyShares_data()
{
    QTest::addColumn<QString>("sharer");
    QTest::addColumn<bool>("asks");

    // Only another user's id stops the press inside the picker. With no sharer, or with the local
    // user recorded, the request goes out and the server decides.
    QTest::newRow("another user shares: refused here") << QString(kOtherUser) << false;
    QTest::newRow("nobody shares") << QString() << true;
    QTest::newRow("the local user is the recorded sharer") << QString(kLocalUser) << true;
}

void TestVideoCallShareWidget::pressWhileSomebodyShares()
{
    QFETCH(QString, sharer);
    QFETCH(bool, asks);
    CallState::instance().room_info.share_user_id = sharer.toStdString();

    VideoCallShareWidget picker;
    picker.show();
    ShareViewWnd *screen = firstThumbnail(&picker, "screen_views");
    QVERIFY(screen);
    QTest::mouseClick(screen, Qt::LeftButton);
    // Gives a request or a toast time to appear, so that the checks for an empty list mean
    // something.
    settle();

    QCOMPARE(sentEvents(), asks ? QStringList{"videocallStartShareScreen"} : QStringList());
    QCOMPARE(visibleToastTexts(), asks ? QStringList() : QStringList{kGrabSharing});
    // The picker stays open in all three rows: a request that is merely sent does not close it,
    // since no answer was given here.
    QVERIFY(picker.isVisible());
}

void TestVideoCallShareWidget::grantedShareStartsTheCapture_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("capture");

    // The expected text stops after the empty list, so the arguments that follow are not part of
    // this check. The caller compares with startsWith().
    QTest::newRow("a screen") << "screen_views" << QStringLiteral("startScreenVideoCapture(%1,0,[],").arg(kScreen);
    QTest::newRow("a window") << "window_views"
                              << QStringLiteral("startScreenVideoCapture(%1,%2,[],").arg(kWindow).arg(0x4000);
}

// The whole modal run: exec() comes back Accepted once the app server
// granted the share and the capture was started.
void TestVideoCallShareWidget::grantedShareStartsTheCapture()
{
    QFETCH(QString, tab);
    QFETCH(QString, capture);

    VideoCallShareWidget picker;
    ShareViewWnd *item = firstThumbnail(&picker, tab.toLatin1().constData());
    QVERIFY(item);
    // Stays -1 if the click never happens. callsSince() then finds nothing and the count check
    // below fails.
    int from = -1;
    // A timer of 0 ms fires once exec() runs its event loop, so the click arrives while the dialog
    // is modal. The call count is taken just before it, to leave out the calls made while building
    // the picker.
    QTimer::singleShot(0, &picker, [&] {
        from = callCount();
        QTest::mouseClick(item, Qt::LeftButton);
        // The answer goes into a timer of its own, so that the click has been handled completely
        // before the grant arrives.
        QTimer::singleShot(0, &picker, [] { answerLast(200); });
    });
    // Gives up instead of hanging should the grant never be acted on.
    QTimer::singleShot(5000, &picker, &QDialog::reject);
    // Accepted can only come from the grant. The five second fallback ends the run as Rejected,
    // and this line then fails.
    QCOMPARE(picker.exec(), int(QDialog::Accepted));

    QCOMPARE(sentEvents(), QStringList{"videocallStartShareScreen"});
    // The grant also records the local user as sharer in the call state, which the picker and the
    // bar consult on later presses.
    QCOMPARE(CallState::instance().room_info.share_user_id, std::string(kLocalUser));
    QCOMPARE(CallState::instance().room_info.room_id, std::string(kRoom));

    const QStringList captures = callsSince(from, "startScreenVideoCapture(");
    QCOMPARE(captures.size(), 1);
    QVERIFY2(captures.first().startsWith(capture), qPrintable(captures.first()));
    // The screen is published exactly once, in the room that was joined at the start.
    const QStringList published = callsSince(from, "room[call_9].publishScreen(");
    QCOMPARE(published, QStringList{"room[call_9].publishScreen(3)"});
    // The system sound joins only once the picture runs.
    const int video = zentra_fake::indexOfCall("startScreenVideoCapture(");
    const int audio = zentra_fake::indexOfCall("startScreenAudioCapture()");
    // The positions in the call record prove the order. The video call must also lie after the
    // click, so an earlier one cannot satisfy the check.
    QVERIFY(video >= from && audio > video);
}

void TestVideoCallShareWidget::refusedShareKeepsThePickerOpen_data()
{
    QTest::addColumn<int>("code");
    // Two different codes lead to the same toast and the same open picker, so the handling does
    // not hang on one number.
    QTest::newRow("406") << 406;
    QTest::newRow("500") << 500;
}

void TestVideoCallShareWidget::refusedShareKeepsThePickerOpen()
{
    QFETCH(int, code);

    VideoCallShareWidget picker;
    picker.show();
    ShareViewWnd *screen = firstThumbnail(&picker, "screen_views");
    QVERIFY(screen);
    QTest::mouseClick(screen, Qt::LeftButton);
    // Registered before the answer, because it has to be in place when the message is printed. Qt
    // Test also fails the test if the message never comes.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("sharing error: %1").arg(code)));
    answerLast(code);
    // The reply arrives through the event loop, so the check is repeated until the toast is there
    // or the time runs out.
    QTRY_COMPARE(visibleToastTexts(), QStringList{kSomebodyShares});

    QVERIFY(picker.isVisible());
    // Rejected is also the result of a dialog that has not ended, so it is the visibility check
    // above that shows the picker is still open.
    QCOMPARE(picker.result(), int(QDialog::Rejected));
    QCOMPARE(zentra_fake::countCalls("startScreenVideoCapture("), 0);
    QCOMPARE(zentra_fake::countCalls("startScreenAudioCapture("), 0);
    QVERIFY(CallState::instance().room_info.share_user_id.empty());

    // The user may try again from the same picker.
    ShareViewWnd *window = firstThumbnail(&picker, "window_views");
    QVERIFY(window);
    // The refusal has to clear the waiting state. If it did not, this second press would be
    // swallowed, as it is while an answer is still due.
    QTest::mouseClick(window, Qt::LeftButton);
    QCOMPARE(sentEvents(), (QStringList{"videocallStartShareScreen", "videocallStartShareScreen"}));
}

void TestVideoCallShareWidget::secondPressWaitsForTheAnswer()
{
    VideoCallShareWidget picker;
    picker.show();
    ShareViewWnd *screen = firstThumbnail(&picker, "screen_views");
    ShareViewWnd *window = firstThumbnail(&picker, "window_views");
    QVERIFY(screen && window);
    QTest::mouseClick(screen, Qt::LeftButton);
    // The first request has no answer yet, so this press must be ignored: one request stays in the
    // record, not two.
    QTest::mouseClick(window, Qt::LeftButton);
    settle();
    QCOMPARE(sentEvents(), QStringList{"videocallStartShareScreen"});

    // The grant goes to the source pressed first.
    answerLast(200);
    // The picker was opened with show() and not exec(), so its end is seen by its becoming hidden,
    // and the outcome is read from result().
    QTRY_VERIFY(!picker.isVisible());
    QCOMPARE(picker.result(), int(QDialog::Accepted));
    // The capture must name the screen that was pressed first, although the window was pressed
    // later and before the grant.
    const QStringList captures = callsSince(0, "startScreenVideoCapture(");
    QCOMPARE(captures.size(), 1);
    QVERIFY2(captures.first().startsWith(QStringLiteral("startScreenVideoCapture(%1,0,").arg(kScreen)),
             qPrintable(captures.first()));
}

void TestVideoCallShareWidget::closeButtonRejects()
{
    VideoCallShareWidget picker;
    auto *close = button(&picker, QStringLiteral("btn_close"));
    QVERIFY(close);
    // Queued so that it fires inside exec(); a click made before it would reach a dialog that is
    // not running yet.
    QTimer::singleShot(0, close, [close] { QTest::mouseClick(close, Qt::LeftButton); });
    // The fallback accepts, the opposite of the expected result, so a close button that does
    // nothing fails the test instead of passing by timeout.
    QTimer::singleShot(5000, &picker, &QDialog::accept);
    QCOMPARE(picker.exec(), int(QDialog::Rejected));

    QVERIFY(sentEvents().isEmpty());
    QCOMPARE(zentra_fake::countCalls("startScreenVideoCapture("), 0);
    QVERIFY(CallState::instance().room_info.share_user_id.empty());
}

void TestVideoCallShareWidget::grantAfterThePickerClosed_data()
{
    QTest::addColumn<bool>("destroyed");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("events");

    // A grant that comes too late is answered with an end request, so the server frees the share
    // again.
    const QStringList givenBack{"videocallStartShareScreen", "videocallEndShareScreen"};
    QTest::newRow("closed, then granted") << false << 200 << givenBack;
    QTest::newRow("destroyed, then granted") << true << 200 << givenBack;
    // A refusal took nothing, so there is nothing to give back and no end request may follow.
    QTest::newRow("closed, then refused") << false << 406 << QStringList{"videocallStartShareScreen"};
}

// Closing the picker while the request is out must not leave the room's one
// share taken by a user who shares nothing.
void TestVideoCallShareWidget::grantAfterThePickerClosed()
{
    QFETCH(bool, destroyed);
    QFETCH(int, code);
    QFETCH(QStringList, events);

    // Held by pointer so that one row can destroy the picker while its request is still out.
    auto picker = std::make_unique<VideoCallShareWidget>();
    picker->show();
    ShareViewWnd *screen = firstThumbnail(picker.get(), "screen_views");
    QVERIFY(screen);
    QTest::mouseClick(screen, Qt::LeftButton);
    QTest::mouseClick(button(picker.get(), QStringLiteral("btn_close")), Qt::LeftButton);
    QVERIFY(!picker->isVisible());
    // In this row the answer finds no picker object at all, and the share still has to be given
    // back.
    if (destroyed)
        picker.reset();

    answerLast(code);
    settle();
    QCOMPARE(sentEvents(), events);
    QCOMPARE(zentra_fake::countCalls("startScreenVideoCapture("), 0);
    // Even after a grant, the local user must not stay recorded as sharer, and no capture may have
    // started.
    QVERIFY(CallState::instance().room_info.share_user_id.empty());
    // With the picker gone, a refusal is silent, whereas the same code 406 shows a toast while the
    // picker is open.
    QVERIFY(visibleToastTexts().isEmpty());
}

// ---- Toolbar -------------------------------------------------------------------

void TestVideoCallShareWidget::barCamera_data()
{
    QTest::addColumn<bool>("cameraOff");
    QTest::addColumn<QStringList>("cameras");
    QTest::addColumn<bool>("offAfter");
    QTest::addColumn<QStringList>("engineCalls");
    QTest::addColumn<QStringList>("toasts");

    const QStringList switchOff{"room[call_9].unpublishStream(2)", "stopVideoCapture()"};
    QTest::newRow("switch off") << false << QStringList{"c1"} << true << switchOff << QStringList();
    // Switching off must work without a camera, for example after it was unplugged. Only switching
    // on needs one.
    QTest::newRow("switch off without any camera") << false << QStringList() << true << switchOff << QStringList();
    QTest::newRow("switch on") << true << QStringList{"c1"} << false
                               << QStringList{"room[call_9].publishStream(2)", "startVideoCapture()"}
                               << QStringList();
    // The switch is refused: the camera stays off, the engine is not called and the user sees the
    // reason.
    QTest::newRow("switch on without any camera")
        << true << QStringList() << true << QStringList() << QStringList{kNoCamera};
}

void TestVideoCallShareWidget::barCamera()
{
    QFETCH(bool, cameraOff);
    QFETCH(QStringList, cameras);
    QFETCH(bool, offAfter);
    QFETCH(QStringList, engineCalls);
    QFETCH(QStringList, toasts);
    // value(0) gives an empty string for an empty list, so the row without cameras has no current
    // device either.
    zentra_fake::setCameras(devices(cameras), cameras.value(0).toStdString());
    CallState::instance().camera_off = cameraOff;

    ShareButtonBar bar;
    // The argument means "on", while the call state stores "off", hence the negation. It brings
    // the icon in line with the row's state before the press.
    bar.updateCameraButton(!cameraOff);
    QSignalSpy share(&bar, &ShareButtonBar::sigShareStateChanged);
    QSignalSpy setting(&bar, &ShareButtonBar::sigOpenSetting);
    const int from = callCount();
    QTest::mouseClick(button(&bar, QStringLiteral("btn_camera")), Qt::LeftButton);
    settle();

    // Calls are collected by group: room calls first, then starts, then stops. The comparison
    // therefore proves which calls were made and how often, but not that the room call came before
    // the capture call.
    QStringList made = callsSince(from, "room[");
    made << callsSince(from, "startVideoCapture(") << callsSince(from, "stopVideoCapture(");
    QCOMPARE(made, engineCalls);
    QCOMPARE(CallState::instance().camera_off, offAfter);
    QVERIFY(showsIcon(button(&bar, QStringLiteral("btn_camera")),
                      offAfter ? ":/img/videocall_camera_off" : ":/img/videocall_camera_on"));
    QCOMPARE(visibleToastTexts(), toasts);
    // The camera button deals with the engine itself and must raise neither of the signals meant
    // for sharing or settings.
    QCOMPARE(share.count() + setting.count(), 0);
}

void TestVideoCallShareWidget::barMicrophone_data()
{
    QTest::addColumn<bool>("micMuted");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<bool>("mutedAfter");
    QTest::addColumn<QStringList>("engineCalls");
    QTest::addColumn<QStringList>("toasts");

    const QStringList switchOff{"room[call_9].unpublishStream(1)", "stopAudioCapture()"};
    QTest::newRow("mute") << false << true << true << switchOff << QStringList();
    // Muting does not test the microphone, so it works without a usable one. Unmuting does, and is
    // refused in the last row.
    QTest::newRow("mute without a usable microphone") << false << false << true << switchOff << QStringList();
    QTest::newRow("unmute") << true << true << false
                            << QStringList{"room[call_9].publishStream(1)", "startAudioCapture()"} << QStringList();
    QTest::newRow("unmute without a usable microphone")
        << true << false << true << QStringList() << QStringList{kNoMicrophone};
}

void TestVideoCallShareWidget::barMicrophone()
{
    QFETCH(bool, micMuted);
    QFETCH(bool, usable);
    QFETCH(bool, mutedAfter);
    QFETCH(QStringList, engineCalls);
    QFETCH(QStringList, toasts);
    // Both devices from init() stay listed but fail their test. This differs from the camera rows,
    // where the list itself is empty.
    if (!usable) {
        zentra_fake::setMicrophoneTestResult("m1", -1);
        zentra_fake::setMicrophoneTestResult("m2", -1);
    }
    CallState::instance().mic_muted = micMuted;

    ShareButtonBar bar;
    bar.updateMicButton(!micMuted);
    const int from = callCount();
    QTest::mouseClick(button(&bar, QStringLiteral("btn_mic")), Qt::LeftButton);
    settle();

    QStringList made = callsSince(from, "room[");
    made << callsSince(from, "startAudioCapture(") << callsSince(from, "stopAudioCapture(");
    // As with the camera, the calls are grouped by kind before they are compared, so the order
    // between the groups is not checked.
    QCOMPARE(made, engineCalls);
    QCOMPARE(CallState::instance().mic_muted, mutedAfter);
    QVERIFY(showsIcon(button(&bar, QStringLiteral("btn_mic")),
                      mutedAfter ? ":/img/videocall_mic_off" : ":/img/videocall_mic_on"));
    QCOMPARE(visibleToastTexts(), toasts);
}

void TestVideoCallShareWidget::barButtons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sharer");
    QTest::addColumn<QString>("toast");
    // -1 no sigShareStateChanged, else its argument.
    QTest::addColumn<int>("shareSignal");
    QTest::addColumn<bool>("settingSignal");

    const QString me = kLocalUser;
    const QString other = kOtherUser;
    // The share button shows the same toast whoever is sharing, the local user or another. Only an
    // empty sharer lets the signal out.
    QTest::newRow("share while sharing") << "btn_share" << me << kSwitchSharing << -1 << false;
    QTest::newRow("share while another user shares") << "btn_share" << other << kSwitchSharing << -1 << false;
    QTest::newRow("share with nobody sharing") << "btn_share" << QString() << QString() << 1 << false;
    // The settings button looks at who shares: it is held back only while the local user is the
    // sharer, and another user's share does not matter.
    QTest::newRow("settings while sharing") << "btn_setting" << me << kSettingsWhileSharing << -1 << false;
    QTest::newRow("settings while another user shares") << "btn_setting" << other << QString() << -1 << true;
    QTest::newRow("settings with nobody sharing") << "btn_setting" << QString() << QString() << -1 << true;
    // The stop button raises the same signal as the share button, with false instead of true.
    QTest::newRow("stop sharing") << "btn_end" << me << QString() << 0 << false;
    QTest::newRow("statistics: no action") << "btn_data" << me << QString() << -1 << false;
    QTest::newRow("beautify: no action") << "btn_beauty" << me << QString() << -1 << false;
}

void TestVideoCallShareWidget::barStopSharingFitsItsPill_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("English") << QStringLiteral("en_US");
    QTest::newRow("Chinese") << QStringLiteral("zh_CN");
}

// Regression: "Stop Sharing" was wider than its 72 px pill and was cut at
// both ends.
void TestVideoCallShareWidget::barStopSharingFitsItsPill()
{
    QFETCH(QString, language);
    // The translator installed last is asked first, so it takes precedence over the English one
    // from initTestCase() while the bar is built.
    QTranslator videocall;
    QVERIFY(hux::loadCatalogue(videocall, QStringLiteral("videocall"), QStringLiteral(":/videocall_translations"),
                               QLocale(language)));
    QCoreApplication::installTranslator(&videocall);
    // Built between install and remove, so that the bar takes its texts from the language of this
    // row.
    ShareButtonBar bar;
    QCoreApplication::removeTranslator(&videocall);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));

    QPushButton *end = button(&bar, QStringLiteral("btn_end"));
    // The pill may grow with a longer text but not shrink below 72 pixels, while its height is
    // fixed.
    QVERIFY(end->width() >= 72);
    QCOMPARE(end->height(), 28);
    // The white text stays clear of the pill's rounded ends.
    const QImage shot = end->grab().toImage();
    // The start values lie outside the picture, so the first light pixel sets both. If none is
    // found, `right` stays -1 and the next check fails.
    int left = shot.width();
    int right = -1;
    for (int x = 0; x < shot.width(); ++x) {
        for (int y = 0; y < shot.height(); ++y) {
            if (qGray(shot.pixel(x, y)) > 200) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    QVERIFY(right > left);
    // Keeps 8 columns free at each end. In a pill of 72 pixels the text may reach from column 8 to
    // column 63, which leaves 64 to 71 empty.
    QVERIFY2(left >= 8 && right <= shot.width() - 9,
             qPrintable(QStringLiteral("text %1..%2 in %3 px").arg(left).arg(right).arg(shot.width())));
    // And the bar still holds the whole row.
    QVERIFY(bar.rect().contains(QRect(end->mapTo(&bar, QPoint(0, 0)), end->size())));
}

void TestVideoCallShareWidget::barButtons()
{
    QFETCH(QString, name);
    QFETCH(QString, sharer);
    QFETCH(QString, toast);
    QFETCH(int, shareSignal);
    QFETCH(bool, settingSignal);
    // Set before the press, because the share and settings buttons decide by the recorded sharer.
    CallState::instance().room_info.share_user_id = sharer.toStdString();

    ShareButtonBar bar;
    QSignalSpy share(&bar, &ShareButtonBar::sigShareStateChanged);
    QSignalSpy setting(&bar, &ShareButtonBar::sigOpenSetting);
    QPushButton *pressed = button(&bar, name);
    QVERIFY(pressed);
    // Taken after the bar is built, so that calls made by its constructor do not count against the
    // button.
    const int from = callCount();
    QTest::mouseClick(pressed, Qt::LeftButton);
    settle();

    QCOMPARE(visibleToastTexts(), toast.isEmpty() ? QStringList() : QStringList{toast});
    // -1 in the data means no signal at all. For 0 or 1 exactly one signal is expected, and its
    // argument is compared only then, since first() needs an entry.
    QCOMPARE(share.count(), shareSignal < 0 ? 0 : 1);
    if (shareSignal >= 0)
        QCOMPARE(share.first().first().toBool(), shareSignal == 1);
    QCOMPARE(setting.count(), settingSignal ? 1 : 0);
    // None of these buttons acts on the engine or the server by itself.
    QCOMPARE(callCount(), from);
    QVERIFY(sentEvents().isEmpty());
}

void TestVideoCallShareWidget::barIconsFollowUpdates()
{
    ShareButtonBar bar;
    QCOMPARE(bar.size(), QSize(535, 49));
    QVERIFY(bar.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(bar.windowFlags() & Qt::FramelessWindowHint);
    QPushButton *camera = button(&bar, QStringLiteral("btn_camera"));
    QPushButton *mic = button(&bar, QStringLiteral("btn_mic"));
    QVERIFY(camera && mic);
    // If both pictures looked alike, the icon checks below would pass with the wrong one.
    QVERIFY(iconImage(QIcon(":/img/videocall_camera_on")) != iconImage(QIcon(":/img/videocall_camera_off")));

    // Camera and microphone get opposite values, so an update that reached the wrong button would
    // be noticed. Then both are swapped.
    bar.updateCameraButton(false);
    bar.updateMicButton(true);
    QVERIFY(showsIcon(camera, ":/img/videocall_camera_off"));
    QVERIFY(showsIcon(mic, ":/img/videocall_mic_on"));
    bar.updateCameraButton(true);
    bar.updateMicButton(false);
    QVERIFY(showsIcon(camera, ":/img/videocall_camera_on"));
    QVERIFY(showsIcon(mic, ":/img/videocall_mic_off"));
    // The icons are all they change.
    QVERIFY(!CallState::instance().camera_off);
    // The microphone icon now shows "off" while the call state still says it is not muted: these
    // updates only draw, and the caller has to keep both in step.
    QVERIFY(!CallState::instance().mic_muted);

    // The three arrows sit in the upper right corner of their buttons.
    for (const QString &name : {QStringLiteral("btn_camera"), QStringLiteral("btn_mic"), QStringLiteral("btn_share")}) {
        QPushButton *owner = button(&bar, name);
        QPushButton *arrow = button(&bar, name + QStringLiteral("_arrow"));
        QVERIFY(owner && arrow);
        // The arrow is a child of its button, so its geometry is relative to the button and it
        // moves along with it.
        QCOMPARE(arrow->parentWidget(), owner);
        // The 12 x 12 arrow starts 18 pixels from the right edge, which leaves 18 - 12 = 6 pixels
        // free beside it, and 8 above.
        QCOMPARE(arrow->geometry(), QRect(owner->width() - 18, 8, 12, 12));
    }
}

void TestVideoCallShareWidget::barDragging()
{
    ShareButtonBar bar;
    bar.show();
    bar.move(100, 100);
    QCOMPARE(bar.pos(), QPoint(100, 100));

    // The bar stands at (100, 100), so a press at global (120, 110) holds it at the offset (20,
    // 10). The moves that follow keep this offset.
    sendMouse(&bar, QEvent::MouseButtonPress, {20, 10}, {120, 110}, Qt::LeftButton, Qt::LeftButton);
    sendMouse(&bar, QEvent::MouseMove, {320, 200}, {420, 300}, Qt::NoButton, Qt::LeftButton);
    // The new place is the global position less the offset: (420 - 20, 300 - 10) = (400, 290).
    QCOMPARE(bar.pos(), QPoint(400, 290));
    sendMouse(&bar, QEvent::MouseMove, {50, 50}, {470, 340}, Qt::NoButton, Qt::LeftButton);
    // Again global less offset: (470 - 20, 340 - 10) = (450, 330). Working from the local position
    // (50, 50) would give (430, 330), so the global one has to be used.
    QCOMPARE(bar.pos(), QPoint(450, 330));
    sendMouse(&bar, QEvent::MouseButtonRelease, {50, 50}, {470, 340}, Qt::LeftButton, Qt::NoButton);

    // Moving without the button held leaves the bar where it is.
    sendMouse(&bar, QEvent::MouseMove, {10, 10}, {10, 10}, Qt::NoButton, Qt::NoButton);
    // The release ended the drag, so this move without a pressed button has no effect.
    QCOMPARE(bar.pos(), QPoint(450, 330));
}

void TestVideoCallShareWidget::barDeviceLists_data()
{
    QTest::addColumn<QString>("arrowName");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("checked");
    QTest::addColumn<int>("pick");
    QTest::addColumn<QString>("engineCall");
    QTest::addColumn<bool>("isCameraList");

    // The entry to pick differs from the one already checked, so the click is a real change. c2 is
    // current in init(), and the row picks c1.
    QTest::newRow("cameras") << "btn_camera_arrow" << QStringList{"Device c1", "Device c2"} << 1 << 0
                             << "video.setVideoCaptureDevice(c1)" << true;
    QTest::newRow("microphones") << "btn_mic_arrow" << QStringList{"Device m1", "Device m2"} << 0 << 1
                                 << "audio.setAudioCaptureDevice(m2)" << false;
}

void TestVideoCallShareWidget::barDeviceLists()
{
    QFETCH(QString, arrowName);
    QFETCH(QStringList, names);
    QFETCH(int, checked);
    QFETCH(int, pick);
    QFETCH(QString, engineCall);
    QFETCH(bool, isCameraList);

    ShareButtonBar bar;
    bar.show();
    QPushButton *arrow = button(&bar, arrowName);
    QVERIFY(arrow);
    QVERIFY(showsIcon(arrow, ":/img/videocall_down_arrow"));
    QTest::mouseClick(arrow, Qt::LeftButton);

    // The popup is a child of its arrow. The QPointer turns null when the popup is deleted, which
    // is how the end of the test sees that it is gone.
    QPointer<PopupArrowWidget> popup = arrow->findChild<PopupArrowWidget *>();
    QVERIFY(popup);
    QVERIFY(popup->isVisible());
    QVERIFY(showsIcon(arrow, ":/img/videocall_up_arrow"));
    // Centred above the arrow, pointing at it from 10 pixels above.
    const QPoint anchor = arrow->mapToGlobal(QPoint(0, 0));
    // The arrow is 12 pixels wide, so the popup's left edge lies at anchor.x() + 6 less half its
    // own width. Its bottom edge ends 10 pixels above the arrow.
    QCOMPARE(popup->pos(), QPoint(anchor.x() + arrow->width() / 2 - popup->width() / 2,
                                  anchor.y() - popup->height() - 10));

    const QList<QRadioButton *> choices = popup->findChildren<QRadioButton *>();
    QStringList shown;
    for (const QRadioButton *choice : choices)
        shown << choice->text();
    QCOMPARE(shown, names);
    for (int i = 0; i < choices.size(); ++i)
        QCOMPARE(choices.at(i)->isChecked(), i == checked);

    // Counted after the popup has opened, so only the calls caused by the choice are looked at.
    const int from = callCount();
    choices.at(pick)->click();
    QVERIFY(choices.at(pick)->isChecked());
    // The text up to the bracket is used as the prefix, so all calls of that function since the
    // click are collected. Exactly one may exist, and it must carry the id that was picked.
    QCOMPARE(callsSince(from, engineCall.section('(', 0, 0).toStdString() + "("), QStringList{engineCall});

    // A change of the device list leaves the open list stale: it goes away.
    VideoCallRtcEngineWrap &media = VideoCallRtcEngineWrap::instance();
    // First the signal of the other kind is sent: a change of microphones must not close the list
    // of cameras, and the reverse.
    if (isCameraList)
        emit media.sigUpdateAudioDevices();
    else
        emit media.sigUpdateVideoDevices();
    settle();
    QVERIFY2(popup, "closed by the other kind of device");
    // Now the signal of the list's own kind, which makes its entries out of date, so the popup has
    // to close.
    if (isCameraList)
        emit media.sigUpdateVideoDevices();
    else
        emit media.sigUpdateAudioDevices();
    settle();
    // settle() has run the deferred deletion by now, so a closed popup is also deleted, and the
    // arrow points down again.
    QVERIFY(!popup);
    QVERIFY(showsIcon(arrow, ":/img/videocall_down_arrow"));
}

void TestVideoCallShareWidget::barSharePreference_data()
{
    QTest::addColumn<int>("preference");
    QTest::addColumn<int>("pick");
    QTest::addColumn<QString>("engineCall");

    // The stored number is also the index in the list: 0 for clarity, 1 for fluency. Picking
    // fluency sends 640 x 360, picking clarity 1280 x 720, and the other arguments are equal in
    // both rows.
    QTest::newRow("clarity, pick fluency") << 0 << 1 << "setScreenVideoEncoderConfig(640,360,15,64,0,2)";
    QTest::newRow("fluency, pick clarity") << 1 << 0 << "setScreenVideoEncoderConfig(1280,720,15,64,0,2)";
}

void TestVideoCallShareWidget::barSharePreference()
{
    QFETCH(int, preference);
    QFETCH(int, pick);
    QFETCH(QString, engineCall);
    // Set before the bar is built and the list opened, so that the list can show the stored choice
    // as checked.
    CallState::instance().share_preference = preference;

    ShareButtonBar bar;
    bar.show();
    QPushButton *arrow = button(&bar, QStringLiteral("btn_share_arrow"));
    QVERIFY(arrow);
    QTest::mouseClick(arrow, Qt::LeftButton);
    QPointer<PopupArrowWidget> popup = arrow->findChild<PopupArrowWidget *>();
    QVERIFY(popup && popup->isVisible());

    const QList<QRadioButton *> choices = popup->findChildren<QRadioButton *>();
    QCOMPARE(choices.size(), 2);
    QCOMPARE(choices.at(0)->text(), QStringLiteral("Clarity preferred"));
    QCOMPARE(choices.at(1)->text(), QStringLiteral("Fluency preferred"));
    QCOMPARE(choices.at(0)->isChecked(), preference == 0);
    QCOMPARE(choices.at(1)->isChecked(), preference == 1);

    const int from = callCount();
    choices.at(pick)->click();
    // The choice takes effect at once: the encoder gets its new settings on the click, while the
    // popup is still open.
    QCOMPARE(callsSince(from, "setScreenVideoEncoderConfig("), QStringList{engineCall});
    QCOMPARE(CallState::instance().share_preference, pick);
    QVERIFY(choices.at(pick)->isChecked());
    // There are two entries, so 1 - pick is the other one, which must lose its mark.
    QVERIFY(!choices.at(1 - pick)->isChecked());

    // Device changes do not concern this list.
    emit VideoCallRtcEngineWrap::instance().sigUpdateVideoDevices();
    emit VideoCallRtcEngineWrap::instance().sigUpdateAudioDevices();
    settle();
    QVERIFY(popup);
    // Closed by hand here, since neither of the device signals did it. Closing also deletes the
    // popup and turns the arrow back.
    popup->close();
    settle();
    QVERIFY(!popup);
    QVERIFY(showsIcon(arrow, ":/img/videocall_down_arrow"));
}

void TestVideoCallShareWidget::keyboardAndNames_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China);
}

// The picker and the bar: Tab reaches each control once and each has a
// name; Escape closes the picker as its close button does.
void TestVideoCallShareWidget::keyboardAndNames()
{
    QFETCH(QLocale, locale);
    a11y_test::Catalogues catalogues(locale);
    offerSources(1, {"Editor"});
    {
        // Each picker lives in its own block, so it is destroyed before the next window is tested.
        VideoCallShareWidget picker;
        QString fault = a11y_test::pageFault(&picker);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        ShareViewWnd *screen = firstThumbnail(&picker, "screen_views");
        QVERIFY(screen);
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(screen);
        // Thumbnails carry the names of the sources, so the first one is asked separately whether
        // it tells assistive tools its name.
        QVERIFY(face && !face->text(QAccessible::Name).isEmpty());
    }
    {
        VideoCallShareWidget picker;
        picker.show();
        QVERIFY(QTest::qWaitForWindowExposed(&picker));
        // The spy is created before the key press, because it records only signals sent after it
        // exists.
        QSignalSpy finished(&picker, &QDialog::finished);
        QTest::keyClick(&picker, Qt::Key_Escape);
        // Exactly one signal: Escape must end the dialog once, not close it a second time along
        // another path.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
    }
    ShareButtonBar bar;
    const QString fault = a11y_test::pageFault(&bar);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    bar.updateMicButton(false);
    // The muted state is told in the description, so a user who cannot see the icon learns of it
    // too.
    QCOMPARE(QAccessible::queryAccessibleInterface(button(&bar, QStringLiteral("btn_mic")))
                 ->text(QAccessible::Description),
             QObject::tr("microphone_is_muted"));
    // tr() returns the key itself when there is no translation. Without this check, the comparison
    // above could pass with the bare key on both sides.
    QVERIFY(QObject::tr("microphone_is_muted") != QLatin1String("microphone_is_muted"));
}

// Creates the QApplication and runs the test slots. The moc output is included below because the
// class with Q_OBJECT has no header.
QTEST_MAIN(TestVideoCallShareWidget)
#include "tst_videocallsharewidget.moc"

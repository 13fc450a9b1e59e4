/*
 * Drives the call's video tiles and the two views that arrange them, with a fake engine that
 * records its calls as text. Each test row starts from a fresh engine, a joined room and a reset
 * call state, then builds a few tiles or a pool, gives them to a view and checks child widgets
 * found by object name. The grid and the focus view move the same tiles between their layouts, so
 * a tile's parent, visibility, size limits and painting state are shared between them. Layout work
 * that waits for the event loop is polled for; the other checks expect the effect as soon as the
 * call returns.
 */
#include "scenes/videocall/focus_video_view.h"
#include "scenes/videocall/normal_video_view.h"
#include "scenes/videocall/video_call_video_widget.h"

#include "app/catalogue.h"
#include "engine/rtc_engine_wrap.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"
#include "tests/fakes/fake_engine.h"

#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using videocall::CallState;
using videocall::Participant;

namespace {

using Pool = std::vector<std::shared_ptr<VideoCallVideoWidget>>;

// init() joins this room and also writes it to the call state; the remote canvas calls are
// expected to carry the same text, so the three uses must stay in step.
constexpr char kRoom[] = "call_1";

// Holds the handler that was active before the filter below went in. It stays null until
// initTestCase() installs the filter, which happens on the offscreen platform only.
QtMessageHandler g_testHandler = nullptr;

// The offscreen platform can neither reparent, raise nor pass size hints to
// native windows, and says so each time; the tiles' render surfaces are
// native. Everything else still reaches the test log.
void dropOffscreenNativeWindowNotes(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The whole text has to match, so a message that merely contains one of these phrases is still
    // logged.
    if (message == QLatin1String("This plugin does not support setParent!") ||
        message == QLatin1String("This plugin does not support propagateSizeHints()") ||
        message == QLatin1String("This plugin does not support raise()"))
        return;
    g_testHandler(type, context, message);
}

// Twelve tiles make three full pages of four. The grid row with 13 users asks for one more than
// the pool holds.
Pool makePool()
{
    Pool pool;
    for (int i = 0; i < 12; ++i)
        pool.push_back(std::make_shared<VideoCallVideoWidget>());
    return pool;
}

// Gives the tile's position in the pool, or -1 for a widget that is not a tile of this pool, which
// cells() reads as a filler.
int indexIn(const Pool &pool, const QWidget *widget)
{
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (pool[i].get() == widget)
            return static_cast<int>(i);
    }
    return -1;
}

// The four cells of the grid as text: a tile's pool index, "F" for a filler,
// "-" for an empty cell.
QStringList cells(const NormalVideoView &view, const Pool &pool)
{
    auto *grid = view.findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    QStringList out;
    for (int i = 0; i < 4; ++i) {
        // Cells are read row by row: 0 and 1 are the top row, 2 and 3 the bottom one, so i = 3
        // gives row 1, column 1. Qt returns null for a position without an item, which ends up as
        // "-".
        QLayoutItem *item = grid ? grid->itemAtPosition(i / 2, i % 2) : nullptr;
        QWidget *widget = item ? item->widget() : nullptr;
        if (!widget)
            out << QStringLiteral("-");
        else if (indexIn(pool, widget) >= 0)
            out << QString::number(indexIn(pool, widget));
        else
            out << QStringLiteral("F");
    }
    return out;
}

// "" while the page buttons are hidden, else the numbers of the visible ones.
QString visiblePages(const NormalVideoView &view)
{
    // isVisible() is true only when the ancestors are shown too, so a caller has to show the view
    // first; otherwise the result is "" whatever the page count.
    if (!view.findChild<QWidget *>(QStringLiteral("pageControlWidget"))->isVisible())
        return QString();
    QString pages;
    for (int i = 1; i <= 3; ++i) {
        if (view.findChild<QPushButton *>(QStringLiteral("page%1").arg(i))->isVisible())
            pages += QString::number(i);
    }
    return pages;
}

QWidget *surfaceOf(const VideoCallVideoWidget &tile)
{
    return tile.findChild<QWidget *>(QStringLiteral("render_surface"));
}

// Returns null for an unknown name. The helpers below use the result unchecked, so they depend on
// the exact page names that tileStartsOnTheVideoPage() verifies.
QWidget *page(const VideoCallVideoWidget &tile, const char *name)
{
    return tile.findChild<QWidget *>(QLatin1String(name));
}

// The named label of the info bar on the page `pageName`.
QLabel *barLabel(const VideoCallVideoWidget &tile, const char *pageName, const char *label)
{
    // Both pages have a bar with the same object names inside, so the search has to begin at the
    // page. Starting at the tile would find one of the two bars whichever page was asked for.
    QWidget *bar = page(tile, pageName)->findChild<QWidget *>(QStringLiteral("info_bar"));
    return bar ? bar->findChild<QLabel *>(QLatin1String(label)) : nullptr;
}

int currentPage(const VideoCallVideoWidget &tile)
{
    // Index 0 is the page with the video surface and 1 the page with the avatar.
    return tile.findChild<QStackedWidget *>()->currentIndex();
}

// Everything a setter changes on a tile, as text, to compare two tiles.
QStringList look(const VideoCallVideoWidget &tile)
{
    QStringList out;
    for (const char *pageName : {"HasVideoWidget", "NoVideoWidget"}) {
        // Both pages are read although one of them is always behind the other. The labels are
        // asked with isHidden(), which tells whether a label itself was hidden, while isVisible()
        // would be false for everything on the page at the back.
        QWidget *bar = page(tile, pageName)->findChild<QWidget *>(QStringLiteral("info_bar"));
        // The bar's geometry is part of the comparison because its width depends on the labels
        // shown; a label that changed while the bar kept its old size makes two tiles differ.
        const QRect barRect = bar->geometry();
        QLabel *mic = barLabel(tile, pageName, "lbl_mic");
        QLabel *name = barLabel(tile, pageName, "lbl_name");
        out << page(tile, pageName)->styleSheet()
            << QStringLiteral("speaking %1").arg(page(tile, pageName)->property("speaking").toBool())
            << QStringLiteral("bar %1,%2 %3x%4").arg(barRect.x()).arg(barRect.y()).arg(barRect.width()).arg(barRect.height())
            << QStringLiteral("mic %1 %2").arg(mic->isHidden() ? "hidden" : "shown", mic->styleSheet())
            << QStringLiteral("share %1").arg(barLabel(tile, pageName, "lbl_share")->isHidden() ? "hidden" : "shown")
            << QStringLiteral("name %1 %2").arg(name->isHidden() ? "hidden" : "shown", name->text());
    }
    out << tile.findChild<QLabel *>(QStringLiteral("lbl_avatar"))->text();
    return out;
}

// Writes a window handle as a signed decimal number, the form in which the expected engine calls
// contain it.
std::string viewText(void *view)
{
    return std::to_string(static_cast<long long>(reinterpret_cast<intptr_t>(view)));
}

// Sends one wheel event to the middle of the target and reports whether it was accepted. Delivery
// is synchronous, so the event can live on the stack and the scroll position can be read right
// after the call.
void sendWheel(QWidget *target, int deltaY, bool *accepted)
{
    const QPointF centre(target->width() / 2.0, target->height() / 2.0);
    // The pixel delta is left empty and only the angle delta is set, as with an ordinary mouse
    // wheel, where 120 stands for one notch.
    QWheelEvent event(centre, QPointF(target->mapToGlobal(centre.toPoint())), QPoint(), QPoint(0, deltaY), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
    *accepted = event.isAccepted();
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data supplies the rows for the slot
// of the same name without the ending, and init() and cleanup() run around each row, while
// initTestCase() runs once before everything else.
class TestVideoViews : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void tileStartsOnTheVideoPage();
    void surfaceLeavesTheSpeakingFrame();
    void barFollowsItsContent();
    void speakingFrame();
    void repeatedValueThenAChange_data();
    void repeatedValueThenAChange();
    void displayNameAndAvatarLetter_data();
    void displayNameAndAvatarLetter();
    void avatarSize_data();
    void avatarSize();
    void avatarFollowsAResize();

    void localTileGoesToTheEngine_data();
    void localTileGoesToTheEngine();
    void remoteTileGoesToTheEngine_data();
    void remoteTileGoesToTheEngine();
    void shareTileGoesToTheEngine_data();
    void shareTileGoesToTheEngine();

    void gridLayouts_data();
    void gridLayouts();
    void gridTilesShowAndStopPainting();
    void laidOutTilesBindTheirCanvasAgain();
    void unchangedCountNeedsForce();
    void gridResetView();
    void gridUndoesTheColumnsFixedSize();
    void fillersDoNotPileUp();

    void focusColumnTileSize_data();
    void focusColumnTileSize();
    void focusColumnFollowsItsWidth();
    void focusShowsShareTileAndColumnInOrder();
    void focusShrinkHidesTheRest();
    void focusTakesBackWhatTheGridTook();
    void focusResetView();
    void wheelScrollsTheColumn_data();
    void wheelScrollsTheColumn();

    void viewsLeaveThePoolAlive();

private:
    // The application keeps just a pointer to an installed translator, so it is a member and lives
    // as long as the tests that expect translated text.
    QTranslator m_videocall;
};

void TestVideoViews::initTestCase()
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        g_testHandler = qInstallMessageHandler(dropOffscreenNativeWindowNotes);
    // The locale is fixed so that expected texts such as "anna (Me)" do not depend on the language
    // of the machine. A failure here stops the whole run, since Qt Test skips the tests when
    // initTestCase() fails.
    QVERIFY(hux::loadCatalogue(m_videocall, QStringLiteral("videocall"), QStringLiteral(":/videocall_translations"),
                               QLocale(QLocale::English, QLocale::UnitedStates)));
    QCoreApplication::installTranslator(&m_videocall);
}

void TestVideoViews::init()
{
    // The old engine goes before the fake's record is cleared, so whatever its removal logs cannot
    // be counted by the next test. Creating the engine and joining come afterwards and do stay in
    // the record.
    RtcEngineWrap::instance().destroyEngine();
    zentra_fake::reset();
    QCOMPARE(RtcEngineWrap::instance().createEngine("app-1"), 0);
    QCOMPARE(RtcEngineWrap::instance().joinRoom("tok", kRoom, "me", "{}", 0), 0);
    // Assigning a new object drops flags such as mic_muted or active_speaker that an earlier row
    // has set. The user and the room are then set to the values just passed to joinRoom().
    CallState::instance() = CallState();
    CallState::instance().local_user_id = "me";
    CallState::instance().room_id = kRoom;
}

// Qt Test calls this after a failed row as well, so a failure does not leave the room joined for
// the next one.
void TestVideoViews::cleanup()
{
    RtcEngineWrap::instance().leaveRoom();
    RtcEngineWrap::instance().destroyEngine();
}

// ---- Tiles ------------------------------------------------------------------

void TestVideoViews::tileStartsOnTheVideoPage()
{
    VideoCallVideoWidget tile;
    QCOMPARE(currentPage(tile), 0);
    QVERIFY(page(tile, "HasVideoWidget"));
    QVERIFY(page(tile, "NoVideoWidget"));
    // The tile is not shown in this test, so isVisible() would be false in any case; isHidden()
    // tells whether the labels were hidden on purpose.
    for (const char *label : {"lbl_mic", "lbl_share", "lbl_name"}) {
        QVERIFY(barLabel(tile, "HasVideoWidget", label)->isHidden());
        QVERIFY(barLabel(tile, "NoVideoWidget", label)->isHidden());
    }
    auto *avatar = tile.findChild<QLabel *>(QStringLiteral("lbl_avatar"));
    QCOMPARE(avatar->size(), QSize(40, 40));
    // This is the style before any size update. Once updateAvatarSize() has run, avatarSize()
    // expects border:none instead.
    QCOMPARE(avatar->styleSheet(), QStringLiteral("border-radius:20px; background:#4E5969;border: 2px solid #4080FF;"));

    tile.setHasVideo(false);
    QCOMPARE(currentPage(tile), 1);
    tile.setHasVideo(true);
    QCOMPARE(currentPage(tile), 0);
}

void TestVideoViews::surfaceLeavesTheSpeakingFrame()
{
    VideoCallVideoWidget tile;
    tile.resize(400, 300);
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));
    // The surface keeps 2 px free on each side for the frame the page paints: 400 - 2 * 2 = 396
    // and 300 - 2 * 2 = 296. A surface reaching the edge would cover the frame.
    QCOMPARE(surfaceOf(tile)->geometry(), QRect(2, 2, 396, 296));
    tile.resize(640, 360);
    // No event loop turn lies between the resize and this check, so the surface has to follow
    // within the resize itself.
    QCOMPARE(surfaceOf(tile)->geometry(), QRect(2, 2, 636, 356));
}

void TestVideoViews::barFollowsItsContent()
{
    VideoCallVideoWidget tile;
    tile.resize(400, 300);
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));
    tile.setDisplayName(QStringLiteral("anna"));
    tile.setMicOn(true);
    QWidget *bar = page(tile, "HasVideoWidget")->findChild<QWidget *>(QStringLiteral("info_bar"));
    QCOMPARE(bar->height(), 32);
    // The bar sits in the lower left corner, 2 px clear of both edges so that the speaking frame
    // stays visible: y = 300 - 32 - 2 = 266.
    QCOMPARE(bar->pos(), QPoint(2, 300 - 32 - 2));
    const int withoutShare = bar->width();

    tile.setSharing(true);
    QVERIFY(barLabel(tile, "HasVideoWidget", "lbl_share")->isVisible());
    // Showing the share label widens the bar by exactly 24 px, and hiding it must give back the
    // same amount, or the bar would grow with each change.
    QCOMPARE(bar->width(), withoutShare + 16 + 8);
    tile.setSharing(false);
    QCOMPARE(bar->width(), withoutShare);

    tile.resize(500, 420);
    QCOMPARE(bar->pos(), QPoint(2, 420 - 32 - 2));

    // The avatar page's bar is placed when that page is shown.
    tile.setHasVideo(false);
    QWidget *avatarBar = page(tile, "NoVideoWidget")->findChild<QWidget *>(QStringLiteral("info_bar"));
    // Polled, because the layout of the page that has just come to the front may need a turn of
    // the event loop.
    QTRY_COMPARE(avatarBar->pos(), QPoint(2, 420 - 32 - 2));

    // The avatar page is in front now, yet both pages must change. Each has its own mic label, and
    // a setter that touched only the current page would show an old icon after the next switch.
    tile.setMicOn(false);
    for (const char *pageName : {"HasVideoWidget", "NoVideoWidget"}) {
        QLabel *mic = barLabel(tile, pageName, "lbl_mic");
        QVERIFY(!mic->isHidden());
        QVERIFY(mic->styleSheet().contains(QLatin1String("videocall_mic_off")));
        QCOMPARE(mic->size(), QSize(16, 16));
    }
    tile.setMicOn(true);
    QVERIFY(barLabel(tile, "NoVideoWidget", "lbl_mic")->styleSheet().contains(QLatin1String("videocall_mic_on")));
}

// What the pages paint: the green 2 px frame along every edge while the user
// speaks, and the page's own colours inside it in either case.
void TestVideoViews::speakingFrame()
{
    VideoCallVideoWidget tile;
    tile.resize(320, 180);
    const QColor green(0x23, 0xC3, 0x43);
    // The second true checks that the frame comes back after it was taken away, not just that it
    // can be drawn once.
    for (const bool speaking : {true, false, true}) {
        tile.setSpeaking(speaking);
        for (const char *pageName : {"HasVideoWidget", "NoVideoWidget"}) {
            QWidget *p = page(tile, pageName);
            // The tile is never shown here, so its layout cannot be relied on to size the pages;
            // each one is given its size by hand before it is grabbed.
            p->resize(320, 180);
            QCOMPARE(p->property("speaking").toBool(), speaking);
            const QImage image = p->grab().toImage();
            // The edges come from the grabbed image and not from 320x180, because grab() yields
            // device pixels and their number can differ on a scaled screen.
            const int w = image.width();
            const int h = image.height();
            // The points touch both pixels of the frame's thickness. At 320x180 they are the two
            // corners (0,0) and (319,179), the second column at (1,90) and the second row from the
            // bottom at (160,178).
            for (const QPoint &edge : {QPoint(0, 0), QPoint(1, h / 2), QPoint(w - 1, h - 1), QPoint(w / 2, h - 2)})
                QVERIFY2((image.pixelColor(edge) == green) == speaking,
                         qPrintable(QStringLiteral("%1 at %2,%3").arg(pageName).arg(edge.x()).arg(edge.y())));
            // Column 2 is the first one inside the 2 px frame, so green here would mean that the
            // frame is too thick.
            QVERIFY(image.pixelColor(2, h / 2) != green);
        }
        const QImage avatarPage = page(tile, "NoVideoWidget")->grab().toImage();
        // The point (4,4) lies inside the frame, so the page background must be the same whether
        // the user speaks or not.
        QCOMPARE(avatarPage.pixelColor(4, 4), QColor(0x27, 0x2E, 0x3B));
    }
}

// Each setter appears in both directions, so a change is tested from either starting value.
void TestVideoViews::repeatedValueThenAChange_data()
{
    QTest::addColumn<QString>("setter");
    QTest::addColumn<bool>("first");
    QTest::newRow("speaking, then silent") << "speaking" << true;
    QTest::newRow("silent, then speaking") << "speaking" << false;
    QTest::newRow("mic on, then off") << "mic" << true;
    QTest::newRow("mic off, then on") << "mic" << false;
    QTest::newRow("sharing, then not") << "sharing" << true;
    QTest::newRow("not sharing, then sharing") << "sharing" << false;
    QTest::newRow("short name, then a long one") << "name" << true;
    QTest::newRow("long name, then a short one") << "name" << false;
}

void TestVideoViews::repeatedValueThenAChange()
{
    // A refresh sets every value again, mostly unchanged; the one that does
    // change must look as if it had been the only one ever set.
    QFETCH(QString, setter);
    QFETCH(bool, first);
    // Maps one bool onto four setters, so the same test body serves every row. For the name, true
    // is the short text and false the long one, which makes the width of the bar change too.
    const auto apply = [&setter](VideoCallVideoWidget &tile, bool value) {
        if (setter == QLatin1String("speaking"))
            tile.setSpeaking(value);
        else if (setter == QLatin1String("mic"))
            tile.setMicOn(value);
        else if (setter == QLatin1String("sharing"))
            tile.setSharing(value);
        else
            tile.setDisplayName(value ? QStringLiteral("anna") : QStringLiteral("bartholomew (Me)"));
    };

    VideoCallVideoWidget refreshed;
    VideoCallVideoWidget fresh;
    for (VideoCallVideoWidget *tile : {&refreshed, &fresh}) {
        tile->resize(400, 300);
        tile->show();
        QVERIFY(QTest::qWaitForWindowExposed(tile));
        // Both tiles get the same starting values except for the setter under test. Setting that
        // one here would give the fresh tile a history, and it has to receive its final value and
        // nothing before.
        if (setter != QLatin1String("name"))
            tile->setDisplayName(QStringLiteral("anna"));
        if (setter != QLatin1String("mic"))
            tile->setMicOn(true);
    }
    apply(refreshed, first);
    // The second, equal call is the refresh that changes nothing. If a setter skips repeated
    // values, the skip must not swallow the real change that follows.
    apply(refreshed, first);
    const QStringList before = look(refreshed);
    apply(refreshed, !first);
    // Makes sure that look() can see this change at all. Without it, a setter that does nothing
    // would leave both tiles alike and pass the last comparison.
    QVERIFY(look(refreshed) != before);
    apply(fresh, !first);
    // For "speaking, then silent" one tile has received true, true, false and the other just
    // false, and the two must not differ.
    QCOMPARE(look(refreshed), look(fresh));
}

void TestVideoViews::displayNameAndAvatarLetter_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("letter");
    QTest::newRow("anna") << "anna" << "A";
    QTest::newRow("digit first") << "7up" << "7";
    QTest::newRow("CJK") << QString::fromUtf8("张三") << QString::fromUtf8("张");
    // This character takes two UTF-16 units in a QString. Taking only the first unit as the avatar
    // letter would cut it in half, so the expected letter has the length of the whole pair.
    const QString boldA = QString::fromUtf8("\xF0\x9D\x90\x80");
    QTest::newRow("surrogate pair kept whole") << boldA + QStringLiteral("x") << boldA;
    // An empty name gives an empty avatar letter, and the name label still counts as shown.
    QTest::newRow("empty") << "" << "";
    // Names are what other users sent; markup stays text.
    QTest::newRow("heading markup") << "<h1>Y</h1>" << "<";
    QTest::newRow("image of a local file") << "<img src=\"/etc/hostname\">" << "<";
}

void TestVideoViews::displayNameAndAvatarLetter()
{
    QFETCH(QString, name);
    QFETCH(QString, letter);
    VideoCallVideoWidget tile;
    tile.setDisplayName(name);
    QCOMPARE(tile.findChild<QLabel *>(QStringLiteral("lbl_avatar"))->text(), letter);
    for (const char *pageName : {"HasVideoWidget", "NoVideoWidget"}) {
        QLabel *label = barLabel(tile, pageName, "lbl_name");
        QCOMPARE(label->text(), name);
        QVERIFY(!label->isHidden());
        // A label that took the name for rich text would be laid out without its tags and come out
        // narrower. For "<h1>Y</h1>" the label has to be wide enough for the ten literal
        // characters, not for one Y.
        QVERIFY(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(name));
    }
}

void TestVideoViews::avatarSize_data()
{
    QTest::addColumn<QSize>("pageSize");
    QTest::addColumn<int>("diameter");
    QTest::addColumn<int>("fontSize");
    // The rows lie on either side of the limits: 601x600 stays at 80 because its height is not
    // above 600, while 351x201 is just past 350 and 200. Missing one of the two lower limits is
    // enough for 40. The font size is two fifths of the diameter, as in 160 and 64.
    QTest::newRow("700x700") << QSize(700, 700) << 160 << 64;
    QTest::newRow("601x600, height not above 600") << QSize(601, 600) << 80 << 32;
    QTest::newRow("351x201") << QSize(351, 201) << 80 << 32;
    QTest::newRow("350x400, width at most 350") << QSize(350, 400) << 40 << 16;
    QTest::newRow("400x200, height at most 200") << QSize(400, 200) << 40 << 16;
}

void TestVideoViews::avatarSize()
{
    QFETCH(QSize, pageSize);
    QFETCH(int, diameter);
    QFETCH(int, fontSize);
    VideoCallVideoWidget tile;
    // The avatar page has to be in front before the tile is sized and shown, because the stacked
    // widget lays out its current page. The check of the page size below guards this precondition.
    tile.setHasVideo(false);
    tile.resize(pageSize);
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));
    QCOMPARE(page(tile, "NoVideoWidget")->size(), pageSize);
    tile.updateAvatarSize();

    auto *avatar = tile.findChild<QLabel *>(QStringLiteral("lbl_avatar"));
    QCOMPARE(avatar->size(), QSize(diameter, diameter));
    const QString style = avatar->styleSheet();
    // Half the diameter as radius makes the label a circle, so 160 needs border-radius:80px.
    QVERIFY2(style.contains(QStringLiteral("border-radius:%1px").arg(diameter / 2)), qPrintable(style));
    QVERIFY2(style.contains(QStringLiteral("font-size:%1px").arg(fontSize)), qPrintable(style));
    QVERIFY(style.contains(QLatin1String("border:none")));
    QVERIFY(style.contains(QLatin1String("background:#4E5969")));
    QVERIFY(style.contains(QLatin1String("font-family:'Inter'")));
    QVERIFY(style.contains(QLatin1String("font-weight:500")));
}

void TestVideoViews::avatarFollowsAResize()
{
    // The page manager fills a tile before the view lays it out.
    VideoCallVideoWidget tile;
    // At 700x700 the avatar gets 160 px through the explicit update. After the shrink to 340x300
    // the width is at most 350, so it must drop to 40 with no second call to updateAvatarSize().
    tile.setHasVideo(false);
    tile.resize(700, 700);
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));
    tile.updateAvatarSize();
    auto *avatar = tile.findChild<QLabel *>(QStringLiteral("lbl_avatar"));
    QCOMPARE(avatar->width(), 160);
    tile.resize(340, 300);
    QCOMPARE(avatar->width(), 40);
}

// ---- Filling tiles ---------------------------------------------------------

void TestVideoViews::localTileGoesToTheEngine_data()
{
    QTest::addColumn<bool>("micMuted");
    QTest::addColumn<bool>("cameraOff");
    QTest::addColumn<bool>("localSharing");
    QTest::addColumn<bool>("speaking");
    QTest::newRow("camera and mic on") << false << false << false << false;
    QTest::newRow("camera off shows the avatar") << false << true << false << false;
    QTest::newRow("muted, sharing, speaking") << true << false << true << true;
}

void TestVideoViews::localTileGoesToTheEngine()
{
    QFETCH(bool, micMuted);
    QFETCH(bool, cameraOff);
    QFETCH(bool, localSharing);
    QFETCH(bool, speaking);
    CallState &state = CallState::instance();
    state.mic_muted = micMuted;
    state.camera_off = cameraOff;
    state.local_sharing = localSharing;
    // The tile counts as speaking when its own user is the active speaker, so naming somebody else
    // is the silent case.
    state.active_speaker = speaking ? "me" : "bob";
    Participant me;
    me.user_id = "me";
    me.user_name = "anna";
    // The local entry's own flags are not what the tile reads.
    me.mic_on = micMuted;
    // Both flags of the entry say the opposite of the call state. In the "camera off" row
    // camera_on is true, and the tile must still show the avatar page, because for the local user
    // the call state decides.
    me.camera_on = cameraOff;

    VideoCallVideoWidget tile;
    tile.fillLocalUser(me);

    void *view = tile.videoWindowId();
    QVERIFY(view);
    // internalWinId() does not create a native window as winId() would, so equality shows that the
    // handle passed on belongs to a window the surface already has.
    QCOMPARE(reinterpret_cast<void *>(surfaceOf(tile)->internalWinId()), view);
    // The call is compared with its arguments, so it must name this tile's own surface, and it
    // must have been made exactly once by the fill.
    QCOMPARE(zentra_fake::countCalls("setLocalVideoCanvas(0," + viewText(view) + ",1,0)"), 1);
    // The local user's name gets a suffix in the bar, while the avatar letter still comes from the
    // start of the name.
    QCOMPARE(barLabel(tile, "HasVideoWidget", "lbl_name")->text(), QStringLiteral("anna (Me)"));
    QCOMPARE(tile.findChild<QLabel *>(QStringLiteral("lbl_avatar"))->text(), QStringLiteral("A"));
    QCOMPARE(currentPage(tile), cameraOff ? 1 : 0);
    QCOMPARE(barLabel(tile, "NoVideoWidget", "lbl_share")->isHidden(), !localSharing);
    QCOMPARE(barLabel(tile, "NoVideoWidget", "lbl_mic")->styleSheet().contains(QLatin1String("mic_off")), micMuted);
    QCOMPARE(page(tile, "HasVideoWidget")->property("speaking").toBool(), speaking);
}

void TestVideoViews::remoteTileGoesToTheEngine_data()
{
    QTest::addColumn<bool>("micOn");
    QTest::addColumn<bool>("cameraOn");
    QTest::addColumn<bool>("sharing");
    QTest::addColumn<bool>("speaking");
    QTest::newRow("all on, speaking") << true << true << true << true;
    QTest::newRow("camera off") << true << false << false << false;
    QTest::newRow("mic off") << false << true << false << false;
}

void TestVideoViews::remoteTileGoesToTheEngine()
{
    QFETCH(bool, micOn);
    QFETCH(bool, cameraOn);
    QFETCH(bool, sharing);
    QFETCH(bool, speaking);
    CallState::instance().active_speaker = speaking ? "bob" : "me";
    // The call state's own flags belong to the local user.
    CallState::instance().mic_muted = micOn;
    // These two are the reverse of bob's own flags. With his camera off, camera_off is false here,
    // and a tile that read the call state would stay on the video page.
    CallState::instance().camera_off = cameraOn;
    Participant bob;
    bob.user_id = "bob";
    bob.user_name = "bob";
    bob.mic_on = micOn;
    bob.camera_on = cameraOn;
    bob.sharing = sharing;

    VideoCallVideoWidget tile;
    tile.fillRemoteUser(bob);

    void *view = tile.videoWindowId();
    // The camera canvas differs from the share canvas in its third and last arguments: 0 and 1
    // here, 1 and 2 in shareTileGoesToTheEngine().
    QCOMPARE(zentra_fake::countCalls(std::string("setRemoteVideoCanvas(") + kRoom + ",bob,0," + viewText(view) + ",1)"),
             1);
    QCOMPARE(zentra_fake::countCalls("setLocalVideoCanvas("), 0);
    QCOMPARE(barLabel(tile, "HasVideoWidget", "lbl_name")->text(), QStringLiteral("bob"));
    QCOMPARE(tile.findChild<QLabel *>(QStringLiteral("lbl_avatar"))->text(), QStringLiteral("B"));
    QCOMPARE(currentPage(tile), cameraOn ? 0 : 1);
    QCOMPARE(barLabel(tile, "HasVideoWidget", "lbl_share")->isHidden(), !sharing);
    QCOMPARE(barLabel(tile, "HasVideoWidget", "lbl_mic")->styleSheet().contains(QLatin1String("mic_on")), micOn);
    QCOMPARE(page(tile, "NoVideoWidget")->property("speaking").toBool(), speaking);
}

void TestVideoViews::shareTileGoesToTheEngine_data()
{
    QTest::addColumn<bool>("sharing");
    QTest::newRow("sharing") << true;
    QTest::newRow("share ended") << false;
}

void TestVideoViews::shareTileGoesToTheEngine()
{
    QFETCH(bool, sharing);
    Participant bob;
    bob.user_id = "bob";
    bob.user_name = "bob";
    bob.sharing = sharing;
    // The camera flag is the opposite of the sharing flag, so the page has to follow sharing. In
    // the "share ended" row the camera is on and the tile must still leave the video page.
    bob.camera_on = !sharing;

    VideoCallVideoWidget tile;
    // Starts from the opposite of the state expected at the end, so that the fill has to switch
    // it. While the share runs Qt must not paint the surface, and after it ends Qt paints it
    // again.
    tile.setSurfaceUpdatesEnabled(sharing);
    tile.fillRemoteScreen(bob);

    void *view = tile.videoWindowId();
    QCOMPARE(zentra_fake::countCalls(std::string("setRemoteVideoCanvas(") + kRoom + ",bob,1," + viewText(view) + ",2)"),
             1);
    // The text stays the same after the share has ended; only the page, the share label and the
    // painting change.
    QCOMPARE(barLabel(tile, "HasVideoWidget", "lbl_name")->text(), QStringLiteral("bob's screen sharing"));
    QCOMPARE(currentPage(tile), sharing ? 0 : 1);
    QCOMPARE(barLabel(tile, "HasVideoWidget", "lbl_share")->isHidden(), !sharing);
    QCOMPARE(surfaceOf(tile)->updatesEnabled(), !sharing);
}

// ---- Grid --------------------------------------------------------------------

void TestVideoViews::gridLayouts_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QStringList>("expectedCells");
    QTest::addColumn<QString>("pages");
    QTest::addColumn<int>("margin");
    QTest::addColumn<int>("pageStart");

    // Steps: a number sets the user count, "pN" presses page button N.
    QTest::newRow("1 user fills the grid without margins") << "1" << QStringList{"0", "-", "-", "-"} << "" << 0 << 0;
    // Going from one user to two brings in the 8 px margins that a single user does without.
    QTest::newRow("2 users side by side") << "1 2" << QStringList{"0", "1", "-", "-"} << "" << 8 << 0;
    QTest::newRow("3 users leave the last cell empty") << "2 3" << QStringList{"0", "1", "2", "-"} << "" << 8 << 0;
    QTest::newRow("4 users") << "4" << QStringList{"0", "1", "2", "3"} << "" << 8 << 0;
    // Compare this with "2 3": the layout of three cells is the same, but the margins stay as the
    // earlier count left them, so the result depends on the path and not just on the count.
    QTest::newRow("3 users keep the margins of 1 user") << "1 3" << QStringList{"0", "1", "2", "-"} << "" << 0 << 0;
    QTest::newRow("5 users, page 1") << "5" << QStringList{"0", "1", "2", "3"} << "12" << 8 << 0;
    // Page 2 begins at pool index 4. With more than four users a page that is not full is padded
    // with fillers so that its tile keeps a quarter of the grid, while three users on a single
    // page leave a real gap.
    QTest::newRow("5 users, page 2") << "5 p2" << QStringList{"4", "F", "F", "F"} << "12" << 8 << 4;
    QTest::newRow("5 users, back to page 1") << "5 p2 p1" << QStringList{"0", "1", "2", "3"} << "12" << 8 << 0;
    QTest::newRow("9 users, page 3") << "9 p3" << QStringList{"8", "F", "F", "F"} << "123" << 8 << 8;
    QTest::newRow("12 users, page 3") << "12 p3" << QStringList{"8", "9", "10", "11"} << "123" << 8 << 8;
    QTest::newRow("10 on page 3, one leaves") << "10 p3 9" << QStringList{"8", "F", "F", "F"} << "123" << 8 << 8;
    // Eight users fit on two pages, so the third button disappears, but the view stays at index 8
    // with four fillers until the user picks a page.
    QTest::newRow("10 on page 3, two leave: page 3 stays, its button goes")
        << "10 p3 9 8" << QStringList{"F", "F", "F", "F"} << "12" << 8 << 8;
    QTest::newRow("page 3 left empty until page 1 is chosen")
        << "9 p3 8 p1" << QStringList{"0", "1", "2", "3"} << "12" << 8 << 0;
    // Four users need no page buttons, so there would be no way back from page 2; the start index
    // therefore returns from 4 to 0.
    QTest::newRow("6 on page 2, down to 4: back to the first page")
        << "6 p2 4" << QStringList{"0", "1", "2", "3"} << "" << 8 << 0;
    // The pool ends at index 11, so the thirteenth user gets no tile and no fourth page.
    QTest::newRow("13 users: still three pages") << "13 p3" << QStringList{"8", "9", "10", "11"} << "123" << 8 << 8;
    QTest::newRow("everybody left") << "3 0" << QStringList{"-", "-", "-", "-"} << "" << 8 << 0;
}

void TestVideoViews::gridLayouts()
{
    QFETCH(QString, steps);
    QFETCH(QStringList, expectedCells);
    QFETCH(QString, pages);
    QFETCH(int, margin);
    QFETCH(int, pageStart);

    const Pool pool = makePool();
    NormalVideoView view;
    view.setTiles(pool);
    view.resize(800, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    for (const QString &step : steps.split(QLatin1Char(' '))) {
        if (step.startsWith(QLatin1Char('p'))) {
            auto *button = view.findChild<QPushButton *>(QStringLiteral("page") + step.mid(1));
            // A test click would reach a hidden button in a way no user can, so the row first
            // proves that the page can be chosen.
            QVERIFY(button->isVisible());
            QTest::mouseClick(button, Qt::LeftButton);
            QVERIFY(button->isChecked());
        } else {
            view.setUserCount(step.toInt());
        }
    }

    QCOMPARE(cells(view, pool), expectedCells);
    QCOMPARE(visiblePages(view), pages);
    QCOMPARE(view.findChild<QGridLayout *>(QStringLiteral("gridLayout"))->contentsMargins(),
             QMargins(margin, margin, margin, margin));
    QCOMPARE(view.findChild<QGridLayout *>(QStringLiteral("gridLayout"))->spacing(), 8);
    QCOMPARE(view.pageStart(), pageStart);
}

namespace {

// Notes how many engine calls had been made when the watched widget was last
// resized.
class ResizeWatch : public QObject
{
public:
    // Serves as an index into the engine's call record: entries from here on were made after the
    // last resize. Zero would mean that no resize was seen, which the test rules out.
    std::size_t callsAtLastResize = 0;
    QSize lastSize;

protected:
    // A filter sees the event before the widget itself handles it, so a canvas call made in
    // reaction to the resize falls after the noted count. The widget already has its new geometry
    // by then.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize) {
            callsAtLastResize = zentra_fake::calls().size();
            lastSize = static_cast<QWidget *>(watched)->size();
        }
        // Returning false lets the resize go on to the surface, which still has to react to it.
        return false;
    }
};

} // namespace

// Regression: tiles are filled before the grid lays them out, and the engine
// went on scaling its pictures for the surface's old size (the local tile's
// first frames came out over-enlarged). The engine must hear of each surface
// again once it has its place.
void TestVideoViews::laidOutTilesBindTheirCanvasAgain()
{
    const Pool pool = makePool();
    NormalVideoView view;
    view.setTiles(pool);
    view.resize(800, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    Participant me;
    me.user_id = "me";
    me.user_name = "anna";
    Participant bob;
    bob.user_id = "bob";
    bob.user_name = "bob";
    bob.camera_on = true;
    ResizeWatch local;
    ResizeWatch remote;
    // The filters go in before the tiles are filled and laid out, so no resize from that point on
    // can slip past them.
    surfaceOf(*pool[0])->installEventFilter(&local);
    surfaceOf(*pool[1])->installEventFilter(&remote);
    // Filling binds each canvas while the surface still has its old size. The grid moves the tiles
    // only at setUserCount(), and the second binding is the one this test counts.
    pool[0]->fillLocalUser(me);
    pool[1]->fillRemoteUser(bob);
    const std::string localCanvas = "setLocalVideoCanvas(0," + viewText(pool[0]->videoWindowId()) + ",1,0)";
    const std::string remoteCanvas =
        std::string("setRemoteVideoCanvas(") + kRoom + ",bob,0," + viewText(pool[1]->videoWindowId()) + ",1)";

    view.setUserCount(2);
    // Three gaps of 8 px, left, middle and right, leave (800 - 24) / 2 = 388 for each of the two
    // tiles.
    QTRY_COMPARE(pool[0]->width(), (800 - 3 * 8) / 2);
    QTRY_COMPARE(local.lastSize, surfaceOf(*pool[0])->size());
    // Gives a binding that was queued by the last resize the chance to run before the calls are
    // counted.
    QCoreApplication::processEvents();

    auto boundSince = [](std::size_t from, const std::string &call) {
        // One copy of the record is taken, so that both iterators belong to the same vector. The
        // min() keeps the start inside it even if the record has become shorter than the noted
        // count.
        const std::vector<std::string> all = zentra_fake::calls();
        return std::count(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(), call);
    };
    QVERIFY(local.callsAtLastResize > 0 && remote.callsAtLastResize > 0);
    // Exactly one binding is wanted after the last resize: none would leave the engine with the
    // old size, and more would mean repeated work for one layout.
    QCOMPARE(boundSince(local.callsAtLastResize, localCanvas), 1);
    QCOMPARE(boundSince(remote.callsAtLastResize, remoteCanvas), 1);
}

void TestVideoViews::gridTilesShowAndStopPainting()
{
    const Pool pool = makePool();
    NormalVideoView view;
    view.setTiles(pool);
    view.resize(800, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    view.setUserCount(6);
    for (int i = 0; i < 12; ++i) {
        QCOMPARE(pool[static_cast<std::size_t>(i)]->isVisible(), i < 4);
        // Qt's painting is off for the four tiles on the page, where the engine draws, and on for
        // the others. Users 5 and 6 are on page 2, so their tiles count as not shown.
        QCOMPARE(surfaceOf(*pool[static_cast<std::size_t>(i)])->updatesEnabled(), i >= 4);
    }
    QTest::mouseClick(view.findChild<QPushButton *>(QStringLiteral("page2")), Qt::LeftButton);
    for (int i = 0; i < 12; ++i) {
        QCOMPARE(pool[static_cast<std::size_t>(i)]->isVisible(), i == 4 || i == 5);
        // Tiles taken out of the grid are painted by Qt again.
        QCOMPARE(surfaceOf(*pool[static_cast<std::size_t>(i)])->updatesEnabled(), i != 4 && i != 5);
    }
    // Two tiles side by side share the width equally.
    view.setUserCount(2);
    // Polled, because the layout settles in the event loop after the count has changed.
    QTRY_COMPARE(pool[0]->width(), pool[1]->width());
    QCOMPARE(pool[0]->width(), (800 - 3 * 8) / 2);
}

void TestVideoViews::unchangedCountNeedsForce()
{
    // The focus column takes the tiles away; the grid gets them back only
    // when told to lay out again with force.
    const Pool pool = makePool();
    auto share = std::make_shared<VideoCallVideoWidget>();
    // Declared after the pool and the share tile, so it is destroyed first. It deletes both views
    // as its children, and these must let go of the tiles while the shared pointers still own
    // them.
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *grid = new NormalVideoView(&window);
    auto *focus = new FocusVideoView(&window);
    column->addWidget(grid);
    column->addWidget(focus);
    grid->setTiles(pool);
    focus->setTiles(pool, share);
    window.resize(900, 900);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    grid->setUserCount(2);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    QCOMPARE(cells(*grid, pool), (QStringList{"0", "1", "-", "-"}));
    focus->showTiles(2);
    // Placing a tile in the column gives it a new parent, and with that it drops out of the grid's
    // layout. The grid is not told and still believes that it shows two users.
    QCOMPARE(cells(*grid, pool), (QStringList{"-", "-", "-", "-"}));

    // The count has not changed, so the grid does nothing and its cells stay empty; the force
    // argument below is what makes it lay out again.
    grid->setUserCount(2);
    QCOMPARE(cells(*grid, pool), (QStringList{"-", "-", "-", "-"}));
    grid->setUserCount(2, true);
    QCOMPARE(cells(*grid, pool), (QStringList{"0", "1", "-", "-"}));
    QVERIFY(pool[0]->isVisible());
    QCOMPARE(pool[0]->parentWidget(), grid);
}

void TestVideoViews::gridResetView()
{
    const Pool pool = makePool();
    NormalVideoView view;
    view.setTiles(pool);
    view.resize(800, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setUserCount(6);
    QTest::mouseClick(view.findChild<QPushButton *>(QStringLiteral("page2")), Qt::LeftButton);

    view.resetView();
    QCOMPARE(view.userCount(), 0);
    QCOMPARE(view.pageStart(), 0);
    QVERIFY(view.findChild<QPushButton *>(QStringLiteral("page1"))->isChecked());
    QVERIFY(!pool[4]->isVisible());
    QVERIFY(!pool[5]->isVisible());
    // Only the two cells that held tiles 4 and 5 are checked, which leaves open what happens to
    // the two filler cells of that page.
    QCOMPARE(cells(view, pool).mid(0, 2), (QStringList{"-", "-"}));

    // The next call starts from an empty grid.
    view.setUserCount(1);
    // Index 0 in the first cell shows that the page start has really gone back and that nothing of
    // page 2 is left over.
    QCOMPARE(cells(view, pool), (QStringList{"0", "-", "-", "-"}));
    QCOMPARE(visiblePages(view), QString());
}

void TestVideoViews::gridUndoesTheColumnsFixedSize()
{
    const Pool pool = makePool();
    for (const auto &tile : pool)
        tile->setFixedSize(250, 135);
    NormalVideoView view;
    view.setTiles(pool);
    view.resize(800, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setUserCount(1);
    for (const auto &tile : pool) {
        // setFixedSize() sets both the minimum and the maximum, so both have to return to Qt's
        // defaults. The loop covers the whole pool although one user is shown, since the other
        // tiles may be laid out later.
        QCOMPARE(tile->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        QCOMPARE(tile->minimumSize(), QSize(0, 0));
    }
    QTRY_COMPARE(pool[0]->size(), QSize(800, 600));
}

void TestVideoViews::fillersDoNotPileUp()
{
    const Pool pool = makePool();
    NormalVideoView view;
    view.setTiles(pool);
    // The view is never shown in this test, which is why the buttons are pressed with click(): it
    // also works on a hidden widget.
    view.setUserCount(5);
    auto *page1 = view.findChild<QPushButton *>(QStringLiteral("page1"));
    auto *page2 = view.findChild<QPushButton *>(QStringLiteral("page2"));
    for (int i = 0; i < 5; ++i) {
        page2->click();
        page1->click();
    }
    page2->click();
    int widgets = 0;
    // Counts the direct child widgets that are neither tiles nor the page buttons' container,
    // which leaves the fillers.
    for (QObject *child : view.children()) {
        if (child->isWidgetType() && !qobject_cast<VideoCallVideoWidget *>(child) &&
            child->objectName() != QLatin1String("pageControlWidget"))
            ++widgets;
    }
    // With five users page 2 has one tile and three fillers. The page is opened six times, so
    // fillers that were added but not removed would make 18. No event loop runs here, so old ones
    // must be gone or reused at once.
    QCOMPARE(widgets, 3);
}

// ---- Focus -----------------------------------------------------------------

void TestVideoViews::focusColumnTileSize_data()
{
    QTest::addColumn<int>("columnWidth");
    QTest::addColumn<QSize>("tileSize");
    QTest::newRow("250 gives 250x135") << 250 << QSize(250, 135);
    // The height is the width divided by 16 as an integer, times 9: 255 / 16 = 15 and 15 * 9 =
    // 135. Multiplying first would give 143.
    QTest::newRow("255: the sixteenth is cut first") << 255 << QSize(255, 135);
    QTest::newRow("320 gives 320x180") << 320 << QSize(320, 180);
}

void TestVideoViews::focusColumnTileSize()
{
    QFETCH(int, columnWidth);
    QFETCH(QSize, tileSize);
    const Pool pool = makePool();
    FocusVideoView view;
    view.setTiles(pool, std::make_shared<VideoCallVideoWidget>());
    // Pins the column to the width of the row, because the view would otherwise divide its 1000 px
    // by its own proportions.
    view.findChild<QScrollArea *>(QStringLiteral("scrollArea"))->setFixedWidth(columnWidth);
    view.resize(1000, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.findChild<QScrollArea *>(QStringLiteral("scrollArea"))->width(), columnWidth);

    view.showTiles(3);
    for (int i = 0; i < 3; ++i) {
        // Checked without waiting, so showTiles() has to size the tiles itself and not leave it to
        // a later layout pass.
        QCOMPARE(pool[static_cast<std::size_t>(i)]->size(), tileSize);
        QVERIFY(pool[static_cast<std::size_t>(i)]->isVisible());
    }
    QVERIFY(!pool[3]->isVisible());
    QCOMPARE(view.tileCount(), 3);
}

void TestVideoViews::focusColumnFollowsItsWidth()
{
    const Pool pool = makePool();
    FocusVideoView view;
    view.setTiles(pool, std::make_shared<VideoCallVideoWidget>());
    auto *scrollArea = view.findChild<QScrollArea *>(QStringLiteral("scrollArea"));
    scrollArea->setFixedWidth(250);
    view.resize(1000, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.showTiles(2);
    QCOMPARE(pool[1]->size(), QSize(250, 135));
    // Only the scroll area changes here. The tiles must grow with it although showTiles() is not
    // called again.
    scrollArea->setFixedWidth(320);
    QTRY_COMPARE(pool[1]->size(), QSize(320, 180));
}

void TestVideoViews::focusShowsShareTileAndColumnInOrder()
{
    const Pool pool = makePool();
    auto share = std::make_shared<VideoCallVideoWidget>();
    FocusVideoView view;
    view.setTiles(pool, share);
    view.resize(1000, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    view.showTiles(3);
    // The repeated call must not add the tiles a second time; the layout is expected to hold three
    // items, not six.
    view.showTiles(3);
    QCOMPARE(share->parentWidget(), view.findChild<QWidget *>(QStringLiteral("big_view")));
    QVERIFY(share->isVisible());
    QWidget *list = view.findChild<QWidget *>(QStringLiteral("video_list"));
    QCOMPARE(list->layout()->count(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(list->layout()->itemAt(i)->widget(), pool[static_cast<std::size_t>(i)].get());
        // The engine draws into the column's tiles.
        QVERIFY(!surfaceOf(*pool[static_cast<std::size_t>(i)])->updatesEnabled());
    }
    // Top to bottom in participant order.
    QVERIFY(pool[0]->y() < pool[1]->y());
    QVERIFY(pool[1]->y() < pool[2]->y());
    QCOMPARE(pool[1]->y() - pool[0]->y(), pool[0]->height() + 8);
    // A short column sits in the middle of its height.
    const int above = pool[0]->y();
    // QRect::bottom() is the last row inside the rectangle, hence the extra 1. In a list 120 px
    // high, a tile with y = 10 and height 100 has its bottom at 109 and leaves 10 px below.
    const int below = list->height() - pool[2]->geometry().bottom() - 1;
    QVERIFY(above > 0);
    // An odd number of spare pixels cannot be split evenly, so the halves may differ by one.
    QVERIFY(qAbs(above - below) <= 1);
    // The big view takes three quarters of the row.
    auto *bigView = view.findChild<QWidget *>(QStringLiteral("big_view"));
    auto *scrollArea = view.findChild<QScrollArea *>(QStringLiteral("scrollArea"));
    // Three quarters against one quarter is a ratio of 3 to 1. The tolerance is there because one
    // pixel of rounding in the column counts three times in this product.
    QVERIFY(qAbs(bigView->width() - 3 * scrollArea->width()) <= 4);
}

void TestVideoViews::focusShrinkHidesTheRest()
{
    const Pool pool = makePool();
    FocusVideoView view;
    view.setTiles(pool, std::make_shared<VideoCallVideoWidget>());
    view.resize(1000, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.showTiles(4);
    view.showTiles(2);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(pool[static_cast<std::size_t>(i)]->isVisible(), i < 2);
    QCOMPARE(view.tileCount(), 2);
    // Tile 2 was hidden by the smaller count, so growing again has to show it explicitly.
    view.showTiles(3);
    QVERIFY(pool[2]->isVisible());
}

void TestVideoViews::focusTakesBackWhatTheGridTook()
{
    const Pool pool = makePool();
    auto share = std::make_shared<VideoCallVideoWidget>();
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *grid = new NormalVideoView(&window);
    auto *focus = new FocusVideoView(&window);
    column->addWidget(grid);
    column->addWidget(focus);
    grid->setTiles(pool);
    focus->setTiles(pool, share);
    window.resize(900, 900);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    focus->showTiles(3);
    grid->setUserCount(2, true);
    // The count is the same as before, but the grid has meanwhile taken tiles 0 and 1. Unlike the
    // grid, the column must fetch them back without a force argument, and in order: simply
    // appending them would give 2, 0, 1.
    focus->showTiles(3);
    QWidget *list = focus->findChild<QWidget *>(QStringLiteral("video_list"));
    QCOMPARE(list->layout()->count(), 3);
    for (int i = 0; i < 3; ++i) {
        VideoCallVideoWidget *t = pool[static_cast<std::size_t>(i)].get();
        QCOMPARE(list->layout()->itemAt(i)->widget(), t);
        QCOMPARE(t->parentWidget(), list);
        QVERIFY(t->isVisible());
        QVERIFY(!surfaceOf(*t)->updatesEnabled());
    }
    QCOMPARE(cells(*grid, pool), (QStringList{"-", "-", "-", "-"}));
    QCOMPARE(share->parentWidget(), focus->findChild<QWidget *>(QStringLiteral("big_view")));
}

void TestVideoViews::focusResetView()
{
    const Pool pool = makePool();
    FocusVideoView view;
    view.setTiles(pool, std::make_shared<VideoCallVideoWidget>());
    view.resize(1000, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.showTiles(3);
    view.resetView();
    QCOMPARE(view.tileCount(), 0);
    QCOMPARE(view.findChild<QWidget *>(QStringLiteral("video_list"))->layout()->count(), 0);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(!pool[static_cast<std::size_t>(i)]->isVisible());
        // Released tiles are painted by Qt again, so a tile that moves elsewhere does not keep a
        // surface with its updates switched off.
        QVERIFY(surfaceOf(*pool[static_cast<std::size_t>(i)])->updatesEnabled());
    }
}

void TestVideoViews::wheelScrollsTheColumn_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("moved");
    // The column moves by an eighth of the angle delta in the opposite direction: -120 gives +15,
    // and -40 gives +5, so a fine step is not lost to rounding up to whole notches.
    QTest::newRow("one notch down on the view") << "view" << -120 << 15;
    QTest::newRow("one notch up on the view") << "view" << 120 << -15;
    QTest::newRow("two notches down over the column") << "viewport" << -240 << 30;
    QTest::newRow("a fine wheel step") << "viewport" << -40 << 5;
}

void TestVideoViews::wheelScrollsTheColumn()
{
    QFETCH(QString, target);
    QFETCH(int, delta);
    QFETCH(int, moved);
    const Pool pool = makePool();
    FocusVideoView view;
    view.setTiles(pool, std::make_shared<VideoCallVideoWidget>());
    auto *scrollArea = view.findChild<QScrollArea *>(QStringLiteral("scrollArea"));
    scrollArea->setFixedWidth(250);
    // Six tiles of 135 px with five gaps of 8 px need 850 px, well above the 400 px of the view,
    // so there is something to scroll.
    view.resize(1000, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.showTiles(6);
    QScrollBar *bar = scrollArea->verticalScrollBar();
    // The scroll range is known only after the column has been laid out, so it is polled. Setting
    // the value earlier would clamp it to the old range.
    QTRY_VERIFY(bar->maximum() > 100);
    // Starting at 50 leaves room both ways: the largest step down ends at 80 and the step up at
    // 35, so neither end of the range can hide a wrong distance.
    bar->setValue(50);

    QWidget *receiver = target == QLatin1String("viewport") ? scrollArea->viewport() : static_cast<QWidget *>(&view);
    bool accepted = false;
    sendWheel(receiver, delta, &accepted);
    // Over the viewport the scroll area would normally apply its own step, so the same distance
    // there shows that the view's rule is used in both places.
    QCOMPARE(bar->value(), 50 + moved);
    // An accepted wheel event is not passed on to parent widgets, which keeps one turn of the
    // wheel from scrolling twice.
    QVERIFY(accepted);
}

// ---- Ownership -------------------------------------------------------------

void TestVideoViews::viewsLeaveThePoolAlive()
{
    const Pool pool = makePool();
    auto share = std::make_shared<VideoCallVideoWidget>();
    {
        // The block ends the life of both views before the checks. The focus view goes first, as
        // the one declared last, while the grid still has its own copy of the pool.
        NormalVideoView grid;
        grid.setTiles(pool);
        grid.setUserCount(3);
        FocusVideoView focus;
        focus.setTiles(pool, share);
        focus.showTiles(5);
    }
    for (const auto &tile : pool) {
        // A count of one means that both views have dropped their copies of the pointers, so the
        // pool here is the only owner left.
        QCOMPARE(tile.use_count(), 1L);
        // Qt deletes child widgets along with their parent, and the shared pointer would then
        // delete the tile again. Each view therefore has to detach its tiles before it goes.
        QCOMPARE(tile->parentWidget(), nullptr);
    }
    QCOMPARE(share->parentWidget(), nullptr);
    // Still a working tile.
    pool[0]->setDisplayName(QStringLiteral("anna"));
}

// Creates the QApplication the widgets need and runs the class. The .moc include after it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestVideoViews)
#include "tst_videoviews.moc"

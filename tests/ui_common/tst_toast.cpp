/*
 * Calls Toast's static show and hide functions, then inspects the top-level widgets they leave
 * behind. The tests use no return value from those calls: they give their toasts distinct texts,
 * find them again by text among the application's windows, and compare parent, visibility and
 * position. Expected positions follow one rule, centred horizontally and 60 px down plus 60 px for
 * each stack step. Toast carries stack places and the persistent toast over from call to call, so
 * cleanup() deletes all windows after a test.
 */
#include "ui/common/toast.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <memory>

namespace {

// Long enough never to expire while a test looks at the toast.
constexpr int kStays = 60000;

// The ways to show a toast that data rows can choose from. The two timed entries differ only in
// the icon flag.
enum class Entry { TimedPlain, TimedWithIcon, Tip, Error, Persistent };

// `parent` reaches only the two timed calls. Tips, errors and persistent toasts take no parent
// argument, so it has no effect for them.
void showWith(Entry entry, const QString &text, QWidget *parent = nullptr)
{
    switch (entry) {
    case Entry::TimedPlain: Toast::showTimed(text, parent, kStays, false); break;
    case Entry::TimedWithIcon: Toast::showTimed(text, parent, kStays, true); break;
    case Entry::Tip: Toast::showTip(text, kStays); break;
    case Entry::Error: Toast::showError(text, kStays); break;
    case Entry::Persistent: Toast::showPersistent(text); break;
    }
}

// A toast with a parent is still a window of its own, so this finds parented and free toasts
// alike. Hidden toasts that are not deleted yet are listed too, which matters for tests that count
// them.
QList<Toast *> allToasts()
{
    QList<Toast *> toasts;
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (auto *toast = qobject_cast<Toast *>(window))
            toasts << toast;
    }
    return toasts;
}

// A toast without the label gives an empty string, which matches none of the texts the tests
// search for.
QString textOf(const Toast *toast)
{
    const auto *label = toast->findChild<QLabel *>(QStringLiteral("lbl_text"));
    return label ? label->text() : QString();
}

// Returns the first match in whatever order Qt lists the windows, hidden toasts included, so texts
// must be unique within a test. Null when nothing matches; callers check that before using the
// result.
Toast *toastWithText(const QString &text)
{
    const QList<Toast *> toasts = allToasts();
    for (Toast *toast : toasts) {
        if (textOf(toast) == text)
            return toast;
    }
    return nullptr;
}

// Where a toast's bubble sits relative to the outer top-left corner of its
// window. The offscreen platform gives framed windows a frame of a few pixels,
// so measuring from the client area instead would show here.
QPoint offsetIn(const QWidget &window, const Toast *toast)
{
    return toast->geometry().topLeft() - window.frameGeometry().topLeft();
}

// Integer division drops the remainder: a 200 px toast in a 601 px window gives (601 - 200) / 2 =
// 200. Steps 0, 1 and 2 give y = 60, 120 and 180. width() leaves the window frame out although
// offsetIn() measures from the frame's corner, so the frame adds nothing to the expected offset.
QPoint stackOffset(const QWidget &window, const Toast *toast, int step)
{
    return QPoint((window.width() - toast->width()) / 2, 60 + 60 * step);
}

// Counterpart of stackOffset() for toasts without a window. It uses the full screen width, not the
// available area, and the result is an absolute position, which holds for a primary screen whose
// corner is at 0,0.
QPoint screenStackPosition(const Toast *toast, int step)
{
    const int screenWidth = QGuiApplication::primaryScreen()->geometry().width();
    return QPoint((screenWidth - toast->width()) / 2, 60 + 60 * step);
}

// Returns null if the window is not exposed, or not activated when asked, before Qt Test's
// timeout. QVERIFY cannot be used in here because it expands to a plain return, so each caller
// verifies the pointer itself.
std::unique_ptr<QWidget> makeWindow(bool active)
{
    auto window = std::make_unique<QWidget>();
    // Odd width, so that halving the free space has a remainder to drop.
    window->setGeometry(100, 80, 601, 400);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    if (active) {
        // Tips, errors and persistent toasts look for the active window, so tests of those need
        // the activation to have really arrived.
        QApplication::setActiveWindow(window.get());
        if (!QTest::qWaitForWindowActive(window.get()))
            return nullptr;
    }
    return window;
}

} // namespace

// Lets Entry travel through QVariant, which addColumn and QFETCH need. The macro specialises a Qt
// template and therefore has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Entry)

class TstToast : public QObject {
    Q_OBJECT
private slots:
    void cleanup();

    // First on purpose: no persistent toast must have existed before.
    void hidePersistentWithoutToastDoesNothing();
    void timedToastsStackBelowTheirWindow();
    void toastsStayWholeOnTheScreen_data();
    void toastsStayWholeOnTheScreen();
    void withoutWindowCentredOnPrimaryScreen_data();
    void withoutWindowCentredOnPrimaryScreen();
    void tipsAndErrorsGoToTheActiveWindow();
    void textIsShownLiterally_data();
    void textIsShownLiterally();
    void iconOnlyWhenAsked_data();
    void iconOnlyWhenAsked();
    void paintsWhiteBubbleWithRoundedCorners();
    void showPersistentWhileVisibleChangesNothing();
    void showPersistentAfterHideCreatesNewToast();
    void closeButtonDeletesAndGivesBackPlace();
    void closingPersistentLeavesTimedStackAlone();
    void toastsDieWithTheirWindow();
};

// Qt Test runs this after each test function and after each data row, also when a check failed. A
// toast left over would keep its stack place and shift the positions the next test expects.
void TstToast::cleanup()
{
    // Owners delete their toasts, so guard every window before deleting any.
    QList<QPointer<QWidget>> windows;
    const QList<QWidget *> topLevels = QApplication::topLevelWidgets();
    for (QWidget *window : topLevels)
        windows << window;
    // Deleting a window also deletes the toasts it owns. Their guards turn null, and deleting null
    // does nothing, so no toast is deleted twice.
    for (const QPointer<QWidget> &window : qAsConst(windows))
        delete window.data();
    // Runs deletions still queued by deleteLater() now, not in the middle of the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TstToast::hidePersistentWithoutToastDoesNothing()
{
    Toast::showTimed(QStringLiteral("timed"), nullptr, kStays, false);
    QPointer<Toast> timed = toastWithText(QStringLiteral("timed"));
    QVERIFY(timed);

    // Neither call has a persistent toast to act on. The timed one must survive both, as it is not
    // what hidePersistent() works on.
    Toast::hidePersistent();
    Toast::hidePersistent();

    QVERIFY(timed && timed->isVisible());
    QCOMPARE(allToasts().size(), 1);
}

void TstToast::timedToastsStackBelowTheirWindow()
{
    auto window = makeWindow(false);
    QVERIFY(window);

    // Only the first toast gets a short time, so it expires while the other two are still up and
    // their positions can be checked again.
    Toast::showTimed(QStringLiteral("first"), window.get(), 50, false);
    Toast::showTimed(QStringLiteral("second"), window.get(), 1000, false);
    Toast::showTimed(QStringLiteral("third"), window.get(), 1000, true);
    QPointer<Toast> first = toastWithText(QStringLiteral("first"));
    QPointer<Toast> second = toastWithText(QStringLiteral("second"));
    QPointer<Toast> third = toastWithText(QStringLiteral("third"));
    QVERIFY(first && second && third);

    const QList<Toast *> stack{first, second, third};
    for (int step = 0; step < stack.size(); ++step) {
        Toast *toast = stack.at(step);
        // Being a window makes the toast's geometry screen coordinates, which offsetIn() relies on
        // when it subtracts the window's corner.
        QVERIFY(toast->isWindow());
        QVERIFY(toast->isVisible());
        QCOMPARE(toast->parentWidget(), window.get());
        QCOMPARE(offsetIn(*window, toast), stackOffset(*window, toast, step));
    }

    // Survivors keep their place when an earlier toast expires.
    QTRY_VERIFY(first.isNull());
    QVERIFY(second && third);
    QCOMPARE(offsetIn(*window, second), stackOffset(*window, second, 1));
    QCOMPARE(offsetIn(*window, third), stackOffset(*window, third, 2));

    QTRY_VERIFY(second.isNull() && third.isNull());
    // With all three gone the stack starts over: the fourth toast sits at y = 60, not at step 3,
    // which would be 240.
    Toast::showTimed(QStringLiteral("fourth"), window.get(), kStays, false);
    Toast *fourth = toastWithText(QStringLiteral("fourth"));
    QVERIFY(fourth);
    QCOMPARE(offsetIn(*window, fourth), stackOffset(*window, fourth, 0));
}

// The plain stack places start 60 and 120 px below the window's top. 100 px above the bottom edge,
// the first place leaves 40 px and the second lies 20 px off the screen. At 130 px they leave 70
// and 10. At 500 px both have plenty of room below, so only the right edge is in the way: 60 of
// the window's 120 px hang over it.
void TstToast::toastsStayWholeOnTheScreen_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("topAboveBottom");
    QTest::addColumn<int>("leftFromRight"); // -1: centred
    QTest::addColumn<bool>("stacksUpwards");

    QTest::newRow("share bar 100 px above the bottom edge") << QSize(535, 49) << 100 << -1 << true;
    QTest::newRow("window low on the screen") << QSize(300, 200) << 130 << -1 << true;
    QTest::newRow("narrow window hanging over the right edge") << QSize(120, 300) << 500 << 60 << false;
}

// Regression: over the share bar the first toast went below the screen's
// bottom edge and the second off the screen.
void TstToast::toastsStayWholeOnTheScreen()
{
    QFETCH(QSize, size);
    QFETCH(int, topAboveBottom);
    QFETCH(int, leftFromRight);
    QFETCH(bool, stacksUpwards);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();

    // Without a frame the window's geometry and frame geometry agree, so the distances to the
    // screen edges below are exact.
    auto window = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    // QRect's right() and bottom() name the last pixel inside, hence the + 1. In an area 800 px
    // wide starting at 0, a width of 535 is centred at 132, and 60 px from the right edge means x
    // = 740.
    const int left = leftFromRight < 0 ? area.left() + (area.width() - size.width()) / 2
                                       : area.right() + 1 - leftFromRight;
    window->setGeometry(QRect(QPoint(left, area.bottom() + 1 - topAboveBottom), size));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    Toast::showTimed(QStringLiteral("first message"), window.get(), kStays, false);
    // Longer text and an icon make this toast wider than the first, so the two differ in how far
    // they reach to the side.
    Toast::showTimed(QStringLiteral("a second message within two seconds"), window.get(), kStays, true);
    Toast *first = toastWithText(QStringLiteral("first message"));
    Toast *second = toastWithText(QStringLiteral("a second message within two seconds"));
    QVERIFY(first && second);

    for (const Toast *toast : {first, second}) {
        // The whole frame has to fit into the available area, which leaves out taskbars and the
        // like. On failure the message gives position and size.
        QVERIFY2(area.contains(toast->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(toast->x())
                                .arg(toast->y())
                                .arg(toast->width())
                                .arg(toast->height())));
    }
    QVERIFY(!first->frameGeometry().intersects(second->frameGeometry()));
    if (stacksUpwards) {
        // No room for the second one below: it goes above the window.
        QVERIFY(second->frameGeometry().bottom() < window->frameGeometry().top());
    } else {
        QVERIFY(second->y() > first->y());
    }
}

void TstToast::withoutWindowCentredOnPrimaryScreen_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<bool>("takesStackPlace");

    QTest::newRow("showTimed, no parent") << Entry::TimedPlain << true;
    QTest::newRow("showTip, no active window") << Entry::Tip << true;
    QTest::newRow("showError, no active window") << Entry::Error << true;
    QTest::newRow("showPersistent, no active window") << Entry::Persistent << false;
}

void TstToast::withoutWindowCentredOnPrimaryScreen()
{
    QFETCH(Entry, entry);
    QFETCH(bool, takesStackPlace);
    // An activation left from an earlier window would draw the tip, the error or the persistent
    // toast to that window, so wait until there is none.
    QTRY_VERIFY(!QApplication::activeWindow());

    showWith(entry, QStringLiteral("alone"));
    Toast *toast = toastWithText(QStringLiteral("alone"));
    QVERIFY(toast);
    QVERIFY(toast->isVisible());
    QVERIFY(!toast->parentWidget());
    QCOMPARE(toast->geometry().topLeft(), screenStackPosition(toast, 0));

    // The persistent toast does not push timed ones down.
    Toast::showTimed(QStringLiteral("next"), nullptr, kStays, false);
    Toast *next = toastWithText(QStringLiteral("next"));
    QVERIFY(next);
    // After a toast that takes a place the next one is at y = 120. After the persistent one it is
    // at 60, on the same spot.
    QCOMPARE(next->geometry().topLeft(), screenStackPosition(next, takesStackPlace ? 1 : 0));
}

void TstToast::textIsShownLiterally_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("heading markup") << QStringLiteral("<h1>Y</h1>");
    QTest::newRow("image of a local file") << QStringLiteral("<img src=\"/etc/hostname\">");
}

// Server messages and reason phrases reach toasts; none may be read as markup
// (a heading, or an image loaded from a local file).
void TstToast::textIsShownLiterally()
{
    QFETCH(QString, text);
    Toast::showTimed(text, nullptr, kStays, true);
    // QLabel::text() returns the source string even when the label renders it as rich text, so
    // finding the toast proves nothing yet. The size checks below do.
    Toast *toast = toastWithText(text);
    QVERIFY(toast);
    const auto *label = toast->findChild<QLabel *>(QStringLiteral("lbl_text"));
    // All characters, angle brackets included, must have room. Rendered as a heading, only the
    // single letter would be left and the label would be far narrower.
    QVERIFY(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(text));
    QCOMPARE(label->sizeHint().height(), label->fontMetrics().height() + 1);
    // What a screen reader reads with the toast's alert.
    QCOMPARE(QAccessible::queryAccessibleInterface(toast)->text(QAccessible::Name), text);
}

void TstToast::tipsAndErrorsGoToTheActiveWindow()
{
    auto window = makeWindow(true);
    QVERIFY(window);

    Toast::showTip(QStringLiteral("tip"), kStays);
    // Let the platform deliver whatever activation the new toast causes: the
    // next toast must still belong to the window, not to the toast.
    QTest::qWait(20);
    Toast::showError(QStringLiteral("error"), kStays);

    Toast *tip = toastWithText(QStringLiteral("tip"));
    Toast *error = toastWithText(QStringLiteral("error"));
    QVERIFY(tip && error);
    QCOMPARE(tip->parentWidget(), window.get());
    QCOMPARE(error->parentWidget(), window.get());
    QCOMPARE(offsetIn(*window, tip), stackOffset(*window, tip, 0));
    // Tips and errors share one stack in the window: the tip is at y = 60 and the error at 120.
    QCOMPARE(offsetIn(*window, error), stackOffset(*window, error, 1));
}

void TstToast::iconOnlyWhenAsked_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<bool>("iconShown");

    QTest::newRow("showTip") << Entry::Tip << false;
    QTest::newRow("showError") << Entry::Error << true;
    QTest::newRow("showTimed without icon") << Entry::TimedPlain << false;
    QTest::newRow("showTimed with icon") << Entry::TimedWithIcon << true;
    QTest::newRow("showPersistent") << Entry::Persistent << true;
}

void TstToast::iconOnlyWhenAsked()
{
    QFETCH(Entry, entry);
    QFETCH(bool, iconShown);

    showWith(entry, QStringLiteral("message"));
    Toast *toast = toastWithText(QStringLiteral("message"));
    QVERIFY(toast);
    QVERIFY(toast->isVisible());
    const auto *icon = toast->findChild<QLabel *>(QStringLiteral("lbl_icon"));
    QVERIFY(icon);
    // A child counts as visible only while its window is, so the check on the toast above is
    // needed for a false here to mean that the icon itself is hidden.
    QCOMPARE(icon->isVisible(), iconShown);

    // Sized to its contents: the text is not cut off.
    const auto *text = toast->findChild<QLabel *>(QStringLiteral("lbl_text"));
    QVERIFY(text);
    QVERIFY(text->width() >= text->sizeHint().width());
}

void TstToast::paintsWhiteBubbleWithRoundedCorners()
{
    Toast::showTimed(QStringLiteral("a fairly long message for a wide bubble"), nullptr, kStays,
                     false);
    Toast *toast = toastWithText(QStringLiteral("a fairly long message for a wide bubble"));
    QVERIFY(toast);

    const QImage image = toast->grab().toImage();
    // One pixel below the middle of the top edge, far from the corners because the message is
    // long. Equality with this colour also demands full opacity.
    QCOMPARE(image.pixelColor(image.width() / 2, 1), QColor(255, 255, 255));
    // Any transparency is enough at the corners; the exact alpha is left open.
    QVERIFY(image.pixelColor(0, 0).alpha() < 255);
    QVERIFY(image.pixelColor(image.width() - 1, image.height() - 1).alpha() < 255);
}

void TstToast::showPersistentWhileVisibleChangesNothing()
{
    Toast::showPersistent(QStringLiteral("first"));
    QPointer<Toast> toast = toastWithText(QStringLiteral("first"));
    QVERIFY(toast);
    // Kept so that a move towards the window activated below would be noticed.
    const QPoint where = toast->pos();

    // Even with a window active now, the visible toast stays as it is.
    auto window = makeWindow(true);
    QVERIFY(window);
    Toast::showPersistent(QStringLiteral("second"));

    QCOMPARE(allToasts().size(), 1);
    QVERIFY(toast && toast->isVisible());
    QCOMPARE(textOf(toast), QStringLiteral("first"));
    QVERIFY(!toast->parentWidget());
    QCOMPARE(toast->pos(), where);
}

void TstToast::showPersistentAfterHideCreatesNewToast()
{
    Toast::showPersistent(QStringLiteral("first"));
    QPointer<Toast> first = toastWithText(QStringLiteral("first"));
    QVERIFY(first);

    Toast::hidePersistent();
    // Still alive and merely hidden, so the comparison with the second toast below is between two
    // existing objects.
    QVERIFY(first);
    QVERIFY(!first->isVisible());

    Toast::showPersistent(QStringLiteral("second"));
    QPointer<Toast> second = toastWithText(QStringLiteral("second"));
    QVERIFY(second);
    QVERIFY(second != first);
    QVERIFY(second->isVisible());
    QCOMPARE(second->geometry().topLeft(), screenStackPosition(second, 0));

    // The hidden one is unreachable now and goes away.
    QTRY_VERIFY(first.isNull());
    QVERIFY(second && second->isVisible());

    // The new one is the persistent toast that hidePersistent acts on.
    Toast::hidePersistent();
    QVERIFY(!second->isVisible());
}

void TstToast::closeButtonDeletesAndGivesBackPlace()
{
    auto window = makeWindow(false);
    QVERIFY(window);

    Toast::showTimed(QStringLiteral("stays"), window.get(), kStays, false);
    // The short time matters after the click: the wait further down outlasts it.
    Toast::showTimed(QStringLiteral("closed"), window.get(), 50, false);
    QPointer<Toast> stays = toastWithText(QStringLiteral("stays"));
    QPointer<Toast> closed = toastWithText(QStringLiteral("closed"));
    QVERIFY(stays && closed);

    auto *button = closed->findChild<QPushButton *>(QStringLiteral("btn_close"));
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!closed->isVisible());

    // The place is free at once, not only when the deferred deletion runs.
    Toast::showTimed(QStringLiteral("next"), window.get(), kStays, false);
    Toast *next = toastWithText(QStringLiteral("next"));
    QVERIFY(next);
    // One place is taken by "stays" and the closed toast's is free again, so this one gets step 1,
    // y = 120.
    QCOMPARE(offsetIn(*window, next), stackOffset(*window, next, 1));

    QTRY_VERIFY(closed.isNull());
    // Past the closed toast's own time: had its timer survived, or had the
    // deletion given the place back again, the stack would be off by one.
    QTest::qWait(100);

    Toast::showTimed(QStringLiteral("after"), window.get(), kStays, false);
    Toast *after = toastWithText(QStringLiteral("after"));
    QVERIFY(after);
    // Two toasts hold places, so this is step 2, y = 180. A place given back twice would leave a
    // count of 1 and put it at 120, on top of "next".
    QCOMPARE(offsetIn(*window, after), stackOffset(*window, after, 2));
    QVERIFY(stays);
    QCOMPARE(offsetIn(*window, stays), stackOffset(*window, stays, 0));
}

void TstToast::closingPersistentLeavesTimedStackAlone()
{
    auto window = makeWindow(false);
    QVERIFY(window);
    Toast::showTimed(QStringLiteral("timed"), window.get(), kStays, false);
    Toast::showPersistent(QStringLiteral("persistent"));
    QPointer<Toast> persistent = toastWithText(QStringLiteral("persistent"));
    QVERIFY(persistent);

    auto *button = persistent->findChild<QPushButton *>(QStringLiteral("btn_close"));
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!persistent->isVisible());
    QTRY_VERIFY(persistent.isNull());

    Toast::showTimed(QStringLiteral("next"), window.get(), kStays, false);
    Toast *next = toastWithText(QStringLiteral("next"));
    QVERIFY(next);
    // The timed toast still holds step 0. Had closing the persistent one given back a place, this
    // toast would land at y = 60, over the timed one.
    QCOMPARE(offsetIn(*window, next), stackOffset(*window, next, 1));

    // Closing by the button, without hidePersistent(), must also make room for a new persistent
    // toast.
    Toast::showPersistent(QStringLiteral("again"));
    Toast *again = toastWithText(QStringLiteral("again"));
    QVERIFY(again);
    QVERIFY(again->isVisible());
}

void TstToast::toastsDieWithTheirWindow()
{
    // Active, because showPersistent() takes no parent and picks the active window.
    auto window = makeWindow(true);
    QVERIFY(window);
    Toast::showTimed(QStringLiteral("one"), window.get(), kStays, false);
    Toast::showTimed(QStringLiteral("two"), window.get(), kStays, true);
    Toast::showPersistent(QStringLiteral("persistent"));
    QPointer<Toast> one = toastWithText(QStringLiteral("one"));
    QPointer<Toast> two = toastWithText(QStringLiteral("two"));
    QPointer<Toast> persistent = toastWithText(QStringLiteral("persistent"));
    QVERIFY(one && two && persistent);
    QCOMPARE(persistent->parentWidget(), window.get());
    // Persistent toasts always take the top place, however many are stacked.
    QCOMPARE(offsetIn(*window, persistent), stackOffset(*window, persistent, 0));

    // Children are destroyed together with their window, so the guards are null at once and the
    // checks need no waiting.
    window.reset();
    QVERIFY(one.isNull());
    QVERIFY(two.isNull());
    QVERIFY(persistent.isNull());

    // The stack is free again, and a new persistent toast can be shown.
    auto other = makeWindow(false);
    QVERIFY(other);
    Toast::showTimed(QStringLiteral("later"), other.get(), kStays, false);
    Toast *later = toastWithText(QStringLiteral("later"));
    QVERIFY(later);
    // The two timed toasts neither expired nor were closed. Had their deletion kept the places,
    // this one would be at step 2, y = 180.
    QCOMPARE(offsetIn(*other, later), stackOffset(*other, later, 0));

    Toast::showPersistent(QStringLiteral("back"));
    Toast *back = toastWithText(QStringLiteral("back"));
    QVERIFY(back);
    QVERIFY(back->isVisible());
}

// Creates the QApplication that widgets need. The .moc include that follows is required because
// the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(TstToast)
#include "tst_toast.moc"

/*
 * Sends Tab, Return and Space to stock Qt buttons and to custom controls, then checks the blue
 * focus mark, the number of activations and what the controls tell assistive technology.
 * KeyboardFocus is installed once, before the first test, and stays in force for all of them. The
 * mark is checked in two ways: by asking which widget is marked and by counting blue pixels around
 * it. The tests work in activated windows, because QApplication reports a focus widget only while
 * one of its windows is active.
 */
#include "ui/common/check_button.h"
#include "ui/common/image_button.h"
#include "ui/common/keyboard_focus.h"
#include "ui/common/share_view_wnd.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWidget>

namespace {

// Shows the window and waits until it is active; false means it timed out.
bool activate(QWidget *window)
{
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

// Pixels of the mark's blue in the band just outside `widget`.
int markPixelsAround(QWidget *widget)
{
    // The mark lies outside the widget's own rectangle, so the parent has to be grabbed. The
    // widget must therefore have one.
    QWidget *parent = widget->parentWidget();
    const QImage shot = parent->grab().toImage();
    const QRect inner = widget->geometry();
    const QRect outer = inner.adjusted(-3, -3, 3, 3);
    int count = 0;
    for (int x = outer.left(); x <= outer.right(); ++x) {
        for (int y = outer.top(); y <= outer.bottom(); ++y) {
            // Leaves a frame 3 px wide, and skips the part of it that falls outside the parent's
            // picture.
            if (inner.contains(x, y) || !shot.rect().contains(x, y))
                continue;
            const QColor colour(shot.pixel(x, y));
            // A loose range that admits blended edge pixels and excludes both test pages: white
            // fails on red (255) and #1D2129 fails on blue (41).
            if (colour.blue() > 200 && colour.red() < 140 && colour.green() > 80 && colour.green() < 170)
                ++count;
        }
    }
    return count;
}

} // namespace

class TestKeyboardFocus : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this slot once before the others, so the marks and the Return key work in each
    // test that follows.
    void initTestCase() { KeyboardFocus::install(); }
    void markFollowsTheKeyboardOnly_data();
    void markFollowsTheKeyboardOnly();
    void returnActsOnceOnButtons();
    void customControlsAnswerKeys();
};


void TestKeyboardFocus::markFollowsTheKeyboardOnly_data()
{
    QTest::addColumn<QString>("background");
    QTest::newRow("dark call page") << "#1D2129";
    QTest::newRow("white dialog") << "#FFFFFF";
}

// After Tab the control has a blue ring around it, on a dark page and on a
// white one; a mouse click takes it away and never brings it.
void TestKeyboardFocus::markFollowsTheKeyboardOnly()
{
    QFETCH(QString, background);

    QWidget window;
    window.setObjectName(QStringLiteral("page"));
    window.setStyleSheet(QStringLiteral("#page { background: %1; } QToolButton { border: none; background: transparent; }")
                             .arg(background));
    window.setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QHBoxLayout(&window);
    // The margin leaves room inside the window for the 3 px band around the buttons; parts of it
    // beyond the window's edge would not be counted.
    layout->setContentsMargins(12, 12, 12, 12);
    auto *first = new QToolButton(&window);
    auto *second = new QToolButton(&window);
    first->setText(QStringLiteral("one"));
    second->setText(QStringLiteral("two"));
    layout->addWidget(first);
    layout->addWidget(second);
    QVERIFY(activate(&window));
    // A baseline before any key is pressed: the page and the buttons must not contain the mark's
    // colour themselves.
    QCOMPARE(markPixelsAround(second), 0);

    // Focus given with a mouse reason is the starting point, and the Tab press then has to move it
    // and bring up the mark.
    first->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(first, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), second);
    QCOMPARE(KeyboardFocus::markedWidget(), second);
    QVERIFY(markPixelsAround(second) > 20);
    QCOMPARE(markPixelsAround(first), 0);

    QTest::mouseClick(first, Qt::LeftButton);
    // A QToolButton takes focus by Tab but not by click, so the focus is moved by hand, with the
    // reason a click would give.
    first->setFocus(Qt::MouseFocusReason);
    QCOMPARE(KeyboardFocus::markedWidget(), nullptr);
    QCOMPARE(markPixelsAround(first), 0);
    QCOMPARE(markPixelsAround(second), 0);
}

// Return clicks the focused button once: a plain button through the filter,
// a dialog's button by itself.
void TestKeyboardFocus::returnActsOnceOnButtons()
{
    QDialog dialog;
    auto *layout = new QHBoxLayout(&dialog);
    auto *tool = new QToolButton(&dialog);
    auto *push = new QPushButton(QStringLiteral("go"), &dialog);
    auto *quiet = new QPushButton(QStringLiteral("quiet"), &dialog);
    // Push buttons in a dialog are auto-default, and QDialog clicks those on Return. Turning it
    // off makes this one depend on the filter, as the tool button does.
    quiet->setAutoDefault(false);
    layout->addWidget(tool);
    layout->addWidget(push);
    layout->addWidget(quiet);
    QVERIFY(activate(&dialog));

    for (QAbstractButton *button : {static_cast<QAbstractButton *>(tool), static_cast<QAbstractButton *>(push),
                                    static_cast<QAbstractButton *>(quiet)}) {
        QSignalSpy clicks(button, &QAbstractButton::clicked);
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Return);
        // Exactly one: a count of 2 would mean that the filter and the dialog had both acted on
        // the same key press.
        QCOMPARE(clicks.size(), 1);
        // With the button disabled, Return goes to the dialog instead. Whatever else reacts to it,
        // this button's count must stay at 1.
        button->setEnabled(false);
        QTest::keyClick(&dialog, Qt::Key_Return);
        button->setEnabled(true);
        QCOMPARE(clicks.size(), 1);
    }
}

void TestKeyboardFocus::customControlsAnswerKeys()
{
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *card = new ImageButton(&window);
    card->setText(QStringLiteral("Group Video Call"));
    auto *toggle = new CheckButton(&window);
    toggle->setFixedSize(40, 20);
    auto *thumbnail = new ShareViewWnd(&window);
    thumbnail->setTitle(QStringLiteral("Editor"));
    layout->addWidget(card);
    layout->addWidget(toggle);
    layout->addWidget(thumbnail);
    QVERIFY(activate(&window));

    QSignalSpy pressed(card, &ImageButton::sigPressed);
    card->setFocus(Qt::TabFocusReason);
    QTest::keyClick(card, Qt::Key_Return);
    QTest::keyClick(card, Qt::Key_Space);
    // One signal for Return and one for Space.
    QCOMPARE(pressed.size(), 2);
    // The interface belongs to Qt's accessibility cache, so it is not deleted here.
    QAccessibleInterface *cardFace = QAccessible::queryAccessibleInterface(card);
    QCOMPARE(cardFace->role(), QAccessible::Button);
    QCOMPARE(cardFace->text(QAccessible::Name), QStringLiteral("Group Video Call"));

    // Tab follows the order in which the controls were created: card, toggle, thumbnail. Arriving
    // at the toggle also shows that it accepts focus from the keyboard.
    QTest::keyClick(card, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), toggle);
    QSignalSpy checked(toggle, &CheckButton::sigChecked);
    QTest::keyClick(toggle, Qt::Key_Space);
    QCOMPARE(checked.size(), 1);
    QVERIFY(toggle->isChecked());
    QAccessibleInterface *toggleFace = QAccessible::queryAccessibleInterface(toggle);
    QCOMPARE(toggleFace->role(), QAccessible::CheckBox);
    // The state is asked for again after each key, so the same interface must report checked after
    // Space and unchecked after Return.
    QVERIFY(toggleFace->state().checked);
    QTest::keyClick(toggle, Qt::Key_Return);
    QVERIFY(!toggle->isChecked());
    QVERIFY(!toggleFace->state().checked);

    QTest::keyClick(toggle, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), thumbnail);
    QSignalSpy selected(thumbnail, &ShareViewWnd::sigSelected);
    QTest::keyClick(thumbnail, Qt::Key_Return);
    // An ordinary letter must not select, so the count stays at the one that Return produced.
    QTest::keyClick(thumbnail, Qt::Key_A);
    QCOMPARE(selected.size(), 1);
    QAccessibleInterface *thumbnailFace = QAccessible::queryAccessibleInterface(thumbnail);
    QCOMPARE(thumbnailFace->role(), QAccessible::Button);
    QCOMPARE(thumbnailFace->text(QAccessible::Name), QStringLiteral("Editor"));
}

QTEST_MAIN(TestKeyboardFocus)
#include "tst_keyboard_focus.moc"

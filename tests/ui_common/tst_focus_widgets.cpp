/*
 * Moves keyboard focus between fields and windows to check the focus signals of a line edit and a
 * menu, and measures how brightly the line edit draws its placeholder. Focus changes depend on the
 * window system, so the focus tests first wait for an active window through activate() and then
 * poll with the QTRY_ macros. They place the starting focus before they begin recording, which
 * keeps setup out of the results. The placeholder test needs no active window and works on grabbed
 * pictures.
 */
#include "ui/common/line_edit_warp.h"
#include "ui/common/menu_warp.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace {

// Gives false if the window does not become active in time. Callers wrap it in QVERIFY, so a
// desktop that refuses activation stops the test here and not at a later focus check.
bool activate(QWidget *window)
{
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

enum class Leave { TabToNext, ClickNext, OtherWindow };

} // namespace

// Needed to carry the enum in a data column; it has to stay outside the unnamed namespace.
Q_DECLARE_METATYPE(Leave)

class TestFocusWidgets : public QObject {
    Q_OBJECT
private slots:
    void lineEditSignalsComeBeforeItsOwnHandling();
    void lineEditReleasesFocus_data();
    void lineEditReleasesFocus();

    void placeholderIsDimmerThanText_data();
    void placeholderIsDimmerThanText();

    void menuReportsFocusOut();
};

void TestFocusWidgets::lineEditSignalsComeBeforeItsOwnHandling()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *name = new LineEditWarp(&window);
    auto *room = new LineEditWarp(&window);
    layout->addWidget(name);
    layout->addWidget(room);
    name->setText(QStringLiteral("alice"));
    QVERIFY(activate(&window));
    // Parks the focus on the other field, so that moving it to the first one is a real change that
    // produces a signal.
    room->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(room->hasFocus());

    // Tabbing into a line edit selects its text, and leaving it after an
    // edit emits editingFinished(); both belong to the line edit's own
    // handling.
    QStringList log;
    // The slot looks at the selection at the very moment of the signal. "Unselected" here,
    // followed by a selection once the focus has settled, shows that the signal is sent before
    // QLineEdit handles the event.
    connect(name, &LineEditWarp::sigGetFocus, this,
            [&] { log << (name->hasSelectedText() ? "get, selected" : "get, unselected"); });
    connect(name, &LineEditWarp::sigReleaseFocus, this, [&] { log << "release"; });
    connect(name, &QLineEdit::editingFinished, this, [&] { log << "editingFinished"; });

    name->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(name->hasFocus());
    QVERIFY(name->hasSelectedText());
    // Typing replaces the selected "alice" and counts as an edit, which gives editingFinished() a
    // reason to fire when the field is left.
    QTest::keyClicks(name, QStringLiteral("bob"));
    room->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(room->hasFocus());

    // One exact list checks both order and number: a repeated signal would fail it just as a
    // swapped pair would.
    QCOMPARE(log, QStringList({"get, unselected", "release", "editingFinished"}));
}

void TestFocusWidgets::lineEditReleasesFocus_data()
{
    QTest::addColumn<Leave>("how");
    QTest::newRow("tab to the next field") << Leave::TabToNext;
    QTest::newRow("click the next field") << Leave::ClickNext;
    QTest::newRow("another window activated") << Leave::OtherWindow;
}

void TestFocusWidgets::lineEditReleasesFocus()
{
    QFETCH(Leave, how);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *first = new LineEditWarp(&window);
    auto *next = new LineEditWarp(&window);
    layout->addWidget(first);
    layout->addWidget(next);
    QVERIFY(activate(&window));
    first->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(first->hasFocus());

    QSignalSpy released(first, &LineEditWarp::sigReleaseFocus);
    QSignalSpy nextGot(next, &LineEditWarp::sigGetFocus);
    // Declared outside the switch so that the window is still there, and active, while the signals
    // are checked.
    QWidget other;
    switch (how) {
    case Leave::TabToNext: QTest::keyClick(first, Qt::Key_Tab); break;
    case Leave::ClickNext: QTest::mouseClick(next, Qt::LeftButton); break;
    case Leave::OtherWindow: QVERIFY(activate(&other)); break;
    }

    QTRY_COMPARE(released.count(), 1);
    // Nothing in the first window gains the focus when another window takes over, so the second
    // field must stay silent in that row.
    QCOMPARE(nextGot.count(), how == Leave::OtherWindow ? 0 : 1);
}

void TestFocusWidgets::menuReportsFocusOut()
{
    // Shown the way the top bar shows its account menu: a plain stay-on-top
    // window, not a popup.
    MenuWarp menu;
    menu.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    menu.addAction(QStringLiteral("user_name"));
    menu.addAction(QStringLiteral("log_out"));
    QVERIFY(activate(&menu));
    // The menu has to hold the focus itself before it can lose it, so this is requested explicitly
    // and confirmed before the spy is set up.
    menu.setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(menu.hasFocus());

    QSignalSpy spy(&menu, &MenuWarp::sigFocusOut);
    QWidget other;
    QVERIFY(activate(&other));

    QTRY_COMPARE(spy.count(), 1);
}

void TestFocusWidgets::placeholderIsDimmerThanText_data()
{
    QTest::addColumn<QString>("pageStyle");
    QTest::addColumn<QString>("fieldStyle");
    // True puts another style sheet on the field and takes it off again before measuring, to catch
    // a placeholder colour that does not survive the change.
    QTest::addColumn<bool>("errorStyleInAndOut");

    const QString white = QStringLiteral("font-size: 14px; padding-left: 16px; color: #fff; background: #1C222D;");
    QTest::newRow("login page: page style") << QStringLiteral("#edt { %1 }").arg(white) << QString() << false;
    QTest::newRow("login page: after the error style") << QStringLiteral("#edt { %1 }").arg(white) << QString()
                                                         << true;
    QTest::newRow("rename dialog: field style") << QString() << white << false;
    QTest::newRow("pre-call page: after the error style") << QStringLiteral("QLineEdit { %1 }").arg(white)
                                                            << QString() << true;
}

// Regression: the placeholder was drawn as white as typed text, so a new user
// took the empty field for a filled one.
void TestFocusWidgets::placeholderIsDimmerThanText()
{
    QFETCH(QString, pageStyle);
    QFETCH(QString, fieldStyle);
    QFETCH(bool, errorStyleInAndOut);

    QWidget page;
    page.setStyleSheet(pageStyle);
    auto *field = new LineEditWarp(&page);
    // The "#edt" rules in the page styles match by this object name; without it those rows would
    // measure an unstyled field.
    field->setObjectName(QStringLiteral("edt"));
    field->setStyleSheet(fieldStyle);
    field->setGeometry(0, 0, 320, 48);
    field->setPlaceholderText(QStringLiteral("Please enter your username"));
    page.resize(320, 48);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    if (errorStyleInAndOut) {
        field->setStyleSheet(QStringLiteral("color: #fff; background: #1C222D; border: 1px solid #F53F3F;"));
        // Renders once with the error style, so that it has really been applied before it is
        // withdrawn.
        field->grab();
        field->setStyleSheet(fieldStyle);
    }

    // Without the focus there is no (white) text cursor in the picture.
    field->clearFocus();
    // Gives the grey level, 0 to 255, of the brightest pixel. The background #1C222D comes to
    // about 33, so a higher result comes from the text.
    auto brightest = [field] {
        const QImage image = field->grab().toImage();
        int best = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                best = std::max(best, qGray(image.pixel(x, y)));
        }
        return best;
    };
    const int placeholder = brightest();
    // The same words as the placeholder, so the glyphs are alike and the colour is what differs.
    field->setText(QStringLiteral("Please enter your username"));
    const int typed = brightest();
    // White text reaches about 255. Checking it first shows that text is found at all; otherwise a
    // blank picture would pass the placeholder's upper limit.
    QVERIFY2(typed > 240, qPrintable(QString::number(typed)));
    QVERIFY2(placeholder < 170, qPrintable(QString::number(placeholder)));
}

QTEST_MAIN(TestFocusWidgets)
#include "tst_focus_widgets.moc"

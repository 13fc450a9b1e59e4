/*
 * Drives three button widgets with simulated events and checks the signals they emit, the style
 * sheets they carry and the pixels they paint. A function ending in _data fills a table of named
 * rows, and Qt Test runs the function it is named after once per row, where QFETCH reads the
 * columns by name. The style-table tests compare styleSheet() with the text expected for a state,
 * so they need no pixels. The painting tests put the widget on a black page, grab a picture and
 * read chosen points. Signal spies count from the moment they are built, so setup has to come
 * before them.
 */
#include "ui/common/check_button.h"
#include "ui/common/image_button.h"
#include "ui/common/push_button_warp.h"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

namespace {

// Looks are compared as exact strings. This one ends in a semicolon and the text expected for
// state 2 does not, so tidying the punctuation makes a row fail.
const QString kWhiteText = QStringLiteral("border:none;background:#1d2129; color:#fff;");
const QString kBlueText = QStringLiteral("border:none;background:#1d2129; color:#4086FF");

// A table with a look for every state the button itself switches to.
PushButtonWarp::StyleTable fullTable()
{
    // The keys add up from bits: 4 is selected, 8 pressed and 16 hovered, so 12 is 8 + 4 and 20 is
    // 16 + 4. The values are plain labels, not real style sheets; styleSheet() hands back the
    // string it was given, and that is what gets compared.
    return {
        {1, QStringLiteral("normal")},
        {4, QStringLiteral("selected")},
        {8, QStringLiteral("pressed")},
        {12, QStringLiteral("pressed+selected")},
        {16, QStringLiteral("hovered")},
        {20, QStringLiteral("hovered+selected")},
    };
}

// Keeps the pressed and hovered keys but blanks their text. A lookup then finds an entry with
// nothing in it, which is a different case from a key that is absent.
PushButtonWarp::StyleTable emptyTransientTable()
{
    PushButtonWarp::StyleTable table = fullTable();
    table[8] = QString();
    table[12] = QString();
    table[16] = QString();
    table[20] = QString();
    return table;
}

// Lets a data row name its table with a string. Any name other than the two tested here gives the
// full table, which is how the "full" rows reach it.
PushButtonWarp::StyleTable tableNamed(const QString &name)
{
    if (name == QLatin1String("settings"))
        return settingsButtonStyleTable();
    if (name == QLatin1String("empty transient"))
        return emptyTransientTable();
    return fullTable();
}

// Delivers the event synchronously, so the widget has reacted by the time this returns and the
// event can live on the stack. The real mouse pointer is not moved.
void sendPlain(QWidget *widget, QEvent::Type type)
{
    QEvent event(type);
    QApplication::sendEvent(widget, &event);
}

// Chooses the pair of events a row sends: Enter and Leave, or mouse press and release.
enum class Gesture { Hover, Press };

} // namespace

// Lets the enum travel through a test data column, which stores its values as QVariant. The macro
// specialises a Qt template, so it has to stand at global scope, after the enum and before the
// first use in addColumn.
Q_DECLARE_METATYPE(Gesture)

class TestButtons : public QObject {
    Q_OBJECT
private slots:
    void imageButtonPressAnywhereEmits_data();
    void imageButtonPressAnywhereEmits();
    void imageButtonPaintsItsStyleSheet();

    void pushButtonSettingsTableFollowsState_data();
    void pushButtonSettingsTableFollowsState();
    void pushButtonTransientLooks_data();
    void pushButtonTransientLooks();
    void pushButtonStillClicks();

    void checkButtonPressTwice();
    void checkButtonSetCheckedSignalsChangesOnly_data();
    void checkButtonSetCheckedSignalsChangesOnly();
    void checkButtonPaint_data();
    void checkButtonPaint();
};

void TestButtons::imageButtonPressAnywhereEmits_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("card margin") << QString();
    QTest::newRow("text label") << QStringLiteral("text");
    QTest::newRow("icon label") << QStringLiteral("icon");
}

// Sends the press straight to the chosen widget, card or label, and expects one signal from the
// card either way. A count of 1 rules out both a label that swallows the press and a press
// reported twice.
void TestButtons::imageButtonPressAnywhereEmits()
{
    QFETCH(QString, target);
    ImageButton card;
    card.setFixedSize(220, 220);
    card.iconLabel()->setFixedHeight(128);
    card.setText(QStringLiteral("audio_video_calls"));
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));

    QWidget *pressed = &card;
    if (target == QLatin1String("text"))
        pressed = card.textLabel();
    else if (target == QLatin1String("icon"))
        pressed = card.iconLabel();

    QSignalSpy spy(&card, &ImageButton::sigPressed);
    // Positions are relative to the widget that receives the press: a label is hit in its own
    // centre, the card close to its top-left corner, away from the labels.
    const QPoint where = pressed == &card ? QPoint(2, 2) : pressed->rect().center();
    QTest::mousePress(pressed, Qt::LeftButton, {}, where);
    QCOMPARE(spy.count(), 1);
}

void TestButtons::imageButtonPaintsItsStyleSheet()
{
    // On a parent of another colour, so that only the card's own painting can
    // put its style-sheet colour there.
    QWidget page;
    page.setStyleSheet(QStringLiteral("background: #000000;"));
    page.resize(260, 260);
    auto *card = new ImageButton(&page);
    // The page's rule has no selector, so it also reaches the card. The card's own sheet has to
    // win over it for the colour check below to pass.
    card->setStyleSheet(QStringLiteral("border-radius:14px;background:#272E3B;"));
    card->setGeometry(20, 20, 220, 220);
    card->setText(QStringLiteral("more_scenarios"));
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));

    // The picture is in page coordinates and the card starts at (20, 20). The first sample is
    // therefore (23, 130): three pixels in from the card's left edge and half way down its 220 px
    // height, well clear of the 14 px corners.
    const QImage image = page.grab().toImage();
    // Inside the layout's margin: nothing but the card paints here.
    QCOMPARE(image.pixelColor(20 + 3, 20 + 110), QColor(0x27, 0x2E, 0x3B));
    // The rounded corner leaves the page's colour showing.
    QCOMPARE(image.pixelColor(20, 20), QColor(0, 0, 0));
}

void TestButtons::pushButtonSettingsTableFollowsState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("expected");
    QTest::newRow("normal: white") << 1 << kWhiteText;
    QTest::newRow("bit 2: white") << 2 << QStringLiteral("border:none;background:#1d2129; color:#fff");
    QTest::newRow("selected: blue") << 4 << kBlueText;
    QTest::newRow("no entry keeps the look") << 8 << kBlueText;
}

void TestButtons::pushButtonSettingsTableFollowsState()
{
    QFETCH(int, state);
    QFETCH(QString, expected);
    PushButtonWarp button;
    button.setStyleTable(settingsButtonStyleTable());
    // Selected comes first so that the button already wears the blue look. State 8 must then leave
    // that look alone, while 1 and 2 must replace it. A button starting without a look could not
    // show the difference.
    button.setState(4);
    button.setState(quint8(state));
    QCOMPARE(button.styleSheet(), expected);
    // The state is stored even when the look does not change: after 8 the sheet is still the blue
    // one, but state() is 8.
    QCOMPARE(int(button.state()), state);
}

void TestButtons::pushButtonTransientLooks_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("state");
    QTest::addColumn<Gesture>("gesture");
    QTest::addColumn<QString>("during");
    QTest::addColumn<QString>("after");

    // With the settings table a gesture must leave the look as it was, so "during" equals "after"
    // in these four rows.
    QTest::newRow("settings, hover normal") << "settings" << 1 << Gesture::Hover << kWhiteText << kWhiteText;
    QTest::newRow("settings, hover selected") << "settings" << 4 << Gesture::Hover << kBlueText << kBlueText;
    QTest::newRow("settings, press normal") << "settings" << 1 << Gesture::Press << kWhiteText << kWhiteText;
    QTest::newRow("settings, press selected") << "settings" << 4 << Gesture::Press << kBlueText << kBlueText;
    // With the full table the gesture's bit joins the base state: hovering in state 4 shows the
    // entry for 4 + 16 = 20, and pressing shows the one for 4 + 8 = 12. Ending the gesture brings
    // back the entry for 4.
    QTest::newRow("full, hover normal") << "full" << 1 << Gesture::Hover << "hovered" << "normal";
    QTest::newRow("full, hover selected") << "full" << 4 << Gesture::Hover << "hovered+selected" << "selected";
    QTest::newRow("full, press normal") << "full" << 1 << Gesture::Press << "pressed" << "normal";
    QTest::newRow("full, press selected") << "full" << 4 << Gesture::Press << "pressed+selected" << "selected";
    // A blank entry must not wipe the look; the button goes on showing the one for its base state.
    QTest::newRow("empty entries, hover") << "empty transient" << 4 << Gesture::Hover << "selected" << "selected";
    QTest::newRow("empty entries, press") << "empty transient" << 1 << Gesture::Press << "normal" << "normal";
}

void TestButtons::pushButtonTransientLooks()
{
    QFETCH(QString, table);
    QFETCH(int, state);
    QFETCH(Gesture, gesture);
    QFETCH(QString, during);
    QFETCH(QString, after);

    PushButtonWarp button;
    button.resize(80, 30);
    button.setStyleTable(tableNamed(table));
    button.setState(quint8(state));
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));

    if (gesture == Gesture::Hover)
        sendPlain(&button, QEvent::Enter);
    else
        QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
    // Checked between the two halves of the gesture, while the button is still hovered or held
    // down.
    QCOMPARE(button.styleSheet(), during);

    if (gesture == Gesture::Hover)
        sendPlain(&button, QEvent::Leave);
    else
        QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(button.styleSheet(), after);
    // A gesture may borrow another look, but the state set by the caller has to be intact
    // afterwards.
    QCOMPARE(int(button.state()), state);
}

// Guards the ordinary QPushButton behaviour: switching looks on mouse events must not keep them
// from the base class, or pressed() and clicked() would stop coming.
void TestButtons::pushButtonStillClicks()
{
    PushButtonWarp button;
    button.resize(80, 30);
    button.setStyleTable(fullTable());
    button.setState(1);
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));

    QSignalSpy pressed(&button, &QPushButton::pressed);
    QSignalSpy clicked(&button, &QPushButton::clicked);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(pressed.count(), 1);
    QCOMPARE(clicked.count(), 1);
}

// Two clicks must turn the button on and off again. The first signal carrying true also shows that
// a new button starts unchecked.
void TestButtons::checkButtonPressTwice()
{
    CheckButton toggle;
    toggle.resize(40, 24);
    toggle.show();
    QVERIFY(QTest::qWaitForWindowExposed(&toggle));
    QSignalSpy spy(&toggle, &CheckButton::sigChecked);

    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(20, 12));
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(20, 12));

    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(0).toBool(), true);
    QCOMPARE(spy.at(1).at(0).toBool(), false);
    QCOMPARE(toggle.isChecked(), false);
}

void TestButtons::checkButtonSetCheckedSignalsChangesOnly_data()
{
    QTest::addColumn<bool>("initial");
    QTest::addColumn<bool>("value");
    QTest::addColumn<bool>("emits");
    QTest::newRow("off, set off") << false << false << false;
    QTest::newRow("off, set on") << false << true << true;
    QTest::newRow("on, set on") << true << true << false;
    QTest::newRow("on, set off") << true << false << true;
}

// Setting the value the button already has must stay silent, while a real change emits once and
// carries the new value.
void TestButtons::checkButtonSetCheckedSignalsChangesOnly()
{
    QFETCH(bool, initial);
    QFETCH(bool, value);
    QFETCH(bool, emits);
    CheckButton toggle;
    toggle.setChecked(initial);
    // Built after the initial setChecked(), whose own signal would otherwise be counted in the
    // rows that start checked.
    QSignalSpy spy(&toggle, &CheckButton::sigChecked);

    toggle.setChecked(value);

    QCOMPARE(spy.count(), emits ? 1 : 0);
    if (emits)
        QCOMPARE(spy.at(0).at(0).toBool(), value);
    QCOMPARE(toggle.isChecked(), value);
}

void TestButtons::checkButtonPaint_data()
{
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QColor>("track");
    QTest::addColumn<QPoint>("knobCentre");
    QTest::addColumn<QPoint>("otherSide");
    // 40 x 24: knob diameter 16, 4 px from the top and from one side.
    QTest::newRow("on: blue, knob left") << true << QColor(22, 100, 255) << QPoint(12, 12) << QPoint(28, 12);
    // The knob starts at 40 - 4 - 16 = 20, so its centre is at x = 20 + 8 = 28, and at y = 4 + 8 =
    // 12. The mirrored point (12, 12) is then bare track.
    QTest::newRow("off: grey, knob right") << false << QColor(242, 243, 248) << QPoint(28, 12) << QPoint(12, 12);
}

void TestButtons::checkButtonPaint()
{
    QFETCH(bool, checked);
    QFETCH(QColor, track);
    QFETCH(QPoint, knobCentre);
    QFETCH(QPoint, otherSide);

    QWidget page;
    page.setStyleSheet(QStringLiteral("background: #000000;"));
    page.resize(60, 40);
    auto *toggle = new CheckButton(&page);
    toggle->setGeometry(10, 8, 40, 24);
    toggle->setChecked(checked);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));

    const QImage image = toggle->grab().toImage();
    // Row 2 lies above the knob, which begins at row 4, so this point shows the track in both
    // states.
    QCOMPARE(image.pixelColor(20, 2), track);
    QCOMPARE(image.pixelColor(otherSide), track);
    QCOMPARE(image.pixelColor(knobCentre), QColor(Qt::white));
    // The ends of the track are round.
    QVERIFY(image.pixelColor(0, 0) != track);
}

// Supplies main() with a QApplication. The moc output is included below because the Q_OBJECT class
// is declared in a source file rather than a header.
QTEST_MAIN(TestButtons)
#include "tst_buttons.moc"

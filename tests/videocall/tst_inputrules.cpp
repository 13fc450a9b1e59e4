/*
 * Checks what may be typed as a room ID or user name, and when the start button is live, by
 * calling the rule functions directly. The table slots supply rows, and the matching slot runs
 * once for each. A field check gives three separate answers: the text kept, whether it was cut,
 * and whether it is valid. The cut comes first and validity is judged on what remains, so a text
 * can be cut and valid at once.
 */
#include "scenes/videocall/video_call_input_rules.h"

#include <QTest>

using videocall::checkRoomId;
using videocall::checkUserName;

class TestInputRules : public QObject
{
    Q_OBJECT
private slots:
    void roomId_data();
    void roomId();
    void userName_data();
    void userName();
    void startButton_data();
    void startButton();
};

void TestInputRules::roomId_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<bool>("valid");

    const QString eighteen = QStringLiteral("123456789012345678");
    QTest::newRow("18 digits fit") << eighteen << eighteen << false << true;
    // 19 characters go in and 18 stay. Being too long is a reason for a hint, not an error, so
    // valid stays true.
    QTest::newRow("19th digit is cut") << eighteen + "9" << eighteen << true << true;
    QTest::newRow("a pasted 25 digits keep the first 18")
        << eighteen + "1234567" << eighteen << true << true;
    QTest::newRow("leading zeros stay") << "0123" << "0123" << false << true;
    QTest::newRow("12a") << "12a" << "12a" << false << false;
    // Digits of other scripts count, as Unicode decimal digits, and the text is kept as typed, not
    // rewritten as 0 to 9.
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("\u0661\u0662\u0663") << QString::fromUtf8("\u0661\u0662\u0663")
                                         << false << true;
    QTest::newRow("fullwidth digits") << QString::fromUtf8("\uFF11\uFF12") << QString::fromUtf8("\uFF11\uFF12")
                                      << false << true;
    QTest::newRow("a space") << "12 3" << "12 3" << false << false;
    QTest::newRow("a sign") << "-12" << "-12" << false << false;
    // Superscripts are numbers, but not decimal digits.
    QTest::newRow("superscript two") << QString::fromUtf8("1\u00B2") << QString::fromUtf8("1\u00B2") << false << false;
    QTest::newRow("a bad character past the cut is gone")
        << eighteen + "x" << eighteen << true << true;
    // Empty counts as valid, so a blank field shows no error. canStartCall() is what refuses it.
    QTest::newRow("empty") << "" << "" << false << true;
}

void TestInputRules::roomId()
{
    QFETCH(QString, input);
    QFETCH(QString, text);
    QFETCH(bool, cut);
    QFETCH(bool, valid);

    const videocall::InputCheck check = checkRoomId(input);
    QCOMPARE(check.text, text);
    QCOMPARE(check.cut, cut);
    QCOMPARE(check.valid, valid);
}

void TestInputRules::userName_data()
{
    QTest::addColumn<QString>("input");
    // How many UTF-16 units of the input are kept; userName() builds the expected text with
    // input.left(length).
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<bool>("valid");

    QTest::newRow("letters and digits") << "Anna42" << 6 << false << true;
    QTest::newRow("first CJK ideograph") << QString::fromUtf8("\u4E00") << 1 << false << true;
    QTest::newRow("last CJK ideograph U+9FA5") << QString::fromUtf8("\u5F20\u4E09\u9FA5") << 3 << false << true;
    // The accepted ideographs run from U+4E00 to U+9FA5, so this is the first code point outside.
    QTest::newRow("U+9FA6 is past the block") << QString::fromUtf8("\u9FA6") << 1 << false << false;
    QTest::newRow("underscore") << "anna_b" << 6 << false << false;
    QTest::newRow("space") << "anna b" << 6 << false << false;
    // Title case is a Unicode category of its own, neither upper nor lower case, so this letter is
    // refused.
    QTest::newRow("title-case letter") << QString::fromUtf8("\u01C5ana") << 4 << false << false;
    QTest::newRow("accented capital in Lu") << QString::fromUtf8("\u00C9lodie") << 6 << false << true;
    QTest::newRow("Greek and Cyrillic cased letters") << QString::fromUtf8("\u03B1\u0416") << 2 << false << true;
    // Hebrew alef is a letter with no upper or lower case. Such letters are refused, and the
    // ideographs above pass as a range of their own.
    QTest::newRow("a letter without case") << QString::fromUtf8("\u05D0") << 1 << false << false;
    QTest::newRow("Arabic-Indic digit") << QString::fromUtf8("\u0661") << 1 << false << true;
    // One character on screen, but a surrogate pair in QString: 1 + 2 = 3 units.
    QTest::newRow("emoji") << QString::fromUtf8("a\U0001F600") << 3 << false << false;
    QTest::newRow("128 characters fit") << QString(128, 'a') << 128 << false << true;
    QTest::newRow("129 characters are cut") << QString(129, 'a') << 128 << true << true;
    // 129 units go in; the underscore and 127 letters stay. The bad character survives the cut, so
    // both flags are raised.
    QTest::newRow("cut, and invalid before the cut") << QString("_") + QString(128, 'a') << 128 << true << false;
}

void TestInputRules::userName()
{
    QFETCH(QString, input);
    QFETCH(int, length);
    QFETCH(bool, cut);
    QFETCH(bool, valid);

    const videocall::InputCheck check = checkUserName(input);
    QCOMPARE(check.text, input.left(length));
    QCOMPARE(check.cut, cut);
    QCOMPARE(check.valid, valid);
}

void TestInputRules::startButton_data()
{
    QTest::addColumn<QString>("room");
    QTest::addColumn<bool>("roomInvalid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("nameInvalid");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("both filled and valid") << "1" << false << "a" << false << true;
    // In the two empty rows both invalid flags are false, so emptiness alone must keep the button
    // off. In the two rows after them both fields are filled, and one raised flag is enough.
    QTest::newRow("empty room") << "" << false << "a" << false << false;
    QTest::newRow("empty name") << "1" << false << "" << false << false;
    QTest::newRow("bad room") << "1a" << true << "a" << false << false;
    QTest::newRow("bad name") << "1" << false << "a_" << true << false;
}

void TestInputRules::startButton()
{
    QFETCH(QString, room);
    QFETCH(bool, roomInvalid);
    QFETCH(QString, name);
    QFETCH(bool, nameInvalid);
    QFETCH(bool, enabled);

    QCOMPARE(videocall::canStartCall(room, roomInvalid, name, nameInvalid), enabled);
}

// The rules work on plain strings, so no application object is made.
QTEST_APPLESS_MAIN(TestInputRules)
#include "tst_inputrules.moc"

/*
 * Drives the name dialog through its own widgets: text goes in by setText() or by key events on
 * the edit, and the outcome is read from the message label, the edit's error mark and style, and
 * the OK button. A new dialog is built and shown before each test and each data row, and destroyed
 * after it, so no state passes between rows. Child widgets are looked up by object name, so a
 * renamed child comes back as a null pointer here. Expected texts are English, which is why the
 * English catalogue goes in before the first dialog is built.
 */
#include "account/widget_test_support.h"
#include "tests/a11y_test_support.h"

#include "ui/common/line_edit_warp.h"
#include "ui/home/input_dlg.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTranslator>
#include <QtTest>

#include <memory>

using namespace test_support;

namespace {
const QString kHint = QStringLiteral("No more than 18 characters with a mix of Chinese, letters and numbers");
// Exactly at the limit, a to r: one more character is the nineteenth and has to be cut.
const QString kEighteen = QStringLiteral("abcdefghijklmnopqr");
} // namespace

class tst_InputDlg : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void looksAsDefined();
    void keyboardAndNames_data();
    void keyboardAndNames();
    void escapeCancels();
    void validation_data();
    void validation();
    void messageKeepsTheDialogSize_data();
    void messageKeepsTheDialogSize();
    void nineteenthCharacterHintExpires_data();
    void nineteenthCharacterHintExpires();
    void buttonsCloseTheDialog_data();
    void buttonsCloseTheDialog();

private:
    LineEditWarp *edit() const { return m_dialog->findChild<LineEditWarp *>("edt_name"); }
    QLabel *message() const { return m_dialog->findChild<QLabel *>("txt_msg"); }
    QPushButton *confirm() const { return m_dialog->findChild<QPushButton *>("btn_confirm"); }

    std::unique_ptr<InputDlg> m_dialog;
};

void tst_InputDlg::initTestCase()
{
    // Moves the QStandardPaths locations to test directories, so a run doesn't touch the user's
    // own files.
    QStandardPaths::setTestModeEnabled(true);
    installEnglishCatalogue();
}

void tst_InputDlg::init()
{
    m_dialog = std::make_unique<InputDlg>();
    // 30 ms instead of the normal interval, so that the 150 ms wait in
    // nineteenthCharacterHintExpires() is sure to outlast the hint.
    m_dialog->setHintIntervalMs(30);
    m_dialog->show();
}

void tst_InputDlg::cleanup()
{
    m_dialog.reset();
}

void tst_InputDlg::looksAsDefined()
{
    QCOMPARE(m_dialog->size(), QSize(384, 190));
    // The maximum equals the size, so the dialog can't be stretched.
    QCOMPARE(m_dialog->maximumSize(), QSize(384, 190));
    QVERIFY(m_dialog->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(m_dialog->findChild<QLabel *>("lbl_title")->text(), QStringLiteral("Username"));
    QCOMPARE(m_dialog->findChild<QPushButton *>("btn_cancel")->text(), QStringLiteral("Cancel"));
    QCOMPARE(confirm()->text(), QStringLiteral("OK"));
    QCOMPARE(edit()->placeholderText(), QStringLiteral("Please enter your username"));
    // Empty at start: OK is off, and nothing is reported yet.
    QVERIFY(!confirm()->isEnabled());
    QCOMPARE(message()->text(), QString());
}

void tst_InputDlg::validation_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("enabled");

    // Nothing is typed here: the space in the preset alone must raise the error, so setText() goes
    // through the same check as typing.
    QTest::newRow("preset name is checked") << "old name" << QString() << "old name" << true << false;
    QTest::newRow("preset valid name") << "alice" << QString() << "alice" << false << true;
    // Error and enabled are both true: the hint reports the cut character, but the 18 that remain
    // are a valid name.
    QTest::newRow("19th character cut, OK stays on") << kEighteen << "s" << kEighteen << true << true;
    // 18 + 7 = 25 characters go in and the first 18 stay.
    QTest::newRow("preset 25 characters cut") << kEighteen + "stuvwxy" << QString() << kEighteen << true << true;
    QTest::newRow("space disables OK") << "ab" << " c" << "ab c" << true << false;
    QTest::newRow("punctuation disables OK") << "ab" << "," << "ab," << true << false;
    // The comma raises the error and the backspace takes it out again, so both the message and the
    // disabled OK have to be undone.
    QTest::newRow("removing the bad character") << "ab" << ",\b" << "ab" << false << true;
    QTest::newRow("emptied: OK off, no message") << "ab" << "\b\b" << "" << false << false;
    QTest::newRow("Chinese name") << QString() << QStringLiteral("\u5f20\u4e09\u4e30")
                                  << QStringLiteral("\u5f20\u4e09\u4e30") << false << true;
    // Pins the upper end of the accepted characters; the row above shows three lower code points
    // that pass.
    QTest::newRow("U+9FA6 rejected") << QString() << QStringLiteral("\u9FA6") << QStringLiteral("\u9FA6") << true
                                     << false;
}

void tst_InputDlg::validation()
{
    QFETCH(QString, preset);
    QFETCH(QString, typed);
    QFETCH(QString, text);
    QFETCH(bool, error);
    QFETCH(bool, enabled);

    // The preset goes in first and the keys add to its end: "ab" and then " c" gives "ab c".
    m_dialog->setText(preset);
    typeText(edit(), typed);

    QCOMPARE(m_dialog->text(), text);
    QCOMPARE(message()->text(), error ? kHint : QString());
    QCOMPARE(edit()->errorMark(), error);
    // The mark and the red border are checked apart, because the flag could be right while the
    // style was never applied.
    QCOMPARE(edit()->styleSheet().contains("border : 1px solid #F53F3F"), error);
    QCOMPARE(confirm()->isEnabled(), enabled);
}

void tst_InputDlg::messageKeepsTheDialogSize_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("English") << QStringLiteral("en_US");
    QTest::newRow("Chinese") << QStringLiteral("zh_CN");
}

// Regression: the rule message widened the dialog from 384 to 480 px, and it
// stayed that wide after the message went.
void tst_InputDlg::messageKeepsTheDialogSize()
{
    QFETCH(QString, language);
    QTranslator translator;
    QVERIFY(hux::loadCatalogue(translator, QStringLiteral("common"), QStringLiteral(":/translations"),
                               QLocale(language)));
    // Installed just long enough to look up the hint. The dialog itself stays English, which is
    // why its own message is still compared with kHint below, even in the Chinese row.
    QCoreApplication::installTranslator(&translator);
    const QString hint = QObject::tr("only_supports_chinese_letters_numbers");
    QCoreApplication::removeTranslator(&translator);
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));

    m_dialog->setText(QStringLiteral("a b"));
    QCOMPARE(message()->text(), kHint);
    // The longest text the message can show, in the language under test.
    message()->setText(hint);
    // Layout changes are handled in the event loop; without this the size would be read before the
    // longer text could affect it.
    QCoreApplication::processEvents();
    QCOMPARE(m_dialog->size(), QSize(384, 190));
    // All of it can be read: it fits the dialog's width and its own height.
    const QRect area(message()->mapTo(m_dialog.get(), QPoint(0, 0)), message()->size());
    QVERIFY(m_dialog->rect().contains(area));
    QVERIFY2(message()->heightForWidth(message()->width()) <= message()->height(),
             qPrintable(QStringLiteral("needs %1, has %2").arg(message()->heightForWidth(message()->width()))
                            .arg(message()->height())));
    // The buttons are still whole inside the dialog.
    QVERIFY(m_dialog->rect().contains(QRect(confirm()->mapTo(m_dialog.get(), QPoint(0, 0)), confirm()->size())));

    // A valid name clears the message, and the size must hold in this direction too.
    m_dialog->setText(QStringLiteral("ab"));
    QCoreApplication::processEvents();
    QCOMPARE(m_dialog->size(), QSize(384, 190));
}

void tst_InputDlg::nineteenthCharacterHintExpires_data()
{
    QTest::addColumn<QString>("typedBeforeExpiry");
    QTest::addColumn<bool>("errorAfterExpiry");
    QTest::addColumn<bool>("enabledAfterExpiry");

    QTest::newRow("nothing in between") << QString() << false << true;
    // Backspace leaves 17 characters and "!" makes 18 again, so nothing is cut this time but a bad
    // character is present. The message text is the same, yet the expiring hint must not wipe out
    // this newer error.
    QTest::newRow("bad character in between") << "\b!" << true << false;
}

void tst_InputDlg::nineteenthCharacterHintExpires()
{
    QFETCH(QString, typedBeforeExpiry);
    QFETCH(bool, errorAfterExpiry);
    QFETCH(bool, enabledAfterExpiry);

    m_dialog->setText(kEighteen);
    typeText(edit(), "s");
    QCOMPARE(message()->text(), kHint);
    typeText(edit(), typedBeforeExpiry);

    QTest::qWait(150);
    QCOMPARE(message()->text(), errorAfterExpiry ? kHint : QString());
    QCOMPARE(edit()->errorMark(), errorAfterExpiry);
    // Without an error the style has to be back to the plain one, which begins with the padding.
    if (!errorAfterExpiry)
        QVERIFY(edit()->styleSheet().startsWith("padding-left: 16px;"));
    QCOMPARE(confirm()->isEnabled(), enabledAfterExpiry);
}

void tst_InputDlg::buttonsCloseTheDialog_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");
    QTest::newRow("OK accepts") << "btn_confirm" << int(QDialog::Accepted);
    QTest::newRow("Cancel rejects") << "btn_cancel" << int(QDialog::Rejected);
    QTest::newRow("close rejects") << "btn_close" << int(QDialog::Rejected);
}

void tst_InputDlg::buttonsCloseTheDialog()
{
    QFETCH(QString, button);
    QFETCH(int, result);

    // A valid name is needed first: with an empty one OK is disabled and the click would do
    // nothing.
    m_dialog->setText("neo");
    QSignalSpy finished(m_dialog.get(), &QDialog::finished);
    QTest::mouseClick(m_dialog->findChild<QPushButton *>(button), Qt::LeftButton);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toInt(), result);
    QVERIFY(!m_dialog->isVisible());
}

void tst_InputDlg::keyboardAndNames_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China);
}

void tst_InputDlg::keyboardAndNames()
{
    QFETCH(QLocale, locale);
    a11y_test::Catalogues catalogues(locale);
    // Built after the catalogues object, so its texts come from the row's language, and destroyed
    // before it. The dialog from init() already exists by then and can't be used for this.
    InputDlg dialog;
    const QString fault = a11y_test::pageFault(&dialog);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// Escape is the close button: the dialog is rejected, the name not taken.
void tst_InputDlg::escapeCancels()
{
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
    QSignalSpy done(m_dialog.get(), &QDialog::finished);
    // Sent to the edit and not to the dialog, so the test also fails if the edit keeps the key to
    // itself.
    QTest::keyClick(edit(), Qt::Key_Escape);
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().first().toInt(), int(QDialog::Rejected));
    QVERIFY(!m_dialog->isVisible());
}

QTEST_MAIN(tst_InputDlg)
#include "tst_inputdlg.moc"

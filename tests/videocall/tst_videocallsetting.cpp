/*
 * Drives the call settings dialog against a fake engine and checks what it shows, what it stores
 * in the shared CallState and which engine calls follow. init() gives each test a new engine and a
 * default CallState, so the expected numbers are those defaults plus what the test itself changes.
 * Some tests build the dialog and call loadFromCallState() before they read or edit it. Others go
 * through VideoCallManager::openSettings(), which blocks while the dialog is open. For these, and
 * for a direct exec(), whenDialogOpens() has to be called first, because its timer acts from
 * inside the modal event loop.
 */
#include "scenes/videocall/video_call_setting.h"
#include "tests/a11y_test_support.h"

#include "app/catalogue.h"
#include "engine/rtc_engine_wrap.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/video_call_manager.h"
#include "tests/fakes/fake_engine.h"
#include "ui/common/check_button.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <functional>
#include <memory>
#include <string>

using videocall::CallState;
using videocall::VideoResolution;

namespace {

// Runs `act` on the settings dialog once it is on screen in its modal run.
// Gives up after a bounded number of tries so that a dialog that never
// opens fails the test instead of hanging it.
void whenDialogOpens(const std::function<void(VideoCallSetting *)> &act)
{
    // The timer has to outlive this function, which returns before the dialog opens. It has no
    // parent, so the handler below disposes of it.
    auto *timer = new QTimer;
    timer->setInterval(10);
    // The handler is a const lambda that runs many times, so the count sits behind a shared
    // pointer where each run can raise it.
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
        // Another modal window on top makes the cast give null, which counts as a miss like a
        // dialog that is not there yet.
        auto *dialog = qobject_cast<VideoCallSetting *>(QApplication::activeModalWidget());
        const bool shown = dialog && dialog->isVisible();
        // Only misses raise the count. At 10 ms a try, the 200th miss comes after about two
        // seconds; the condition is then false and the code below stops the timer and warns.
        if (!shown && ++*tries < 200)
            return;
        // Stopped before `act` runs, because `act` may handle events and a second tick would act
        // on the dialog twice. deleteLater() is used because this code runs inside the timer's own
        // signal.
        timer->stop();
        timer->deleteLater();
        if (shown)
            act(dialog);
        else
            qWarning("settings dialog never opened");
    });
    timer->start();
}

// `button` is an object name and has to belong to a QPushButton inside the dialog, since the
// lookup result goes straight to the click.
void press(VideoCallSetting *dialog, const char *button)
{
    QTest::mouseClick(dialog->findChild<QPushButton *>(QLatin1String(button)), Qt::LeftButton);
}

// A choice made the way the user makes it: through the combo box.
void chooseResolution(VideoCallSetting *dialog, const QString &text)
{
    auto *combo = dialog->findChild<QComboBox *>(QStringLiteral("cmb_resolution"));
    // findText() gives -1 for a text that is not in the list, and index -1 clears the selection,
    // so `text` must be spelled like an entry, for example 640*360.
    combo->setCurrentIndex(combo->findText(text));
}

int encoderCalls()
{
    // The open bracket ends the function name, so calls count whatever their arguments are.
    return zentra_fake::countCalls("setVideoEncoderConfig(");
}

} // namespace

// Qt Test runs init() and cleanup() around each test, and around each row for a test with a _data
// twin, so rows do not see each other's changes.
class TestVideoCallSetting : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void builtAsDesigned();
    void defaultsAreShown();
    void loadSelects_data();
    void loadSelects();
    void choicesEditTheWorkingCopy();
    void endings_data();
    void endings();
    void cancelChangesNothing();
    void okStoresAndApplies();
    void mirrorOnlyAppliesEverything();
    void reopeningShowsTheStoredChoice();
    void keyboardAndNames_data();
    void keyboardAndNames();
    void globalMuteKeySwitch_data();
    void globalMuteKeySwitch();

private:
    // Installing a translator does not hand over ownership, so both are members and live as long
    // as the tests that compare English texts.
    QTranslator m_common;
    QTranslator m_videocall;
};

void TestVideoCallSetting::initTestCase()
{
    // The locale is fixed so that the expected texts do not depend on the language of the machine
    // that runs the tests.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    QVERIFY(hux::loadCatalogue(m_common, QStringLiteral("common"), QStringLiteral(":/translations"), english));
    QVERIFY(hux::loadCatalogue(m_videocall, QStringLiteral("videocall"), QStringLiteral(":/videocall_translations"),
                               english));
    QCoreApplication::installTranslator(&m_common);
    QCoreApplication::installTranslator(&m_videocall);
}

void TestVideoCallSetting::init()
{
    // The order matters: the old engine goes first and the fake is reset after it, so that calls
    // made during the teardown do not count in the next test.
    RtcEngineWrap::instance().destroyEngine();
    zentra_fake::reset();
    QCOMPARE(RtcEngineWrap::instance().createEngine("app-1"), 0);
    // Assigning a new value resets the one shared object in place. The defaults the tests rely on
    // are 1280 x 720, 15 frames, bitrate 500, audio quality 1, mirror 1 and the global mute key
    // off.
    CallState::instance() = CallState();
}

void TestVideoCallSetting::cleanup()
{
    // Qt Test calls this after a failed test as well, so a failure leaves no engine behind.
    RtcEngineWrap::instance().destroyEngine();
}

void TestVideoCallSetting::builtAsDesigned()
{
    VideoCallSetting dialog;
    // 290 high for the first three rows; the global mute row adds its own.
    QCOMPARE(dialog.size().width(), 400);
    QVERIFY(dialog.height() > 290);
    QVERIFY(dialog.height() >= dialog.minimumSizeHint().height());
    QCOMPARE(dialog.minimumSize(), dialog.size());
    // Both limits have the width 400, so the width is fixed. The height starts at its minimum and
    // may grow up to 510.
    QCOMPARE(dialog.maximumSize(), QSize(400, 510));
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lbl_title"))->text(), QStringLiteral("Settings"));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lbl_resolutions"))->text(), QStringLiteral("Resolution"));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lbl_quality"))->text(), QStringLiteral("Sound quality"));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lbl_mirror_camera"))->text(), QStringLiteral("Mirroring"));
    QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("btn_cancel"))->text(), QStringLiteral("Cancel"));
    QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("btn_confirm"))->text(), QStringLiteral("OK"));
    QCOMPARE(dialog.findChild<CheckButton *>(QStringLiteral("mirror_camera_btn"))->size(), QSize(40, 24));

    auto *resolution = dialog.findChild<QComboBox *>(QStringLiteral("cmb_resolution"));
    QStringList texts;
    for (int i = 0; i < resolution->count(); ++i) {
        texts << resolution->itemText(i);
        // An entry carries its size as data beside the text, so the numbers need not be parsed out
        // of the label. Index 2, for example, reads 960*540 and holds {960, 540}.
        QVERIFY(resolution->itemData(i).canConvert<VideoResolution>());
    }
    QCOMPARE(texts, (QStringList{"320*180", "640*360", "960*540", "1280*720"}));
    QCOMPARE(resolution->itemData(2).value<VideoResolution>(), (VideoResolution{960, 540}));

    auto *quality = dialog.findChild<QComboBox *>(QStringLiteral("cmb_quality"));
    QCOMPARE(quality->count(), 3);
    // The order is part of the contract: the index is the number stored in audio_quality, so 0 is
    // Fluent, 1 is Standard and 2 is HD.
    QCOMPARE(quality->itemText(0), QStringLiteral("Fluent"));
    QCOMPARE(quality->itemText(1), QStringLiteral("Standard"));
    QCOMPARE(quality->itemText(2), QStringLiteral("HD"));
}

void TestVideoCallSetting::defaultsAreShown()
{
    VideoCallSetting dialog;
    dialog.loadFromCallState();
    QCOMPARE(dialog.findChild<QComboBox *>(QStringLiteral("cmb_resolution"))->currentText(),
             QStringLiteral("1280*720"));
    QCOMPARE(dialog.findChild<QComboBox *>(QStringLiteral("cmb_quality"))->currentText(), QStringLiteral("Standard"));
    QVERIFY(dialog.findChild<CheckButton *>(QStringLiteral("mirror_camera_btn"))->isChecked());
}

void TestVideoCallSetting::loadSelects_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("mirror");
    QTest::addColumn<QString>("resolutionText");
    QTest::addColumn<QString>("qualityText");
    QTest::addColumn<int>("workingWidth");
    QTest::newRow("smallest, fluent, no mirror") << 320 << 180 << 0 << 0 << "320*180" << "Fluent" << 320;
    QTest::newRow("960*540, HD") << 960 << 540 << 2 << 1 << "960*540" << "HD" << 960;
    // 800 x 600 is not among the four entries, so the last one is selected and the working copy
    // becomes 1280 wide, in step with what is shown.
    QTest::newRow("unlisted size: the last entry") << 800 << 600 << 1 << 1 << "1280*720" << "Standard" << 1280;
    // 640 x 480 shares its width with the entry 640*360. A match needs both numbers, so this too
    // ends at the last entry.
    QTest::newRow("same width, other height: no match") << 640 << 480 << 1 << 1 << "1280*720" << "Standard" << 1280;
}

void TestVideoCallSetting::loadSelects()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, quality);
    QFETCH(int, mirror);
    QFETCH(QString, resolutionText);
    QFETCH(QString, qualityText);
    QFETCH(int, workingWidth);
    CallState &state = CallState::instance();
    state.resolution = {width, height};
    state.audio_quality = quality;
    state.mirror = mirror;
    // 24 and 900 differ from the defaults 15 and 500, so a dialog that lost these values and fell
    // back to the defaults would be noticed.
    state.frame_rate = 24;
    state.max_bitrate = 900;

    VideoCallSetting dialog;
    dialog.loadFromCallState();
    QCOMPARE(dialog.findChild<QComboBox *>(QStringLiteral("cmb_resolution"))->currentText(), resolutionText);
    QCOMPARE(dialog.findChild<QComboBox *>(QStringLiteral("cmb_quality"))->currentText(), qualityText);
    QCOMPARE(dialog.findChild<CheckButton *>(QStringLiteral("mirror_camera_btn"))->isChecked(), mirror != 0);
    QCOMPARE(dialog.settings().resolution.width, workingWidth);
    QCOMPARE(dialog.settings().audio_quality, quality);
    QCOMPARE(dialog.settings().mirror, mirror);
    // Not shown, carried through.
    QCOMPARE(dialog.settings().frame_rate, 24);
    QCOMPARE(dialog.settings().max_bitrate, 900);
}

void TestVideoCallSetting::choicesEditTheWorkingCopy()
{
    VideoCallSetting dialog;
    dialog.loadFromCallState();
    // All three choices differ from the defaults, so an edit that did not reach the working copy
    // fails a check below. The click on the mirror switch turns its default 1 into 0.
    chooseResolution(&dialog, QStringLiteral("320*180"));
    dialog.findChild<QComboBox *>(QStringLiteral("cmb_quality"))->setCurrentIndex(2);
    QTest::mouseClick(dialog.findChild<CheckButton *>(QStringLiteral("mirror_camera_btn")), Qt::LeftButton);

    QCOMPARE(dialog.settings().resolution, (VideoResolution{320, 180}));
    QCOMPARE(dialog.settings().audio_quality, 2);
    QCOMPARE(dialog.settings().mirror, 0);
    // The call state keeps its values until OK.
    QCOMPARE(CallState::instance().resolution, (VideoResolution{1280, 720}));
    QCOMPARE(CallState::instance().audio_quality, 1);
    QCOMPARE(CallState::instance().mirror, 1);
}

void TestVideoCallSetting::endings_data()
{
    // `how` is the object name of a button, or one of the two words close() and Escape, which the
    // test handles separately.
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("storedWidth");
    // The test picks 640*360 before each ending, so OK stores 640 while the other four leave the
    // default width 1280.
    QTest::newRow("OK") << "btn_confirm" << int(QDialog::Accepted) << 640;
    QTest::newRow("Cancel") << "btn_cancel" << int(QDialog::Rejected) << 1280;
    QTest::newRow("close button") << "btn_close" << int(QDialog::Rejected) << 1280;
    QTest::newRow("window closed") << "close()" << int(QDialog::Rejected) << 1280;
    QTest::newRow("Escape") << "Escape" << int(QDialog::Rejected) << 1280;
}

void TestVideoCallSetting::endings()
{
    QFETCH(QString, how);
    QFETCH(int, result);
    QFETCH(int, storedWidth);
    VideoCallSetting dialog;
    dialog.loadFromCallState();
    // Shows that the handler really ran. Four rows expect Rejected, which a dialog closed for some
    // other reason would give as well.
    bool acted = false;
    // Capturing by reference works here because exec() below does not return until the dialog has
    // ended, so the locals are still alive when the handler runs.
    whenDialogOpens([&](VideoCallSetting *shown) {
        acted = true;
        chooseResolution(shown, QStringLiteral("640*360"));
        if (how == QLatin1String("close()"))
            shown->close();
        else if (how == QLatin1String("Escape"))
            QTest::keyClick(shown, Qt::Key_Escape);
        else
            press(shown, how.toLatin1().constData());
    });
    QCOMPARE(dialog.exec(), result);
    QVERIFY(acted);
    QVERIFY(!dialog.isVisible());
    // No manager takes part in this test, so it is the dialog itself that writes the new width to
    // the call state when OK ends it.
    QCOMPARE(CallState::instance().resolution.width, storedWidth);
}

void TestVideoCallSetting::cancelChangesNothing()
{
    whenDialogOpens([](VideoCallSetting *dialog) {
        // A different resolution is picked first, so that Cancel has a change to drop.
        chooseResolution(dialog, QStringLiteral("640*360"));
        press(dialog, "btn_cancel");
    });
    videocall::VideoCallManager::instance().openSettings(nullptr);

    const CallState &state = CallState::instance();
    QCOMPARE(state.resolution, (VideoResolution{1280, 720}));
    QCOMPARE(state.frame_rate, 15);
    QCOMPARE(state.max_bitrate, 500);
    // Cancel must leave the engine alone too: none of the three setting calls may appear in the
    // fake's record.
    QCOMPARE(encoderCalls(), 0);
    QCOMPARE(zentra_fake::countCalls("setAudioProfile("), 0);
    QCOMPARE(zentra_fake::countCalls("setLocalVideoMirrorType("), 0);
}

void TestVideoCallSetting::okStoresAndApplies()
{
    whenDialogOpens([](VideoCallSetting *dialog) {
        chooseResolution(dialog, QStringLiteral("640*360"));
        press(dialog, "btn_confirm");
    });
    videocall::VideoCallManager::instance().openSettings(nullptr);

    const CallState &state = CallState::instance();
    QCOMPARE(state.resolution, (VideoResolution{640, 360}));
    QCOMPARE(state.frame_rate, 15);
    QCOMPARE(state.max_bitrate, 500);
    // One call in total and one call with exactly these arguments, checked next, together rule out
    // a second call with other values.
    QCOMPARE(encoderCalls(), 1);
    // The chosen 640 x 360 goes out with the untouched frame rate 15 and bitrate 500 from the call
    // state.
    QCOMPARE(zentra_fake::countCalls("setVideoEncoderConfig(640,360,15,500,0,1)"), 1);
    QCOMPARE(zentra_fake::countCalls("setAudioProfile(1)"), 1);
    // Mirror is still at its default 1, which reaches the engine as 3. The next test switches it
    // off and expects 0.
    QCOMPARE(zentra_fake::countCalls("setLocalVideoMirrorType(3)"), 1);
}

void TestVideoCallSetting::mirrorOnlyAppliesEverything()
{
    whenDialogOpens([](VideoCallSetting *dialog) {
        QTest::mouseClick(dialog->findChild<CheckButton *>(QStringLiteral("mirror_camera_btn")), Qt::LeftButton);
        press(dialog, "btn_confirm");
    });
    videocall::VideoCallManager::instance().openSettings(nullptr);

    QCOMPARE(CallState::instance().mirror, 0);
    QCOMPARE(zentra_fake::countCalls("setLocalVideoMirrorType(0)"), 1);
    // Only the mirror changed, yet the encoder and audio settings are sent again with their old
    // values: OK applies the whole set, not the difference.
    QCOMPARE(zentra_fake::countCalls("setVideoEncoderConfig(1280,720,15,500,0,1)"), 1);
    QCOMPARE(zentra_fake::countCalls("setAudioProfile(1)"), 1);
}

void TestVideoCallSetting::reopeningShowsTheStoredChoice()
{
    whenDialogOpens([](VideoCallSetting *dialog) {
        chooseResolution(dialog, QStringLiteral("960*540"));
        dialog->findChild<QComboBox *>(QStringLiteral("cmb_quality"))->setCurrentIndex(0);
        press(dialog, "btn_confirm");
    });
    videocall::VideoCallManager::instance().openSettings(nullptr);

    // This is a new dialog, so the choices made in the first one can reach it only through the
    // call state.
    VideoCallSetting reopened;
    reopened.loadFromCallState();
    QCOMPARE(reopened.findChild<QComboBox *>(QStringLiteral("cmb_resolution"))->currentText(),
             QStringLiteral("960*540"));
    QCOMPARE(reopened.findChild<QComboBox *>(QStringLiteral("cmb_quality"))->currentText(), QStringLiteral("Fluent"));
    // The first dialog did not touch the mirror switch, so it has to come back at its default.
    QVERIFY(reopened.findChild<CheckButton *>(QStringLiteral("mirror_camera_btn"))->isChecked());
}

void TestVideoCallSetting::keyboardAndNames_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China);
}

void TestVideoCallSetting::keyboardAndNames()
{
    QFETCH(QLocale, locale);
    // Declared before the dialog, so it is also destroyed after it and the row's language holds
    // for the dialog's whole life.
    a11y_test::Catalogues catalogues(locale);
    VideoCallSetting dialog;
    dialog.loadFromCallState();
    // An empty string means that no fault was found; otherwise the text becomes the failure
    // message.
    const QString fault = a11y_test::pageFault(&dialog);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestVideoCallSetting::globalMuteKeySwitch_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("stored");
    QTest::newRow("OK") << "btn_confirm" << true;
    QTest::newRow("Cancel") << "btn_cancel" << false;
}

// Off by default, switched on in the dialog, kept only with OK; the switch
// is named after its row, key included.
void TestVideoCallSetting::globalMuteKeySwitch()
{
    QFETCH(QString, ending);
    QFETCH(bool, stored);

    // The handler only collects values and the checks follow later. A failed QVERIFY inside the
    // lambda would return from the lambda alone, leave the dialog open and keep openSettings()
    // blocked.
    QString name;
    bool shownOff = false;
    whenDialogOpens([&](VideoCallSetting *dialog) {
        auto *toggle = dialog->findChild<CheckButton *>(QStringLiteral("global_mute_key_btn"));
        shownOff = toggle && !toggle->isChecked();
        name = QAccessible::queryAccessibleInterface(toggle)->text(QAccessible::Name);
        // The switch is flipped from the keyboard: it gets the focus as if by Tab and then Space,
        // so this path is tested as well as the stored value.
        toggle->setFocus(Qt::TabFocusReason);
        QTest::keyClick(toggle, Qt::Key_Space);
        press(dialog, ending.toLatin1().constData());
    });
    videocall::VideoCallManager::instance().openSettings(nullptr);

    QVERIFY(shownOff);
    QCOMPARE(name, QStringLiteral("Global mute (Ctrl+Alt+M)"));
    // In the Cancel row the switch was on when the dialog closed, yet the call state must still
    // hold false.
    QCOMPARE(CallState::instance().global_mute_key, stored);
}

// Supplies main() with a QApplication, which widgets need. The moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestVideoCallSetting)
#include "tst_videocallsetting.moc"

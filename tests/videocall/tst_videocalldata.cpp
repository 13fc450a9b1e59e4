/*
 * Drives the call statistics dialog and its per-user panels with made-up records. init() refills
 * the shared CallState before each test; a test then changes records there, calls rebuildPanels(),
 * show() or updateUserPanel(), and reads the screen back as "caption=value" strings. Widgets are
 * found by object name, so those names and the numbering of the labels are fixed by these tests.
 * Three rules run through them: rebuildPanels() decides which users have a panel, updates redraw
 * existing panels of a visible dialog, and the chosen mode outlives a close.
 */
#include "scenes/videocall/video_call_data.h"
#include "tests/a11y_test_support.h"

#include "app/catalogue.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/real_time_data_unit.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTranslator>

#include <string>
#include <vector>

using videocall::CallState;
using videocall::StatsRecord;

namespace {

StatsRecord record(const std::string &uid, const std::string &name, int bitrateBase, float videoLoss,
                   int quality)
{
    StatsRecord r;
    r.user_id = uid;
    r.user_name = name;
    r.width = 640;
    r.height = 360;
    r.frame_rate = 15;
    r.video_bitrate = bitrateBase;
    r.audio_bitrate = bitrateBase / 10;
    r.audio_delay = 30;
    r.video_delay = 40;
    r.audio_loss = 1.5f;
    r.video_loss = videoLoss;
    r.network_quality = quality;
    return r;
}

// A room with the local user and two remote users.
void threeUsers()
{
    // The state is one object for the whole program, so it is replaced whole to drop what an
    // earlier test changed.
    CallState &state = CallState::instance();
    state = CallState();
    state.local_user_id = "me";
    state.user_name = "Me";
    // The local record starts without id and name; rebuildPanels() is expected to fill them in
    // from local_user_id and user_name.
    state.local_stats = record("", "", 1200, 0.25f, 1);
    state.local_stats.width = 1280;
    state.local_stats.height = 720;
    // The order matters: after the local panel, bob's is index 1 and carol's index 2 throughout
    // the tests.
    state.remote_stats = {record("bob", "bob", 800, 2.5f, 2), record("carol", "carol", 600, 0, 3)};
}

// Walks the layout and not the child list, so the result is in screen order. Layout items without
// a panel, such as spacers, fail the cast and are passed over. The pointers hold until the next
// rebuildPanels(), which deletes the old panels.
QList<realTimeDataUnit *> panels(const VideoCallData &dialog)
{
    QList<realTimeDataUnit *> out;
    QLayout *layout = dialog.findChild<QWidget *>(QStringLiteral("content_widget"))->layout();
    for (int i = 0; i < layout->count(); ++i) {
        if (auto *panel = qobject_cast<realTimeDataUnit *>(layout->itemAt(i)->widget()))
            out << panel;
    }
    return out;
}

QString userName(const realTimeDataUnit *panel)
{
    return panel->findChild<QLabel *>(QStringLiteral("userName"))->text();
}

// Cell N as "caption=value".
QString cell(const realTimeDataUnit *panel, int n)
{
    // Captions and values are label pairs numbered from 1 to 6. A cell whose two labels are blank
    // reads as "=".
    const QString caption = panel->findChild<QLabel *>(QStringLiteral("labelText_%1").arg(n))->text();
    const QString value = panel->findChild<QLabel *>(QStringLiteral("labelValue_%1").arg(n))->text();
    return caption + QLatin1Char('=') + value;
}

QStringList cells(const realTimeDataUnit *panel)
{
    QStringList out;
    for (int n = 1; n <= 6; ++n)
        out << cell(panel, n);
    return out;
}

void click(VideoCallData &dialog, const char *name)
{
    // QAbstractButton covers both the radio buttons for the mode and the push buttons.
    QTest::mouseClick(dialog.findChild<QAbstractButton *>(QLatin1String(name)), Qt::LeftButton);
}

} // namespace

class TestVideoCallData : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void builtAsDesigned();
    void keyboardAndNames_data();
    void keyboardAndNames();
    void threeUsersThreePanelsLocalFirst();
    void videoFigures();
    void remoteNameIsShownLiterally();
    void audioModeEmptiesTheLastCells();
    void lossIsShownInGeneralForm_data();
    void lossIsShownInGeneralForm();
    void networkQuality_data();
    void networkQuality();
    void updatesRedrawOnePanel();
    void lateJoinerGetsNoPanelUntilReopened();
    void hiddenDialogIgnoresUpdates();
    void leftUserKeepsTheLastFigures();
    void repeatedUserIdUpdatesTheLaterPanel();
    void closingKeepsModeAndRebuilds_data();
    void closingKeepsModeAndRebuilds();

private:
    QTranslator m_videocall;
};

void TestVideoCallData::initTestCase()
{
    // The checks compare English texts, so the catalogue is loaded before any dialog is built. The
    // translator is a member because an installed translator has to stay alive while it is used.
    QVERIFY(hux::loadCatalogue(m_videocall, QStringLiteral("videocall"), QStringLiteral(":/videocall_translations"),
                               QLocale(QLocale::English, QLocale::UnitedStates)));
    QCoreApplication::installTranslator(&m_videocall);
}

void TestVideoCallData::init()
{
    threeUsers();
}

void TestVideoCallData::builtAsDesigned()
{
    VideoCallData dialog;
    QCOMPARE(dialog.size(), QSize(400, 528));
    // Minimum and maximum width are both 400, so the dialog can change its height alone, from 350
    // to 528.
    QCOMPARE(dialog.minimumSize(), QSize(400, 350));
    QCOMPARE(dialog.maximumSize(), QSize(400, 528));
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(!dialog.isModal());
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lbl_title"))->text(), QStringLiteral("Call Statistics"));
    QCOMPARE(dialog.findChild<QRadioButton *>(QStringLiteral("videoButton"))->text(), QStringLiteral("Video"));
    QCOMPARE(dialog.findChild<QRadioButton *>(QStringLiteral("audioButton"))->text(), QStringLiteral("Audio"));
    QVERIFY(dialog.findChild<QRadioButton *>(QStringLiteral("videoButton"))->isChecked());
    QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("btn_cancel"))->text(), QStringLiteral("Cancel"));
    QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("btn_confirm"))->text(), QStringLiteral("OK"));
    QVERIFY(dialog.isVideoMode());

    realTimeDataUnit panel;
    QCOMPARE(panel.size(), QSize(360, 153));
    QCOMPARE(panel.maximumSize(), QSize(360, 158));
    // Six cells of a fixed 120 width fit into the panel's 360 three to a row.
    for (const char *name : {"widget", "widget_2", "widget_3", "widget_4", "widget_5", "widget_6"}) {
        auto *cellWidget = panel.findChild<QWidget *>(QLatin1String(name));
        // Stops before the null pointer would be used, and names the widget that was not found.
        QVERIFY2(cellWidget, name);
        QCOMPARE(cellWidget->minimumSize(), QSize(120, 64));
        QCOMPARE(cellWidget->maximumSize(), QSize(120, 64));
    }
}

void TestVideoCallData::threeUsersThreePanelsLocalFirst()
{
    VideoCallData dialog;
    dialog.rebuildPanels();
    dialog.show();
    const QList<realTimeDataUnit *> shown = panels(dialog);
    QCOMPARE(shown.size(), 3);
    QCOMPARE(userName(shown[0]), QStringLiteral("Me"));
    QCOMPARE(userName(shown[1]), QStringLiteral("bob"));
    QCOMPARE(userName(shown[2]), QStringLiteral("carol"));
    // The local record learns who it belongs to.
    QCOMPARE(CallState::instance().local_stats.user_id, std::string("me"));
    QCOMPARE(CallState::instance().local_stats.user_name, std::string("Me"));
    // Stacked from the top.
    QVERIFY(shown[0]->y() < shown[1]->y());
    // Positions are real once show() has run the layout, so this comes after it.
    QCOMPARE(shown[0]->y(), 0);
}

void TestVideoCallData::videoFigures()
{
    VideoCallData dialog;
    dialog.rebuildPanels();
    dialog.show();
    const QList<realTimeDataUnit *> shown = panels(dialog);
    // Latency and loss are the video figures of the record, 40 and 0.25, not the audio ones, 30
    // and 1.5.
    QCOMPARE(cells(shown[0]), (QStringList{"Resolution=1280*720", "Bitrate=1200", "Frame rate=15", "Latency=40",
                                           "Packet Loss=0.25", "Network status=Excellent"}));
    QCOMPARE(cells(shown[1]), (QStringList{"Resolution=640*360", "Bitrate=800", "Frame rate=15", "Latency=40",
                                           "Packet Loss=2.5", "Network status=Good"}));
}

// Names are what other users sent: a heading stays text.
void TestVideoCallData::remoteNameIsShownLiterally()
{
    const QString markup = QStringLiteral("<h1>Y</h1>");
    // Record 0 of the remote users is shown in panel 1, because the local user's panel comes
    // first.
    CallState::instance().remote_stats[0].user_name = markup.toStdString();
    VideoCallData dialog;
    dialog.rebuildPanels();
    dialog.show();
    const auto *label = panels(dialog)[1]->findChild<QLabel *>(QStringLiteral("userName"));
    QCOMPARE(label->text(), markup);
    // text() returns the markup even when a label renders it, so the comparison above is not
    // enough. A rendered heading would be as wide as its single letter; literal text needs at
    // least the width of the whole string.
    QVERIFY(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(markup));
}

void TestVideoCallData::audioModeEmptiesTheLastCells()
{
    VideoCallData dialog;
    dialog.rebuildPanels();
    dialog.show();
    click(dialog, "audioButton");
    QVERIFY(!dialog.isVideoMode());
    const QList<realTimeDataUnit *> shown = panels(dialog);
    // Audio has four figures, so they move up: the bitrate goes from cell 2 to cell 1 and the
    // network status from 6 to 4. The two cells left over lose caption and value, or stale video
    // figures would remain. Bob's 80 is 800 / 10.
    QCOMPARE(cells(shown[1]),
             (QStringList{"Bitrate=80", "Latency=30", "Packet Loss=1.5", "Network status=Good", "=", "="}));
    for (const realTimeDataUnit *panel : shown) {
        QCOMPARE(cell(panel, 5), QStringLiteral("="));
        QCOMPARE(cell(panel, 6), QStringLiteral("="));
    }
    QCOMPARE(cell(shown[0], 1), QStringLiteral("Bitrate=120"));

    click(dialog, "videoButton");
    QVERIFY(dialog.isVideoMode());
    // Going back to video must refill the emptied cells; carol's quality 3 reads "Poor".
    QCOMPARE(cell(shown[2], 6), QStringLiteral("Network status=Poor"));
}

void TestVideoCallData::lossIsShownInGeneralForm_data()
{
    QTest::addColumn<float>("loss");
    QTest::addColumn<QString>("shown");
    QTest::newRow("0") << 0.0f << "0";
    QTest::newRow("12.5") << 12.5f << "12.5";
    QTest::newRow("100") << 100.0f << "100";
    // 0.1f is not exactly 0.1, and widened to double it is about 0.10000000149. The short general
    // form hides that tail, and in the rows above it adds no trailing zeros.
    QTest::newRow("0.1 kept short") << 0.1f << "0.1";
}

void TestVideoCallData::lossIsShownInGeneralForm()
{
    QFETCH(float, loss);
    QFETCH(QString, shown);
    // Both losses are set, because the same text is checked in cell 5 in video mode and in cell 3
    // in audio mode.
    CallState::instance().remote_stats[0].video_loss = loss;
    CallState::instance().remote_stats[0].audio_loss = loss;
    VideoCallData dialog;
    dialog.rebuildPanels();
    dialog.show();
    QCOMPARE(cell(panels(dialog)[1], 5), QStringLiteral("Packet Loss=") + shown);
    click(dialog, "audioButton");
    QCOMPARE(cell(panels(dialog)[1], 3), QStringLiteral("Packet Loss=") + shown);
}

void TestVideoCallData::networkQuality_data()
{
    QTest::addColumn<int>("quality");
    QTest::addColumn<QString>("label");
    QTest::newRow("0") << 0 << "Unknown";
    QTest::newRow("1") << 1 << "Excellent";
    QTest::newRow("2") << 2 << "Good";
    QTest::newRow("3") << 3 << "Poor";
    QTest::newRow("4") << 4 << "Extremely poor";
    QTest::newRow("5") << 5 << "Stalled";
    // Known values run from 0 to 5. One step outside at either end must read "Unknown" like 0, so
    // a value from the network cannot index past the labels.
    QTest::newRow("6, beyond the table") << 6 << "Unknown";
    QTest::newRow("-1") << -1 << "Unknown";
}

void TestVideoCallData::networkQuality()
{
    QFETCH(int, quality);
    QFETCH(QString, label);
    StatsRecord r = record("bob", "bob", 800, 0, quality);
    realTimeDataUnit panel;
    // The second argument selects video mode. A panel can be filled without a dialog, which keeps
    // this test to the label table.
    panel.fillPanel(r, true);
    QCOMPARE(cell(&panel, 6), QStringLiteral("Network status=") + label);
    panel.fillPanel(r, false);
    QCOMPARE(cell(&panel, 4), QStringLiteral("Network status=") + label);
}

void TestVideoCallData::updatesRedrawOnePanel()
{
    VideoCallData dialog;
    dialog.rebuildPanels();
    dialog.show();
    CallState &state = CallState::instance();
    // All three records change, but an update names one user. The new figures of the others must
    // stay off the screen until their own update.
    state.remote_stats[0].video_bitrate = 999;
    state.remote_stats[1].video_bitrate = 777;
    state.local_stats.video_bitrate = 555;

    dialog.updateUserPanel("bob");
    const QList<realTimeDataUnit *> shown = panels(dialog);
    QCOMPARE(cell(shown[1], 2), QStringLiteral("Bitrate=999"));
    // Carol's record already says 777; 600 proves that bob's update left her panel alone.
    QCOMPARE(cell(shown[2], 2), QStringLiteral("Bitrate=600"));
    QCOMPARE(cell(shown[0], 2), QStringLiteral("Bitrate=1200"));

    // The local user is updated through the same call by id, with figures from local_stats and not
    // from the remote list.
    dialog.updateUserPanel("me");
    QCOMPARE(cell(shown[0], 2), QStringLiteral("Bitrate=555"));
    QCOMPARE(userName(shown[0]), QStringLiteral("Me"));
    QCOMPARE(cell(shown[2], 2), QStringLiteral("Bitrate=600"));
}

void TestVideoCallData::lateJoinerGetsNoPanelUntilReopened()
{
    VideoCallData dialog;
    dialog.rebuildPanels();
    dialog.show();
    CallState::instance().remote_stats.push_back(record("dave", "dave", 300, 0, 1));
    // Dave has a record but no panel, so the update has nothing to draw on and must not add one.
    dialog.updateUserPanel("dave");
    QCOMPARE(panels(dialog).size(), 3);
    // A change of mode redraws the panels that exist; it does not look for new users either.
    click(dialog, "audioButton");
    QCOMPARE(panels(dialog).size(), 3);

    dialog.close();
    dialog.rebuildPanels();
    dialog.show();
    // The rebuild reads the current records: one local and three remote users make four panels,
    // with dave last.
    QCOMPARE(panels(dialog).size(), 4);
    QCOMPARE(userName(panels(dialog)[3]), QStringLiteral("dave"));
}

void TestVideoCallData::hiddenDialogIgnoresUpdates()
{
    VideoCallData dialog;
    dialog.rebuildPanels();
    // The dialog is not shown in this test. rebuildPanels() still creates and fills panels while
    // hidden, which is where the 800 below comes from.
    const QList<realTimeDataUnit *> shown = panels(dialog);
    CallState::instance().remote_stats[0].video_bitrate = 999;
    dialog.updateUserPanel("bob");
    // Both the update of one user and the refresh of all must leave a hidden dialog alone.
    dialog.refreshAllPanels();
    QCOMPARE(cell(shown[1], 2), QStringLiteral("Bitrate=800"));
}

void TestVideoCallData::leftUserKeepsTheLastFigures()
{
    VideoCallData dialog;
    dialog.rebuildPanels();
    dialog.show();
    CallState &state = CallState::instance();
    // Erasing bob moves carol to index 0, so the next line changes her record. Panels must be
    // matched by user id: by position, her 111 would land in bob's panel.
    state.remote_stats.erase(state.remote_stats.begin());
    state.remote_stats[0].video_bitrate = 111;
    dialog.updateUserPanel("bob");
    // Video is already chosen, yet the click redraws all panels. Carol's 111 appears without an
    // update for her, while bob, who has no record left, keeps his 800.
    click(dialog, "videoButton");
    const QList<realTimeDataUnit *> shown = panels(dialog);
    QCOMPARE(shown.size(), 3);
    QCOMPARE(cell(shown[1], 2), QStringLiteral("Bitrate=800"));
    QCOMPARE(cell(shown[2], 2), QStringLiteral("Bitrate=111"));
}

void TestVideoCallData::repeatedUserIdUpdatesTheLaterPanel()
{
    // A user who joined twice has two records; the second panel is the one
    // that stays up to date.
    CallState &state = CallState::instance();
    // Same id twice: the first record has figures, the second is blank. Each gets a panel, which
    // with the local one makes three.
    state.remote_stats = {record("bob", "bob", 800, 0, 1), record("bob", "", 0, 0, 0)};
    VideoCallData dialog;
    dialog.rebuildPanels();
    dialog.show();
    QCOMPARE(panels(dialog).size(), 3);
    state.remote_stats[0].video_bitrate = 950;
    dialog.updateUserPanel("bob");
    const QList<realTimeDataUnit *> shown = panels(dialog);
    // The figures come from the first record with this id, now 950, but they are drawn on the last
    // panel with it. The first panel stays at 800.
    QCOMPARE(cell(shown[1], 2), QStringLiteral("Bitrate=800"));
    QCOMPARE(cell(shown[2], 2), QStringLiteral("Bitrate=950"));
}

void TestVideoCallData::closingKeepsModeAndRebuilds_data()
{
    QTest::addColumn<QString>("button");
    // All three buttons must behave alike. Cancel does not undo a change of mode.
    QTest::newRow("OK") << "btn_confirm";
    QTest::newRow("Cancel") << "btn_cancel";
    QTest::newRow("close") << "btn_close";
}

void TestVideoCallData::closingKeepsModeAndRebuilds()
{
    QFETCH(QString, button);
    VideoCallData dialog;
    dialog.rebuildPanels();
    dialog.show();
    click(dialog, "audioButton");
    // A QPointer turns null when its object is deleted, so the check below proves that the rebuild
    // destroys old panels and does not just take them out of the layout.
    QPointer<realTimeDataUnit> oldPanel = panels(dialog)[1];

    click(dialog, button.toLatin1().constData());
    QVERIFY(!dialog.isVisible());

    // Carol leaves while the dialog is closed, so the rebuild makes two panels.
    CallState::instance().remote_stats.pop_back();
    dialog.rebuildPanels();
    dialog.show();
    QVERIFY(oldPanel.isNull());
    QVERIFY(!dialog.isVideoMode());
    // The button and isVideoMode() have to agree after reopening, and the new panels must be
    // filled for audio from the start: cell 1 is bob's audio bitrate and cell 6 is blank.
    QVERIFY(dialog.findChild<QRadioButton *>(QStringLiteral("audioButton"))->isChecked());
    const QList<realTimeDataUnit *> shown = panels(dialog);
    QCOMPARE(shown.size(), 2);
    QCOMPARE(cell(shown[1], 1), QStringLiteral("Bitrate=80"));
    QCOMPARE(cell(shown[1], 6), QStringLiteral("="));
}

void TestVideoCallData::keyboardAndNames_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China);
}

// Tab reaches the tabs and the close button; Escape closes as that button does.
void TestVideoCallData::keyboardAndNames()
{
    QFETCH(QLocale, locale);
    // Declared before the dialog, so the texts are there when it is built and stay until it is
    // destroyed.
    a11y_test::Catalogues catalogues(locale);
    VideoCallData dialog;
    dialog.rebuildPanels();
    // The result describes the first problem found; empty means none.
    const QString fault = a11y_test::pageFault(&dialog);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // The key goes to the widget that has the focus, so it must find its way from there to the
    // dialog for this to close it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
}

QTEST_MAIN(TestVideoCallData)
#include "tst_videocalldata.moc"

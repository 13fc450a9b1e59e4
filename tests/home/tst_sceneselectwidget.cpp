/*
 * Runs the home screen against a local HTTP server, with a real session and navigator in the
 * component registry. The home screen is a singleton that lives for the whole run, so init() puts
 * the user name and settings back before each test and data row, and a test that changes anything
 * else has to undo it. Server requests pile up over the run as well, so tests compare their number
 * with a count taken beforehand. A rename goes from the top bar's signal through a modal dialog to
 * the server, and on success on to the top bar, the settings store and AppDataStore.
 */
#include "account/widget_test_support.h"
#include "tests/a11y_test_support.h"
#include "net/local_http_server.h"

#include "app/app_data_store.h"
#include "app/component_registry.h"
#include "app/module_navigator.h"
#include "scenes/videocall/video_call_module.h"
#include "session/session_base.h"
#include "ui/common/image_button.h"
#include "ui/common/line_edit_warp.h"
#include "ui/home/input_dlg.h"
#include "ui/home/scene_select_widget.h"
#include "ui/home/top_bar_widget.h"

#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using namespace test_support;

namespace {

// Records the home screen's hide and show events in order.
class VisibilityLog : public QObject
{
public:
    QStringList events;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide)
            events.append("hide");
        else if (event->type() == QEvent::Show)
            events.append("show");
        // The base class returns false, so the event still reaches the home screen; returning true
        // would swallow it.
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

class tst_SceneSelectWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void buildingRegistersBothScenes();
    void windowLayoutAndVersionLine();
    void cardsSitSideBySide();
    void placeholderCardDoesNothing();
    void videoCallCardEntersTheSceneAndComesBack();
    void logOutEntryBecomesSigLogOut();
    void renameResult_data();
    void renameResult();
    void cancelledRenameSendsNothing();
    void maskCoversThePageWhileRenaming();
    void keyboardAndNames();

private:
    static SceneSelectWidget &home() { return SceneSelectWidget::instance(); }
    static TopBarWidget *topBar() { return home().findChild<TopBarWidget *>("top_bar"); }
    static QGridLayout *cards() { return home().findChild<QGridLayout *>("sceneSelectLayout"); }
    static QWidget *mask() { return home().findChild<QWidget *>("maskWidget"); }
    static std::shared_ptr<hux::ModuleNavigator> navigator()
    {
        // The key has to be the one used in initTestCase(): the object is registered under the
        // interface, but fetched as the concrete class.
        return hux::ComponentRegistry::instance().get<hux::ModuleNavigator>(HUX_COMPONENT_KEY(hux::INavigator));
    }
    // Opens the rename dialog from the top bar and runs `whileOpen` on it.
    void renameWith(const std::function<void(InputDlg *)> &whileOpen);

    LocalHttpServer m_server;
    std::shared_ptr<hux::SessionBase> m_session;
    std::unique_ptr<TempSettings> m_settings;
};

void tst_SceneSelectWidget::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    installEnglishCatalogue();
    QVERIFY(m_server.listen());
    m_session = std::make_shared<hux::SessionBase>(m_server.url("/merisk_demo/login"), 3600 * 1000);
    m_session->setLoginToken("tk-home");
    // Both registrations come before the first call of home(), because that call builds the screen
    // and registers its modules with the navigator.
    hux::ComponentRegistry::instance().registerComponent(HUX_COMPONENT_KEY(hux::SessionBase), m_session);
    hux::ComponentRegistry::instance().registerComponent(HUX_COMPONENT_KEY(hux::INavigator),
                                                         std::make_shared<hux::ModuleNavigator>());
    // Shows that the home screen has not been built yet: building it puts "videocall" into this
    // list.
    QVERIFY(AppDataStore::instance().sceneList().isEmpty());
}

void tst_SceneSelectWidget::init()
{
    // The assignment destroys the previous test's settings, so the home screen is given the new
    // store straight away, before anything else is asked of it.
    m_settings = std::make_unique<TempSettings>();
    home().setSettingsStore(&m_settings->store);
    AppDataStore::instance().setUserName("old");
    // Brings the stored name to the top bar. A successful rename leaves "ola" behind, and later
    // rows expect to start from "old".
    home().refreshUserName();
    home().show();
    QVERIFY(QTest::qWaitForWindowExposed(&home()));
}

void tst_SceneSelectWidget::cleanup()
{
    home().hide();
    // A toast left over from one row could otherwise satisfy the visibleToast() check of the next.
    closeAllToasts();
}

// The emit at the end doesn't return until the modal dialog has closed, so the work is queued
// first and runs from the dialog's own event loop. When this returns, `whileOpen` has run and its
// results can be read. A failed QVERIFY inside `whileOpen` leaves just that lambda, so the reject
// below still closes the dialog. `whileOpen` gets a null pointer if no dialog was opened.
void tst_SceneSelectWidget::renameWith(const std::function<void(InputDlg *)> &whileOpen)
{
    QTimer::singleShot(0, [whileOpen] {
        InputDlg *dialog = home().findChild<InputDlg *>();
        whileOpen(dialog);
        // Never leave the modal run behind, whatever the checks did.
        if (dialog && dialog->isVisible())
            dialog->reject();
    });
    emit topBar()->sigUserTriggered();
}

void tst_SceneSelectWidget::buildingRegistersBothScenes()
{
    // The first use builds it.
    SceneSelectWidget *built = &home();
    QVERIFY(built);
    // Only the video call counts as a scene; the home screen is a module of the navigator but
    // isn't in this list.
    QCOMPARE(AppDataStore::instance().sceneList(), QList<QByteArray>{"videocall"});
    QVERIFY(navigator()->getModule("videocall"));
    QVERIFY(navigator()->getModule("scene_select"));
    // The scene's catalogue was installed with the module.
    QVERIFY(QCoreApplication::translate("QObject", "minutes_meeting") != QLatin1String("minutes_meeting"));
}

void tst_SceneSelectWidget::windowLayoutAndVersionLine()
{
    // The title is Chinese even though the English catalogue is installed.
    QCOMPARE(home().windowTitle(), QStringLiteral("\u573a\u666f\u9009\u62e9"));
    QCOMPARE(home().minimumSize(), QSize(1000, 600));
    QCOMPARE(home().maximumSize(), QSize(1400, 800));
    QCOMPARE(topBar()->height(), 50);
    QCOMPARE(home().findChild<QLabel *>("txt_sdk_ver")->text(),
             QStringLiteral("App Version 3.0.2 / SDK Version 3.58.1-fake"));
    // This is a switch of the whole application, not of this window.
    QVERIFY(!QApplication::isEffectEnabled(Qt::UI_AnimateCombo));
    QCOMPARE(topBar()->userName(), QStringLiteral("old"));
}

void tst_SceneSelectWidget::cardsSitSideBySide()
{
    QCOMPARE(cards()->count(), 2);
    auto *call = qobject_cast<ImageButton *>(cards()->itemAtPosition(0, 0)->widget());
    auto *more = qobject_cast<ImageButton *>(cards()->itemAtPosition(0, 1)->widget());
    // qobject_cast gives null for a widget of another type, so this has to come before the cards
    // are used.
    QVERIFY(call && more);
    QCOMPARE(call->textLabel()->text(), QStringLiteral("Group Video Call"));
    QCOMPARE(more->textLabel()->text(), QStringLiteral("More scenarios are coming soon"));
    QCOMPARE(call->size(), QSize(220, 220));
    QCOMPARE(more->size(), QSize(220, 220));
    QCOMPARE(call->iconLabel()->height(), 128);
    QVERIFY(call->iconLabel()->isVisible());
    // Only the text is left on the placeholder.
    QCOMPARE(more->layout()->indexOf(more->iconLabel()), -1);
    // Being out of the layout is not enough: a child widget without a layout still shows unless it
    // is hidden.
    QVERIFY(!more->iconLabel()->isVisible());
    QVERIFY(more->textLabel()->wordWrap());
}

void tst_SceneSelectWidget::placeholderCardDoesNothing()
{
    QSignalSpy entered(&home(), &SceneSelectWidget::enterScene);
    // Compared with its own earlier value and not with a fixed name, so the test doesn't depend on
    // which tests ran before.
    const QByteArray current = navigator()->currentModule();
    QTest::mouseClick(cards()->itemAtPosition(0, 1)->widget(), Qt::LeftButton);
    QVERIFY(home().isVisible());
    QCOMPARE(entered.size(), 0);
    QCOMPARE(navigator()->currentModule(), current);
}

void tst_SceneSelectWidget::videoCallCardEntersTheSceneAndComesBack()
{
    // The scene's bring-up gets no credentials here, so it never becomes
    // ready: the scene gives up and hands back to the same home screen.
    auto module = std::static_pointer_cast<hux::VideoCallModule>(navigator()->getModule("videocall"));
    // Shortens the wait for a scene that can't become ready, so that each round ends soon after
    // 200 ms.
    module->setSceneJoinTimeoutMs(200);
    m_server.answerWith(404, "Not Found");
    // The second round shows that coming back leaves the module and the card ready to be used
    // again.
    for (int round = 0; round < 2; ++round) {
        const int before = m_server.requests().size();
        QSignalSpy entered(&home(), &SceneSelectWidget::enterScene);
        VisibilityLog log;
        // Installed before the click, because the home screen is already hidden when the click
        // returns.
        home().installEventFilter(&log);
        QTest::mouseClick(cards()->itemAtPosition(0, 0)->widget(), Qt::LeftButton);

        QCOMPARE(entered.size(), 1);
        QCOMPARE(entered.first().first().toString(), QStringLiteral("videocall"));
        QVERIFY(!home().isVisible());
        QCOMPARE(navigator()->currentModule(), QByteArray("videocall"));
        // The request reaches the server through the event loop, so it is waited for, while the
        // checks above hold at once.
        QTRY_COMPARE(m_server.requests().size(), before + 1);
        QCOMPARE(requestEvent(m_server.requests().last().body), QStringLiteral("joinRTS"));

        QTRY_VERIFY(home().isVisible());
        home().removeEventFilter(&log);
        // The whole list is compared, so a screen that flickers, say hide, show, hide, show, fails
        // even though it ends up visible.
        QCOMPARE(log.events, QStringList({"hide", "show"}));
        QCOMPARE(navigator()->currentModule(), QByteArray("scene_select"));
        // The same two cards: returning must not add them a second time.
        QCOMPARE(cards()->count(), 2);
    }
}

void tst_SceneSelectWidget::logOutEntryBecomesSigLogOut()
{
    QSignalSpy logOut(&home(), &SceneSelectWidget::sigLogOut);
    // The signal is emitted directly to test just the forwarding; opening the menu and choosing
    // the entry belongs to the top bar's test.
    emit topBar()->sigQuitTriggered();
    QCOMPARE(logOut.size(), 1);
}

void tst_SceneSelectWidget::renameResult_data()
{
    // `status` is the HTTP status and `code` the one inside the JSON body. A refusal such as 430
    // arrives with HTTP 200, so both have to be looked at. An empty `tip` on a row that doesn't
    // rename selects the connection toast.
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<bool>("renamed");

    QTest::newRow("200 renames") << 200 << 200 << QString() << true;
    QTest::newRow("430") << 200 << 430
                         << "Your comment may be uncomfortable to others. Please rethink before posting" << false;
    QTest::newRow("500") << 200 << 500 << "System busy. Please try again later" << false;
    QTest::newRow("other code") << 200 << 999 << "Please try again" << false;
    QTest::newRow("transport failure") << 503 << 0 << QString() << false;
}

void tst_SceneSelectWidget::renameResult()
{
    QFETCH(int, status);
    QFETCH(int, code);
    QFETCH(QString, tip);
    QFETCH(bool, renamed);

    // Seeds three values: the name may change, while the token and the user id must come out as
    // they went in.
    m_settings->store.setValue("info/login_token", "tk-home");
    m_settings->store.setValue("info/user_id", "u9");
    m_settings->store.setValue("info/user_name", "old");
    m_server.answerWith(status, status == 200 ? "OK" : "Service Unavailable",
                        QJsonDocument(QJsonObject{{"code", code}, {"message", "m"}}).toJson());
    const int before = m_server.requests().size();

    QString shownName;
    // Capturing locals by reference works because renameWith() returns only after the dialog has
    // closed.
    renameWith([&](InputDlg *dialog) {
        QVERIFY(dialog);
        shownName = dialog->text();
        dialog->setText("ola");
        QTest::mouseClick(dialog->findChild<QPushButton *>("btn_confirm"), Qt::LeftButton);
    });
    // The dialog opens with the current name filled in. This also catches a callback that stopped
    // early, since `shownName` would then be empty.
    QCOMPARE(shownName, QStringLiteral("old"));

    QTRY_COMPARE(m_server.requests().size(), before + 1);
    const QByteArray body = m_server.requests().last().body;
    QCOMPARE(requestEvent(body), QStringLiteral("changeUserName"));
    // Objects are compared as a whole, so an extra field fails as well as a missing one; the order
    // of the fields doesn't matter.
    QCOMPARE(requestContent(body), QJsonObject({{"user_name", "ola"}, {"login_token", "tk-home"}}));

    if (renamed) {
        // The reply comes in later, so the new name is waited for first; the avatar can then be
        // read directly.
        QTRY_COMPARE(topBar()->userName(), QStringLiteral("ola"));
        QCOMPARE(topBar()->findChild<QLabel *>("lbl_avatar")->text(), QStringLiteral("O"));
        QTRY_COMPARE(m_settings->store.getValue("info/user_name"), QByteArray("ola"));
        QCOMPARE(AppDataStore::instance().userName(), QByteArray("ola"));
    } else if (!tip.isEmpty()) {
        QTRY_VERIFY(visibleToast(tip));
        QVERIFY(!toastHasIcon(visibleToast(tip)));
    } else {
        QTRY_VERIFY(visibleToast("No internet connection. Connect to the internet and ty again."));
    }
    if (!renamed) {
        // A wait can't be ended by something that doesn't happen, so a wrong late update gets 50
        // ms to show itself.
        QTest::qWait(50);
        QCOMPARE(topBar()->userName(), QStringLiteral("old"));
        QCOMPARE(m_settings->store.getValue("info/user_name"), QByteArray("old"));
        QCOMPARE(AppDataStore::instance().userName(), QByteArray("old"));
    }
    // Only the name line changes.
    QCOMPARE(m_settings->store.getValue("info/login_token"), QByteArray("tk-home"));
    QCOMPARE(m_settings->store.getValue("info/user_id"), QByteArray("u9"));
    // findChild() also finds hidden dialogs, so this waits until the object is really gone;
    // otherwise the next renameWith() could pick up the old one.
    QTRY_VERIFY(!home().findChild<InputDlg *>());
}

void tst_SceneSelectWidget::cancelledRenameSendsNothing()
{
    const int before = m_server.requests().size();
    renameWith([](InputDlg *dialog) {
        QVERIFY(dialog);
        dialog->setText("ola");
        QTest::mouseClick(dialog->findChild<QPushButton *>("btn_cancel"), Qt::LeftButton);
    });
    QTRY_VERIFY(!home().findChild<InputDlg *>());
    // Time for a request that should not have been sent to arrive.
    QTest::qWait(50);
    QCOMPARE(m_server.requests().size(), before);
    QCOMPARE(topBar()->userName(), QStringLiteral("old"));
}

void tst_SceneSelectWidget::maskCoversThePageWhileRenaming()
{
    QVERIFY(!mask()->isVisible());
    auto *stacked = home().findChild<QStackedWidget *>("stackedWidget");
    QRect beforeResize;
    QRect afterResize;
    QRect pageAfterResize;
    // Nothing here closes the dialog; renameWith() rejects it afterwards. The rectangles are
    // stored and compared outside, where a failed check ends the test itself.
    renameWith([&](InputDlg *) {
        QVERIFY(mask()->isVisible());
        beforeResize = mask()->geometry();
        home().resize(1300, 760);
        afterResize = mask()->geometry();
        pageAfterResize = stacked->geometry();
    });
    QVERIFY(!mask()->isVisible());
    QCOMPARE(beforeResize.top(), 50); // not over the top bar
    QCOMPARE(afterResize, pageAfterResize);
    // 760 high less the 50 of the top bar leaves 710.
    QCOMPARE(afterResize.size(), QSize(1300, 710));
    // The home screen outlives this test, so the larger size isn't left to the next one.
    home().resize(1180, 700);
}

// The home screen is built once per run, in English here; the top bar's
// own test covers the Chinese names of the controls it shares.
void tst_SceneSelectWidget::keyboardAndNames()
{
    const QString fault = a11y_test::pageFault(&home());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // The card that leads nowhere is no control.
    QCOMPARE(home().findChild<ImageButton *>("card_more_scenarios")->focusPolicy(), Qt::NoFocus);
}

QTEST_MAIN(tst_SceneSelectWidget)
#include "tst_sceneselectwidget.moc"

/*
 * Tests the top bar of the home screen: the user name and avatar, the account menu behind the
 * Settings button, and the feedback dialog. Each test and data row gets a new bar, while the URL
 * recorder and the local server are shared. Opening the menu blocks until it closes, so what
 * should happen while it is open is queued on a zero timer before the button is pressed, with a
 * second timer to end a menu that stays open. Links are caught by URL handlers, so no browser
 * starts.
 */
#include "account/widget_test_support.h"
#include "tests/a11y_test_support.h"
#include "net/local_http_server.h"

#include "app/app_data_store.h"
#include "ui/account/feedback_widget.h"
#include "ui/account/legal_pages.h"
#include "ui/common/menu_warp.h"
#include "ui/common/push_button_warp.h"
#include "ui/home/top_bar_widget.h"

#include <QAction>
#include <QDesktopServices>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using namespace test_support;

namespace {

// The closing bracket matters: without it this text would also be found in the selected icon's
// style.
const char kIconNormal[] = "url(:img/setting)";
const char kIconSelected[] = "url(:img/setting_selected)";

// Stands in for the browser.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by its name, given as a string in setUrlHandler(), so it must
    // stay a slot that takes one QUrl; renaming it would still compile.
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace

class tst_TopBarWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void setUserName_data();
    void setUserName();
    void nameIsShownLiterally_data();
    void nameIsShownLiterally();
    void paintsTheBarColour();
    void menuEntries_data();
    void menuEntries();
    void legalEntryWithoutBrowserSaysItFailed_data();
    void legalEntryWithoutBrowserSaysItFailed();
    void settingsButtonWhileMenuOpenDoesNothing();
    void menuLosingFocusResetsTheButton();
    void feedbackButtonOpensTheDialog();
    void keyboardAndNames_data();
    void keyboardAndNames();
    void menuByKeyboard();

private:
    PushButtonWarp *settingsButton() const { return m_bar->findChild<PushButtonWarp *>("btn_settings"); }
    QLabel *settingsIcon() const { return m_bar->findChild<QLabel *>("lbl_setting_icon"); }
    static MenuWarp *accountMenu();
    // Presses the Settings button and runs `whileOpen` inside the menu's run.
    void pressSettingsWhileOpen(const std::function<void(MenuWarp *)> &whileOpen);

    UrlRecorder m_browser;
    LocalHttpServer m_server;
    std::unique_ptr<TopBarWidget> m_bar;
};

void tst_TopBarWidget::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    installEnglishCatalogue();
    QDesktopServices::setUrlHandler("http", &m_browser, "open");
    QDesktopServices::setUrlHandler("https", &m_browser, "open");
    QVERIFY(m_server.listen());
}

void tst_TopBarWidget::cleanupTestCase()
{
    // The handlers point to a member of this object, so they are taken out before it goes.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
}

void tst_TopBarWidget::init()
{
    m_bar = std::make_unique<TopBarWidget>();
    m_bar->setFeedbackEndpoint(m_server.url("/merisk_demo/common"));
    // A fixed size, so that the pixel positions in paintsTheBarColour() are known.
    m_bar->setGeometry(0, 0, 700, 50);
    m_bar->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_bar.get()));
    // The recorder is shared, so links opened by an earlier test are dropped here.
    m_browser.opened.clear();
}

void tst_TopBarWidget::cleanup()
{
    m_bar.reset();
    // The menu has to go with its bar. One left behind would also be found by accountMenu() in the
    // next test.
    QVERIFY(!accountMenu());
    closeAllToasts();
}

// The menu is a window of its own, so it is searched for among the top-level widgets and not below
// the bar. It is returned whether it is visible or hidden, and null means that there is none at
// all; callers check the visibility themselves.
MenuWarp *tst_TopBarWidget::accountMenu()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (auto *menu = qobject_cast<MenuWarp *>(window))
            return menu;
    }
    return nullptr;
}

void tst_TopBarWidget::pressSettingsWhileOpen(const std::function<void(MenuWarp *)> &whileOpen)
{
    // Whatever goes wrong inside, the menu's run must end.
    QTimer guard;
    // The guard is a local: when the menu closes in time, the timer is destroyed on return and
    // never fires.
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] {
        if (MenuWarp *menu = accountMenu())
            menu->hide();
    });
    guard.start(3000);
    // Queued before the press, because the press returns only once the menu has closed; a timer
    // started after it would come too late.
    QTimer::singleShot(0, [whileOpen] { whileOpen(accountMenu()); });
    QTest::mousePress(settingsButton(), Qt::LeftButton);
    // Completes the click after the menu has gone, so the button isn't left pressed down.
    QTest::mouseRelease(settingsButton(), Qt::LeftButton);
}

void tst_TopBarWidget::setUserName_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("avatar");
    QTest::addColumn<QString>("name");

    QTest::newRow("lower-case initial shown upper-case") << QString() << "alice" << "A" << "alice";
    QTest::newRow("Chinese initial") << QString() << QStringLiteral("\u5f20\u4e09") << QStringLiteral("\u5f20")
                                     << QStringLiteral("\u5f20\u4e09");
    // The name goes empty but the avatar keeps "B", so the two labels may differ.
    QTest::newRow("empty name keeps the initial") << "bob" << QString() << "B" << QString();
    QTest::newRow("second name replaces the first") << "bob" << "eve" << "E" << "eve";
}

void tst_TopBarWidget::setUserName()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, avatar);
    QFETCH(QString, name);

    // Rows without a first name test a bar on which no name was ever set.
    if (!first.isEmpty())
        m_bar->setUserName(first);
    m_bar->setUserName(second);
    QCOMPARE(m_bar->findChild<QLabel *>("lbl_avatar")->text(), avatar);
    QCOMPARE(m_bar->findChild<QLabel *>("lbl_user_name")->text(), name);
    QCOMPARE(m_bar->userName(), name);
}

void tst_TopBarWidget::nameIsShownLiterally_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("heading markup") << QStringLiteral("<h1>Y</h1>");
    // As rich text this would show a file from the user's disk instead of the name.
    QTest::newRow("image of a local file") << QStringLiteral("<img src=\"/etc/hostname\">");
}

// Regression: a name like <h1>Y</h1> rendered as a heading in the top bar.
void tst_TopBarWidget::nameIsShownLiterally()
{
    QFETCH(QString, name);
    m_bar->setUserName(name);
    const auto *label = m_bar->findChild<QLabel *>("lbl_user_name");
    // The label's text is the same string however it is drawn, so the size is what tells. Drawn as
    // a heading, <h1>Y</h1> would be as narrow as one letter and taller than a plain line; shown
    // literally, it is at least as wide as all its characters and one line high.
    QVERIFY(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(name));
    QCOMPARE(label->sizeHint().height(), label->fontMetrics().height());
}

void tst_TopBarWidget::paintsTheBarColour()
{
    const QImage image = m_bar->grab().toImage();
    QCOMPARE(QColor(image.pixel(2, 2)), QColor(0x1D, 0x21, 0x29));
    // With a bar of 700 x 50 this is the pixel (350, 48), far from the first one, so painting just
    // one corner doesn't pass.
    QCOMPARE(QColor(image.pixel(image.width() / 2, image.height() - 2)), QColor(0x1D, 0x21, 0x29));
}

void tst_TopBarWidget::menuEntries_data()
{
    QTest::addColumn<int>("entry");
    QTest::addColumn<QString>("text");
    // The signal is kept as a SIGNAL() string so that one test body can spy on a different one in
    // each row. Such strings are matched at run time, so a misspelt one is not caught by the
    // compiler.
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QUrl>("url");

    QTest::newRow("user name") << 0 << "Username" << QByteArray(SIGNAL(sigUserTriggered())) << QUrl();
    QTest::newRow("privacy policy") << 1 << "Privacy Policy" << QByteArray(SIGNAL(sigPrvServTriggered()))
                                    << hux::privacyPolicyUrl();
    QTest::newRow("terms of service") << 2 << "Terms of Service" << QByteArray(SIGNAL(sigServProtoTriggerd()))
                                      << hux::termsOfServiceUrl();
    QTest::newRow("log out") << 3 << "Log out" << QByteArray(SIGNAL(sigQuitTriggered())) << QUrl();
}

void tst_TopBarWidget::menuEntries()
{
    QFETCH(int, entry);
    QFETCH(QString, text);
    QFETCH(QByteArray, signal);
    QFETCH(QUrl, url);

    QCOMPARE(settingsButton()->text(), QStringLiteral("Settings"));
    QSignalSpy chosen(m_bar.get(), signal.constData());
    QSignalSpy user(m_bar.get(), &TopBarWidget::sigUserTriggered);
    QSignalSpy quit(m_bar.get(), &TopBarWidget::sigQuitTriggered);

    bool sawOpenMenu = false;
    const QPoint buttonCorner = settingsButton()->mapToGlobal(QPoint(0, 0));
    // The menu's left edge is 120 px left of the button's right edge, and its top is 10 px below
    // the button. For a button 150 wide and 30 high, that is (30, 40) from its corner.
    const QPoint expectedAt = buttonCorner + QPoint(settingsButton()->width() - 120, settingsButton()->height() + 10);
    pressSettingsWhileOpen([&](MenuWarp *menu) {
        QVERIFY(menu && menu->isVisible());
        QCOMPARE(menu->pos(), expectedAt);
        QCOMPARE(menu->actions().size(), 4);
        QCOMPARE(menu->actions().at(entry)->text(), text);
        QCOMPARE(settingsButton()->state(), quint8(PushButtonWarp::Selected));
        QVERIFY(settingsButton()->styleSheet().contains("#4086FF"));
        QVERIFY(settingsIcon()->styleSheet().contains(kIconSelected));
        // Set after the checks: a failed one leaves only the lambda, and the flag then stays false
        // and fails the test outside.
        sawOpenMenu = true;
        menu->actions().at(entry)->trigger();
    });

    QVERIFY(sawOpenMenu);
    QCOMPARE(chosen.size(), 1);
    // Entries 0 and 3 give one signal in total and the two legal pages none, so an entry that also
    // fires a neighbour's signal is noticed.
    QCOMPARE(user.size() + quit.size(), (entry == 0 || entry == 3) ? 1 : 0);
    // The menu is hidden and not deleted, so it can still be looked up here.
    QVERIFY(!accountMenu()->isVisible());
    QCOMPARE(settingsButton()->state(), quint8(PushButtonWarp::Normal));
    QVERIFY(settingsButton()->styleSheet().contains("color:#fff"));
    QVERIFY(settingsIcon()->styleSheet().contains(kIconNormal));
    // The full list is compared: exactly one link for the legal pages, and none for the other
    // entries.
    QCOMPARE(m_browser.opened, url.isEmpty() ? QList<QUrl>() : QList<QUrl>{url});
}

void tst_TopBarWidget::legalEntryWithoutBrowserSaysItFailed_data()
{
    QTest::addColumn<int>("entry");
    QTest::newRow("privacy policy") << 1;
    QTest::newRow("terms of service") << 2;
}

// The offscreen platform, like a desktop without a browser, opens nothing.
void tst_TopBarWidget::legalEntryWithoutBrowserSaysItFailed()
{
    QFETCH(int, entry);
    // Without the handlers the link goes to the platform, as it would outside the tests. They are
    // put back once the menu has closed, since later tests need them.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    pressSettingsWhileOpen([entry](MenuWarp *menu) { menu->actions().at(entry)->trigger(); });
    QDesktopServices::setUrlHandler("http", &m_browser, "open");
    QDesktopServices::setUrlHandler("https", &m_browser, "open");

    QVERIFY(m_browser.opened.isEmpty());
    QVERIFY(visibleToast(QStringLiteral("Please try again")));
}

void tst_TopBarWidget::settingsButtonWhileMenuOpenDoesNothing()
{
    int runs = 0;
    pressSettingsWhileOpen([&](MenuWarp *menu) {
        ++runs;
        // A nested run would block right here until the guard fires.
        QTest::mousePress(settingsButton(), Qt::LeftButton);
        QTest::mouseRelease(settingsButton(), Qt::LeftButton);
        QVERIFY(menu->isVisible());
        QCOMPARE(settingsButton()->state(), quint8(PushButtonWarp::Selected));
        // Closes the menu, so the run ends without waiting for the guard.
        menu->actions().at(0)->trigger();
    });
    // Also fails if the menu never opened, since the checks inside would then have proved nothing.
    QCOMPARE(runs, 1);
    QVERIFY(!accountMenu()->isVisible());
}

void tst_TopBarWidget::menuLosingFocusResetsTheButton()
{
    QSignalSpy user(m_bar.get(), &TopBarWidget::sigUserTriggered);
    pressSettingsWhileOpen([](MenuWarp *menu) {
        // The user clicked elsewhere.
        emit menu->sigFocusOut();
        QVERIFY(menu->isVisible()); // reset comes after the focus event
    });
    QVERIFY(!accountMenu()->isVisible());
    QCOMPARE(settingsButton()->state(), quint8(PushButtonWarp::Normal));
    QVERIFY(settingsIcon()->styleSheet().contains(kIconNormal));
    // Losing the focus closes the menu without choosing an entry.
    QCOMPARE(user.size(), 0);
}

void tst_TopBarWidget::feedbackButtonOpensTheDialog()
{
    // The same mark as in the server's answer below, so that the scene offered by the server is
    // one this application has.
    AppDataStore::instance().setSceneList({"videocall"});
    const QJsonObject response{{"scene_info_list", QJsonArray{QJsonObject{{"name", "Calls"}, {"mark", "videocall"}}}},
                               {"feedback_type_list", QJsonArray{QJsonObject{{"name", "Video"}}}}};
    // Has to be ready before the click, which sends the request.
    m_server.answerWith(200, "OK", QJsonDocument(QJsonObject{{"code", 200}, {"response", response}}).toJson());
    auto *button = m_bar->findChild<PushButtonWarp *>("btn_feedback");
    QCOMPARE(button->text(), QStringLiteral("Feedback"));
    QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);

    QTest::mouseClick(button, Qt::LeftButton);
    QPointer<FeedBackWidget> dialog = m_bar->findChild<FeedBackWidget *>();
    QVERIFY(dialog);
    // The dialog object exists right after the click, but it may appear only later, so its
    // visibility is waited for.
    QTRY_VERIFY(dialog->isVisible());
    QCOMPARE(requestEvent(m_server.requests().last().body), QStringLiteral("coGetBasicInfos"));
}

void tst_TopBarWidget::keyboardAndNames_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China);
}

void tst_TopBarWidget::keyboardAndNames()
{
    QFETCH(QLocale, locale);
    a11y_test::Catalogues catalogues(locale);
    // The bar from init() was built before the row's catalogues were in place, so a second one is
    // made here.
    TopBarWidget bar;
    bar.setGeometry(0, 0, 700, 50);
    const QString fault = a11y_test::pageFault(&bar);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// Space opens the account menu from the keyboard, the arrows and Return
// choose an entry, and Escape closes it as a click outside does.
void tst_TopBarWidget::menuByKeyboard()
{
    QVERIFY(a11y_test::pageFault(m_bar.get()).isEmpty());
    settingsButton()->setFocus(Qt::TabFocusReason);
    QSignalSpy renames(m_bar.get(), &TopBarWidget::sigUserTriggered);
    bool shown = false;
    QTimer guard;
    guard.setSingleShot(true);
    // The same guard as in pressSettingsWhileOpen(), which can't be used here because it opens the
    // menu with the mouse.
    connect(&guard, &QTimer::timeout, [] {
        if (MenuWarp *menu = accountMenu())
            menu->hide();
    });
    guard.start(3000);
    QTimer::singleShot(0, [&shown] {
        MenuWarp *menu = accountMenu();
        shown = menu && menu->isVisible();
        // `shown` is false by now, so the test fails outside without sending keys to a null menu.
        if (!menu)
            return;
        // Moves to an entry first, so that Escape is shown to drop it and not choose it.
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Escape);
    });
    QTest::keyClick(settingsButton(), Qt::Key_Space);
    QVERIFY(shown);
    QTRY_VERIFY(!accountMenu()->isVisible());
    QCOMPARE(renames.size(), 0);
    // The button may be reset a little after the menu hides. Waiting for it also matters for the
    // second Space below, which does nothing while the button still counts as open.
    QTRY_COMPARE(settingsButton()->state(), PushButtonWarp::Normal);

    QTimer::singleShot(0, [] {
        if (MenuWarp *menu = accountMenu()) {
            // From the freshly opened menu, Down goes to the first entry, the user name, and
            // Return then gives the single sigUserTriggered.
            QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Return);
        }
    });
    QTest::keyClick(settingsButton(), Qt::Key_Space);
    QTRY_COMPARE(renames.size(), 1);
    QTRY_COMPARE(settingsButton()->state(), PushButtonWarp::Normal);
}

QTEST_MAIN(tst_TopBarWidget)
#include "tst_topbarwidget.moc"

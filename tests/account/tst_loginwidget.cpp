/*
 * Qt Test cases drive a real login page against a local HTTP server: they type and click, then
 * check the page, its toasts, the request bodies, the settings store and the home screen. The
 * server and the session live for the whole run, while the page and its settings store are rebuilt
 * for each test row. The data store, home screen and component registry are singletons that
 * outlive a row, so the set-up and clean-up steps have to put back what one row could leak into
 * the next. Login replies arrive asynchronously, so tests first wait for a visible result and only
 * then check state.
 */
#include "account/widget_test_support.h"
#include "tests/a11y_test_support.h"
#include "net/local_http_server.h"
#include "net/log_capture.h"

#include "app/app_data_store.h"
#include "app/component_registry.h"
#include "app/module_navigator.h"
#include "session/session_base.h"
#include "ui/account/legal_pages.h"
#include "ui/account/login_widget.h"
#include "ui/account/start_decision.h"
#include "ui/common/line_edit_warp.h"
#include "ui/home/scene_select_widget.h"
#include "ui/home/top_bar_widget.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTranslator>
#include <QStandardPaths>
#include <QTextDocument>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <utility>

using namespace test_support;

namespace {

// The page shows this same text for an over-long name and for a bad character, so the text alone
// does not tell which rule was broken.
const QString kHint = QStringLiteral("No more than 18 characters with a mix of Chinese, letters and numbers");
// The letters a to y, 25 in all, so 7 more than the 18 the field keeps.
const QString kTwentyFive = QStringLiteral("abcdefghijklmnopqrstuvwxy");

// Builds a successful reply: the code and message sit at the top level and the identity is nested
// under "response".
QByteArray loginAnswer(const QString &userId, const QString &userName, const QString &token)
{
    const QJsonObject response{{"user_id", userId}, {"user_name", userName}, {"login_token", token}};
    return QJsonDocument(QJsonObject{{"code", 200}, {"message", "ok"}, {"response", response}}).toJson();
}

} // namespace

class tst_LoginWidget : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase once, then init and cleanup around every test function and, for
    // data-driven ones, around every row.
    void initTestCase();
    void init();
    void cleanup();

    void pageLooksAsDefined();
    void keyboardAndNames_data();
    void keyboardAndNames();
    void agreementLinksToBothLegalPages();
    void legalLinkOpensOrSaysItFailed_data();
    void legalLinkOpensOrSaysItFailed();
    void agreementTickSitsOnTheFirstLine_data();
    void agreementTickSitsOnTheFirstLine();
    void nicknameField_data();
    void nicknameField();
    void lengthHintExpires_data();
    void lengthHintExpires();
    void untickedAgreementOnlyToasts();
    void failedLoginStaysOnPage_data();
    void failedLoginStaysOnPage();
    void successfulLoginStoresIdentityAndGoesHome();
    void logOutRestoresEmptyPage();
    void startDecision_data();
    void startDecision();

private:
    // These accessors look the child up by object name on each call, so they still work after a
    // test has replaced m_page. An unknown name gives null, which most callers dereference
    // directly.
    LineEditWarp *field() const { return m_page->findChild<LineEditWarp *>("edt_username"); }
    QLabel *message() const { return m_page->findChild<QLabel *>("txt_msg"); }
    QPushButton *loginButton() const { return m_page->findChild<QPushButton *>("btn_login"); }
    QRadioButton *agree() const { return m_page->findChild<QRadioButton *>("rdo_agree"); }
    // The top bar belongs to the home screen singleton, not to the page, so the name it shows
    // carries over from one test to the next.
    TopBarWidget *topBar() const { return SceneSelectWidget::instance().findChild<TopBarWidget *>("top_bar"); }
    QUrl loginUrl() const { return m_server.url(QStringLiteral("/merisk_demo/login")); }

    LocalHttpServer m_server;
    std::shared_ptr<hux::SessionBase> m_session;
    // Declared before m_page because members are destroyed in reverse order: the page goes before
    // the store whose address it was given.
    std::unique_ptr<TempSettings> m_settings;
    std::unique_ptr<LoginWidget> m_page;
};

void tst_LoginWidget::initTestCase()
{
    // Redirects the standard writable locations to test directories, so a run does not touch the
    // user's own files.
    QStandardPaths::setTestModeEnabled(true);
    installEnglishCatalogue();
    // A failure here makes Qt Test skip all the test functions, so none of them runs without a
    // server.
    QVERIFY(m_server.listen());

    // What start-up registers before the login page exists. The probe is
    // pushed out of the test's time frame.
    m_session = std::make_shared<hux::SessionBase>(loginUrl(), 3600 * 1000);
    hux::ComponentRegistry::instance().registerComponent(HUX_COMPONENT_KEY(hux::SessionBase), m_session);
    hux::ComponentRegistry::instance().registerComponent(HUX_COMPONENT_KEY(hux::INavigator),
                                                         std::make_shared<hux::ModuleNavigator>());
}

void tst_LoginWidget::init()
{
    // The store still holds the identity of an earlier login. Without this, tests that expect an
    // empty token after a failed login or a start without one would see a value such as
    // "tok-secret".
    AppDataStore &store = AppDataStore::instance();
    store.setLoginToken({});
    store.setUserId({});
    store.setUserName({});

    // The assignment destroys the previous row's store. cleanup() has already destroyed the page
    // that was using it.
    m_settings = std::make_unique<TempSettings>();
    QVERIFY(m_settings->dir.isValid());
    // The home screen outlives every TempSettings, so it must be handed the new store for each
    // row.
    SceneSelectWidget::instance().setSettingsStore(&m_settings->store);
    // Replaces whatever reply the previous row set up, such as a 500 or a code 999.
    m_server.answerWith(200, "OK", QByteArray());
    m_page = std::make_unique<LoginWidget>(loginUrl(), &m_settings->store);
    // The waits of 200 ms in lengthHintExpires() rely on this short interval. Raise them together.
    m_page->setHintIntervalMs(50);
}

void tst_LoginWidget::cleanup()
{
    // The page goes first, while its store still exists. The home screen and the toasts are then
    // cleared because later rows check whether they are visible.
    m_page.reset();
    SceneSelectWidget::instance().hide();
    closeAllToasts();
}

void tst_LoginWidget::keyboardAndNames_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China);
}

// Tab reaches every control once, and each has a name, in both languages.
void tst_LoginWidget::keyboardAndNames()
{
    QFETCH(QLocale, locale);
    a11y_test::Catalogues catalogues(locale);
    // m_page was built in init(), before this row's catalogues were installed, so a second page is
    // needed to get its texts in the row's language.
    LoginWidget page(loginUrl(), &m_settings->store);
    const QString fault = a11y_test::pageFault(&page);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void tst_LoginWidget::pageLooksAsDefined()
{
    QCOMPARE(m_page->windowTitle(), QStringLiteral("Log in"));
    QCOMPARE(m_page->size(), QSize(800, 584));
    QCOMPARE(field()->placeholderText(), QStringLiteral("Please enter your username"));
    QCOMPARE(loginButton()->text(), QStringLiteral("Log in"));
    // The button follows the text field alone. nicknameField() sees it enabled while the agreement
    // is still unticked, and the tick is only checked on a click.
    QVERIFY(!loginButton()->isEnabled());
    QVERIFY(!agree()->isChecked());
    // Building the page builds the home screen, hidden.
    QVERIFY(!SceneSelectWidget::instance().isVisible());
}

void tst_LoginWidget::agreementLinksToBothLegalPages()
{
    const auto *label = m_page->findChild<QLabel *>("lbl_rdo_text");
    QVERIFY(label);

    // Parsing the rich text and reading it back as plain text checks the wording without depending
    // on the markup.
    QTextDocument document;
    document.setHtml(label->text());
    QCOMPARE(document.toPlainText(),
             QStringLiteral("Agree to our Terms of Service and acknowledge that you have read our Privacy Policy"));

    const QString html = label->text();
    // Only the end of the path is compared, so the host can differ.
    QVERIFY(hux::termsOfServiceUrl().path().endsWith("/legal/docs/terms-of-service"));
    QVERIFY(hux::privacyPolicyUrl().path().endsWith("/legal/docs/privacy-policy"));
    // indexOf gives -1 for a missing link. Checking terms >= 0 and then privacy > terms therefore
    // proves that both links exist and that the terms come first. On failure the markup is
    // printed.
    const int terms = html.indexOf(QStringLiteral("href=\"%1\"").arg(hux::termsOfServiceUrl().toString()));
    const int privacy = html.indexOf(QStringLiteral("href=\"%1\"").arg(hux::privacyPolicyUrl().toString()));
    QVERIFY2(terms >= 0, qPrintable(html));
    QVERIFY2(privacy > terms, qPrintable(html));
}

namespace {

// First and last rows of `area` holding grey ink on the page background
// #272E3B: the tick and the agreement's plain text, not its blue links (whose
// underlines would stretch a line downwards).
std::pair<int, int> inkRows(const QImage &image, const QRect &area)
{
    // Both returned rows are inclusive and in image coordinates. An area without ink gives {-1,
    // -1}, which callers must check before they compute a centre.
    const QRgb background = qRgb(0x27, 0x2E, 0x3B);
    int first = -1;
    int last = -1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // The background passes this test as well, since its red 39 and blue 59 differ by only
            // 20. The brightness test below is what excludes it.
            const bool grey = std::abs(qRed(pixel) - qBlue(pixel)) < 40;
            // qGray of the background is 45, so ink has to be 70 or brighter, or 20 or darker.
            // Faint anti-aliased edges fall in between and are ignored.
            if (grey && std::abs(qGray(pixel) - qGray(background)) > 24) {
                if (first < 0)
                    first = y;
                last = y;
                // One ink pixel settles the row, so go on to the next.
                break;
            }
        }
    }
    return {first, last};
}

} // namespace

namespace {

// Stands in for the browser.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by its name, "open", so it has to stay a slot that takes a QUrl.
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace

void tst_LoginWidget::legalLinkOpensOrSaysItFailed_data()
{
    QTest::addColumn<bool>("browser");
    QTest::addColumn<bool>("terms");
    QTest::newRow("terms, opened") << true << true;
    QTest::newRow("privacy, opened") << true << false;
    // The offscreen platform, like a desktop without a browser, opens nothing.
    QTest::newRow("terms, the desktop cannot open it") << false << true;
    QTest::newRow("privacy, the desktop cannot open it") << false << false;
}

void tst_LoginWidget::legalLinkOpensOrSaysItFailed()
{
    QFETCH(bool, browser);
    QFETCH(bool, terms);
    UrlRecorder recorder;
    if (browser)
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
    m_page->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    auto *label = m_page->findChild<QLabel *>("lbl_rdo_text");
    const QUrl url = terms ? hux::termsOfServiceUrl() : hux::privacyPolicyUrl();
    QVERIFY(label->text().contains(url.toString()));

    // Emitting the signal takes the same path as a click on the link, without having to find the
    // link's pixels.
    emit label->linkActivated(url.toString());
    // The handler is process-wide. It is removed before the comparisons because a failed one
    // returns at once and would leave it registered for later rows.
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));

    QCOMPARE(recorder.opened, browser ? QList<QUrl>{url} : QList<QUrl>());
    // The toast must be there exactly when nothing opened the link, so a stray toast after a
    // success fails too.
    QCOMPARE(visibleToast(QStringLiteral("Please try again")) != nullptr, !browser);
}

void tst_LoginWidget::agreementTickSitsOnTheFirstLine_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("English") << QStringLiteral("en_US");
    QTest::newRow("Chinese") << QStringLiteral("zh_CN");
}

// Regression: the label centred its lines in a row taller than the text, so
// the tick sat 15 px (25 px in Chinese) above the first line.
void tst_LoginWidget::agreementTickSitsOnTheFirstLine()
{
    QFETCH(QString, language);
    QTranslator translator;
    QVERIFY(hux::loadCatalogue(translator, QStringLiteral("common"), QStringLiteral(":/translations"),
                               QLocale(language)));
    // The translator installed last is searched first, so this one overrides the English catalogue
    // from initTestCase(). It stays only while the page is built, because later tests compare
    // English texts.
    QCoreApplication::installTranslator(&translator);
    m_page = std::make_unique<LoginWidget>(loginUrl(), &m_settings->store);
    QCoreApplication::removeTranslator(&translator);
    m_page->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    const QImage shot = m_page->grab().toImage();

    const auto *label = m_page->findChild<QLabel *>("lbl_rdo_text");
    // Both areas are mapped to page coordinates because the picture was grabbed from the page.
    // They match its pixels at a device pixel ratio of 1.
    const QRect tickArea(agree()->mapTo(m_page.get(), QPoint(0, 0)), agree()->size());
    const QRect labelArea(label->mapTo(m_page.get(), QPoint(0, 0)), label->size());
    const auto tick = inkRows(shot, tickArea);
    QVERIFY(tick.first >= 0);
    // The first line's ink: from the label's first ink row down to the
    // first empty row after it.
    const auto text = inkRows(shot, labelArea);
    QVERIFY(text.first >= 0);
    // text.second cannot be used here, as it is the last ink row of the whole wrapped label. Walk
    // down one row at a time instead: with ink in rows 40 to 51 and row 52 empty, lineEnd stops at
    // 51 and the centre is 45.
    int lineEnd = text.first;
    auto inkAt = [&](int y) { return inkRows(shot, QRect(labelArea.left(), y, labelArea.width(), 1)).first >= 0; };
    while (lineEnd < labelArea.bottom() && inkAt(lineEnd + 1))
        ++lineEnd;
    const int tickCentre = (tick.first + tick.second) / 2;
    const int lineCentre = (text.first + lineEnd) / 2;
    // The tolerance of 4 px leaves room for glyph shapes and integer halving, but is well under
    // the 15 px offset described above.
    QVERIFY2(std::abs(tickCentre - lineCentre) <= 4,
             qPrintable(QStringLiteral("tick centre %1, first line centre %2").arg(tickCentre).arg(lineCentre)));
}

void tst_LoginWidget::nicknameField_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("fieldText");
    QTest::addColumn<bool>("hint");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("25 valid characters cut to 18") << kTwentyFive << kTwentyFive.left(18) << true << true;
    QTest::newRow("abc") << "abc" << "abc" << false << true;
    // The hint and the button are independent. A bad character after valid text shows the hint and
    // leaves the button enabled, while one typed into an empty field, such as "-", leaves it
    // disabled.
    QTest::newRow("abc then ! keeps the button") << "abc!" << "abc!" << true << true;
    QTest::newRow("abc then ! deleted again") << "abc!\b" << "abc" << false << true;
    // This row and the next pin the upper edge of the accepted Chinese range.
    QTest::newRow("U+9FA5 accepted") << QStringLiteral("\u9FA5") << QStringLiteral("\u9FA5") << false << true;
    QTest::newRow("U+9FA6 rejected") << QStringLiteral("\u9FA6") << QStringLiteral("\u9FA6") << true << false;
    QTest::newRow("space rejected") << " " << " " << true << false;
    QTest::newRow("underscore after a letter") << "a_" << "a_" << true << true;
    QTest::newRow("hyphen rejected") << "-" << "-" << true << false;
    QTest::newRow("e acute accepted") << QStringLiteral("\u00e9") << QStringLiteral("\u00e9") << false << true;
    // An empty field is not an error: the button is disabled but no hint appears.
    QTest::newRow("emptied field disables") << "a\b" << "" << false << false;
}

void tst_LoginWidget::nicknameField()
{
    QFETCH(QString, typed);
    QFETCH(QString, fieldText);
    QFETCH(bool, hint);
    QFETCH(bool, enabled);

    typeText(field(), typed);

    QCOMPARE(field()->text(), fieldText);
    QCOMPARE(message()->text(), hint ? kHint : QString());
    // The hint text, the error mark and the red border have to appear and vanish together.
    QCOMPARE(field()->errorMark(), hint);
    QCOMPARE(field()->styleSheet().contains("border : 1px solid #F53F3F"), hint);
    // Without a hint the style sheet must be completely empty, not just lack the red border.
    if (!hint)
        QCOMPARE(field()->styleSheet(), QString());
    QCOMPARE(loginButton()->isEnabled(), enabled);
}

void tst_LoginWidget::lengthHintExpires_data()
{
    QTest::addColumn<QString>("typedBeforeExpiry");
    QTest::addColumn<bool>("hintAfterExpiry");

    QTest::newRow("nothing in between: cleared") << QString() << false;
    // The field is already full with 18 characters, so "z" is cut as well and the hint is due to
    // expire again.
    QTest::newRow("another cut in between: cleared") << "z" << false;
    QTest::newRow("uncut edit in between: already cleared") << "\b" << false;
    // The backspace leaves 17 characters and "!" makes 18, so nothing is cut. This hint is about
    // the character, and a timer started by the earlier cuts must not clear it.
    QTest::newRow("bad character in between: kept") << "\b!" << true;
}

void tst_LoginWidget::lengthHintExpires()
{
    QFETCH(QString, typedBeforeExpiry);
    QFETCH(bool, hintAfterExpiry);

    typeText(field(), kTwentyFive);
    QCOMPARE(message()->text(), kHint);
    typeText(field(), typedBeforeExpiry);

    // Past every timer the edits above started.
    QTest::qWait(200);
    QCOMPARE(message()->text(), hintAfterExpiry ? kHint : QString());
    QCOMPARE(field()->errorMark(), hintAfterExpiry);
    QCOMPARE(field()->styleSheet().isEmpty(), !hintAfterExpiry);
    QVERIFY(loginButton()->isEnabled());
}

void tst_LoginWidget::untickedAgreementOnlyToasts()
{
    m_page->show();
    typeText(field(), "abc");
    // The tests never clear the server's request list, so they compare against a count taken
    // before the click.
    const int requestsBefore = m_server.requests().size();

    QTest::mouseClick(loginButton(), Qt::LeftButton);

    Toast *toast = visibleToast(QStringLiteral("You must agree to the Terms of Service and Privacy Policy first"));
    QVERIFY(toast);
    QCOMPARE(toast->parentWidget(), m_page.get());
    QVERIFY(!toastHasIcon(toast));
    // The absence of a request cannot be waited for, so give a stray one time to arrive.
    QTest::qWait(200);
    QCOMPARE(m_server.requests().size(), requestsBefore);
    QVERIFY(m_page->isVisible());
}

void tst_LoginWidget::failedLoginStaysOnPage_data()
{
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Each row fills exactly one of the three texts. persistentText is a toast with an icon that
    // is also logged, timedText is a toast without an icon on the page, and logLine appears only
    // in the log.
    QTest::addColumn<QString>("persistentText");
    QTest::addColumn<QString>("timedText");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<bool>("cutShort");

    QTest::newRow("connection refused") << true << 0 << QByteArray()
                                        << "Service request failedNetwork status0" << QString() << QString() << false;
    // Not a success with an empty body, which would only log a JSON error.
    QTest::newRow("status 200, then the connection drops")
        << false << 200 << QByteArray("{\"code\": 200, \"response\": {}}")
        << "Service request failedNetwork status0" << QString() << QString() << true;
    // The text is joined without separators: "Service request failed", the reason phrase, "Network
    // status" and the HTTP status. The two rows above have no reason phrase and status 0, even
    // where a 200 was sent before the drop.
    QTest::newRow("HTTP 500") << false << 500 << QByteArray()
                              << "Service request failedInternal Server ErrorNetwork status500" << QString()
                              << QString() << false;
    QTest::newRow("unreadable body") << false << 200 << QByteArray("{\"code\": 200,") << QString() << QString()
                                     << "Json parsing error!" << false;
    // The server's own message, "refused here", is not shown; the user gets a fixed text.
    QTest::newRow("code 401") << false << 200 << QByteArray("{\"code\": 401, \"message\": \"refused here\"}")
                              << QString() << "Request failed. Please retry" << QString() << false;
    // A reply without a code counts as a refusal, not as a success.
    QTest::newRow("no code at all") << false << 200 << QByteArray("{\"message\": \"odd\"}") << QString()
                                    << "Request failed. Please retry" << QString() << false;
}

void tst_LoginWidget::failedLoginStaysOnPage()
{
    QFETCH(bool, refused);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, persistentText);
    QFETCH(QString, timedText);
    QFETCH(QString, logLine);
    QFETCH(bool, cutShort);

    if (refused) {
        // The page takes its URL in the constructor, so refusing the connection needs a new page
        // aimed at a port where nothing listens.
        const QUrl closed(QStringLiteral("http://127.0.0.1:%1/merisk_demo/login").arg(closedLoopbackPort()));
        m_page = std::make_unique<LoginWidget>(closed, &m_settings->store);
    }
    if (cutShort)
        m_server.answerCutShort(status, "OK", body, 4, true);
    else
        m_server.answerWith(status, status == 500 ? "Internal Server Error" : "OK", body);
    m_page->show();
    typeText(field(), "abc");
    agree()->setChecked(true);

    // Has to exist before the click to catch the lines that the request logs.
    LogCapture log;
    const int requestsBefore = m_server.requests().size();
    QTest::mouseClick(loginButton(), Qt::LeftButton);

    if (!persistentText.isEmpty()) {
        QTRY_VERIFY(visibleToast(persistentText));
        QVERIFY(toastHasIcon(visibleToast(persistentText)));
        QVERIFY(log.has(persistentText));
    }
    if (!timedText.isEmpty()) {
        QTRY_VERIFY(visibleToast(timedText));
        QCOMPARE(visibleToast(timedText)->parentWidget(), m_page.get());
        QVERIFY(!toastHasIcon(visibleToast(timedText)));
    }
    if (!logLine.isEmpty()) {
        // Waiting for the log line first shows that the reply has been handled; only then does the
        // lack of toasts mean anything.
        QTRY_VERIFY(log.has(logLine));
        QVERIFY(visibleToasts().isEmpty());
    }
    // A refused connection never reaches m_server. In the other rows exactly one request also
    // rules out a silent retry.
    if (!refused)
        QCOMPARE(m_server.requests().size(), requestsBefore + 1);

    QVERIFY(m_page->isVisible());
    QVERIFY(!SceneSelectWidget::instance().isVisible());
    QVERIFY(AppDataStore::instance().loginToken().isEmpty());
    QVERIFY(m_settings->store.getValue("info/login_token").isEmpty());
    // Stronger than the empty token above: a failed login must not even create the settings file.
    QVERIFY(!QFile::exists(m_settings->path()));
}

void tst_LoginWidget::successfulLoginStoresIdentityAndGoesHome()
{
    // Differs from the typed "zhang3", so the checks below prove that the stored and displayed
    // name comes from the reply and not from the field.
    const QString serverName = QStringLiteral("\u5f20\u4e09"); // as the server stored it
    m_server.answerWith(200, "OK", loginAnswer("u_42", serverName, "tok-secret"));
    m_page->show();
    typeText(field(), "zhang3");
    agree()->setChecked(true);
    const int requestsBefore = m_server.requests().size();

    QTest::mouseClick(loginButton(), Qt::LeftButton);
    // The visible home screen marks the end of the asynchronous login. The identity checks below
    // do not wait, so everything must be stored by then.
    QTRY_VERIFY(SceneSelectWidget::instance().isVisible());
    QVERIFY(!m_page->isVisible());

    QCOMPARE(m_server.requests().size(), requestsBefore + 1);
    const QByteArray body = m_server.requests().last().body;
    QCOMPARE(requestEvent(body), QStringLiteral("passwordFreeLogin"));
    // Compares the whole object, so an extra field in the request fails as well.
    QCOMPARE(requestContent(body), QJsonObject({{"user_name", "zhang3"}}));

    const AppDataStore &store = AppDataStore::instance();
    QCOMPARE(store.userId(), QByteArray("u_42"));
    QCOMPARE(store.userName(), serverName.toUtf8());
    QCOMPARE(store.loginToken(), QByteArray("tok-secret"));

    QCOMPARE(m_settings->store.getValue("info/login_token"), QByteArray("tok-secret"));
    QCOMPARE(m_settings->store.getValue("info/user_id"), QByteArray("u_42"));
    QCOMPARE(m_settings->store.getValue("info/user_name"), serverName.toUtf8());
    QFile file(m_settings->path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The store returns the token in plain form above, yet the bytes on disk must not contain it.
    QVERIFY(!file.readAll().contains("tok-secret"));

    QCOMPARE(topBar()->userName(), serverName);

    // The session got the token: its next request carries it.
    m_server.answerWith(200, "OK", QByteArray("{\"code\": 999}"));
    // Any request of the session would do; this one exposes the token in its body. The count is
    // then two higher: the login and this call.
    m_session->changeUserName("other", {});
    QTRY_COMPARE(m_server.requests().size(), requestsBefore + 2);
    QCOMPARE(requestContent(m_server.requests().last().body).value("login_token").toString(),
             QStringLiteral("tok-secret"));
}

void tst_LoginWidget::logOutRestoresEmptyPage()
{
    m_server.answerWith(200, "OK", loginAnswer("u_7", "neo", "tok-7"));
    m_page->show();
    typeText(field(), "neo");
    agree()->setChecked(true);
    QTest::mouseClick(loginButton(), Qt::LeftButton);
    QTRY_VERIFY(SceneSelectWidget::instance().isVisible());

    // The checks that follow do not wait, so the page must be reset and shown again before emit
    // returns.
    emit SceneSelectWidget::instance().sigLogOut();

    QVERIFY(!SceneSelectWidget::instance().isVisible());
    QVERIFY(m_page->isVisible());
    QCOMPARE(field()->text(), QString());
    QCOMPARE(message()->text(), QString());
    QVERIFY(!agree()->isChecked());
    QVERIFY(!loginButton()->isEnabled());

    // Emptied, not removed.
    QSettings ini(m_settings->path(), QSettings::IniFormat);
    ini.beginGroup("info");
    // Read from the file itself, not through the store: the token, user id and user name keys must
    // remain, each with an empty value.
    QCOMPARE(ini.childKeys().size(), 3);
    for (const QString &key : ini.childKeys())
        QVERIFY2(ini.value(key).toString().isEmpty(), qPrintable(key));

    // Memory keeps the old identity until the next sign-in.
    QCOMPARE(AppDataStore::instance().userName(), QByteArray("neo"));
}

void tst_LoginWidget::startDecision_data()
{
    QTest::addColumn<bool>("writeFile");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QByteArray>("userId");
    QTest::addColumn<QByteArray>("userName");
    QTest::addColumn<bool>("home");

    QTest::newRow("no settings file") << false << QByteArray() << QByteArray() << QByteArray() << false;
    // Only the token decides. An id and a name without it lead to the login page, while a token
    // alone, in the next row, leads home.
    QTest::newRow("id and name without token") << true << QByteArray() << QByteArray("u3") << QByteArray("n3")
                                               << false;
    QTest::newRow("token only") << true << QByteArray("t1") << QByteArray() << QByteArray() << true;
    QTest::newRow("full saved login") << true << QByteArray("t2") << QByteArray("u2")
                                      << QStringLiteral("\u674e\u56db").toUtf8() << true;
}

void tst_LoginWidget::startDecision()
{
    QFETCH(bool, writeFile);
    QFETCH(QByteArray, token);
    QFETCH(QByteArray, userId);
    QFETCH(QByteArray, userName);
    QFETCH(bool, home);

    // Skipping the writes leaves the store without a file, as on a first start.
    if (writeFile) {
        m_settings->store.setValue("info/login_token", token);
        m_settings->store.setValue("info/user_id", userId);
        m_settings->store.setValue("info/user_name", userName);
    }
    // A leftover name that has to be overwritten. In the "token only" row it must become empty, so
    // skipping the update for an empty name would fail.
    topBar()->setUserName(QStringLiteral("stale"));
    const int requestsBefore = m_server.requests().size();

    hux::showFirstWindow(*m_page, m_settings->store);

    QCOMPARE(SceneSelectWidget::instance().isVisible(), home);
    QCOMPARE(m_page->isVisible(), !home);
    QTest::qWait(100);
    QCOMPARE(m_server.requests().size(), requestsBefore); // the saved token is not checked
    if (!home) {
        // Also holds for the row with a saved id and name but no token.
        QVERIFY(AppDataStore::instance().loginToken().isEmpty());
        return;
    }

    QCOMPARE(AppDataStore::instance().loginToken(), token);
    QCOMPARE(AppDataStore::instance().userId(), userId);
    QCOMPARE(AppDataStore::instance().userName(), userName);
    QCOMPARE(topBar()->userName(), QString::fromUtf8(userName));

    m_server.answerWith(200, "OK", QByteArray("{\"code\": 999}"));
    m_session->changeUserName("other", {});
    // Only one request more, unlike after a real login: the session got its token from the
    // settings without contacting the server.
    QTRY_COMPARE(m_server.requests().size(), requestsBefore + 1);
    QCOMPARE(requestContent(m_server.requests().last().body).value("login_token").toString(),
             QString::fromUtf8(token));
}

// The classes with Q_OBJECT are defined in this .cpp, so the generated moc code has to be included
// below them.
QTEST_MAIN(tst_LoginWidget)
#include "tst_loginwidget.moc"

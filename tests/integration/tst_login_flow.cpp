// The sign-in and home-screen pages against the real demo server: a user
// types a nickname, lands on the home screen, renames themself and sends a
// problem report, and each step is checked once more in the server's own
// database.

#include "account/widget_test_support.h"
#include "demo_server_process.h"
#include "server_db.h"

#include "app/app_data_store.h"
#include "app/component_registry.h"
#include "app/module_navigator.h"
#include "session/session_base.h"
#include "ui/account/feedback_widget.h"
#include "ui/account/login_widget.h"
#include "ui/common/line_edit_warp.h"
#include "ui/home/input_dlg.h"
#include "ui/home/scene_select_widget.h"
#include "ui/home/top_bar_widget.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QGridLayout>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QVector>
#include <QWidgetAction>
#include <QtTest>


#include <functional>
#include <memory>

using namespace test_support;

namespace {

// The server answers within milliseconds; this only bounds a hang.
const int kAnswerMs = 10000;

// The blocklist's only entry. The rename test sends it as "badword7", so the server has to find
// the word inside a longer name, not just as a whole one.
const QString kBlockedWord = QStringLiteral("badword");

// Collects the push buttons in the order the layout holds them. A null grid gives an empty list,
// so a layout that was not found shows up as a failed check in the caller and not as a crash.
QList<QPushButton *> gridButtons(const QGridLayout *grid)
{
    QList<QPushButton *> buttons;
    for (int i = 0; grid && i < grid->count(); ++i) {
        // Spacers and nested layouts have no widget; the null goes through qobject_cast unchanged
        // and the item is skipped.
        if (auto *button = qobject_cast<QPushButton *>(grid->itemAt(i)->widget()))
            buttons.append(button);
    }
    return buttons;
}

// The identity AppDataStore holds after a sign-in, copied out so that later checks can tell
// whether a rename changed it.
struct SignedIn
{
    QString id;
    QString name;
    QByteArray token;
};

} // namespace

// One server and one database serve the whole run, while each data row gets its own settings and
// login page. Users therefore pile up in the database and are looked up by id, since several share
// a name such as Carol. The home screen is a singleton that outlives each row, so init() and
// cleanup() have to reset what it shows and which settings it uses.
class tst_LoginFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void signInGoesHomeWithTheName_data();
    void signInGoesHomeWithTheName();
    void renameRoundTrip_data();
    void renameRoundTrip();
    void feedbackReachesTheServer();

private:
    static SceneSelectWidget &home() { return SceneSelectWidget::instance(); }
    static TopBarWidget *topBar() { return home().findChild<TopBarWidget *>(QStringLiteral("top_bar")); }
    QUrl loginUrl() const { return m_server.url(QStringLiteral("/merisk_demo/login")); }
    QUrl commonUrl() const { return m_server.url(QStringLiteral("/merisk_demo/common")); }

    // Types the nickname, ticks the agreement and presses the button, as a
    // user does; true once the home screen shows.
    bool signInThroughPage(const QString &nickname, SignedIn *user);
    QString storedName(const QString &userId) const;
    // Opens the change-of-name dialog from the top bar and runs `whileOpen`
    // on it; the dialog never outlives the call.
    void renameWith(const std::function<void(InputDlg *)> &whileOpen);

    // Declared before the server, and so destroyed after it: the directory with the key and
    // database is removed only once the server object is gone.
    QTemporaryDir m_dir;
    DemoServerProcess::Files m_files;
    DemoServerProcess m_server{QStringLiteral(MERISK_SERVER_PATH)};
    std::shared_ptr<hux::SessionBase> m_session;
    // Declared before the page, which is given a pointer to this store, so that the page is
    // destroyed first.
    std::unique_ptr<TempSettings> m_settings;
    std::unique_ptr<LoginWidget> m_page;
};

void tst_LoginFlow::initTestCase()
{
    // Has to come before anything asks for a standard location, so that such paths resolve to Qt's
    // test directories and not to the user's own data.
    QStandardPaths::setTestModeEnabled(true);
    // Buttons and toasts are matched by their English text further down, so the language must not
    // depend on the machine.
    installEnglishCatalogue();

    QVERIFY(m_dir.isValid());
    m_files.keyFile = m_dir.filePath(QStringLiteral("signing.key"));
    m_files.dbPath = m_dir.filePath(QStringLiteral("demo.sqlite"));
    m_files.blocklist = m_dir.filePath(QStringLiteral("blocklist.txt"));
    QVERIFY(DemoServerProcess::writeKeyFile(m_files.keyFile));
    QVERIFY(DemoServerProcess::writeBlocklist(m_files.blocklist, {kBlockedWord}));
    QString why;
    // The key file and blocklist are written before this call because the server is handed their
    // paths at start. On failure, the reason it gives becomes the test message.
    QVERIFY2(m_server.start(m_files, &why), qPrintable(why));

    // What start-up registers before the login page exists, pointed at the
    // test's server. The connectivity probe is pushed out of the test's time.
    m_session = std::make_shared<hux::SessionBase>(loginUrl(), 3600 * 1000);
    hux::ComponentRegistry::instance().registerComponent(HUX_COMPONENT_KEY(hux::SessionBase), m_session);
    hux::ComponentRegistry::instance().registerComponent(HUX_COMPONENT_KEY(hux::INavigator),
                                                         std::make_shared<hux::ModuleNavigator>());
    topBar()->setFeedbackEndpoint(commonUrl());
}

void tst_LoginFlow::cleanupTestCase()
{
    m_page.reset();
    m_server.stop();
    // Read after stop(), so a server that served every test but ended badly still fails the run.
    QVERIFY(m_server.exitedCleanly());
}

// Qt Test calls this before each data row, not just once for each test function, so every row
// starts signed out.
void tst_LoginFlow::init()
{
    AppDataStore &store = AppDataStore::instance();
    // The store is shared by the whole process. Without this, the non-empty checks in
    // signInThroughPage() could pass on the identity of the row before.
    store.setLoginToken({});
    store.setUserId({});
    store.setUserName({});

    m_settings = std::make_unique<TempSettings>();
    QVERIFY(m_settings->dir.isValid());
    // The home screen lives longer than any one TempSettings, so it is pointed at the new store as
    // soon as the old one has been replaced.
    home().setSettingsStore(&m_settings->store);
    m_page = std::make_unique<LoginWidget>(loginUrl(), &m_settings->store);
}

void tst_LoginFlow::cleanup()
{
    m_page.reset();
    // signInThroughPage() takes a visible home screen as the sign of success; if it stayed open,
    // the next sign-in would seem to succeed at once.
    home().hide();
    // A toast left from one row could satisfy the next row's visibleToast() check.
    closeAllToasts();
    // Checked after each row, so that a server crash is reported against the row that caused it.
    QVERIFY(m_server.running());
}

// Reports failure through its result because QVERIFY returns without a value and cannot be used
// here. Callers wrap the call in QVERIFY, which stops the test before it uses a half-filled user.
bool tst_LoginFlow::signInThroughPage(const QString &nickname, SignedIn *user)
{
    m_page->show();
    auto *field = m_page->findChild<LineEditWarp *>(QStringLiteral("edt_username"));
    auto *agree = m_page->findChild<QRadioButton *>(QStringLiteral("rdo_agree"));
    auto *button = m_page->findChild<QPushButton *>(QStringLiteral("btn_login"));
    if (!field || !agree || !button)
        return false;
    typeText(field, nickname);
    // Clicks near the left edge, where the indicator is, because a radio button wider than its
    // content ignores clicks on the empty part. A height of 20 gives the point (8, 10).
    QTest::mouseClick(agree, Qt::LeftButton, Qt::NoModifier, QPoint(8, agree->height() / 2));
    // Fails at once when the page does not accept the input, instead of clicking a disabled button
    // and waiting out the full timeout.
    if (!agree->isChecked() || !button->isEnabled())
        return false;
    QTest::mouseClick(button, Qt::LeftButton);
    if (!QTest::qWaitFor([] { return home().isVisible(); }, kAnswerMs))
        return false;

    // Read only once the home screen shows. As init() emptied the store, non-empty values here
    // come from this sign-in.
    const AppDataStore &store = AppDataStore::instance();
    user->id = QString::fromUtf8(store.userId());
    user->name = QString::fromUtf8(store.userName());
    user->token = store.loginToken();
    return !user->id.isEmpty() && !user->token.isEmpty();
}

QString tst_LoginFlow::storedName(const QString &userId) const
{
    const auto rows = query(m_files.dbPath, "SELECT user_name FROM users WHERE user_id = ?", {userId}).rows;
    // A missing or duplicated id gives an empty string, which no expected name equals, so the
    // caller's comparison fails.
    return rows.size() == 1 ? rows.first().value(0) : QString();
}

// The dialog runs modally inside the signal's emission, so the code that drives it has to be
// queued first. The zero timer then fires in the dialog's own event loop, and the emission returns
// once the dialog has closed.
void tst_LoginFlow::renameWith(const std::function<void(InputDlg *)> &whileOpen)
{
    QTimer::singleShot(0, [whileOpen] {
        // Null when no dialog opened, which `whileOpen` must expect. It also turns null if the
        // confirming click deletes the dialog, so the check afterwards never touches a dead
        // object.
        QPointer<InputDlg> dialog = home().findChild<InputDlg *>();
        whileOpen(dialog);
        // A failed check must not leave the modal run behind.
        if (dialog && dialog->isVisible())
            dialog->reject();
    });
    emit topBar()->sigUserTriggered();
}

void tst_LoginFlow::signInGoesHomeWithTheName_data()
{
    QTest::addColumn<QString>("nickname");

    QTest::newRow("latin") << QStringLiteral("Alice");
    // The lower-case start matters for the avatar check, which expects "B" for this name.
    QTest::newRow("lower case and digits") << QStringLiteral("bob2024");
    // Through the envelope's JSON in JSON, the database and back as UTF-8.
    QTest::newRow("chinese") << QStringLiteral(u"张三丰");
}

void tst_LoginFlow::signInGoesHomeWithTheName()
{
    QFETCH(QString, nickname);

    SignedIn user;
    QVERIFY(signInThroughPage(nickname, &user));
    QVERIFY(!m_page->isVisible());

    // What the home screen shows is what the server stored for the new user.
    QCOMPARE(user.name, nickname);
    QCOMPARE(storedName(user.id), nickname);
    QCOMPARE(topBar()->userName(), nickname);
    QCOMPARE(topBar()->findChild<QLabel *>(QStringLiteral("lbl_avatar"))->text(), nickname.left(1).toUpper());

    // The saved sign-in is the identity the server issued: its token is the
    // one whose hash the server keeps, and it is not written in clear.
    QCOMPARE(m_settings->store.getValue("info/login_token"), user.token);
    QCOMPARE(m_settings->store.getValue("info/user_id"), user.id.toUtf8());
    QCOMPARE(m_settings->store.getValue("info/user_name"), nickname.toUtf8());
    // The server keeps the hash as lower-case hex text, so the 32 bytes of SHA-256 are compared as
    // 64 characters.
    const QString tokenHash =
        QString::fromLatin1(QCryptographicHash::hash(user.token, QCryptographicHash::Sha256).toHex());
    const auto tokens = query(m_files.dbPath, "SELECT token_hash FROM login_tokens WHERE user_id = ?", {user.id}).rows;
    // A new user who signed in once has exactly one token; this also makes first() below valid.
    QCOMPARE(tokens.size(), 1);
    QCOMPARE(tokens.first().value(0), tokenHash);
    // The raw file is read because getValue() returns the token in clear and so cannot show how it
    // is stored.
    QFile ini(m_settings->path());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QVERIFY(!ini.readAll().contains(user.token));
}

void tst_LoginFlow::renameRoundTrip_data()
{
    QTest::addColumn<QString>("newName");
    // Empty when the rename must succeed; otherwise the exact toast text that the refusal must
    // show.
    QTest::addColumn<QString>("tip");

    QTest::newRow("accepted") << QStringLiteral("Caroline") << QString();
    QTest::newRow("chinese accepted") << QStringLiteral(u"李四") << QString();
    // The client's rule lets it through; the server's blocklist does not.
    QTest::newRow("blocked word") << kBlockedWord + QStringLiteral("7")
                                  << "Your comment may be uncomfortable to others. Please rethink before posting";
}

void tst_LoginFlow::renameRoundTrip()
{
    QFETCH(QString, newName);
    QFETCH(QString, tip);
    const bool accepted = tip.isEmpty();

    SignedIn user;
    QVERIFY(signInThroughPage(QStringLiteral("Carol"), &user));

    QString shownInDialog;
    // Filled in by the callback and checked after it, since a QVERIFY inside the lambda would
    // leave only the lambda. If the dialog or one of its controls is missing, this stays false and
    // the test fails below.
    bool confirmed = false;
    renameWith([&](InputDlg *dialog) {
        if (!dialog)
            return;
        shownInDialog = dialog->text();
        auto *edit = dialog->findChild<LineEditWarp *>(QStringLiteral("edt_name"));
        auto *ok = dialog->findChild<QPushButton *>(QStringLiteral("btn_confirm"));
        if (!edit || !ok)
            return;
        // The field opens with the current name, so typing without clearing could give
        // "CarolCaroline".
        edit->clear();
        typeText(edit, newName);
        // Read before the click, which may close and delete the dialog together with its button.
        confirmed = ok->isEnabled();
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    QCOMPARE(shownInDialog, QStringLiteral("Carol"));
    QVERIFY(confirmed);

    if (accepted) {
        // The server's answer arrives after the dialog has closed, so the top bar is polled; the
        // database, settings and store are then expected to agree at once.
        QTRY_COMPARE_WITH_TIMEOUT(topBar()->userName(), newName, kAnswerMs);
        QCOMPARE(storedName(user.id), newName);
        QCOMPARE(m_settings->store.getValue("info/user_name"), newName.toUtf8());
        QCOMPARE(AppDataStore::instance().userName(), newName.toUtf8());
    } else {
        // The toast shows that the refusal has arrived. Without waiting for it, the unchanged
        // names below would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(visibleToast(tip), kAnswerMs);
        QCOMPARE(topBar()->userName(), QStringLiteral("Carol"));
        QCOMPARE(storedName(user.id), QStringLiteral("Carol"));
        QCOMPARE(m_settings->store.getValue("info/user_name"), QByteArray("Carol"));
        QCOMPARE(AppDataStore::instance().userName(), QByteArray("Carol"));
    }
    // A rename keeps the identity: same user, same token.
    QCOMPARE(m_settings->store.getValue("info/user_id"), user.id.toUtf8());
    QCOMPARE(m_settings->store.getValue("info/login_token"), user.token);
    // The dialog may be deleted later from the event loop. One left under the shared home screen
    // could be found by the next row's renameWith().
    QTRY_VERIFY(!home().findChild<InputDlg *>());
}

void tst_LoginFlow::feedbackReachesTheServer()
{
    SignedIn user;
    QVERIFY(signInThroughPage(QStringLiteral("Erin"), &user));

    QTest::mouseClick(topBar()->findChild<QPushButton *>(QStringLiteral("btn_feedback")), Qt::LeftButton);
    QPointer<FeedBackWidget> dialog;
    // Waits for the dialog both to exist and to be visible. The QPointer also lets the end of the
    // test see when it is deleted.
    QTRY_VERIFY_WITH_TIMEOUT((dialog = topBar()->findChild<FeedBackWidget *>()) && dialog->isVisible(), kAnswerMs);

    // The server offers four scenarios; only the one this program has gets
    // a button.
    const QList<QPushButton *> scenes = gridButtons(dialog->findChild<QGridLayout *>(QStringLiteral("scenesLayout")));
    QCOMPARE(scenes.size(), 1);
    QCOMPARE(scenes.first()->text(), QStringLiteral("Group Video Call"));
    scenes.first()->click();

    QPushButton *audio = nullptr;
    QPushButton *other = nullptr;
    for (QPushButton *button : gridButtons(dialog->findChild<QGridLayout *>(QStringLiteral("typeLayout")))) {
        if (button->text() == QLatin1String("Audio"))
            audio = button;
        else if (button->text() == QLatin1String("Other"))
            other = button;
    }
    QVERIFY(audio && other);
    QVERIFY(audio->menu() && !audio->menu()->actions().isEmpty());
    // The Audio choices are check boxes in a panel inside the button's menu. They are reached
    // through the action's widget, so the menu never has to be opened.
    auto *panel = qobject_cast<QWidgetAction *>(audio->menu()->actions().first());
    QVERIFY(panel && panel->defaultWidget());
    QCheckBox *echo = nullptr;
    for (QCheckBox *box : panel->defaultWidget()->findChildren<QCheckBox *>()) {
        if (box->text() == QLatin1String("Echo"))
            echo = box;
    }
    QVERIFY(echo);
    echo->click();
    other->click();

    auto *submit = dialog->findChild<QPushButton *>(QStringLiteral("submitBtn"));
    // A scene and types alone do not enable submit; the choice made with the next click does. The
    // description is typed only afterwards, so it is not needed for that.
    QVERIFY(!submit->isEnabled());
    dialog->findChild<QPushButton *>(QStringLiteral("rejectBtn"))->click();
    QVERIFY(submit->isEnabled());
    const QString description = QStringLiteral(u"Echo after joining 回声");
    typeText(dialog->findChild<QTextEdit *>(QStringLiteral("textEdit")), description);

    QTest::mouseClick(submit, Qt::LeftButton);
    // The dialog deletes itself once the report has gone through, and by then the toast must
    // already be showing, so it is not polled.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), kAnswerMs);
    QVERIFY(visibleToast(QStringLiteral("We've received your feedback")));

    const auto stored = query(m_files.dbPath,
                              "SELECT scene_name, question_type, question_desc, contact, platform"
                              " FROM feedback WHERE user_id = ?",
                              {user.id}).rows;
    QCOMPARE(stored.size(), 1);
    // In the order of the SELECT columns. A type with a detail reads "Audio - Echo", and several
    // types are joined with " | ".
    const QStringList expected{QStringLiteral("Group Video Call"), QStringLiteral("Audio - Echo | Other"), description,
                               QStringLiteral("2"), QStringLiteral("pc")};
    QCOMPARE(stored.first(), expected);
}

QTEST_MAIN(tst_LoginFlow)
#include "tst_login_flow.moc"

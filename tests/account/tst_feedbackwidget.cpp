/*
 * Tests the feedback dialog against a local HTTP server: a test sets the answer on m_server,
 * launches the dialog under m_parent, clicks its children and reads back requests, toasts and log
 * lines. openDialog covers the usual start and waits until the dialog shows; the failed-fetch test
 * launches by itself, because its dialog must not show. The free functions build the JSON for the
 * fetch and look into the option grids. init and cleanup give each test a fresh parent and close
 * leftover toasts, while the server lasts for the whole run, so tests count requests from a number
 * taken beforehand.
 */
#include "account/widget_test_support.h"
#include "tests/a11y_test_support.h"
#include "net/local_http_server.h"
#include "net/log_capture.h"

#include "app/app_data_store.h"
#include "ui/account/feedback_widget.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextEdit>
#include <QTimer>
#include <QWidgetAction>
#include <QtTest>

#include <memory>

using namespace test_support;
using hux::feedback::TopicSelection;

// Lets a TopicSelection travel in a QVariant, which the data table of questionTypeText needs for
// its column.
Q_DECLARE_METATYPE(TopicSelection)

namespace {

// Compared letter for letter with the tool tip of the submit button.
const QString kRequired = QStringLiteral("Please fill in all required items");
const QString kNetworkDown = QStringLiteral("No internet connection. Connect to the internet and ty again.");
// U+3001, the ideographic comma, which joins scene names and sub-topics in the report.
const QChar kSep(0x3001);

// The default mark is the one that init() puts into the store's scene list, so a scene made
// without a mark gets a button.
QJsonObject scene(const QString &name, const QString &mark = QStringLiteral("videocall"))
{
    return QJsonObject{{"name", name}, {"mark", mark}};
}

// Without sub-topics the list is empty but still present; such a topic gets a plain button with no
// menu.
QJsonObject topic(const QString &name, const QStringList &subTopics = {})
{
    QJsonArray subs;
    for (const QString &sub : subTopics)
        subs.append(QJsonObject{{"name", sub}});
    return QJsonObject{{"name", name}, {"feedback_type_list", subs}};
}

// The code sits in the body and is independent of the HTTP status, so a test can send a refusal
// inside a 200 answer.
QByteArray basicInfos(const QJsonArray &scenes, const QJsonArray &topics, int code = 200)
{
    const QJsonObject response{{"scene_info_list", scenes}, {"feedback_type_list", topics}};
    return QJsonDocument(QJsonObject{{"code", code}, {"message", "ok"}, {"response", response}}).toJson();
}

// Counts the times a widget was shown, from its creation on.
class ShowCounter : public QObject
{
public:
    int shown = 0;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            ++shown;
        // Passes the base class's answer on, so the event still reaches the watched widget and
        // counting changes nothing.
        return QObject::eventFilter(watched, event);
    }
};

// Layout items without a widget, such as the spacer at the end of the first row, fail the cast and
// are left out.
QList<QPushButton *> gridButtons(const QGridLayout *grid)
{
    QList<QPushButton *> buttons;
    for (int i = 0; i < grid->count(); ++i) {
        if (auto *button = qobject_cast<QPushButton *>(grid->itemAt(i)->widget()))
            buttons.append(button);
    }
    return buttons;
}

// An empty cell and a cell without a button both give an empty string, which lets a test check
// that nothing follows the last option.
QString cellText(const QGridLayout *grid, int row, int column)
{
    QLayoutItem *item = grid->itemAtPosition(row, column);
    auto *button = item ? qobject_cast<QPushButton *>(item->widget()) : nullptr;
    return button ? button->text() : QString();
}

} // namespace

class tst_FeedBackWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keyboardAndNames_data();
    void keyboardAndNames();
    void questionTypeText_data();
    void questionTypeText();
    void sceneNamesJoinInSetOrder();

    void fetchAsksForTheUsersChoices();
    void onlyTheProgramsScenesGetButtons();
    void optionButtonsFillRowsOfFive_data();
    void optionButtonsFillRowsOfFive();
    void failedFetchNeverShowsAndDeletes_data();
    void failedFetchNeverShowsAndDeletes();
    void descriptionIsCutAt200_data();
    void descriptionIsCutAt200();
    void submitRule_data();
    void submitRule();
    void subTopicsDriveTheTopicButton();
    void topicMenuButtonFitsTextAndArrow_data();
    void topicMenuButtonFitsTextAndArrow();
    void topicMenuArrowFollowsTheMenu();
    void submitSendsTheReport();
    void failedSubmitKeepsTheDialog_data();
    void failedSubmitKeepsTheDialog();

private:
    QUrl commonUrl() const { return m_server.url(QStringLiteral("/merisk_demo/common")); }
    // Launches the dialog against `fetchAnswer` and waits until it is shown.
    FeedBackWidget *openDialog(const QByteArray &fetchAnswer);
    // Finds a button by its visible text in the named grid; null when there is none.
    QPushButton *option(const char *grid, const QString &text) const;
    QCheckBox *subTopicBox(const QString &topicName, const QString &subTopic) const;
    // Looks inside m_dialog without checking it, so it may be used only while a dialog is open.
    template <typename T>
    T *child(const char *name) const { return m_dialog->findChild<T *>(QString::fromLatin1(name)); }

    // Shared by all tests of the run, so its list of requests may already hold those of earlier
    // tests.
    LocalHttpServer m_server;
    // Parent of the dialog, so resetting it also destroys a dialog that is still open.
    std::unique_ptr<QWidget> m_parent;
    // Turns null by itself when the dialog is deleted; the tests wait on this to see that the
    // dialog has gone.
    QPointer<FeedBackWidget> m_dialog;
};

void tst_FeedBackWidget::initTestCase()
{
    // Sends QStandardPaths to test locations, away from the user's own settings and data.
    QStandardPaths::setTestModeEnabled(true);
    // The expected texts in these tests are English, so the catalogue has to be in place before
    // any dialog is built.
    installEnglishCatalogue();
    QVERIFY(m_server.listen());
}

void tst_FeedBackWidget::init()
{
    // These values come back in the checks: user id and token in the request contents, the scene
    // list in which scenes get buttons.
    AppDataStore &store = AppDataStore::instance();
    store.setUserId("u1");
    store.setLoginToken("tk");
    store.setSceneList({"videocall"});
    m_parent = std::make_unique<QWidget>();
    m_parent->resize(800, 700);
    m_parent->show();
}

void tst_FeedBackWidget::cleanup()
{
    m_parent.reset(); // takes the dialog with it
    // Fails the test if the dialog outlives its parent.
    QVERIFY(m_dialog.isNull());
    // A toast left over would be found by the next test, and one of the failed-fetch rows expects
    // none at all.
    closeAllToasts();
}

FeedBackWidget *tst_FeedBackWidget::openDialog(const QByteArray &fetchAnswer)
{
    // Set before launching, because the launch itself sends the fetch that this answers.
    m_server.answerWith(200, "OK", fetchAnswer);
    m_dialog = FeedBackWidget::launch(m_parent.get(), commonUrl());
    // The pointer is checked first, since a dialog whose fetch fails deletes itself during the
    // wait. The caller then gets null after the time-out and has to verify the result.
    if (!QTest::qWaitFor([this] { return m_dialog && m_dialog->isVisible(); }))
        return nullptr;
    return m_dialog;
}

QPushButton *tst_FeedBackWidget::option(const char *grid, const QString &text) const
{
    for (QPushButton *button : gridButtons(child<QGridLayout>(grid))) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// The check boxes are not menu actions of their own: they sit inside the default widget of the
// menu's first action. Null is returned when the topic, its menu or the box does not exist.
QCheckBox *tst_FeedBackWidget::subTopicBox(const QString &topicName, const QString &subTopic) const
{
    QPushButton *button = option("typeLayout", topicName);
    if (!button || !button->menu() || button->menu()->actions().isEmpty())
        return nullptr;
    auto *action = qobject_cast<QWidgetAction *>(button->menu()->actions().first());
    if (!action || !action->defaultWidget())
        return nullptr;
    for (QCheckBox *box : action->defaultWidget()->findChildren<QCheckBox *>()) {
        if (box->text() == subTopic)
            return box;
    }
    return nullptr;
}

void tst_FeedBackWidget::keyboardAndNames_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China);
}

// Tab reaches every control once (it leaves the description rather than
// typing into it), each has a name, and Escape closes the dialog as its
// close button does.
void tst_FeedBackWidget::keyboardAndNames()
{
    QFETCH(QLocale, locale);
    // Must exist before the dialog is built, so that its texts are taken in this locale, and must
    // outlive the checks below.
    a11y_test::Catalogues catalogues(locale);
    // One topic with a menu and one without, so that both kinds of button are part of the focus
    // chain.
    FeedBackWidget *dialog = openDialog(basicInfos({scene("Calls")}, {topic("Video", {"Echo"}), topic("Audio")}));
    QVERIFY(dialog);
    const QString fault = a11y_test::pageFault(dialog);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    // Sent to the control that has the focus, as a real key press would be, so Escape must work
    // from there and not just on the dialog itself.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(m_dialog.isNull() || !m_dialog->isVisible());
}

void tst_FeedBackWidget::questionTypeText_data()
{
    QTest::addColumn<TopicSelection>("topics");
    QTest::addColumn<QString>("text");

    QTest::newRow("nothing") << TopicSelection{} << QString();
    QTest::newRow("one topic without sub-topics") << TopicSelection{{"D", {}}} << "D";
    // Shows all three separators at once: " - " between a topic and its sub-topics, the
    // ideographic comma between sub-topics, " | " between topics.
    QTest::newRow("A with B and C, then D")
        << TopicSelection{{"A", {"B", "C"}}, {"D", {}}} << QStringLiteral("A - B%1C | D").arg(kSep);
    // Given as C, B and expected as B, C: the order of insertion must not show in the text.
    QTest::newRow("sub-topics in set order") << TopicSelection{{"A", {"C", "B"}}}
                                             << QStringLiteral("A - B%1C").arg(kSep);
    // Z is given first, yet M comes out first with its sub-topic, because the topics are sorted by
    // key.
    QTest::newRow("topics in key order") << TopicSelection{{"Z", {}}, {"M", {"x"}}}
                                         << QStringLiteral("M - x | Z");
}

void tst_FeedBackWidget::questionTypeText()
{
    QFETCH(TopicSelection, topics);
    QFETCH(QString, text);
    QCOMPARE(hux::feedback::questionTypeText(topics), text);
}

void tst_FeedBackWidget::sceneNamesJoinInSetOrder()
{
    QCOMPARE(hux::feedback::sceneNameText({"b", "a"}), QStringLiteral("a%1b").arg(kSep));
    QCOMPARE(hux::feedback::sceneNameText({"only"}), QStringLiteral("only"));
}

void tst_FeedBackWidget::fetchAsksForTheUsersChoices()
{
    // Taken before the dialog opens, so that the check for one more request proves that the fetch
    // is sent exactly once.
    const int before = m_server.requests().size();
    QVERIFY(openDialog(basicInfos({scene("Calls")}, {topic("Video")})));

    QCOMPARE(m_server.requests().size(), before + 1);
    const LocalHttpServer::Request request = m_server.requests().last();
    QCOMPARE(request.path, QByteArray("/merisk_demo/common"));
    QCOMPARE(requestEvent(request.body), QStringLiteral("coGetBasicInfos"));
    // Compares the whole object, so an additional field fails the test just as a missing one does.
    QCOMPARE(requestContent(request.body),
             QJsonObject({{"user_id", "u1"}, {"login_token", "tk"}, {"platform", "pc"}}));
    const QString requestId = QJsonDocument::fromJson(request.body).object().value("request_id").toString();
    // Exactly 32 lower-case hex digits, without the dashes or braces of a usual UUID text.
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(requestId).hasMatch());

    QCOMPARE(m_dialog->windowTitle(), QStringLiteral("Feedback"));
    QCOMPARE(m_dialog->size(), QSize(650, 680));
    QCOMPARE(m_dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(child<QLabel>("totalLabel")->text(), QStringLiteral("0/200"));
    QCOMPARE(child<QPushButton>("acceptBtn")->text(), QStringLiteral("Yes"));
    QCOMPARE(child<QPushButton>("rejectBtn")->text(), QStringLiteral("No"));
    // Nothing has been chosen yet, so submitting must not be possible.
    QVERIFY(!child<QPushButton>("submitBtn")->isEnabled());
}

void tst_FeedBackWidget::onlyTheProgramsScenesGetButtons()
{
    // Three scenes are offered, but the store lists only "videocall", so just "Calls" may get a
    // button.
    QVERIFY(openDialog(basicInfos({scene("Chorus", "chorus"), scene("Calls"), scene("Live", "live_show")},
                                  {topic("Video")})));
    const QList<QPushButton *> buttons = gridButtons(child<QGridLayout>("scenesLayout"));
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(buttons.first()->text(), QStringLiteral("Calls"));
}

void tst_FeedBackWidget::optionButtonsFillRowsOfFive_data()
{
    // The counts cover a partly filled second row, an exactly full row, and a third row with a
    // single button.
    QTest::addColumn<int>("count");
    QTest::newRow("seven: five and two") << 7;
    QTest::newRow("five: one full row") << 5;
    QTest::newRow("eleven: two rows and one") << 11;
}

void tst_FeedBackWidget::optionButtonsFillRowsOfFive()
{
    QFETCH(int, count);
    QJsonArray scenes;
    QJsonArray topics;
    for (int i = 0; i < count; ++i) {
        scenes.append(scene(QStringLiteral("S%1").arg(i)));
        // Only T1 gets a sub-topic, so the checks at the end can tell a button with a menu from
        // one without.
        topics.append(topic(QStringLiteral("T%1").arg(i), i == 1 ? QStringList{"sub"} : QStringList{}));
    }
    QVERIFY(openDialog(basicInfos(scenes, topics)));

    for (const char *gridName : {"scenesLayout", "typeLayout"}) {
        const QGridLayout *grid = child<QGridLayout>(gridName);
        const QString prefix = QLatin1String(gridName) == QLatin1String("scenesLayout") ? "S" : "T";
        QCOMPARE(gridButtons(grid).size(), count);
        // Options fill the grid row by row: with seven of them, number 6 belongs in row 1, column
        // 1.
        for (int i = 0; i < count; ++i)
            QCOMPARE(cellText(grid, i / 5, i % 5), prefix + QString::number(i));
        // The cell after the last option must be empty: row 1, column 2 for seven options, row 1,
        // column 0 for five.
        QCOMPARE(cellText(grid, count / 5, count % 5), QString());
        // Column 5 lies just past the five button columns; a horizontally expanding spacer there
        // takes up the spare width, so the buttons stay together at the left.
        QLayoutItem *spacer = grid->itemAtPosition(0, 5);
        QVERIFY(spacer && spacer->spacerItem());
        QVERIFY(spacer->expandingDirections() & Qt::Horizontal);

        for (QPushButton *button : gridButtons(grid)) {
            QVERIFY(button->isCheckable());
            QCOMPARE(button->height(), 36);
            // Equal limits mean a fixed width, so the layout cannot stretch the button.
            QCOMPARE(button->minimumWidth(), button->maximumWidth());
        }
    }
    QVERIFY(option("typeLayout", "T1")->menu());
    QVERIFY(!option("typeLayout", "T0")->menu());
}

void tst_FeedBackWidget::failedFetchNeverShowsAndDeletes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("persistentText");
    QTest::addColumn<QString>("tipText");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("HTTP 500") << 500 << QByteArray() << kNetworkDown << QString() << "http request fialed: "
                                                                                      "Internal Server Errorerror "
                                                                                      "code: 500";
    // The body breaks off in the middle, so parsing fails; this case is only logged and must show
    // no toast of either kind.
    QTest::newRow("unreadable body") << 200 << QByteArray("{\"code\":") << QString() << QString()
                                     << "json parsed error";
    // The lists are complete and the HTTP status is 200, so the code in the body alone has to
    // cause the failure.
    QTest::newRow("code 450") << 200 << basicInfos({scene("Calls")}, {topic("Video")}, 450) << QString()
                              << "Service request failed" << QString();
}

void tst_FeedBackWidget::failedFetchNeverShowsAndDeletes()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, persistentText);
    QFETCH(QString, tipText);
    QFETCH(QString, logLine);

    // Created before the launch so that it catches what the failed fetch logs.
    LogCapture log;
    m_server.answerWith(status, status == 500 ? "Internal Server Error" : "OK", body);
    ShowCounter counter;
    m_dialog = FeedBackWidget::launch(m_parent.get(), commonUrl());
    // Installed right after the launch returns, before the event loop gets to deliver the server's
    // answer, so a dialog shown because of that answer would be counted.
    m_dialog->installEventFilter(&counter);

    // The dialog has to delete itself here, as nothing in the test closes it.
    QTRY_VERIFY(m_dialog.isNull());
    QCOMPARE(counter.shown, 0);
    if (!persistentText.isEmpty())
        QVERIFY(visibleToast(persistentText));
    if (!tipText.isEmpty()) {
        QVERIFY(visibleToast(tipText));
        QVERIFY(!toastHasIcon(visibleToast(tipText)));
    }
    if (!logLine.isEmpty())
        QVERIFY2(log.has(logLine), qPrintable(log.lines().join('\n')));
    // Rows that expect no text must leave the screen free of toasts; an unexpected one would
    // otherwise go unnoticed.
    if (persistentText.isEmpty() && tipText.isEmpty())
        QVERIFY(visibleToasts().isEmpty());
}

void tst_FeedBackWidget::descriptionIsCutAt200_data()
{
    // One length above the limit, one exactly at it and one below, so that a cut one character too
    // early shows up in the middle row.
    QTest::addColumn<int>("typed");
    QTest::addColumn<int>("kept");
    QTest::newRow("205 cut to 200") << 205 << 200;
    QTest::newRow("200 kept") << 200 << 200;
    QTest::newRow("12 kept") << 12 << 12;
}

void tst_FeedBackWidget::descriptionIsCutAt200()
{
    QFETCH(int, typed);
    QFETCH(int, kept);
    QVERIFY(openDialog(basicInfos({scene("Calls")}, {topic("Video")})));

    auto *edit = child<QTextEdit>("textEdit");
    // Only the first 27 characters are compared, the length of the expected text; whatever follows
    // is left open.
    QCOMPARE(edit->placeholderText().left(27), QStringLiteral("Please describe the problem"));
    // Inserts the text in a single edit, like a paste, so the limit must also hold when it is
    // passed by several characters at once.
    edit->insertPlainText(QString(typed, QLatin1Char('x')));

    QCOMPARE(edit->toPlainText().size(), kept);
    QCOMPARE(child<QLabel>("totalLabel")->text(), QStringLiteral("%1/200").arg(kept));
    // The cut must leave the cursor behind the last character, or further typing would land
    // somewhere else in the text.
    QVERIFY(edit->textCursor().atEnd());
}

void tst_FeedBackWidget::submitRule_data()
{
    // The contact column holds the object name of the button to click; empty means that neither is
    // clicked. Each disabled row lacks just one of the three required answers.
    QTest::addColumn<bool>("pickScene");
    QTest::addColumn<bool>("pickTopic");
    QTest::addColumn<QString>("contact");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("scene and topic, no contact answer") << true << true << QString() << false;
    QTest::newRow("scene, topic and No") << true << true << "rejectBtn" << true;
    QTest::newRow("scene, topic and Yes") << true << true << "acceptBtn" << true;
    QTest::newRow("no scene") << false << true << "acceptBtn" << false;
    QTest::newRow("no topic") << true << false << "rejectBtn" << false;
}

void tst_FeedBackWidget::submitRule()
{
    QFETCH(bool, pickScene);
    QFETCH(bool, pickTopic);
    QFETCH(QString, contact);
    QFETCH(bool, enabled);
    QVERIFY(openDialog(basicInfos({scene("Calls")}, {topic("Video")})));

    auto *submit = child<QPushButton>("submitBtn");
    QCOMPARE(submit->toolTip(), kRequired);
    if (pickScene)
        option("scenesLayout", "Calls")->click();
    if (pickTopic)
        option("typeLayout", "Video")->click();
    if (!contact.isEmpty())
        m_dialog->findChild<QPushButton *>(contact)->click();

    QCOMPARE(submit->isEnabled(), enabled);
    QCOMPARE(submit->toolTip(), enabled ? QString() : kRequired);

    // Taking a choice back takes the permission back.
    if (enabled) {
        // The second click on the same scene unticks it, which leaves no scene chosen.
        option("scenesLayout", "Calls")->click();
        QVERIFY(!submit->isEnabled());
        QCOMPARE(submit->toolTip(), kRequired);
    }
}

// A topic with sub-topics counts as chosen exactly while one of them is ticked; its own button
// only displays that state.
void tst_FeedBackWidget::subTopicsDriveTheTopicButton()
{
    QVERIFY(openDialog(basicInfos({scene("Calls")}, {topic("A", {"B", "C"})})));
    QPushButton *a = option("typeLayout", "A");
    QCheckBox *b = subTopicBox("A", "B");
    QVERIFY(a && b);
    QVERIFY(!a->isChecked());

    b->click();
    QVERIFY(a->isChecked());
    option("scenesLayout", "Calls")->click();
    child<QPushButton>("acceptBtn")->click();
    QVERIFY(child<QPushButton>("submitBtn")->isEnabled());

    // Unticking the last sub-topic takes the topic away again.
    b->click();
    // Scene and contact are still chosen at this point, so the missing topic alone must disable
    // submitting.
    QVERIFY(!a->isChecked());
    QVERIFY(!child<QPushButton>("submitBtn")->isEnabled());

    // Toggling the button itself does not choose the topic.
    a->setChecked(true);
    QVERIFY(!a->isChecked());
}

namespace {

// Columns of `image` with light ink (text or arrow) on the dark button.
QList<int> inkColumns(const QImage &image)
{
    QList<int> columns;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            // Grey values run from 0 to 255; above 120 counts as ink, which separates light text
            // from the dark background.
            if (qGray(image.pixel(x, y)) > 120) {
                columns << x;
                // One light pixel is enough, so a column is listed once and the list stays in
                // ascending order.
                break;
            }
        }
    }
    return columns;
}

// Whether the button's arrow points down: its top row of light pixels spans
// wider than its bottom row.
bool arrowPointsDown(QPushButton *button)
{
    const QImage shot = button->grab().toImage();
    // The strip at the right edge that holds the arrow: 8 px margin, 12 px arrow and 2 px to
    // spare. For a button 100 px wide it covers columns 78 to 93.
    const QRect area(button->width() - 8 - 12 - 2, 0, 16, button->height());
    QList<int> rows;
    for (int y = 0; y < area.height(); ++y) {
        int left = -1;
        int right = -1;
        for (int x = area.left(); x <= area.right(); ++x) {
            if (qGray(shot.pixel(x, y)) > 120) {
                if (left < 0)
                    left = x;
                right = x;
            }
        }
        // Rows without ink are skipped, so the list begins and ends with the arrow's own first and
        // last rows.
        if (left >= 0)
            rows << right - left;
    }
    // Widths of 8, 4 and 0 from top to bottom mean down, and the reverse means up. Fewer than two
    // rows show no direction and count as not down.
    return rows.size() > 1 && rows.first() > rows.last();
}

} // namespace

void tst_FeedBackWidget::topicMenuButtonFitsTextAndArrow_data()
{
    // A short, a long and a Chinese name, since the width has to follow the text that is really
    // drawn.
    QTest::addColumn<QString>("name");
    QTest::newRow("short") << QStringLiteral("Audio");
    QTest::newRow("long") << QStringLiteral("Screen sharing quality");
    QTest::newRow("Chinese") << QStringLiteral("\u5c4f\u5e55\u5171\u4eab\u753b\u8d28");
}

// Regression: the width was taken before the menu was set, so text and
// arrow overlapped.
void tst_FeedBackWidget::topicMenuButtonFitsTextAndArrow()
{
    QFETCH(QString, name);
    QVERIFY(openDialog(basicInfos({scene("Calls")}, {topic(name, {"Blurry", "Lagging"})})));
    QPushButton *button = option("typeLayout", name);
    QVERIFY(button && button->menu());
    const QList<int> ink = inkColumns(button->grab().toImage());
    QVERIFY(!ink.isEmpty());
    // The last run of ink is the arrow alone, in its place 8 px from the
    // right edge, clear of the text; the text starts inside the button.
    int arrowAt = ink.size() - 1;
    // Walks left from the last ink column until a gap of more than 3 columns. With ink at 70 and
    // then from 80 to 88, the step from 80 to 70 is 10, so the arrow starts at 80.
    while (arrowAt > 0 && ink.at(arrowAt) - ink.at(arrowAt - 1) <= 3)
        --arrowAt;
    const int arrowLeft = ink.at(arrowAt);
    // Index 0 would mean that no gap was found and no text stands before the arrow; a run spanning
    // 13 columns or more would mean that text has merged with it.
    QVERIFY2(arrowAt > 0 && ink.last() - arrowLeft < 13,
             qPrintable(QStringLiteral("text runs into the arrow: ink %1..%2, button %3 wide")
                            .arg(arrowLeft).arg(ink.last()).arg(button->width())));
    // Margin and arrow take 20 px, with one more allowed: on a button 100 px wide the arrow may
    // start no further left than column 79.
    QVERIFY(arrowLeft >= button->width() - 8 - 12 - 1);
    QVERIFY(ink.first() >= 8);
}

// Regression: once a sub-topic was ticked, the arrow kept pointing up after
// the menu closed.
void tst_FeedBackWidget::topicMenuArrowFollowsTheMenu()
{
    QVERIFY(openDialog(basicInfos({scene("Calls")}, {topic("A", {"B", "C"})})));
    QPushButton *button = option("typeLayout", "A");
    QVERIFY(button && button->menu());
    QVERIFY(arrowPointsDown(button));

    bool sawMenu = false;
    // Starts as true, so the check after the menu closes fails if the timer's code never ran.
    bool downWhileOpen = true;
    // Has to be set up before showMenu(), which does not return until the menu is closed. The
    // timer fires inside that wait, inspects the open menu, ticks a sub-topic and closes the menu
    // again.
    QTimer::singleShot(50, button, [&] {
        sawMenu = button->menu()->isVisible();
        downWhileOpen = arrowPointsDown(button);
        subTopicBox("A", "B")->click();
        button->menu()->close();
    });
    button->showMenu();
    QVERIFY(sawMenu);
    QVERIFY(!downWhileOpen);
    QVERIFY(button->isChecked());
    // By now the button is checked as well, which is the state this test is about: the arrow must
    // still go back to pointing down.
    QVERIFY(arrowPointsDown(button));
}

void tst_FeedBackWidget::submitSendsTheReport()
{
    // The third scene carries a mark that is not in the store's list, so it gets no button and
    // cannot be part of the report.
    QVERIFY(openDialog(basicInfos({scene("Screen"), scene("Audio"), scene("Other", "ktv")},
                                  {topic("A", {"B", "C", "X"}), topic("D"), topic("E", {"F"})})));
    // Scenes and sub-topics are picked in reverse alphabetical order on purpose; the report must
    // list them sorted.
    option("scenesLayout", "Screen")->click();
    option("scenesLayout", "Audio")->click();
    subTopicBox("A", "C")->click();
    subTopicBox("A", "B")->click();
    option("typeLayout", "D")->click();
    // F ticked and unticked: E is not part of the report.
    subTopicBox("E", "F")->click();
    subTopicBox("E", "F")->click();
    child<QPushButton>("acceptBtn")->click();
    // The second contact answer replaces the first, so the report must carry the one for No.
    child<QPushButton>("rejectBtn")->click();
    QVERIFY(!child<QPushButton>("acceptBtn")->isChecked());
    child<QTextEdit>("textEdit")->setPlainText("frozen picture");

    // The fetch was answered when the dialog opened, so this applies to the submission.
    m_server.answerWith(200, "OK", QByteArray("{\"code\": 200, \"message\": \"ok\"}"));
    const int before = m_server.requests().size();
    // Guarded, because the button is destroyed together with the dialog once the submission
    // succeeds.
    QPointer<QPushButton> submit = child<QPushButton>("submitBtn");
    submit->click();
    // Checked before the event loop runs again: the button is disabled by the click itself, so a
    // second click cannot send the report twice while the first is on its way.
    QVERIFY(!submit->isEnabled());

    QTRY_VERIFY(m_dialog.isNull());
    QCOMPARE(m_server.requests().size(), before + 1);
    const QByteArray body = m_server.requests().last().body;
    QCOMPARE(requestEvent(body), QStringLiteral("coSubmitFeedback"));
    const QJsonObject content = requestContent(body);
    QCOMPARE(content.value("scene_name").toString(), QStringLiteral("Audio%1Screen").arg(kSep));
    QCOMPARE(content.value("question_type").toString(), QStringLiteral("A - B%1C | D").arg(kSep));
    QCOMPARE(content.value("question_desc").toString(), QStringLiteral("frozen picture"));
    // toInt() gives 0 for a string, but the type is checked on its own so that a wrong one is
    // reported as such.
    QVERIFY(content.value("contact").isDouble());
    QCOMPARE(content.value("contact").toInt(), 2);
    QCOMPARE(content.value("user_id").toString(), QStringLiteral("u1"));
    QCOMPARE(content.value("login_token").toString(), QStringLiteral("tk"));
    QCOMPARE(content.value("platform").toString(), QStringLiteral("pc"));
    // The seven fields checked above are the complete content; an added field has to be added here
    // too.
    QCOMPARE(content.size(), 7);

    // The toast is looked up after the dialog has gone, so it must not disappear together with it.
    Toast *toast = visibleToast(QStringLiteral("We've received your feedback"));
    QVERIFY(toast);
    QVERIFY(!toastHasIcon(toast));
}

void tst_FeedBackWidget::failedSubmitKeepsTheDialog_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("persistentText");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("HTTP 502") << 502 << QByteArray() << kNetworkDown << "http request fialed: Bad Gatewayerror code: 502";
    // The user sees a general text and not the server's own "busy".
    QTest::newRow("code 500") << 200 << QByteArray("{\"code\": 500, \"message\": \"busy\"}")
                              << "Request failed. Please retry" << QString();
    QTest::newRow("unreadable body") << 200 << QByteArray("<html>") << QString() << "json parsed error";
}

void tst_FeedBackWidget::failedSubmitKeepsTheDialog()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, persistentText);
    QFETCH(QString, logLine);
    QVERIFY(openDialog(basicInfos({scene("Calls")}, {topic("Video")})));
    option("scenesLayout", "Calls")->click();
    option("typeLayout", "Video")->click();
    child<QPushButton>("acceptBtn")->click();
    auto *submit = child<QPushButton>("submitBtn");

    // Started after the dialog has opened, so it holds only what the submission logs.
    LogCapture log;
    m_server.answerWith(status, status == 502 ? "Bad Gateway" : "OK", body);
    const int before = m_server.requests().size();
    submit->click();
    // Arrival of the request does not mean that the dialog has handled the answer yet, hence the
    // waiting checks that follow for the toast and the log line.
    QTRY_COMPARE(m_server.requests().size(), before + 1);
    if (!persistentText.isEmpty())
        QTRY_VERIFY(visibleToast(persistentText));
    if (!logLine.isEmpty())
        QTRY_VERIFY2(log.has(logLine), qPrintable(log.lines().join('\n')));

    QVERIFY(m_dialog && m_dialog->isVisible());
    // The failure alone does not enable the button again, although all the choices are still made.
    QVERIFY(!submit->isEnabled());
    // The next change of a choice lets the user try again.
    child<QPushButton>("rejectBtn")->click();
    QVERIFY(submit->isEnabled());
}

// Creates the QApplication that widgets need and runs the private slots; the include after it
// brings in the moc code for the class declared in this source file.
QTEST_MAIN(tst_FeedBackWidget)
#include "tst_feedbackwidget.moc"

/*
 * Runs the feedback dialog from fetching its choices to posting the report. launch() creates the
 * dialog hidden and requests the basic infos; the answer fills the scenario and topic lists, and
 * only code 200 leads to the option buttons being built and the dialog shown. The widgets'
 * handlers keep the chosen scenarios, topics, contact answer and description in members, and those
 * members, not the widgets, are what submitting reads. The choice handlers also re-evaluate
 * whether the submit button is enabled. The text helpers at the top turn the selections into the
 * strings the report carries.
 */
#include "ui/account/feedback_widget.h"

#include "json/untrusted_json.h"

#include "ui_feedback_widget.h"

#include "app/app_data_store.h"
#include "net/http_reply.h"
#include "ui/common/toast.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMenu>
#include <QStyle>
#include <QPushButton>
#include <QSpacerItem>
#include <QStringList>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <QtDebug>

namespace hux::feedback {

namespace {

const QChar kListSeparator(0x3001); // "、"

// The set hands its items out sorted and without duplicates, so the text depends on what was
// chosen and not on the order of the clicks. An empty set gives an empty string.
QString joined(const std::set<QString> &items)
{
    QStringList list;
    for (const QString &item : items)
        list.append(item);
    return list.join(kListSeparator);
}

} // namespace

QString sceneNameText(const std::set<QString> &scenes)
{
    return joined(scenes);
}

// Topics come out in the map's name order. With topic A chosen alone and topic B with sub-topics x
// and y, the result is "A | B - x、y". The two-argument arg() fills both places in one pass, so a
// "%1" inside a topic name stays as it is.
QString questionTypeText(const TopicSelection &topics)
{
    QStringList parts;
    for (const auto &[topic, subTopics] : topics) {
        if (subTopics.empty())
            parts.append(topic);
        else
            parts.append(QStringLiteral("%1 - %2").arg(topic, joined(subTopics)));
    }
    return parts.join(QStringLiteral(" | "));
}

// A contactChoice of 0 means neither contact button was clicked yet; the buttons carry the ids 1
// and 2.
bool canSubmit(int contactChoice, const std::set<QString> &scenes, const TopicSelection &topics)
{
    return contactChoice != 0 && !scenes.empty() && !topics.empty();
}

} // namespace hux::feedback

namespace {

constexpr int kToastMs = 2000;
constexpr int kColumns = 5;
constexpr int kOptionHeight = 36;
constexpr int kOptionExtraWidth = 24;
// The arrow of a topic with a menu: 12 px wide, 8 px from the right edge,
// and as much again between it and the text.
constexpr int kMenuArrowRoom = 12 + 8;

const char kSubTopicPanelStyle[] = "QWidget {background: #272E3B;border-radius: 4px;}";

void logTransportFailure(const HttpReply &reply)
{
    qWarning().noquote() << QStringLiteral("http request fialed: %1error code: %2")
                                .arg(reply.reasonPhrase(), QString::number(reply.statusCode()));
}

// The answer as a JSON object, or nothing when the body does not parse.
bool readAnswer(const HttpReply &reply, QJsonObject &answer)
{
    // A body that parses but is not an object, such as an array, still returns true and yields an
    // empty object. Its "code" then reads as 0, which callers handle like a refusal. On a parse
    // error the caller's object is left untouched.
    QJsonParseError parseError;
    const QJsonDocument document = merisk::parseUntrustedDocument(reply.data(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qWarning() << "json parsed error";
        return false;
    }
    answer = document.object();
    return true;
}

// The part common to both requests; submitFeedback() adds the report's fields to it. The store is
// read on each call, so a request carries the identity current when it is built.
QJsonObject identityContent()
{
    const AppDataStore &store = AppDataStore::instance();
    return QJsonObject{{QStringLiteral("user_id"), QString::fromUtf8(store.userId())},
                       {QStringLiteral("login_token"), QString::fromUtf8(store.loginToken())},
                       {QStringLiteral("platform"), QStringLiteral("pc")}};
}

} // namespace

FeedBackWidget::FeedBackWidget(QWidget *parent, const QUrl &commonEndpoint)
    : QDialog(parent), ui(std::make_unique<Ui::FeedBackWidget>()), m_commonEndpoint(commonEndpoint)
{
    ui->setupUi(this);
    // CustomizeWindowHint drops the default title bar buttons, so only the title and the close
    // button asked for here remain.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::WindowModal);
    // This covers only a dialog that gets closed. One that was never shown is deleted by
    // getBasicInfos() instead.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(650, 680);
    updateSubmitButton();
}

// Defined here because the header only forward-declares Ui::FeedBackWidget, and unique_ptr needs
// the complete type to delete it.
FeedBackWidget::~FeedBackWidget() = default;

// The dialog owns its own lifetime: it goes away after a failed fetch or when it is closed, so the
// caller must not delete it or count on the pointer staying valid.
FeedBackWidget *FeedBackWidget::launch(QWidget *parent, const QUrl &commonEndpoint)
{
    auto *dialog = new FeedBackWidget(parent, commonEndpoint);
    // The handler runs inside the dialog's own answer handling, so the
    // dialog is still alive whenever it runs.
    dialog->getBasicInfos([dialog](int code) {
        if (code == 200) {
            dialog->buildOptionButtons();
            dialog->show();
        } else {
            Toast::showTip(QObject::tr("network_messsage_101"), kToastMs);
        }
    });
    return dialog;
}

void FeedBackWidget::getBasicInfos(std::function<void(int code)> onResult)
{
    const QByteArray envelope =
        makeRequestEnvelope(AppServerEndpoint::Common, QStringLiteral("coGetBasicInfos"), identityContent());
    HttpReply *reply = postRequestEnvelope(m_commonEndpoint, envelope);
    // With the dialog as the connection's context, an answer arriving after the dialog's
    // destruction is dropped instead of reaching a dead object.
    connect(reply, &HttpReply::finished, this, [this, onResult = std::move(onResult)](const HttpReply &answer) {
        onBasicInfos(answer, onResult);
        // onBasicInfos() calls onResult synchronously, so a handler that shows the dialog has
        // already done so here. deleteLater() rather than delete, because this code still runs
        // inside the dialog's own slot.
        if (!isVisible())
            deleteLater();
    });
}

void FeedBackWidget::onBasicInfos(const HttpReply &reply, const std::function<void(int)> &onResult)
{
    if (!reply.isSuccess()) {
        logTransportFailure(reply);
        Toast::showPersistent(QObject::tr("network_link_down"));
        return;
    }
    QJsonObject answer;
    if (!readAnswer(reply, answer))
        return;

    qInfo() << "coGetBasicInfos answer:" << answer;
    // A missing or non-numeric code reads as 0 and so goes the way of a refused fetch.
    const int code = answer.value(QStringLiteral("code")).toInt();
    if (code == 200) {
        const QJsonObject response = answer.value(QStringLiteral("response")).toObject();

        // Only the scenarios this program offers can be reported on.
        const QList<QByteArray> offered = AppDataStore::instance().sceneList();
        const QJsonArray scenes = response.value(QStringLiteral("scene_info_list")).toArray();
        // Scenarios are matched by "mark" but kept by "name", which is both the button's text and
        // what the report sends. The list is only appended to, so a second fetch on the same
        // dialog would add the entries again.
        for (const QJsonValue &value : scenes) {
            const QJsonObject scene = value.toObject();
            const QByteArray mark = scene.value(QStringLiteral("mark")).toString().toUtf8();
            if (offered.contains(mark))
                sceneNames.push_back(scene.value(QStringLiteral("name")).toString().toStdString());
        }

        const QJsonArray types = response.value(QStringLiteral("feedback_type_list")).toArray();
        for (const QJsonValue &value : types) {
            const QJsonObject type = value.toObject();
            FeedbackTopic topic;
            // Topics are taken as the server lists them, without the filter applied to scenarios.
            // The nested list has the same key as the outer one and goes one level deep only.
            topic.name = type.value(QStringLiteral("name")).toString().toStdString();
            const QJsonArray subTypes = type.value(QStringLiteral("feedback_type_list")).toArray();
            for (const QJsonValue &sub : subTypes)
                topic.subTopics.push_back(sub.toObject().value(QStringLiteral("name")).toString().toStdString());
            topics.push_back(std::move(topic));
        }
    }
    if (onResult)
        onResult(code);
}

QPushButton *FeedBackWidget::addOptionButton(QGridLayout *grid, int index, const QString &text, bool withMenu)
{
    auto *button = new QPushButton(text, this);
    button->setCheckable(true);
    button->setFixedHeight(kOptionHeight);
    // The style sheet draws a menu's arrow over the right padding, where the
    // preferred width leaves no room for it.
    button->setFixedWidth(button->sizeHint().width() + kOptionExtraWidth + (withMenu ? kMenuArrowRoom : 0));
    // Fills the grid row by row: with five columns, index 7 lands in row 1, column 2.
    grid->addWidget(button, index / kColumns, index % kColumns);
    return button;
}

// Needs the lists filled by getBasicInfos() and is meant to run once per dialog, since it adds
// buttons and connections without removing earlier ones.
void FeedBackWidget::buildOptionButtons()
{
    // The option buttons come after the form's own controls; Tab takes
    // them in the order the dialog reads, top to bottom.
    QList<QWidget *> order;
    for (int i = 0; i < static_cast<int>(sceneNames.size()); ++i) {
        const QString name = QString::fromStdString(sceneNames[i]);
        QPushButton *button = addOptionButton(ui->scenesLayout, i, name);
        order << button;
        // The name is captured by value because the loop's local is gone by the time the button is
        // toggled. It is also the key in the selection, so two scenarios of the same name would
        // share one entry.
        connect(button, &QAbstractButton::toggled, this, [this, name](bool on) {
            if (on)
                selectedScenes.insert(name);
            else
                selectedScenes.erase(name);
            updateSubmitButton();
        });
    }
    // The expanding spacer sits in the column after the last button column and takes up the spare
    // width, so the fixed-width buttons stay packed to the left.
    ui->scenesLayout->addItem(new QSpacerItem(10, 10, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, kColumns);

    for (int i = 0; i < static_cast<int>(topics.size()); ++i) {
        const FeedbackTopic &topic = topics[i];
        const QString name = QString::fromStdString(topic.name);
        QPushButton *button = addOptionButton(ui->typeLayout, i, name, !topic.subTopics.empty());
        order << button;
        // A topic with sub-topics is selected through its check boxes, so it must not also get the
        // plain toggle handler below, which would enter it with an empty set.
        if (!topic.subTopics.empty()) {
            addTopicWithSubTopics(button, topic);
            continue;
        }
        connect(button, &QAbstractButton::toggled, this, [this, name](bool on) {
            // The empty set marks a topic chosen as a whole; questionTypeText() then prints the
            // name alone.
            if (on)
                selectedTopics.emplace(name, std::set<QString>());
            else
                selectedTopics.erase(name);
            updateSubmitButton();
        });
    }
    ui->typeLayout->addItem(new QSpacerItem(10, 10, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, kColumns);

    auto *contactGroup = new QButtonGroup(this);
    contactGroup->setExclusive(true);
    // These ids are stored in contactChoice and sent as the report's "contact" value; 0 must stay
    // free for "not answered".
    contactGroup->addButton(ui->acceptBtn, 1);
    contactGroup->addButton(ui->rejectBtn, 2);
    connect(contactGroup, &QButtonGroup::idClicked, this, [this](int id) {
        contactChoice = id;
        updateSubmitButton();
    });

    connect(ui->submitBtn, &QPushButton::clicked, this, &FeedBackWidget::submitFeedback);
    connect(ui->textEdit, &QTextEdit::textChanged, this, &FeedBackWidget::onDescriptionChanged);

    // A description has no use for a tab character; Tab moves on.
    ui->textEdit->setTabChangesFocus(true);
    ui->textEdit->setAccessibleName(ui->label_3->text());
    order << ui->textEdit << ui->acceptBtn << ui->rejectBtn << ui->submitBtn;
    // setTabOrder() links one pair at a time, so the pairs have to be set from first to last for
    // the chain to hold.
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void FeedBackWidget::addTopicWithSubTopics(QPushButton *button, const FeedbackTopic &topic)
{
    const QString name = QString::fromStdString(topic.name);

    auto *panel = new QWidget;
    panel->setStyleSheet(QString::fromLatin1(kSubTopicPanelStyle));
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);

    for (const std::string &subTopic : topic.subTopics) {
        const QString subName = QString::fromStdString(subTopic);
        auto *box = new QCheckBox(subName, panel);
        layout->addWidget(box);
        connect(box, &QCheckBox::toggled, this, [this, button, name, subName](bool on) {
            // operator[] creates the topic's entry on the first tick. The entry is erased again
            // when the last tick goes, because canSubmit() counts any entry as a chosen topic. The
            // reference is dead after that erase, so the lines below look the topic up by name.
            std::set<QString> &chosen = selectedTopics[name];
            if (on)
                chosen.insert(subName);
            else
                chosen.erase(subName);
            if (chosen.empty())
                selectedTopics.erase(name);
            // The selection must be updated before this call: it fires the button's toggled
            // handler, which compares the new state with selectedTopics and would undo it
            // otherwise.
            button->setChecked(selectedTopics.count(name) > 0);
            updateSubmitButton();
        });
    }

    // setMenu() does not take ownership, so the menu is made a child of the button. The action
    // belongs to the menu and takes over the panel, which is why the panel was created without a
    // parent.
    auto *menu = new QMenu(button);
    auto *action = new QWidgetAction(menu);
    action->setDefaultWidget(panel);
    menu->addAction(action);
    button->setMenu(menu);
    // The style sheet's ":open" also matches a checked button, so a topic
    // with a ticked sub-topic would keep its arrow up: the arrow follows the
    // menu itself instead.
    auto pointArrow = [button](bool up) {
        button->setProperty("menuShown", up);
        // Changing a dynamic property does not make Qt apply the style sheet's property selectors
        // again; unpolishing and polishing the button does.
        button->style()->unpolish(button);
        button->style()->polish(button);
    };
    connect(menu, &QMenu::aboutToShow, button, [pointArrow] { pointArrow(true); });
    connect(menu, &QMenu::aboutToHide, button, [pointArrow] { pointArrow(false); });

    // The button only opens the menu; whether it shows "on" follows the
    // ticked sub-topics, whatever else toggles it.
    connect(button, &QAbstractButton::toggled, this, [this, button, name](bool on) {
        const bool chosen = selectedTopics.count(name) > 0;
        // Setting the state back re-enters this handler once, now with both values equal, so it
        // stops there. For example, a button switched on with nothing ticked is switched off
        // again, and the nested call sees false on both sides.
        if (on != chosen)
            button->setChecked(chosen);
    });
}

void FeedBackWidget::onDescriptionChanged()
{
    QString text = ui->textEdit->toPlainText();
    if (text.size() > hux::feedback::kMaxDescriptionLength) {
        // Runs this handler again for the cut text, which then is in range.
        ui->textEdit->setPlainText(text.left(hux::feedback::kMaxDescriptionLength));
        // setPlainText() puts the cursor at the start; without this, typing on at the limit would
        // continue in front of the text.
        QTextCursor cursor = ui->textEdit->textCursor();
        cursor.movePosition(QTextCursor::End);
        ui->textEdit->setTextCursor(cursor);
        // Read back so that the counter and the stored description match the cut text: 205
        // characters pasted in end as "200/200". Sizes are in UTF-16 units, so an emoji outside
        // the basic plane counts as two.
        text = ui->textEdit->toPlainText();
    }
    ui->totalLabel->setText(QStringLiteral("%1/%2").arg(text.size()).arg(hux::feedback::kMaxDescriptionLength));
    description = text;
}

// The constructor calls this with nothing chosen, so the button starts out disabled with the
// tooltip explaining why. Editing the description does not come through here, as it is optional.
void FeedBackWidget::updateSubmitButton()
{
    const bool allowed = hux::feedback::canSubmit(contactChoice, selectedScenes, selectedTopics);
    ui->submitBtn->setEnabled(allowed);
    ui->submitBtn->setToolTip(allowed ? QString() : tr("complete_require_field"));
}

void FeedBackWidget::submitFeedback()
{
    // Disabled before the request goes out, so that a double click does not send the report twice.
    ui->submitBtn->setEnabled(false);

    QJsonObject content = identityContent();
    content.insert(QStringLiteral("scene_name"), hux::feedback::sceneNameText(selectedScenes));
    content.insert(QStringLiteral("question_type"), hux::feedback::questionTypeText(selectedTopics));
    content.insert(QStringLiteral("question_desc"), description);
    content.insert(QStringLiteral("contact"), contactChoice);

    const QByteArray envelope =
        makeRequestEnvelope(AppServerEndpoint::Common, QStringLiteral("coSubmitFeedback"), content);
    HttpReply *reply = postRequestEnvelope(m_commonEndpoint, envelope);
    connect(reply, &HttpReply::finished, this, &FeedBackWidget::onSubmitAnswer);
}

void FeedBackWidget::onSubmitAnswer(const HttpReply &reply)
{
    // On every failure the button stays disabled until the user changes a
    // choice, so that the same report is not sent twice by impatience.
    if (!reply.isSuccess()) {
        logTransportFailure(reply);
        Toast::showPersistent(QObject::tr("network_link_down"));
        return;
    }
    QJsonObject answer;
    if (!readAnswer(reply, answer))
        return;

    if (answer.value(QStringLiteral("code")).toInt() == 200) {
        ui->submitBtn->setEnabled(true);
        const QString received = tr("feedback_received");
        // Closing also schedules the dialog's deletion through WA_DeleteOnClose. The toast is
        // raised after that and is not given the dialog as a parent.
        close();
        Toast::showTip(received, kToastMs);
    } else {
        Toast::showPersistent(QObject::tr("request_failed"));
    }
}

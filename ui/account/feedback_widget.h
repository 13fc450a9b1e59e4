#pragma once

#include "net/app_server.h"

#include <QDialog>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class HttpReply;
class QGridLayout;
class QPushButton;

namespace Ui {
class FeedBackWidget;
}

// One problem topic the app server offers, with the finer topics the user
// may tick inside it (none for most topics).
struct FeedbackTopic
{
    std::string name;
    std::vector<std::string> subTopics;
};

namespace hux::feedback {

inline constexpr int kMaxDescriptionLength = 200;

// Chosen topics by name, each with the sub-topics ticked in it.
using TopicSelection = std::map<QString, std::set<QString>>;

// "scene_name" of a report: the chosen scenarios joined with "、".
QString sceneNameText(const std::set<QString> &scenes);
// "question_type" of a report: each topic, followed by " - " and its chosen
// sub-topics joined with "、" when it has any; topics joined with " | ".
QString questionTypeText(const TopicSelection &topics);
// A report needs a contact answer, a scenario and a topic; the description
// may stay empty.
bool canSubmit(int contactChoice, const std::set<QString> &scenes, const TopicSelection &topics);

} // namespace hux::feedback

// The feedback dialog: it fetches the scenarios and topics the app server
// knows, lets the user pick, describe and say whether to be contacted, and
// posts the report. It is shown only once the fetch succeeded.
class FeedBackWidget : public QDialog
{
    Q_OBJECT
public:
    // `commonEndpoint` exists for tests; the program keeps the default.
    explicit FeedBackWidget(QWidget *parent = nullptr,
                            const QUrl &commonEndpoint = appServerUrl(AppServerEndpoint::Common));
    ~FeedBackWidget() override;

    // The top bar's feedback entry: creates the dialog hidden over `parent`,
    // fetches the choices, and on success builds the option buttons and
    // shows the dialog; a refused fetch is toasted.
    static FeedBackWidget *launch(QWidget *parent,
                                  const QUrl &commonEndpoint = appServerUrl(AppServerEndpoint::Common));

    // Fills the option lists from "coGetBasicInfos". `onResult` gets the
    // answer's code once the answer was read; it is not called when the
    // request fails on the way or the answer is unreadable. A dialog that is
    // still hidden once the answer has been handled deletes itself: it was
    // never shown, so nothing would ever close it.
    void getBasicInfos(std::function<void(int code)> onResult);
    void buildOptionButtons();
    void submitFeedback();

private:
    void onBasicInfos(const HttpReply &reply, const std::function<void(int)> &onResult);
    void onSubmitAnswer(const HttpReply &reply);
    QPushButton *addOptionButton(QGridLayout *grid, int index, const QString &text, bool withMenu = false);
    void addTopicWithSubTopics(QPushButton *button, const FeedbackTopic &topic);
    void onDescriptionChanged();
    void updateSubmitButton();

    std::unique_ptr<Ui::FeedBackWidget> ui;
    std::vector<std::string> sceneNames;
    std::vector<FeedbackTopic> topics;
    std::set<QString> selectedScenes;
    hux::feedback::TopicSelection selectedTopics;
    QString description;
    qint32 contactChoice = 0;

    QUrl m_commonEndpoint;
};

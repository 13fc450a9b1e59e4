#pragma once

#include "net/app_server.h"

#include <QString>
#include <QUrl>
#include <QWidget>

#include <memory>

class MenuWarp;
class PushButtonWarp;
class QLabel;
class QPaintEvent;

// The strip across the top of the home screen: the feedback button, the
// signed-in user's initial and name, and the Settings button with the
// account menu (change of user name, the two legal documents, log-out).
class TopBarWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TopBarWidget(QWidget *parent = nullptr);
    ~TopBarWidget() override;

    // An empty name leaves the initial as it was.
    void setUserName(const QString &name);
    QString userName() const;

    // For tests: where the feedback dialog sends its requests. The program
    // keeps the build's common endpoint.
    void setFeedbackEndpoint(const QUrl &url) { m_feedbackEndpoint = url; }

signals:
    void sigUserTriggered();
    void sigPrvServTriggered();
    void sigServProtoTriggerd();
    void sigQuitTriggered();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void buildMenu();
    void onSettingsPressed();
    void resetSettingsButton();
    void onFeedbackClicked();

    PushButtonWarp *m_feedbackButton = nullptr;
    QLabel *m_avatar = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_settingsIcon = nullptr;
    PushButtonWarp *m_settingsButton = nullptr;
    // A window of its own rather than a child, so that it can stay on top
    // of the home screen; owned here all the same.
    std::unique_ptr<MenuWarp> m_menu;
    QUrl m_feedbackEndpoint = appServerUrl(AppServerEndpoint::Common);
};

#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class QCloseEvent;
class QResizeEvent;
class SettingsStore;
class TopBarWidget;

namespace Ui {
class SceneSelectWidget;
}

// The home screen: the top bar over one card per scene and the version
// line. One window for the whole run, built on first use; building it
// registers the scene modules with the navigator, so the navigator must be
// registered before, and the RTS session too (the top bar follows its
// renames).
class SceneSelectWidget : public QWidget
{
    Q_OBJECT
public:
    static SceneSelectWidget &instance();

    // Shows the data store's user name in the top bar.
    void refreshUserName();

    // For tests: the settings file a change of user name is written to.
    // The program keeps SettingsStore::instance().
    void setSettingsStore(const SettingsStore *settings);

signals:
    void sigLogOut();
    void enterScene(QString sceneName);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    SceneSelectWidget();
    ~SceneSelectWidget() override;

    void addVideoCallCard();
    void addPlaceholderCard();
    void enterVideoCall();
    void changeUserName();

    std::unique_ptr<Ui::SceneSelectWidget> ui;
    int sceneCount = 0;
    QWidget *maskWidget = nullptr;
    const SettingsStore *m_settings = nullptr;
};

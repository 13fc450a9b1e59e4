#pragma once

#include "app/module_navigator.h"

#include <QObject>
#include <QPointer>

#include <memory>

class QTimer;
class SceneJoinProgress;

namespace hux {

// The group video call as a navigator module, under "videocall". Opening it
// brings up the scene's messaging channel and shows the pre-call page;
// closing the pre-call page hands back to "scene_select".
class VideoCallModule : public QObject, public IModule
{
    Q_OBJECT
public:
    static constexpr int kNoticeDelayMs = 100;
    // A bring-up that is done sooner shows no progress window, which would
    // only flash up and go.
    static constexpr int kProgressDelayMs = 300;

    // Makes the module, sets up the scene's pages (which installs the scene's
    // catalogue), registers the module with the navigator and adds the scene
    // to the data store's scene list. Run once, while the home screen is built.
    static std::shared_ptr<VideoCallModule> install();

    VideoCallModule();
    ~VideoCallModule() override;

    void open() override;
    void close() override;
    void quit() override;

    // How long the scene's channel may take to come up, when no step reports
    // a failure, before the user is sent back home. By default (0) the whole
    // time the session's bring-up may take, its HTTP retries included; other
    // values are for tests.
    void setSceneJoinTimeoutMs(int ms);

signals:
    // The scene has handed control back to "scene_select"; the home screen
    // shows itself.
    void sigReturnHome();

private:
    void onSceneReady(int attempt);
    void onSceneJoinFailed(int attempt);
    void onSceneJoinTimeout();
    void onSceneJoinCancelled();
    void showProgress();
    void endProgress();
    void returnHome();

    QTimer *m_joinTimeout = nullptr;
    QTimer *m_progressDelay = nullptr;
    QPointer<SceneJoinProgress> m_progress;
    int m_joinTimeoutMs = 0;
    // Bumped by every open and close, so that a bring-up that answers late
    // can tell that nobody waits for it any more.
    int m_attempt = 0;
    bool m_open = false;
};

} // namespace hux

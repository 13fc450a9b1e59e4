#include "scenes/videocall/video_call_module.h"

#include "app/app_data_store.h"
#include "app/component_registry.h"
#include "scenes/videocall/call_signaling.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/scene_join_progress.h"
#include "scenes/videocall/video_call_manager.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"
#include "ui/common/toast.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

namespace hux {

namespace {

const char kSceneName[] = "videocall";
constexpr int kToastMs = 2000;

std::shared_ptr<INavigator> navigator()
{
    return ComponentRegistry::instance().get<INavigator>(HUX_COMPONENT_KEY(hux::INavigator));
}

videocall::VideoCallManager &manager()
{
    return videocall::VideoCallManager::instance();
}

// Not modal for the event loop: the call's engine events keep flowing while
// the user reads it.
void showTimeLimitNotice()
{
    QWidget *page = manager().currentPage();
    auto *box = new QMessageBox(QMessageBox::Information, QObject::tr("audio_video_calls"),
                                QObject::tr("minutes_meeting_title"), QMessageBox::Ok, page);
    box->setObjectName(QStringLiteral("minutes_notice"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
}

} // namespace

VideoCallModule::VideoCallModule()
{
    m_joinTimeout = new QTimer(this);
    m_joinTimeout->setSingleShot(true);
    connect(m_joinTimeout, &QTimer::timeout, this, &VideoCallModule::onSceneJoinTimeout);

    m_progressDelay = new QTimer(this);
    m_progressDelay->setSingleShot(true);
    m_progressDelay->setInterval(kProgressDelayMs);
    connect(m_progressDelay, &QTimer::timeout, this, &VideoCallModule::showProgress);
}

VideoCallModule::~VideoCallModule()
{
    // Only while a bring-up runs, and widgets cannot outlive the application.
    if (m_progress && QCoreApplication::instance())
        delete m_progress.data();
}

std::shared_ptr<VideoCallModule> VideoCallModule::install()
{
    auto module = std::make_shared<VideoCallModule>();
    // The pages wait for the first entry into the scene (open()); only the
    // texts are installed now, since installing a catalogue later would
    // retranslate every window.
    manager().installTexts();
    connect(&manager(), &videocall::VideoCallManager::sigReturnMainPage, module.get(),
            &VideoCallModule::returnHome);
    navigator()->registerModule(QByteArrayLiteral("videocall"), module);

    // Two locked steps; safe because this runs once, on the GUI thread,
    // during start-up.
    QList<QByteArray> scenes = AppDataStore::instance().sceneList();
    scenes.append(QByteArray(kSceneName));
    AppDataStore::instance().setSceneList(scenes);
    return module;
}

void VideoCallModule::setSceneJoinTimeoutMs(int ms)
{
    m_joinTimeoutMs = ms;
}

void VideoCallModule::open()
{
    manager().setUp();
    m_open = true;
    const int attempt = ++m_attempt;

    videocall::CallState &state = videocall::CallState::instance();
    state.resetFlags();
    state.user_name = AppDataStore::instance().userName().toStdString();
    state.local_user_id = AppDataStore::instance().userId().toStdString();

    // The home screen is already hidden. A step that fails says so; one that
    // never answers is given up on once the whole bring-up could have run,
    // HTTP retries included, so that a slow server still lets the user in.
    m_joinTimeout->start(m_joinTimeoutMs > 0 ? m_joinTimeoutMs : videocall::sceneJoinBudgetMs());
    endProgress();
    m_progressDelay->start();
    QPointer<VideoCallModule> self(this);
    videocall::joinScene(
        [self, attempt] {
            if (self)
                self->onSceneReady(attempt);
        },
        [self, attempt] {
            if (self)
                self->onSceneJoinFailed(attempt);
        });
    videocall::videocallOnCloseRoom([](int code) { manager().onCloseRoom(code); });
}

void VideoCallModule::onSceneReady(int attempt)
{
    if (attempt != m_attempt || !m_open) {
        // Too late: the user is home again (or in a newer attempt, whose own
        // bring-up owns the channel). At home the channel this one brought up
        // has nobody to serve.
        if (!m_open)
            videocall::leaveScene();
        return;
    }
    m_joinTimeout->stop();
    endProgress();
    VideoCallRtcEngineWrap::instance().setUp();
    manager().showLoginWidget();
    QTimer::singleShot(kNoticeDelayMs, this, [] { showTimeLimitNotice(); });
}

void VideoCallModule::onSceneJoinFailed(int attempt)
{
    if (attempt != m_attempt || !m_open)
        return;
    m_joinTimeout->stop();
    qWarning().noquote() << "the video call scene could not be brought up; back to the home screen";
    endProgress();
    Toast::showTip(QObject::tr("request_failed"), kToastMs);
    returnHome();
}

void VideoCallModule::onSceneJoinTimeout()
{
    if (!m_open)
        return;
    qWarning().noquote() << "the video call scene did not come up in time; back to the home screen";
    endProgress();
    Toast::showTip(QObject::tr("request_failed"), kToastMs);
    returnHome();
}

void VideoCallModule::onSceneJoinCancelled()
{
    if (!m_open)
        return;
    qInfo().noquote() << "joining the video call scene cancelled; back to the home screen";
    endProgress();
    returnHome();
}

void VideoCallModule::showProgress()
{
    if (m_progress)
        return;
    m_progress = new SceneJoinProgress;
    connect(m_progress.data(), &SceneJoinProgress::sigCancel, this, &VideoCallModule::onSceneJoinCancelled);
    m_progress->showCentred();
}

void VideoCallModule::endProgress()
{
    m_progressDelay->stop();
    if (!m_progress)
        return;
    m_progress->hide();
    m_progress->deleteLater();
    m_progress.clear();
}

void VideoCallModule::close()
{
    m_open = false;
    ++m_attempt;
    m_joinTimeout->stop();
    endProgress();
    VideoCallRtcEngineWrap::instance().tearDown();
    videocall::leaveScene();
}

void VideoCallModule::quit()
{
    returnHome();
}

void VideoCallModule::returnHome()
{
    VideoCallRtcEngineWrap::instance().tearDown();
    navigator()->go(QByteArrayLiteral("scene_select"));
    emit sigReturnHome();
}

} // namespace hux

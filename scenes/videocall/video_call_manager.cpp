/*
 * Builds the scene's pages and a pool of video tiles once, then moves the user between the
 * pre-call page, the main page and the share toolbar. Signals from the pages and from the media
 * controller end in handlers here, which read or update CallState, the state they share, and pass
 * the result on to the pages. setUp() must come first, because most handlers use the pages without
 * a null check. enterCall() and leaveCall() bracket a call, and closing the main page leads to
 * leaveCall(). Tile refreshes meet in refreshTiles(), whether called directly, through a queued
 * signal or through a posted event.
 */
#include "scenes/videocall/video_call_manager.h"

#include "json/untrusted_json.h"

#include "app/catalogue.h"
#include "engine/forward_event.h"
#include "scenes/videocall/call_signaling.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/share_button_bar.h"
#include "scenes/videocall/video_call_data.h"
#include "scenes/videocall/video_call_login_widget.h"
#include "scenes/videocall/video_call_main_page.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"
#include "scenes/videocall/video_call_setting.h"
#include "scenes/videocall/video_call_share_widget.h"
#include "scenes/videocall/video_call_video_widget.h"
#include "ui/common/toast.h"

#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTranslator>
#include <QtDebug>

#include <algorithm>
#include <utility>

namespace videocall {

namespace {

constexpr int kToastMs = 2000;
constexpr int kOk = 200;
// Distance from the bottom of the screen to the top edge of the toolbar, not to its bottom edge.
constexpr int kShareBarAboveBottom = 100;
// Exclusive bound: a loudest volume of 5 leaves nobody speaking, 6 makes that user the active
// speaker.
constexpr int kSpeakingThreshold = 5;

VideoCallRtcEngineWrap &controller()
{
    return VideoCallRtcEngineWrap::instance();
}

// Returns a pointer into CallState's vector, or null for an unknown uid. Adding or removing
// participants can invalidate it, so use it at once and do not keep it.
Participant *findParticipant(const std::string &uid)
{
    std::vector<Participant> &participants = CallState::instance().participants;
    const auto it = std::find_if(participants.begin(), participants.end(),
                                 [&](const Participant &p) { return p.user_id == uid; });
    return it == participants.end() ? nullptr : &*it;
}

// Codes of the reconnect reply after which the main page is closed. With other codes, 200 among
// them, the call simply goes on.
bool endsTheCall(int reconnectCode)
{
    return reconnectCode == 404 || reconnectCode == 419 || reconnectCode == 422;
}

void installCatalogue()
{
    // Owned by the application, installed for the rest of the run.
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (hux::loadCatalogue(*translator, QStringLiteral("videocall"), QStringLiteral(":/videocall_translations")))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

} // namespace

VideoCallManager &VideoCallManager::instance()
{
    // Created by the first call and destroyed during static destruction, after main() has
    // returned. That is why the widgets need the earlier release through the post routine.
    static VideoCallManager manager;
    return manager;
}

VideoCallManager::VideoCallManager() = default;

VideoCallManager::~VideoCallManager()
{
    // Normally empty already (releasePagesAtExit); widgets must not be
    // deleted once the application object is gone.
    if (QCoreApplication::instance())
        releasePages();
}

// Static because qAddPostRoutine takes a plain function pointer and cannot carry an object.
void VideoCallManager::releasePagesAtExit()
{
    instance().releasePages();
}

void VideoCallManager::releasePages()
{
    // Tiles first out of the views that hold them, or deleting a page would
    // delete pool tiles under their shared owners.
    for (const auto &tile : m_tiles)
        tile->setParent(nullptr);
    if (m_shareTile)
        m_shareTile->setParent(nullptr);
    // The data dialog is a child of the main page and goes with it; its QPointer then reads null,
    // as does m_currentPage. A second run of this method finds everything empty and does nothing,
    // so both the post routine and the destructor may call it.
    m_shareBar.reset();
    m_mainPage.reset();
    m_loginWidget.reset();
    m_tiles.clear();
    m_shareTile.reset();
}

// VideoCallModule::install() calls this at start-up and setUp() calls it again on first entry; the
// flag keeps a second translator from being installed.
void VideoCallManager::installTexts()
{
    if (m_textsInstalled)
        return;
    m_textsInstalled = true;
    installCatalogue();
}

void VideoCallManager::setUp()
{
    if (m_setUp)
        return;
    m_setUp = true;
    installTexts();

    m_loginWidget = std::make_unique<VideoCallLoginWidget>();
    m_mainPage = std::make_unique<VideoCallMainPage>();
    m_tiles.reserve(kUserTiles);
    for (int i = 0; i < kUserTiles; ++i)
        m_tiles.push_back(std::make_shared<VideoCallVideoWidget>());
    m_shareTile = std::make_shared<VideoCallVideoWidget>();
    // The page gets the same shared tiles that m_tiles holds, so index i means the same tile on
    // both sides.
    m_mainPage->setTiles(m_tiles, m_shareTile);

    // Post routines run at the start of the application object's destruction,
    // while widgets can still be deleted; this singleton itself dies later.
    qAddPostRoutine(&VideoCallManager::releasePagesAtExit);

    // Wired after the pages and tiles exist, since the connected handlers dereference m_mainPage,
    // m_loginWidget and m_shareTile unchecked.
    connectPages();
    connectController();
}

void VideoCallManager::connectPages()
{
    // Signal to signal: closing the pre-call page is passed on to VideoCallModule, which returns
    // to the home screen.
    connect(m_loginWidget.get(), &VideoCallLoginWidget::sigClose, this, &VideoCallManager::sigReturnMainPage);

    VideoCallMainPage *page = m_mainPage.get();
    connect(page, &VideoCallMainPage::sigClose, this, &VideoCallManager::leaveCall);
    connect(page, &VideoCallMainPage::sigShareButtonClicked, this, [this] { openSharePicker(nullptr); });
    connect(page, &VideoCallMainPage::sigCameraEnabled, this, &VideoCallManager::setLocalTileVideo);
    connect(page, &VideoCallMainPage::sigVideoCallSetting, this, [this] { openSettings(nullptr); });
    connect(page, &VideoCallMainPage::sigRealTimeDataClicked, this, &VideoCallManager::openDataDialog);
}

void VideoCallManager::connectController()
{
    VideoCallRtcEngineWrap *media = &controller();
    connect(media, &VideoCallRtcEngineWrap::sigUpdateAudio, this, &VideoCallManager::onMicrophoneChanged);
    connect(media, &VideoCallRtcEngineWrap::sigUpdateVideo, this, &VideoCallManager::onCameraChanged);
    connect(media, &VideoCallRtcEngineWrap::sigOnAudioVolumeUpdate, this, &VideoCallManager::onAudioVolumeUpdate);
    connect(media, &VideoCallRtcEngineWrap::sigOnRoomStateChanged, this, &VideoCallManager::onRoomStateChanged);
    connect(media, &VideoCallRtcEngineWrap::sigOnShareScreenStatusChanged, this,
            &VideoCallManager::onShareScreenStatusChanged);
    connect(media, &VideoCallRtcEngineWrap::sigUpdateInfo, this, &VideoCallManager::onStatisticsUpdated);
    // Queued, so that the refresh runs after the handler that changed the
    // list has finished.
    connect(media, &VideoCallRtcEngineWrap::sigUpdateMainPageData, this, &VideoCallManager::refreshTiles,
            Qt::QueuedConnection);
    // May also arrive when no local share is running; stopSharing() checks local_sharing for that
    // case.
    connect(media, &VideoCallRtcEngineWrap::sigShareSourceLost, this, &VideoCallManager::stopSharing);
}

// Receiving end of postTileRefresh(): a ForwardEvent is handled by dispatch(), and events it does
// not accept go to the base class.
void VideoCallManager::customEvent(QEvent *event)
{
    if (!ForwardEvent::dispatch(event))
        QObject::customEvent(event);
}

// ---- Pages ----------------------------------------------------------------------

void VideoCallManager::showLoginWidget()
{
    m_loginWidget->show();
    m_currentPage = m_loginWidget.get();
}

void VideoCallManager::showMainPage()
{
    const CallState &state = CallState::instance();
    m_mainPage->show();
    // The buttons are set from CallState on each showing, so they match the devices however the
    // page was left.
    m_mainPage->updateCameraButton(!state.camera_off);
    m_mainPage->updateMicButton(!state.mic_muted);
    m_currentPage = m_mainPage.get();

    const std::string &sharer = state.room_info.share_user_id;
    // Covers a remote user who is already recorded as sharing when the page appears. The local
    // user's own screen is not put into the share tile.
    if (!sharer.empty() && sharer != state.local_user_id) {
        if (const Participant *participant = findParticipant(sharer))
            fillShareTile(*participant);
    }
}

void VideoCallManager::refreshTiles()
{
    // A refresh requested while one is running is dropped, not queued, which stops recursion. The
    // page check covers requests before setUp() or after releasePages().
    if (m_refreshing || !m_mainPage)
        return;
    m_refreshing = true;
    m_mainPage->refreshVideoViews();
    m_refreshing = false;
}

void VideoCallManager::postTileRefresh()
{
    // postEvent takes ownership of the event, hence the plain new. The refresh runs once control
    // is back in the event loop, not inside the caller.
    QCoreApplication::postEvent(this, new ForwardEvent([this] { refreshTiles(); }));
}

void VideoCallManager::fillShareTile(const Participant &participant)
{
    m_shareTile->fillRemoteScreen(participant);
}

void VideoCallManager::setLocalTileVideo(bool on)
{
    const CallState &state = CallState::instance();
    const auto &participants = state.participants;
    const auto it = std::find_if(participants.begin(), participants.end(),
                                 [&](const Participant &p) { return p.user_id == state.local_user_id; });
    // When the user is not found this equals the participant count, and the test below rejects it.
    // A participant at position 12 or later has no tile in the pool of 12, so that is checked as
    // well.
    const auto position = static_cast<std::size_t>(it - participants.begin());
    if (it != participants.end() && position < m_tiles.size())
        m_tiles[position]->setHasVideo(on);
}

void VideoCallManager::openDataDialog()
{
    // Built on first use and then reused. Should the dialog have been deleted, the QPointer is
    // null and a new one is made.
    if (!m_dataDialog)
        m_dataDialog = new VideoCallData(m_mainPage.get());
    m_dataDialog->rebuildPanels();
    m_dataDialog->show();
}

VideoCallData *VideoCallManager::dataDialog() const
{
    return m_dataDialog.data();
}

void VideoCallManager::onStatisticsUpdated(const std::string &uid)
{
    // Statistics that arrive before the dialog was first opened are dropped here; openDataDialog()
    // rebuilds the panels when it opens.
    if (m_dataDialog)
        m_dataDialog->updateUserPanel(uid);
}

// ---- Entering and leaving a call ---------------------------------------------

void VideoCallManager::enterCall()
{
    m_inCall = true;
    // Armed for the length of one call: leaveCall() clears it, so a room closed afterwards finds
    // no action to run. The code is ignored, as the call ends the same way whatever it is.
    m_closeRoomAction = [this](int) {
        m_mainPage->forceClose();
        Toast::showTip(QObject::tr("minutes_meeting"), kToastMs);
    };
    // Prepared before it is shown, and the tiles are refreshed directly so that the page does not
    // wait for the next engine event.
    m_mainPage->prepareForCall();
    showMainPage();
    refreshTiles();
}

void VideoCallManager::onCloseRoom(int code)
{
    // A copy: the action ends the call, which clears the stored one.
    const CloseRoomAction action = m_closeRoomAction;
    if (action)
        action(code);
}

void VideoCallManager::leaveCall()
{
    m_closeRoomAction = nullptr;
    m_inCall = false;

    CallState &state = CallState::instance();
    // Must be tested before share_user_id is cleared below. Without the check for an empty id, two
    // empty strings would compare equal and a call in which nobody shares would count as a local
    // share.
    if (!state.local_user_id.empty() && state.room_info.share_user_id == state.local_user_id) {
        state.local_sharing = false;
        if (m_shareBar)
            m_shareBar->hide();
        controller().stopShareCompanion();
        controller().stopScreenShare();
    }

    state.room_info.share_user_id.clear();
    // The tiles go back to the pool, out of the page's layouts and without a user, ready for the
    // next call. They are emptied before the participants they show are removed.
    for (const auto &tile : m_tiles) {
        tile->setParent(nullptr);
        tile->clearUser();
    }
    m_shareTile->setParent(nullptr);
    m_shareTile->clearUser();
    state.participants.clear();

    controller().leaveRoom();
    showLoginWidget();
    // Over the page the user is back on, which is not the active window yet.
    if (m_mainPage->leftWithoutAnswer())
        Toast::showTimed(QObject::tr("leave_no_answer"), m_loginWidget.get(), kToastMs, false);
}

// ---- Engine events --------------------------------------------------------------

void VideoCallManager::onMicrophoneChanged()
{
    CallState &state = CallState::instance();
    const bool on = !state.mic_muted;
    if (Participant *self = findParticipant(state.local_user_id))
        self->mic_on = on;
    m_mainPage->updateMicButton(on);
    m_loginWidget->updateMicButton(on);
    // A hidden toolbar is skipped because showShareBar() sets both buttons again before showing
    // it.
    if (m_shareBar && m_shareBar->isVisible())
        m_shareBar->updateMicButton(on);
}

void VideoCallManager::onCameraChanged()
{
    CallState &state = CallState::instance();
    const bool on = !state.camera_off;
    if (Participant *self = findParticipant(state.local_user_id))
        self->camera_on = on;
    m_mainPage->updateCameraButton(on);
    m_loginWidget->updateCameraButton(on);
    if (m_shareBar && m_shareBar->isVisible())
        m_shareBar->updateCameraButton(on);
}

void VideoCallManager::onAudioVolumeUpdate()
{
    CallState &state = CallState::instance();
    // A copy, so that adding the local entries and sorting leave the remote list in CallState as
    // it was.
    std::vector<AudioVolumeInfoWrap> levels = state.remote_audio_levels;
    for (AudioVolumeInfoWrap local : state.local_audio_levels) {
        // The screen stream's sound is not the user speaking.
        if (local.stream_index != 0)
            continue;
        // Local entries are given the user's id here because the matching below goes by user_id.
        local.user_id = state.local_user_id;
        local.room_id = state.room_id;
        levels.push_back(std::move(local));
    }
    // Loudest first, and stable: at equal volume a remote entry stays ahead of the local one,
    // which was appended later. With remote A at 12 and B at 3 and the local user at 30, the order
    // is local, A, B and the local user becomes the active speaker.
    std::stable_sort(levels.begin(), levels.end(),
                     [](const AudioVolumeInfoWrap &a, const AudioVolumeInfoWrap &b) { return a.volume > b.volume; });

    // A user with more than one entry keeps the loudest, which comes first.
    std::vector<std::string> seen;
    // With entries A 40, B 20 and A 7, A is set to 40 and B to 20, and the last entry is skipped.
    for (const AudioVolumeInfoWrap &level : levels) {
        if (std::find(seen.begin(), seen.end(), level.user_id) != seen.end())
            continue;
        seen.push_back(level.user_id);
        if (Participant *participant = findParticipant(level.user_id))
            participant->volume = level.volume;
    }

    if (!levels.empty() && levels.front().volume > kSpeakingThreshold)
        state.active_speaker = levels.front().user_id;
    else
        state.active_speaker.clear();
    // Posted so that the tiles are redrawn after this handler has finished with the participants.
    postTileRefresh();
}

void VideoCallManager::onRoomStateChanged(const std::string &room_id, const std::string &uid, int state,
                                          const std::string &extra_info)
{
    const CallState &call = CallState::instance();
    // Events about another room or another user are ignored.
    if (room_id != call.room_info.room_id || uid != call.local_user_id)
        return;
    const QJsonObject extra = merisk::parseUntrustedDocument(QByteArray::fromStdString(extra_info)).object();
    // Missing or non-numeric values read as 0, so extra info without a join type ends at the test
    // below and starts no reconnect.
    const int joinType = extra.value(QStringLiteral("join_type")).toInt();
    if (state != 0 || joinType != 1)
        return;

    // The engine rejoined by itself; the app server decides whether the
    // call may go on.
    videocallReconnect([this](int code) {
        // The user may have left before the reply comes, so m_inCall is checked at that moment and
        // not when the request is sent.
        if (endsTheCall(code) && m_inCall)
            m_mainPage->forceClose();
    });
}

void VideoCallManager::onShareScreenStatusChanged(const std::string &uid, bool isSharing)
{
    CallState &state = CallState::instance();
    // The local user's share is handled by openSharePicker() and stopSharing() instead.
    if (uid == state.local_user_id)
        return;
    Participant *participant = findParticipant(uid);
    if (!participant)
        return;

    participant->sharing = isSharing;
    state.room_info.share_user_id = isSharing ? uid : std::string();
    // The layout change fills the tiles, the share tile's view included.
    const Participant sharer = *participant;
    // Works from a copy taken after the flag was set, so the share tile gets the new sharing state
    // even if the layout change touches the participant list.
    m_mainPage->setLayoutMode(isSharing ? 1 : 0);
    fillShareTile(sharer);
}

// ---- Sharing and settings ----------------------------------------------------------

void VideoCallManager::openSharePicker(QWidget *parent)
{
    VideoCallShareWidget picker(parent);
    // Cancelling leaves a share that is already running as it is, which matters when the picker
    // was opened again from the toolbar.
    if (picker.exec() != QDialog::Accepted)
        return;
    CallState::instance().local_sharing = true;
    m_mainPage->hide();
    showShareBar();
}

void VideoCallManager::showShareBar()
{
    // Built and connected once, then kept hidden between shares, so the signals are not connected
    // twice.
    if (!m_shareBar) {
        m_shareBar = std::make_unique<ShareButtonBar>();
        connect(m_shareBar.get(), &ShareButtonBar::sigShareStateChanged, this, [this](bool is_share) {
            if (is_share)
                openSharePicker(m_currentPage);
            else
                stopSharing();
        });
        connect(m_shareBar.get(), &ShareButtonBar::sigOpenSetting, this, [this] { openSettings(nullptr); });
    }
    const CallState &state = CallState::instance();
    m_shareBar->updateCameraButton(!state.camera_off);
    m_shareBar->updateMicButton(!state.mic_muted);
    m_shareBar->show();
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QSize area = screen->geometry().size();
        // Centred horizontally: on a 1920 by 1080 screen a bar 400 wide goes to x = 760, y = 980.
        m_shareBar->move((area.width() - m_shareBar->width()) / 2, area.height() - kShareBarAboveBottom);
    }
}

void VideoCallManager::stopSharing()
{
    CallState &state = CallState::instance();
    // A source lost after the share already ended must not end someone
    // else's share on the server or bring back a page of a finished call.
    if (!state.local_sharing)
        return;
    // Cleared before anything else, so a second stop request, such as a lost source after the
    // button was pressed, returns at the check above.
    state.local_sharing = false;
    state.room_info.share_user_id.clear();
    showMainPage();
    if (m_shareBar)
        m_shareBar->hide();
    // The local share ends without waiting for the reply; a failure is only logged. The callback
    // captures nothing, so it does not depend on the manager's state when it runs.
    videocallEndShareScreen([](int code) {
        if (code != kOk)
            qWarning().noquote() << QStringLiteral("failed to stop screen sharing, error = %1").arg(code);
    });
    controller().stopShareCompanion();
    controller().stopScreenShare();
}

void VideoCallManager::openSettings(QWidget *parent)
{
    VideoCallSetting dialog(parent);
    dialog.loadFromCallState();
    if (dialog.exec() != QDialog::Accepted)
        return;
    const CallState &state = CallState::instance();
    // Read from CallState after the dialog has been accepted, so the engine gets the values that
    // stand there at that point.
    controller().setVideoEncoderConfig(
        VideoEncoderSettings{state.resolution.width, state.resolution.height, state.frame_rate, state.max_bitrate});
    controller().setAudioProfile(state.audio_quality);
    controller().setMirror(state.mirror != 0);
    // A main page hidden behind the share toolbar, or not built yet, is left alone.
    if (m_mainPage && m_mainPage->isVisible())
        m_mainPage->setGlobalMuteKeyEnabled(state.global_mute_key);
}

} // namespace videocall

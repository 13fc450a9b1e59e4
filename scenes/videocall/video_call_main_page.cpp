/*
 * Runs the window of a running call: it turns clicks, keys and timer ticks into media controller
 * calls and CallState changes, and draws the result back onto buttons, clock and tiles. The tile
 * pool must arrive through setTiles() first; prepareForCall() then seeds settings, clock and
 * layout from CallState, and later list changes come in through refreshVideoViews(). Shortcuts and
 * the global mute key click the same buttons as the mouse, so one handler decides for all of them.
 * Closing passes through closeEvent(), which asks first unless forceClose() has set its flag, and
 * then stops the clock and frees the global key.
 */
#include "scenes/videocall/video_call_main_page.h"

#include "ui_video_call_main_page.h"

#include "scenes/videocall/call_state.h"
#include "scenes/videocall/focus_video_view.h"
#include "scenes/videocall/global_mute_key.h"
#include "scenes/videocall/normal_video_view.h"
#include "scenes/videocall/video_call_quit_dlg.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"
#include "scenes/videocall/video_call_video_widget.h"
#include "ui/common/popup_arrow_widget.h"
#include "ui/common/toast.h"

#include <QCloseEvent>
#include <QIcon>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

using videocall::CallState;
using videocall::Participant;

namespace {

constexpr int kToastMs = 2000;
// The layout modes double as page indexes of the stacked widget, so a mode can be handed straight
// to setCurrentIndex().
constexpr int kGrid = 0;
constexpr int kFocus = 1;

const char kArrowStyle[] = "QPushButton { background: transparent; border: none; border-radius: 2px; }"
                           "QPushButton:hover { background: rgba(255, 255, 255, 0.1); }";
const char kPopupContentStyle[] =
    "QRadioButton { color: #FFFFFF; font-family: 'Microsoft YaHei'; font-size: 12px; background: transparent; }"
    "QRadioButton::indicator { width: 12px; height: 12px; }"
    "QRadioButton::indicator:checked { image: url(:/img/videocall_radio_button_checked); }"
    "QRadioButton::indicator:unchecked { image: url(:/img/videocall_radio_button_unchecked); }";

const char kDownArrow[] = ":img/videocall_down_arrow";
const char kUpArrow[] = ":img/videocall_up_arrow";

VideoCallRtcEngineWrap &controller()
{
    return VideoCallRtcEngineWrap::instance();
}

// The key is looked up at run time in QObject's translation context, the same one the
// QObject::tr() calls elsewhere in these functions use.
void tip(const char *key)
{
    Toast::showTip(QObject::tr(key), kToastMs);
}

QIcon icon(const char *path)
{
    return QIcon(QString::fromLatin1(path));
}

// The screen encoder a call starts with while clarity is preferred.
const VideoEncoderSettings kCallStartEncoder{1280, 720, 15, -1};
// The value of CallState::share_preference that selects fluency. prepareForCall() treats every
// other value as clarity.
constexpr int kFluencyPreference = 1;
// Same size and frame rate as kCallStartEncoder, but with 64 instead of -1 in the last field, the
// position where prepareForCall() passes max_bitrate for the camera. It applies once clarity is
// picked in the pop-up during a call.
const VideoEncoderSettings kClarityFirst{1280, 720, 15, 64};
const VideoEncoderSettings kFluencyFirst{640, 360, 15, 64};

} // namespace

namespace videocall {

QString displayedRoomId(const std::string &room_id)
{
    // The first match counts, wherever it stands, and everything up to its end is dropped:
    // "call_42" gives "42", and "call_call_7" gives "call_7". An ID without the prefix is shown
    // whole.
    static const std::string prefix = "call_";
    const std::string::size_type at = room_id.find(prefix);
    if (at == std::string::npos)
        return QString::fromStdString(room_id);
    return QString::fromStdString(room_id.substr(at + prefix.size()));
}

QString formatCallClock(int64_t seconds)
{
    // Both parts are padded to two digits but the minutes may grow wider: 75 gives "01:15". The
    // casts make the arguments match %lld on platforms where int64_t is another type.
    return QString::asprintf("%02lld:%02lld", static_cast<long long>(seconds / 60),
                             static_cast<long long>(seconds % 60));
}

} // namespace videocall

// Builds and wires the widgets without reading CallState; the icons set here are placeholders
// until prepareForCall() shows the real state of a call.
VideoCallMainPage::VideoCallMainPage(QWidget *parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::VideoCallMainPage>()),
      m_leaveAnswerTimeoutMs(VideoCallQuitDlg::kAnswerTimeoutMs)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_StyledBackground);

    m_normalView = new NormalVideoView(ui->stackedWidget);
    m_focusView = new FocusVideoView(ui->stackedWidget);
    // addWidget() appends, so the order of these two lines is what gives the grid index kGrid and
    // the focus view index kFocus. Swapping them would make setLayoutMode() show the wrong view.
    ui->stackedWidget->addWidget(m_normalView);
    ui->stackedWidget->addWidget(m_focusView);
    ui->stackedWidget->setContentsMargins(0, 0, 0, 0);

    m_clock = new QTimer(this);
    m_clock->setObjectName(QStringLiteral("clock_timer"));
    m_clock->setInterval(kClockIntervalMs);

    ui->dataBtn->setIcon(icon(":/img/videocall_real_time_data"));
    ui->shareBtn->setIcon(icon(":/img/videocall_share"));
    ui->settingBtn->setIcon(icon(":/img/videocall_setting"));
    ui->endCallBtn->setIcon(icon(":/img/videocall_end_call"));
    updateCameraButton(false);
    updateMicButton(false);
    ui->beautyBtn->setIcon(icon(":/img/videocall_beauty_off"));

    m_cameraArrow = addArrow(ui->cameraBtn, "btn_camera_arrow");
    m_micArrow = addArrow(ui->micBtn, "btn_mic_arrow");
    m_shareArrow = addArrow(ui->shareBtn, "btn_share_arrow");

    connect(m_clock, &QTimer::timeout, this, &VideoCallMainPage::onClockTick);
    // Ending the call is an ordinary close, so this button, its shortcut and the window's own
    // close button all meet the same question in closeEvent().
    connect(ui->endCallBtn, &QToolButton::clicked, this, &QWidget::close);
    connect(ui->shareBtn, &QToolButton::clicked, this, &VideoCallMainPage::onShareClicked);
    connect(ui->settingBtn, &QToolButton::clicked, this, &VideoCallMainPage::sigVideoCallSetting);
    connect(ui->dataBtn, &QToolButton::clicked, this, &VideoCallMainPage::sigRealTimeDataClicked);
    connect(ui->micBtn, &QToolButton::clicked, this, &VideoCallMainPage::onMicClicked);
    connect(ui->cameraBtn, &QToolButton::clicked, this, &VideoCallMainPage::onCameraClicked);
    connect(ui->beautyBtn, &QToolButton::clicked, this, [this] { setBeautyEnabled(!m_beautyOn); });
    connect(m_cameraArrow, &QPushButton::clicked, this, &VideoCallMainPage::openCameraList);
    connect(m_micArrow, &QPushButton::clicked, this, &VideoCallMainPage::openMicrophoneList);
    connect(m_shareArrow, &QPushButton::clicked, this, &VideoCallMainPage::openSharePreference);

    m_cameraArrow->setAccessibleName(QObject::tr("choose_camera"));
    m_micArrow->setAccessibleName(QObject::tr("choose_microphone"));
    m_shareArrow->setAccessibleName(QObject::tr("sharing_preference"));
    // The arrows are children of their buttons and were made last; each
    // follows its own button.
    const QList<QWidget *> order{ui->cameraBtn, m_cameraArrow, ui->micBtn,     m_micArrow,     ui->dataBtn,
                                 ui->shareBtn,  m_shareArrow,  ui->beautyBtn, ui->settingBtn, ui->endCallBtn};
    // setTabOrder() links one pair at a time, so the chain has to be built from front to back:
    // camera, camera arrow, microphone and so on.
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    // Has to follow setupUi(), because the tool tips are put together from the buttons' texts.
    addShortcuts();

    m_globalMuteKey = new GlobalMuteKey(this);
    // A click, refused where the button would refuse it.
    connect(m_globalMuteKey, &GlobalMuteKey::activated, ui->micBtn, &QAbstractButton::click);
}

void VideoCallMainPage::addShortcuts()
{
    // Microphone and camera as the best-known clients have them; none of
    // them is a text-editing key, and the page has no text field anyway.
    const struct {
        QToolButton *button;
        const char *keys;
    } bar[] = {
        {ui->micBtn, kMicrophoneKeys},  {ui->cameraBtn, kCameraKeys},    {ui->shareBtn, kShareKeys},
        {ui->dataBtn, kStatisticsKeys}, {ui->settingBtn, kSettingsKeys}, {ui->endCallBtn, kLeaveKeys},
    };
    for (const auto &entry : bar) {
        // Parsed as portable text so that the constants mean the same on every platform; the tool
        // tip below uses the native form, which on macOS shows "Ctrl+D" with the Command symbol.
        const QKeySequence keys(QString::fromLatin1(entry.keys), QKeySequence::PortableText);
        auto *shortcut = new QShortcut(keys, this);
        // The key works while this page's window is the active one. Reaching the microphone from
        // other programs is the job of m_globalMuteKey.
        shortcut->setContext(Qt::WindowShortcut);
        // A click, so that whatever refuses the click (a disabled button, a
        // missing device, another user's share) refuses the key as well.
        connect(shortcut, &QShortcut::activated, entry.button, &QAbstractButton::click);
        entry.button->setToolTip(
            QObject::tr("button_with_shortcut").arg(entry.button->text(), keys.toString(QKeySequence::NativeText)));
    }
}

// Defined here, where the generated Ui class is complete; the unique_ptr in the header could not
// delete a type that is only forward-declared.
VideoCallMainPage::~VideoCallMainPage() = default;

// Makes the arrow a child of its button, so it moves and hides with it. The arrow is a button of
// its own and takes its own clicks, which is how the pop-up opens without toggling the device.
QPushButton *VideoCallMainPage::addArrow(QToolButton *button, const char *name)
{
    auto *arrow = new QPushButton(button);
    arrow->setObjectName(QString::fromLatin1(name));
    arrow->setFixedSize(16, 16);
    arrow->setIcon(icon(kDownArrow));
    arrow->setIconSize(QSize(12, 12));
    arrow->setStyleSheet(QString::fromLatin1(kArrowStyle));
    arrow->setCursor(Qt::PointingHandCursor);
    // Placed once from the button's present width, and not moved again here if the button is
    // resized later. On a button 80 wide the 16-pixel arrow starts at x = 55 and leaves 9 pixels
    // free on its right.
    arrow->move(button->width() - 25, 8);
    return arrow;
}

void VideoCallMainPage::setTiles(const TilePool &tiles, const std::shared_ptr<VideoCallVideoWidget> &shareTile)
{
    // The page keeps the pool for filling while the views lay out the same shared tiles. Until
    // this has run the pool is empty and refreshVideoViews() fills nobody.
    m_tiles = tiles;
    m_normalView->setTiles(tiles);
    m_focusView->setTiles(tiles, shareTile);
}

void VideoCallMainPage::setClockIntervalMs(int ms)
{
    // On a running QTimer this restarts the wait with the new interval, so it can also be used in
    // the middle of a call.
    m_clock->setInterval(ms);
}

// ---- Operations for the page manager ----------------------------------------

void VideoCallMainPage::prepareForCall()
{
    const CallState &state = CallState::instance();
    // The call starts with the settings the user confirmed last in this
    // scene (the defaults until then; closing the pre-call page restores
    // them), so that the settings dialog and the pop-ups show what is in
    // effect rather than what was chosen for an earlier call.
    controller().setVideoEncoderConfig(
        VideoEncoderSettings{state.resolution.width, state.resolution.height, state.frame_rate, state.max_bitrate});
    controller().setScreenEncoderConfig(state.share_preference == kFluencyPreference ? kFluencyFirst
                                                                                     : kCallStartEncoder);
    controller().setAudioProfile(state.audio_quality);
    controller().setMirror(state.mirror != 0);

    // The state stores "off" and "muted" while the buttons take "on", hence the negations. These
    // calls change the display and leave the devices alone.
    updateCameraButton(!state.camera_off);
    updateMicButton(!state.mic_muted);
    // Each call begins with the effect on, whatever the user chose in the previous one.
    setBeautyEnabled(true);

    // Counting continues from the room's age rather than from the moment of joining: with a
    // duration of 300 the first tick shows "05:01". The time limit and its warnings are measured
    // on the same scale.
    m_elapsed = state.room_info.duration;
    m_countingDown = false;
    // Reset together with m_countingDown. showClock() touches the style only when that flag
    // changes, so clearing one without the other could carry the red of an earlier call into this
    // one.
    ui->lbl_time->setStyleSheet(QString());
    ui->lbl_room_id->setText(videocall::displayedRoomId(state.room_id));
    ui->lbl_time->setText(QStringLiteral("00:00"));
    m_clock->start();

    m_normalView->resetView();
    m_focusView->resetView();
    ui->stackedWidget->setCurrentIndex(kGrid);
    // Must be set before the refresh below, which picks the view to lay out by m_layoutMode; a
    // call that ended in focus mode would otherwise update the hidden view.
    m_layoutMode = kGrid;
    refreshVideoViews();
    m_normalView->setUserCount(static_cast<int>(CallState::instance().participants.size()), true);

    // Cleared here and not at the end of a close, so the flag stays set after a forced close.
    // Without this line the next call would end without asking.
    m_forceClosing = false;
    setGlobalMuteKeyEnabled(state.global_mute_key);
}

void VideoCallMainPage::refreshVideoViews()
{
    const CallState &state = CallState::instance();
    // A copy: filling a tile calls into the engine, and nothing here may be
    // disturbed by a change of the list meanwhile.
    const std::vector<Participant> participants = state.participants;
    // Entries after the last tile get none.
    const std::size_t filled = std::min(participants.size(), m_tiles.size());
    for (std::size_t j = 0; j < filled; ++j) {
        // The local user is recognised by ID, not by position, so the order of the list decides
        // which tile shows them.
        if (participants[j].user_id == state.local_user_id)
            m_tiles[j]->fillLocalUser(participants[j]);
        else
            m_tiles[j]->fillRemoteUser(participants[j]);
    }

    const std::string &sharer = state.room_info.share_user_id;
    // Either sign is enough: the local flag, or the room naming this user as sharer. The test for
    // an empty name keeps "nobody shares" from matching a local ID that is still empty.
    const bool localShares = state.local_sharing || (!sharer.empty() && sharer == state.local_user_id);
    ui->shareBtn->setAccessibleDescription(localShares      ? QObject::tr("you_are_sharing")
                                           : sharer.empty() ? QObject::tr("nobody_is_sharing")
                                                            : QObject::tr("someone_else_is_sharing"));

    const int count = static_cast<int>(participants.size());
    if (m_layoutMode == kFocus)
        m_focusView->showTiles(count);
    else
        m_normalView->setUserCount(count, false);
}

void VideoCallMainPage::setLayoutMode(int mode)
{
    // The mode is used as a page index unchecked, so callers must pass 0 or 1. It is stored before
    // the refresh because the refresh lays out whichever view the stored mode names.
    ui->stackedWidget->setCurrentIndex(mode);
    m_layoutMode = mode;
    refreshVideoViews();
    if (mode == kGrid)
        m_normalView->setUserCount(static_cast<int>(CallState::instance().participants.size()), true);
}

void VideoCallMainPage::updateCameraButton(bool on)
{
    ui->cameraBtn->setIcon(icon(on ? ":/img/videocall_camera_on" : ":/img/videocall_camera_off"));
    // The icon alone tells the state; a screen reader says it.
    ui->cameraBtn->setAccessibleDescription(QObject::tr(on ? "camera_is_on" : "camera_is_off"));
}

void VideoCallMainPage::updateMicButton(bool on)
{
    ui->micBtn->setIcon(icon(on ? ":/img/videocall_mic_on" : ":/img/videocall_mic_off"));
    ui->micBtn->setAccessibleDescription(QObject::tr(on ? "microphone_is_on" : "microphone_is_muted"));
}

void VideoCallMainPage::setBeautyEnabled(bool on)
{
    // The flag is what the beauty button inverts on its next click, so flag, engine and icon are
    // changed together here and nowhere else.
    m_beautyOn = on;
    controller().setBeauty(on);
    ui->beautyBtn->setIcon(icon(on ? ":/img/videocall_beauty" : ":/img/videocall_beauty_off"));
}

void VideoCallMainPage::setGlobalMuteKeyEnabled(bool on)
{
    if (!on) {
        m_globalMuteKey->release();
        return;
    }
    // Lets the method be called again with the same value, for instance when settings are
    // confirmed during a call, without grabbing a key this page already holds.
    if (m_globalMuteKey->isGrabbed())
        return;
    const QKeySequence keys(QString::fromLatin1(kGlobalMuteKeys), QKeySequence::PortableText);
    // A failed grab is reported and otherwise leaves the call as it is; the button and the window
    // shortcut still switch the microphone.
    switch (m_globalMuteKey->grab(keys)) {
    case GlobalMuteKey::Grab::Grabbed:
        break;
    case GlobalMuteKey::Grab::Taken:
        Toast::showError(QObject::tr("global_mute_key_taken").arg(keys.toString(QKeySequence::NativeText)),
                         kToastMs);
        break;
    case GlobalMuteKey::Grab::Unavailable:
        Toast::showError(QObject::tr("global_mute_key_unavailable"), kToastMs);
        break;
    }
}

bool VideoCallMainPage::globalMuteKeyGrabbed() const
{
    return m_globalMuteKey->isGrabbed();
}

void VideoCallMainPage::forceClose()
{
    // Set before the dialog is rejected: reject() makes exec() return inside closeEvent(), which
    // then tells a forced end from a user's "no" by this flag alone.
    m_forceClosing = true;
    // Asked while the leave question is open: that question is moot now, and
    // the close already under way finishes as forced.
    if (m_quitDialog) {
        m_quitDialog->reject();
        return;
    }
    close();
}

void VideoCallMainPage::closeEvent(QCloseEvent *event)
{
    // Describes the latest close only, so it starts from false; a forced close leaves it that way.
    m_leftWithoutAnswer = false;
    if (!m_forceClosing) {
        // The dialog lives on the stack and exec() runs its own event loop, so timers, engine
        // events and even forceClose() can run before the next line. m_quitDialog is how
        // forceClose() finds the open dialog.
        VideoCallQuitDlg dialog(nullptr, m_leaveAnswerTimeoutMs);
        m_quitDialog = &dialog;
        // Centres the parentless dialog over the page in screen coordinates. A page of 1000 x 600
        // at (100, 100) and a dialog of 400 x 200 give (400, 300).
        dialog.move(pos() + QPoint((width() - dialog.width()) / 2, (height() - dialog.height()) / 2));
        const bool confirmed = dialog.exec() == QDialog::Accepted;
        m_quitDialog.clear();
        // A refusal keeps the call running, with clock and global key untouched. If forceClose()
        // caused the rejection, the flag is set and the close goes on.
        if (!confirmed && !m_forceClosing) {
            event->ignore();
            return;
        }
        m_leftWithoutAnswer = confirmed && dialog.unanswered();
    }
    // Reached by confirmed and forced closes alike. The clock and the system-wide key are let go
    // before the signal, so its receivers find the page already at rest.
    m_clock->stop();
    m_globalMuteKey->release();
    event->accept();
    emit sigClose();
}

// ---- Control bar ----------------------------------------------------------------

void VideoCallMainPage::onClockTick()
{
    ++m_elapsed;
    // The limit is 1200 s, so the warnings fall at 900 and 1140 elapsed seconds. They need an
    // exact match: a call joined at 900 has its first tick at 901, with 299 left, and skips the
    // first warning.
    const int64_t left = kRoomTimeLimitSecs - m_elapsed;
    // The clock only moves forward, so each warning shows once per call; a
    // call joined after a mark gets no warning for it (its text would be
    // wrong by then).
    if (left == kFirstWarningSecs)
        tip("call_ends_in_five_minutes");
    else if (left == kLastWarningSecs)
        tip("call_ends_in_one_minute");
    showClock();
}

void VideoCallMainPage::showClock()
{
    const int64_t left = kRoomTimeLimitSecs - m_elapsed;
    // Past the limit the server's close notice is what ends the call; until
    // it comes (a server may allow longer) the clock counts up again.
    const bool countDown = left >= 0 && left <= kLastWarningSecs;
    // The style sheet is replaced only when the mode flips, which spares Qt restyling the label on
    // each tick.
    if (countDown != m_countingDown) {
        m_countingDown = countDown;
        ui->lbl_time->setStyleSheet(countDown ? QStringLiteral("color: #F53F3F;") : QString());
    }
    ui->lbl_time->setText(videocall::formatCallClock(countDown ? left : m_elapsed));
}

void VideoCallMainPage::onCameraClicked()
{
    CallState &state = CallState::instance();
    // The click inverts the stored state. Only switching on needs a camera, so switching off works
    // even after the last device was unplugged.
    const bool switchOn = state.camera_off;
    if (switchOn) {
        std::vector<DeviceInfo> cameras;
        controller().getVideoCaptureDevices(cameras);
        if (cameras.empty()) {
            tip("camera_permission_disabled");
            return;
        }
    }
    updateCameraButton(switchOn);
    controller().muteLocalVideo(!switchOn);
    controller().enableVideoCapture(switchOn);
    // Written before the signal goes out, so that whoever receives it already reads the new state
    // from CallState.
    state.camera_off = !switchOn;
    emit sigCameraEnabled(switchOn);
}

void VideoCallMainPage::onMicClicked()
{
    CallState &state = CallState::instance();
    const bool switchOn = state.mic_muted;
    // Checked before anything changes: a refused click leaves icon, engine and state agreeing that
    // the microphone is muted.
    if (switchOn && !controller().hasUsableAudioInput()) {
        tip("microphone_permission_disabled");
        return;
    }
    updateMicButton(switchOn);
    controller().muteLocalAudio(!switchOn);
    controller().enableAudioCapture(switchOn);
    state.mic_muted = !switchOn;
}

void VideoCallMainPage::onShareClicked()
{
    const CallState &state = CallState::instance();
    const std::string &sharer = state.room_info.share_user_id;
    // Another user's share blocks the button. An empty sharer or the user's own ID passes, so the
    // same signal covers both starting and an already running own share; its receiver has to tell
    // them apart.
    if (!sharer.empty() && sharer != state.local_user_id) {
        tip("grab_sharing");
        return;
    }
    emit sigShareButtonClicked();
}

// ---- Pop-ups ----------------------------------------------------------------------

PopupArrowWidget *VideoCallMainPage::makePopup(QPushButton *arrow, QToolButton *button, QWidget **content)
{
    // Common frame of the three pop-ups: it returns the pop-up and hands back the body through
    // content, already with a layout, for the caller to fill. The pop-up is a child of the arrow
    // it opens from.
    auto *popup = new PopupArrowWidget(arrow);
    auto *body = new QWidget(popup);
    body->setStyleSheet(QString::fromLatin1(kPopupContentStyle));
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);
    popup->setContent(body);

    connect(popup, &PopupArrowWidget::widgetVisiblilityChanged, arrow, [arrow, button](bool visible) {
        arrow->setIcon(icon(visible ? kUpArrow : kDownArrow));
        button->update();
    });
    *content = body;
    return popup;
}

namespace {

// One radio button per device, the one in use checked; a press switches to
// the device at that position. The list closes itself when the devices
// change under it, since its positions would no longer match the engine's.
template <typename Signal>
void fillDeviceList(PopupArrowWidget *popup, QWidget *content, const std::vector<DeviceInfo> &devices, int current,
                    void (*choose)(int), Signal devicesChanged)
{
    for (std::size_t i = 0; i < devices.size(); ++i) {
        auto *button = new QRadioButton(deviceDisplayName(devices[i]), content);
        // The position in the list is the device's index, so nothing is checked if current matches
        // none. Radio buttons with the same parent exclude each other, so a press also clears the
        // previous choice.
        button->setChecked(static_cast<int>(i) == current);
        content->layout()->addWidget(button);
        const int index = static_cast<int>(i);
        QObject::connect(button, &QRadioButton::clicked, button, [button, index, choose] {
            button->setChecked(true);
            choose(index);
        });
    }
    // The signal is a parameter because cameras and microphones report changes separately. With
    // the pop-up as context, the connection ends when the pop-up is destroyed.
    QObject::connect(&controller(), devicesChanged, popup, [popup] {
        popup->setParent(nullptr);
        popup->close();
    });
}

void showAbove(PopupArrowWidget *popup)
{
    // Shown first because Qt settles a widget's size when it is shown, and a place above the
    // parent depends on the height.
    popup->show();
    popup->placeAboveParent();
}

} // namespace

void VideoCallMainPage::openCameraList()
{
    QWidget *content = nullptr;
    PopupArrowWidget *popup = makePopup(m_cameraArrow, ui->cameraBtn, &content);
    popup->setObjectName(QStringLiteral("camera_list"));
    std::vector<DeviceInfo> cameras;
    // The devices are read afresh at each opening, so the positions match the engine's list at
    // that moment.
    controller().getVideoCaptureDevices(cameras);
    fillDeviceList(popup, content, cameras, controller().currentVideoCaptureIndex(),
                   [](int i) { controller().setVideoCaptureDevice(i); },
                   &VideoCallRtcEngineWrap::sigUpdateVideoDevices);
    showAbove(popup);
}

void VideoCallMainPage::openMicrophoneList()
{
    QWidget *content = nullptr;
    PopupArrowWidget *popup = makePopup(m_micArrow, ui->micBtn, &content);
    popup->setObjectName(QStringLiteral("microphone_list"));
    std::vector<DeviceInfo> microphones;
    controller().getAudioInputDevices(microphones);
    fillDeviceList(popup, content, microphones, controller().currentAudioInputIndex(),
                   [](int i) { controller().setAudioInputDevice(i); },
                   &VideoCallRtcEngineWrap::sigUpdateAudioDevices);
    showAbove(popup);
}

void VideoCallMainPage::openSharePreference()
{
    QWidget *content = nullptr;
    PopupArrowWidget *popup = makePopup(m_shareArrow, ui->shareBtn, &content);
    popup->setObjectName(QStringLiteral("share_preference"));
    const int preference = CallState::instance().share_preference;

    auto *clarity = new QRadioButton(QObject::tr("clarity_priority"), content);
    clarity->setObjectName(QStringLiteral("clarity_priority"));
    clarity->setChecked(preference == 0);
    auto *fluency = new QRadioButton(QObject::tr("fluency_priority"), content);
    fluency->setObjectName(QStringLiteral("fluency_priority"));
    fluency->setChecked(preference == 1);
    content->layout()->addWidget(clarity);
    content->layout()->addWidget(fluency);

    // A choice reaches the encoder at once and is also stored, so the next opening checks the
    // right button and prepareForCall() starts the next call from it.
    connect(clarity, &QRadioButton::clicked, clarity, [] {
        controller().setScreenEncoderConfig(kClarityFirst);
        CallState::instance().share_preference = 0;
    });
    connect(fluency, &QRadioButton::clicked, fluency, [] {
        controller().setScreenEncoderConfig(kFluencyFirst);
        CallState::instance().share_preference = 1;
    });
    showAbove(popup);
}

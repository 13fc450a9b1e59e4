#include "scenes/videocall/video_call_login_widget.h"

#include "ui_video_call_login_widget.h"

#include "engine/rtc_engine_wrap.h"
#include "scenes/videocall/call_signaling.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/video_call_input_rules.h"
#include "scenes/videocall/video_call_manager.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"
#include "ui/common/toast.h"

#include <QCloseEvent>
#include <QIcon>
#include <QPointer>
#include <QShowEvent>
#include <QTimer>
#include <QtDebug>

#include <vector>

using videocall::CallState;

namespace {

constexpr int kToastMs = 2000;
constexpr int kOk = 200;

const char kFieldErrorStyle[] =
    "font-family : 'Microsoft YaHei UI';font-size : 14px;padding-left : 16px;color : #fff;"
    "background : #1C222D;border : 1px solid #F53F3F;border-radius : 8px;";

VideoCallRtcEngineWrap &controller()
{
    return VideoCallRtcEngineWrap::instance();
}

bool hasCamera()
{
    std::vector<DeviceInfo> cameras;
    controller().getVideoCaptureDevices(cameras);
    return !cameras.empty();
}

void tip(const char *key)
{
    Toast::showTip(QObject::tr(key), kToastMs);
}

QTimer *makeSingleShot(QObject *owner, int ms)
{
    auto *timer = new QTimer(owner);
    timer->setSingleShot(true);
    timer->setInterval(ms);
    return timer;
}

} // namespace

VideoCallLoginWidget::VideoCallLoginWidget(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::VideoCallLoginWidget>())
{
    ui->setupUi(this);

    // One timer per field: a second cut within the two seconds restarts the
    // wait instead of letting the first cut's timer clear the newer hint.
    m_roomIdHintTimer = makeSingleShot(this, kHintMs);
    m_userNameHintTimer = makeSingleShot(this, kHintMs);
    m_replyTimer = makeSingleShot(this, kReplyTimeoutMs);
    connect(m_roomIdHintTimer, &QTimer::timeout, this, &VideoCallLoginWidget::clearRoomIdHint);
    connect(m_userNameHintTimer, &QTimer::timeout, this, &VideoCallLoginWidget::clearUserNameHint);
    connect(m_replyTimer, &QTimer::timeout, this, &VideoCallLoginWidget::onReplyTimeout);

    // textChanged, not textEdited: putting a cut text back must run the
    // check again, and so must the name filled in when the page shows.
    connect(ui->edt_room_id, &QLineEdit::textChanged, this, &VideoCallLoginWidget::onRoomIdChanged);
    connect(ui->edt_user_name, &QLineEdit::textChanged, this, &VideoCallLoginWidget::onUserNameChanged);
    connect(ui->cameraBtn, &QPushButton::clicked, this, &VideoCallLoginWidget::onCameraClicked);
    connect(ui->micBtn, &QPushButton::clicked, this, &VideoCallLoginWidget::onMicClicked);

    ui->edt_room_id->setAccessibleName(QObject::tr("room_id_field"));
    ui->edt_user_name->setAccessibleName(QObject::tr("user_name"));
    ui->cameraBtn->setAccessibleName(QObject::tr("camera"));
    ui->micBtn->setAccessibleName(QObject::tr("microphone"));
    connect(ui->btn_login, &QPushButton::clicked, this, &VideoCallLoginWidget::onStartClicked);

    updateCameraButton(true);
    updateMicButton(true);
    ui->btn_login->setEnabled(false);
}

VideoCallLoginWidget::~VideoCallLoginWidget() = default;

void VideoCallLoginWidget::setHintIntervalMs(int ms)
{
    m_roomIdHintTimer->setInterval(ms);
    m_userNameHintTimer->setInterval(ms);
}

void VideoCallLoginWidget::setReplyTimeoutMs(int ms)
{
    m_replyTimer->setInterval(ms);
}

void VideoCallLoginWidget::updateCameraButton(bool on)
{
    ui->cameraBtn->setIcon(QIcon(on ? QStringLiteral(":/img/videocall_camera_on")
                                    : QStringLiteral(":/img/videocall_camera_off")));
    ui->cameraLabel->setText(on ? tr("camera_enabled") : tr("camera_disabled"));
    // The label beside the icon says the state; a screen reader reads it too.
    ui->cameraBtn->setAccessibleDescription(ui->cameraLabel->text());
}

void VideoCallLoginWidget::updateMicButton(bool on)
{
    ui->micBtn->setIcon(
        QIcon(on ? QStringLiteral(":/img/videocall_mic_on") : QStringLiteral(":/img/videocall_mic_off")));
    ui->micLabel->setText(on ? tr("microphone_enabled") : tr("microphone_disabled"));
    ui->micBtn->setAccessibleDescription(ui->micLabel->text());
}

// ---- Showing and closing --------------------------------------------------

void VideoCallLoginWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    CallState &state = CallState::instance();

    // Capture starts here so that a call begins with the devices running.
    if (controller().hasUsableAudioInput()) {
        controller().muteLocalAudio(false);
        controller().enableAudioCapture(true);
        updateMicButton(true);
        state.mic_muted = false;
    } else {
        tip("microphone_permission_disabled");
    }

    if (!hasCamera()) {
        tip("camera_permission_disabled");
    } else {
        controller().muteLocalVideo(false);
        controller().enableVideoCapture(true);
        updateCameraButton(true);
        state.camera_off = false;
    }

    ui->edt_user_name->setText(QString::fromStdString(state.user_name));

    ui->lbl_demo_ver->setText(QObject::tr("app_version_vxxx").arg(QLatin1String(kAppVersion)));
    ui->lbl_sdk_ver->setText(
        QObject::tr("sdk_version_vxxx").arg(QString::fromStdString(RtcEngineWrap::instance().getSdkVersion())));
}

void VideoCallLoginWidget::closeEvent(QCloseEvent *event)
{
    // A join still on its way must not pull the user into a call after the
    // scene has been left.
    if (m_joinInProgress) {
        ++m_attempt;
        abandonJoin();
        finishJoin();
    }

    CallState &state = CallState::instance();
    state.resolution = CallState::kDefaultResolution;
    state.frame_rate = CallState::kDefaultFrameRate;
    state.max_bitrate = CallState::kDefaultMaxBitrate;
    state.audio_quality = CallState::kDefaultAudioQuality;
    state.mirror = CallState::kDefaultMirror;
    state.global_mute_key = false;

    event->accept();
    emit sigClose();
}

// ---- Field checks -----------------------------------------------------------

void VideoCallLoginWidget::onRoomIdChanged(const QString &text)
{
    m_roomIdInvalid = false;
    // This check decides the hint now; a pending clear of an older cut
    // would otherwise wipe an error that still holds.
    m_roomIdHintTimer->stop();
    const videocall::InputCheck check = videocall::checkRoomId(text);
    if (check.cut)
        ui->edt_room_id->setText(check.text); // runs this check again for the cut text

    m_roomIdInvalid = !videocall::checkRoomId(ui->edt_room_id->text()).valid;
    if (m_roomIdInvalid || check.cut) {
        ui->txt_msg->setText(tr("room_number_error_content_limit"));
        ui->edt_room_id->setErrorMark(true);
        ui->edt_room_id->setStyleSheet(QString::fromLatin1(kFieldErrorStyle));
        if (check.cut)
            m_roomIdHintTimer->start();
    } else {
        clearRoomIdHint();
    }
    updateStartButton();
}

void VideoCallLoginWidget::onUserNameChanged(const QString &text)
{
    m_userNameInvalid = false;
    m_userNameHintTimer->stop();
    const videocall::InputCheck check = videocall::checkUserName(text);
    if (check.cut)
        ui->edt_user_name->setText(check.text);

    m_userNameInvalid = !videocall::checkUserName(ui->edt_user_name->text()).valid;
    if (m_userNameInvalid || check.cut) {
        ui->txt_msg2->setText(check.cut ? tr("name_limit_error") : tr("name_error"));
        ui->edt_user_name->setErrorMark(true);
        ui->edt_user_name->setStyleSheet(QString::fromLatin1(kFieldErrorStyle));
        if (check.cut)
            m_userNameHintTimer->start();
    } else {
        clearUserNameHint();
    }
    updateStartButton();
}

// The flags stay as they are: the hint goes, the button keeps its state.
void VideoCallLoginWidget::clearRoomIdHint()
{
    ui->txt_msg->clear();
    ui->edt_room_id->setErrorMark(false);
    ui->edt_room_id->setStyleSheet(QString());
}

void VideoCallLoginWidget::clearUserNameHint()
{
    ui->txt_msg2->clear();
    ui->edt_user_name->setErrorMark(false);
    ui->edt_user_name->setStyleSheet(QString());
}

void VideoCallLoginWidget::updateStartButton()
{
    ui->btn_login->setEnabled(videocall::canStartCall(ui->edt_room_id->text(), m_roomIdInvalid,
                                                      ui->edt_user_name->text(), m_userNameInvalid));
}

// ---- Devices ----------------------------------------------------------------

void VideoCallLoginWidget::onCameraClicked()
{
    if (!hasCamera()) {
        tip("camera_permission_disabled");
        return;
    }
    CallState &state = CallState::instance();
    const bool on = !state.camera_off;
    if (controller().muteLocalVideo(on) != 0)
        return;
    controller().enableVideoCapture(!on);
    updateCameraButton(!on);
    state.camera_off = on;
}

void VideoCallLoginWidget::onMicClicked()
{
    if (!controller().hasUsableAudioInput()) {
        tip("microphone_permission_disabled");
        return;
    }
    CallState &state = CallState::instance();
    const bool on = !state.mic_muted;
    if (controller().muteLocalAudio(on) != 0)
        return;
    updateMicButton(!on);
    state.mic_muted = on;
}

// ---- Joining ------------------------------------------------------------------

void VideoCallLoginWidget::onStartClicked()
{
    if (m_joinInProgress)
        return;
    m_joinInProgress = true;
    const int attempt = ++m_attempt;

    CallState::instance().user_name = ui->edt_user_name->text().toStdString();
    m_replyTimer->start();
    QPointer<VideoCallLoginWidget> self(this);
    // Whatever the clearing answers, the join goes next.
    videocall::videocallClearUser([self, attempt](int) {
        if (self && attempt == self->m_attempt)
            self->joinRoom(attempt);
    });
}

void VideoCallLoginWidget::joinRoom(int attempt)
{
    // The room is the one in the field now, not at the press.
    const std::string room_id = videocall::callRoomId(ui->edt_room_id->text().toStdString());
    m_replyTimer->start();
    QPointer<VideoCallLoginWidget> self(this);
    m_joinRequest =
        videocall::videocallJoinRoom(CallState::instance().local_user_id, room_id, [self, attempt](int code) {
            if (self && attempt == self->m_attempt)
                self->onJoinReply(attempt, code);
        });
}

void VideoCallLoginWidget::onJoinReply(int attempt, int code)
{
    Q_UNUSED(attempt)
    m_replyTimer->stop();
    m_joinRequest.reset();
    if (code == kOk) {
        CallState &state = CallState::instance();
        videocall::setSessionRoomId(state.room_id);
        hide();
        videocall::VideoCallManager::instance().enterCall();
        controller().joinRoom(state.room_id, state.local_user_id, state.rtc_token);
        controller().muteLocalVideo(state.camera_off);
        controller().enableVideoCapture(!state.camera_off);
        controller().muteLocalAudio(state.mic_muted);
        controller().enableAudioCapture(!state.mic_muted);
    }
    // A failed join was shown by the reply handler; the page stays for another try.
    finishJoin();
}

void VideoCallLoginWidget::onReplyTimeout()
{
    if (!m_joinInProgress)
        return;
    qWarning().noquote() << "no answer to the join request; start button released";
    ++m_attempt;
    abandonJoin();
    finishJoin();
    tip("request_failed");
}

// A join answered after this would seat the user in a room they never enter
// and rewrite the call state; the signaling side undoes the seat instead.
void VideoCallLoginWidget::abandonJoin()
{
    if (m_joinRequest)
        m_joinRequest->abandon();
    m_joinRequest.reset();
}

void VideoCallLoginWidget::finishJoin()
{
    m_replyTimer->stop();
    m_joinInProgress = false;
}

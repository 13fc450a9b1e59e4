/*
 * Paints a draggable pill of buttons and turns presses into changes of the shared CallState and of
 * the media wrapper, or into signals for the owner. Camera and microphone presses read their flag
 * in CallState, drive the wrapper, store the new flag and swap the icon. Small arrows on three of
 * the buttons open popups of radio buttons, built afresh at each press so that they show the
 * choice in force at that moment. The device popups hold list positions, so they close as soon as
 * the wrapper reports a changed device list.
 */
#include "scenes/videocall/share_button_bar.h"

#include "scenes/videocall/call_state.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"
#include "ui/common/popup_arrow_widget.h"
#include "ui/common/toast.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

using videocall::CallState;

namespace {

constexpr int kToastMs = 2000;
constexpr int kBarWidth = 535;
constexpr int kBarHeight = 49;
// More than half the bar's height of 49, so Qt limits the vertical radius to 24.5 and the ends
// come out fully round.
constexpr int kCornerRadius = 30;
constexpr QSize kToolButtonSize{56, 40};
constexpr QSize kToolIconSize{22, 22};
constexpr int kArrowSide = 12;
constexpr int kArrowIconSide = 8;
// The arrow sits in the tool button's upper right corner.
constexpr int kArrowRightInset = 18;
constexpr int kArrowTop = 8;
constexpr int kEndMinWidth = 72;
// Keeps the text clear of the pill's rounded ends (radius 14).
constexpr int kEndTextMargin = 14;

const char kCameraOn[] = ":/img/videocall_camera_on";
const char kCameraOff[] = ":/img/videocall_camera_off";
const char kMicOn[] = ":/img/videocall_mic_on";
const char kMicOff[] = ":/img/videocall_mic_off";
const char kArrowDown[] = ":/img/videocall_down_arrow";
const char kArrowUp[] = ":/img/videocall_up_arrow";

// The # selectors must match the object names given in the constructor, addToolButton and
// addArrow; a button renamed in one place only loses its look without any error.
const char kBarStyle[] = R"(
QPushButton#btn_camera, QPushButton#btn_mic, QPushButton#btn_data, QPushButton#btn_share,
QPushButton#btn_beauty, QPushButton#btn_setting {
    border: none; background: transparent; border-radius: 8px;
    font-family: 'Inter'; font-size: 12px; color: #C9CDD4;
}
QPushButton#btn_camera:hover, QPushButton#btn_mic:hover, QPushButton#btn_data:hover,
QPushButton#btn_share:hover, QPushButton#btn_beauty:hover, QPushButton#btn_setting:hover {
    background: rgba(255, 255, 255, 0.05);
}
QPushButton#btn_camera_arrow, QPushButton#btn_mic_arrow, QPushButton#btn_share_arrow {
    border: none; background: transparent; border-radius: 2px;
}
QPushButton#btn_camera_arrow:hover, QPushButton#btn_mic_arrow:hover, QPushButton#btn_share_arrow:hover {
    background: rgba(255, 255, 255, 0.1);
}
QPushButton#btn_end {
    border: none; border-radius: 14px; background: #F53F3F; color: #ffffff;
    font-family: 'Inter'; font-size: 12px;
}
QPushButton#btn_end:hover { background: #f57676; }
QPushButton#btn_end:pressed { background: #ad2f2f; }
QFrame#line { background: #4E5969; border: none; }
)";

const char kPopupContentStyle[] = R"(
QRadioButton { color: #ffffff; font-size: 12px; background: transparent; }
QRadioButton::indicator { width: 12px; height: 12px; border-radius: 6px; }
QRadioButton::indicator:checked { image: url(:/img/videocall_radio_button_checked); }
QRadioButton::indicator:unchecked { image: url(:/img/videocall_radio_button_unchecked); }
)";

void tip(const char *key)
{
    Toast::showTip(QObject::tr(key), kToastMs);
}

QIcon icon(const char *path)
{
    return QIcon(QString::fromLatin1(path));
}

// The content is returned without a parent, for the caller to pass to setContent(). Its layout has
// to exist before addChoice() runs, which appends to it.
QWidget *makePopupContent()
{
    auto *content = new QWidget();
    content->setStyleSheet(QString::fromLatin1(kPopupContentStyle));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);
    return content;
}

// Radio buttons under one parent exclude each other by default in Qt, so no QButtonGroup is needed
// as long as a popup holds a single set of choices.
QRadioButton *addChoice(QWidget *content, const QString &text, bool checked)
{
    auto *choice = new QRadioButton(text, content);
    choice->setChecked(checked);
    content->layout()->addWidget(choice);
    return choice;
}

// A device list in the engine's order, the device in use checked; picking
// one makes the engine use it.
template <typename Choose>
void addDeviceChoices(QWidget *content, const std::vector<DeviceInfo> &devices, int current, Choose choose)
{
    // With three devices and `current` 1, the second entry is checked. A `current` outside the
    // list, such as -1, leaves them all unchecked, and an empty list adds nothing.
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
        QRadioButton *choice = addChoice(content, deviceDisplayName(devices[i]), i == current);
        // The lambda keeps the position, not the device, so it is right only while the list stays
        // as it was when the popup opened. The button is also the context object, so the
        // connection ends with it.
        QObject::connect(choice, &QRadioButton::clicked, choice, [choice, choose, i] {
            choice->setChecked(true);
            choose(i);
        });
    }
}

// The popup belongs to a list that no longer exists. It is taken off its
// arrow first, so that it closes as a plain window of its own.
void closeStalePopup(PopupArrowWidget *popup)
{
    popup->setParent(nullptr);
    popup->close();
}

} // namespace

ShareButtonBar::ShareButtonBar(QWidget *parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint)
{
    // Leaves the corners outside the rounded shape see-through; the visible background comes from
    // paintEvent().
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QString::fromLatin1(kBarStyle));
    resize(kBarWidth, kBarHeight);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("content_widget"));
    content->setMinimumSize(533, 48);
    outer->addWidget(content);

    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(24, 4, 24, 4);
    row->setSpacing(8);

    m_camera = addToolButton(content, "btn_camera", QString::fromLatin1(kCameraOn));
    m_mic = addToolButton(content, "btn_mic", QString::fromLatin1(kMicOn));
    m_data = addToolButton(content, "btn_data", QStringLiteral(":/img/videocall_real_time_data"));
    m_share = addToolButton(content, "btn_share", QStringLiteral(":/img/videocall_share"));
    m_beauty = addToolButton(content, "btn_beauty", QStringLiteral(":/img/videocall_beauty"));
    m_setting = addToolButton(content, "btn_setting", QStringLiteral(":/img/videocall_setting"));
    for (QPushButton *button : {m_camera, m_mic, m_data, m_share, m_beauty, m_setting})
        row->addWidget(button);

    auto *line = new QFrame(content);
    line->setObjectName(QStringLiteral("line"));
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedSize(1, 24);
    row->addWidget(line);
    row->addStretch(1);

    m_end = new QPushButton(QObject::tr("end_sharing"), content);
    m_end->setObjectName(QStringLiteral("btn_end"));
    // 72 px is the pill's width; a text that does not fit between its
    // rounded ends ("Stop Sharing" in Inter does not) widens it.
    m_end->ensurePolished();
    // ensurePolished() has applied the style sheet's 12 px font by now; measured earlier, the text
    // could have the width of another font. A text 40 px wide gives 40 + 28 = 68 and the button
    // stays at 72, while one of 60 px widens it to 88.
    const int endWidth = m_end->fontMetrics().horizontalAdvance(m_end->text()) + 2 * kEndTextMargin;
    m_end->setFixedSize(std::max(kEndMinWidth, endWidth), 28);
    m_end->setCursor(Qt::PointingHandCursor);
    row->addWidget(m_end);

    // The arrows are positioned from their button's width and named after it, so the tool buttons
    // must be complete before this point.
    m_cameraArrow = addArrow(m_camera);
    m_micArrow = addArrow(m_mic);
    m_shareArrow = addArrow(m_share);

    // Icons only: the names are the call page's button texts.
    const auto pageText = [](const char *key) { return QCoreApplication::translate("VideoCallMainPage", key); };
    m_camera->setAccessibleName(pageText("camera"));
    m_mic->setAccessibleName(pageText("microphone"));
    m_data->setAccessibleName(pageText("real-time_data"));
    m_share->setAccessibleName(pageText("screen_sharing"));
    m_beauty->setAccessibleName(pageText("beauty"));
    m_setting->setAccessibleName(pageText("set_up"));
    m_share->setAccessibleDescription(QObject::tr("you_are_sharing"));
    m_cameraArrow->setAccessibleName(QObject::tr("choose_camera"));
    m_micArrow->setAccessibleName(QObject::tr("choose_microphone"));
    m_shareArrow->setAccessibleName(QObject::tr("sharing_preference"));
    // CallState is not read here. The bar starts with both devices shown as on, and its owner has
    // to call the two update methods when the real state differs.
    updateCameraButton(true);
    updateMicButton(true);
    // The arrows were made last; each follows its own button.
    const QList<QWidget *> order{m_camera, m_cameraArrow, m_mic,     m_micArrow, m_data,
                                 m_share,  m_shareArrow,  m_beauty, m_setting,  m_end};
    // Links neighbours pairwise, and the pairs must run in order because each call continues the
    // chain of the one before: camera to its arrow, that arrow to the microphone, and so on up to
    // the end button.
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    // The statistics and beautify buttons have no action while sharing.
    connect(m_camera, &QPushButton::clicked, this, &ShareButtonBar::onCameraClicked);
    connect(m_mic, &QPushButton::clicked, this, &ShareButtonBar::onMicClicked);
    connect(m_share, &QPushButton::clicked, this, &ShareButtonBar::onShareClicked);
    connect(m_setting, &QPushButton::clicked, this, &ShareButtonBar::onSettingClicked);
    // Only the signal goes out; nothing here stops the share or hides the bar.
    connect(m_end, &QPushButton::clicked, this, [this] { emit sigShareStateChanged(false); });
    connect(m_cameraArrow, &QPushButton::clicked, this, &ShareButtonBar::openCameraList);
    connect(m_micArrow, &QPushButton::clicked, this, &ShareButtonBar::openMicrophoneList);
    connect(m_shareArrow, &QPushButton::clicked, this, &ShareButtonBar::openSharePreference);
}

// `name` has to be one that kBarStyle lists. The button gets its parent here but its place only
// when the constructor adds it to the row layout.
QPushButton *ShareButtonBar::addToolButton(QWidget *row, const char *name, const QString &iconPath)
{
    auto *button = new QPushButton(row);
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(kToolButtonSize);
    button->setIcon(QIcon(iconPath));
    button->setIconSize(kToolIconSize);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The arrow is a child of the tool button and lies on top of it, so it takes its own presses:
// opening a list does not also switch the device.
QPushButton *ShareButtonBar::addArrow(QPushButton *button)
{
    auto *arrow = new QPushButton(button);
    // "btn_mic" gives "btn_mic_arrow", the name kBarStyle looks for, so the button must have its
    // own name already.
    arrow->setObjectName(button->objectName() + QStringLiteral("_arrow"));
    arrow->setFixedSize(kArrowSide, kArrowSide);
    arrow->setIcon(icon(kArrowDown));
    arrow->setIconSize(QSize(kArrowIconSide, kArrowIconSide));
    // With a button 56 wide, x is 56 - 18 = 38; the 12 px arrow ends at 50 and leaves 6 px to the
    // right edge. No layout manages it, so it stays where it is put.
    arrow->move(button->width() - kArrowRightInset, kArrowTop);
    arrow->setCursor(Qt::PointingHandCursor);
    return arrow;
}

void ShareButtonBar::updateCameraButton(bool on)
{
    m_camera->setIcon(icon(on ? kCameraOn : kCameraOff));
    m_camera->setAccessibleDescription(QObject::tr(on ? "camera_is_on" : "camera_is_off"));
}

void ShareButtonBar::updateMicButton(bool on)
{
    m_mic->setIcon(icon(on ? kMicOn : kMicOff));
    m_mic->setAccessibleDescription(QObject::tr(on ? "microphone_is_on" : "microphone_is_muted"));
}

void ShareButtonBar::onCameraClicked()
{
    CallState &state = CallState::instance();
    VideoCallRtcEngineWrap &media = VideoCallRtcEngineWrap::instance();
    // The press asks for the opposite of the present state: with camera_off true, switchOn is
    // true, the video is unmuted, capture starts and camera_off becomes false.
    const bool switchOn = state.camera_off;
    // A camera is required only for switching on. Switching off goes through even when the last
    // camera has been unplugged.
    if (switchOn) {
        std::vector<DeviceInfo> cameras;
        media.getVideoCaptureDevices(cameras);
        if (cameras.empty()) {
            tip("camera_permission_disabled");
            return;
        }
    }
    // The mute call takes the opposite sense of the capture call and of the button, hence the
    // negation here and in the stored flag.
    media.muteLocalVideo(!switchOn);
    media.enableVideoCapture(switchOn);
    state.camera_off = !switchOn;
    updateCameraButton(switchOn);
}

void ShareButtonBar::onMicClicked()
{
    CallState &state = CallState::instance();
    VideoCallRtcEngineWrap &media = VideoCallRtcEngineWrap::instance();
    const bool switchOn = state.mic_muted;
    // As with the camera, only unmuting needs a usable device; the check is skipped when the press
    // mutes. On a refusal neither the flag nor the icon changes.
    if (switchOn && !media.hasUsableAudioInput()) {
        tip("microphone_permission_disabled");
        return;
    }
    media.muteLocalAudio(!switchOn);
    media.enableAudioCapture(switchOn);
    state.mic_muted = !switchOn;
    updateMicButton(switchOn);
}

void ShareButtonBar::onShareClicked()
{
    // While the local user shares, the sharer is the local user, so this
    // toast is what a press shows during sharing.
    if (!CallState::instance().room_info.share_user_id.empty()) {
        tip("switch_sharing");
        return;
    }
    // Reached only when CallState names no sharer at all; a share by a remote user also ends in
    // the toast above.
    emit sigShareStateChanged(true);
}

void ShareButtonBar::onSettingClicked()
{
    const CallState &state = CallState::instance();
    const std::string &sharer = state.room_info.share_user_id;
    // Only the local user's own share blocks the settings. The empty test comes first because an
    // empty sharer would otherwise equal a local ID that is not set yet.
    if (!sharer.empty() && sharer == state.local_user_id) {
        tip("sharing_enter_settings");
        return;
    }
    emit sigOpenSetting();
}

void ShareButtonBar::openCameraList()
{
    VideoCallRtcEngineWrap &media = VideoCallRtcEngineWrap::instance();
    auto *popup = new PopupArrowWidget(m_cameraArrow);
    QWidget *content = makePopupContent();
    std::vector<DeviceInfo> cameras;
    media.getVideoCaptureDevices(cameras);
    addDeviceChoices(content, cameras, media.currentVideoCaptureIndex(),
                     [](int index) { VideoCallRtcEngineWrap::instance().setVideoCaptureDevice(index); });
    popup->setContent(content);
    // The popup is the context object, so the connection disappears with it and a later device
    // change cannot reach a deleted popup.
    connect(&media, &VideoCallRtcEngineWrap::sigUpdateVideoDevices, popup, [popup] { closeStalePopup(popup); });
    showPopup(popup, m_cameraArrow, m_camera);
}

// Same course as openCameraList(), but with the audio input calls and the audio device signal; the
// two must not be mixed, or the popup would outlive its own list.
void ShareButtonBar::openMicrophoneList()
{
    VideoCallRtcEngineWrap &media = VideoCallRtcEngineWrap::instance();
    auto *popup = new PopupArrowWidget(m_micArrow);
    QWidget *content = makePopupContent();
    std::vector<DeviceInfo> microphones;
    media.getAudioInputDevices(microphones);
    addDeviceChoices(content, microphones, media.currentAudioInputIndex(),
                     [](int index) { VideoCallRtcEngineWrap::instance().setAudioInputDevice(index); });
    popup->setContent(content);
    connect(&media, &VideoCallRtcEngineWrap::sigUpdateAudioDevices, popup, [popup] { closeStalePopup(popup); });
    showPopup(popup, m_micArrow, m_mic);
}

void ShareButtonBar::openSharePreference()
{
    auto *popup = new PopupArrowWidget(m_shareArrow);
    QWidget *content = makePopupContent();
    // 0 checks the clarity entry and 1 the fluency entry; another value leaves both unchecked.
    // These entries depend on no device list, so no signal closes this popup early.
    const int preference = CallState::instance().share_preference;
    QRadioButton *clarity = addChoice(content, QObject::tr("clarity_priority"), preference == 0);
    QRadioButton *fluency = addChoice(content, QObject::tr("fluency_priority"), preference == 1);
    connect(clarity, &QRadioButton::clicked, clarity, [] {
        // The two presets differ in their first two figures only, 1280 and 720 here against 640
        // and 360 below. The stored preference is what checks the right entry the next time the
        // popup opens.
        VideoCallRtcEngineWrap::instance().setScreenEncoderConfig({1280, 720, 15, 64});
        CallState::instance().share_preference = 0;
    });
    connect(fluency, &QRadioButton::clicked, fluency, [] {
        VideoCallRtcEngineWrap::instance().setScreenEncoderConfig({640, 360, 15, 64});
        CallState::instance().share_preference = 1;
    });
    popup->setContent(content);
    showPopup(popup, m_shareArrow, m_share);
}

void ShareButtonBar::showPopup(PopupArrowWidget *popup, QPushButton *arrow, QPushButton *button)
{
    // Connected before show(), so that a visibility change reported while the popup is being shown
    // already turns the icon. The arrow is the context object, which ends the connection when the
    // arrow goes.
    connect(popup, &PopupArrowWidget::widgetVisiblilityChanged, arrow, [arrow, button](bool visible) {
        arrow->setIcon(icon(visible ? kArrowUp : kArrowDown));
        button->update();
    });
    popup->show();
    popup->placeAboveParent();
}

void ShareButtonBar::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(29, 33, 41));
    painter.drawRoundedRect(rect(), kCornerRadius, kCornerRadius);
}

void ShareButtonBar::mousePressEvent(QMouseEvent *event)
{
    // Buttons keep their own presses; one on the free area passes through content_widget, which
    // does not handle it, and pos() is then relative to the bar.
    if (event->button() == Qt::LeftButton)
        m_dragOffset = event->pos();
    QWidget::mousePressEvent(event);
}

// Works in global coordinates because the bar moves under the cursor during the drag. Grabbed at
// (100, 20) with the cursor now at (500, 300), its corner goes to (400, 280).
void ShareButtonBar::mouseMoveEvent(QMouseEvent *event)
{
    // Only a drag that began with the left button has a grab point.
    if (event->buttons() & Qt::LeftButton)
        move(event->globalPos() - m_dragOffset);
    QWidget::mouseMoveEvent(event);
}

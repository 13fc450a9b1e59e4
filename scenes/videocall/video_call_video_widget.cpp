#include "scenes/videocall/video_call_video_widget.h"

#include "scenes/videocall/call_state.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QObject>
#include <QPainter>
#include <QVariant>
#include <QStackedWidget>
#include <QStringList>
#include <QVBoxLayout>

using videocall::CallState;
using videocall::Participant;

namespace {

constexpr int kFrame = 2;
constexpr int kBarHeight = 32;
constexpr int kBarMargin = 8;
constexpr int kIconSize = 16;
constexpr int kRenderModeHidden = 1;

const char kVideoPageStyle[] = "#HasVideoWidget{border:none}";
const char kNoVideoPageStyle[] = "#NoVideoWidget{background:#272E3B;font-size:12px;border:none;}";
const QColor kSpeakingFrameColor(0x23, 0xC3, 0x43);
const char kInitialAvatarStyle[] = "border-radius:20px; background:#4E5969;border: 2px solid #4080FF;";

QString iconStyle(const char *image)
{
    return QStringLiteral("image:url(%1);").arg(QLatin1String(image));
}

// A new style sheet re-polishes the widget with all its children, and Qt
// loads and parses again every image the children's styles name. A refresh
// runs every second and mostly brings no change, so an unchanged text is
// not set again.
bool restyle(QWidget *widget, const QString &style)
{
    if (widget->styleSheet() == style)
        return false;
    widget->setStyleSheet(style);
    return true;
}

// The first character, keeping a surrogate pair whole.
QString initialOf(const QString &name)
{
    if (name.isEmpty())
        return QString();
    const int length = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    return name.left(length).toUpper();
}

} // namespace

// One page of the tile. The speaking frame is painted here instead of being
// switched in the style sheet: a new style sheet re-polishes the page with
// all its children and parses their images again, milliseconds per refresh
// whenever the loudest speaker moves; a repaint costs next to nothing. The
// frame lies in the 2 px margin that the render surface leaves free.
class VideoTilePage : public QWidget
{
public:
    VideoTilePage(const char *name, const char *style, QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QLatin1String(name));
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QLatin1String(style));
        setProperty("speaking", false);
    }

    void setSpeaking(bool speaking)
    {
        if (speaking == m_speaking)
            return;
        m_speaking = speaking;
        setProperty("speaking", speaking);
        update();
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QWidget::paintEvent(event);
        if (!m_speaking)
            return;
        QPainter painter(this);
        const QRect r = rect();
        painter.fillRect(r.left(), r.top(), r.width(), kFrame, kSpeakingFrameColor);
        painter.fillRect(r.left(), r.bottom() - kFrame + 1, r.width(), kFrame, kSpeakingFrameColor);
        painter.fillRect(r.left(), r.top(), kFrame, r.height(), kSpeakingFrameColor);
        painter.fillRect(r.right() - kFrame + 1, r.top(), kFrame, r.height(), kSpeakingFrameColor);
    }

private:
    bool m_speaking = false;
};

// The bar in the lower left corner of each page. It is not in the page's
// layout: it floats over the video and is placed by hand after every change.
class VideoTileInfoBar : public QWidget
{
public:
    explicit VideoTileInfoBar(QWidget *page)
        : QWidget(page)
    {
        setObjectName(QStringLiteral("info_bar"));
        setAttribute(Qt::WA_StyledBackground);
        setFixedHeight(kBarHeight);
        setStyleSheet(QStringLiteral("#info_bar{background:rgba(0, 0, 0, 0.4);border-radius:4px;}"
                                     "QLabel{color:#FFFFFF;font-size:12px;font-family:'Microsoft YaHei';"
                                     "background:transparent;}"));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(kBarMargin, kBarMargin, kBarMargin, kBarMargin);
        row->setSpacing(kBarMargin);
        m_mic = new QLabel(this);
        m_mic->setObjectName(QStringLiteral("lbl_mic"));
        m_mic->setFixedSize(kIconSize, kIconSize);
        m_share = new QLabel(this);
        m_share->setObjectName(QStringLiteral("lbl_share"));
        m_share->setFixedSize(kIconSize, kIconSize);
        m_share->setStyleSheet(iconStyle(":img/videocall_share_checked"));
        m_name = new QLabel(this);
        m_name->setObjectName(QStringLiteral("lbl_name"));
        // Names are what other users sent: never markup.
        m_name->setTextFormat(Qt::PlainText);
        row->addWidget(m_mic);
        row->addWidget(m_share);
        row->addWidget(m_name);
        m_mic->hide();
        m_share->hide();
        m_name->hide();
    }

    // The setters re-place the bar only when its content changed: the
    // page's resize and show events place it for everything else.
    void setMicOn(bool on)
    {
        const bool restyled = restyle(m_mic, iconStyle(on ? ":img/videocall_mic_on" : ":img/videocall_mic_off"));
        if (!restyled && !m_mic->isHidden())
            return;
        m_mic->show();
        place();
    }

    void setSharing(bool sharing)
    {
        if (m_share->isHidden() == !sharing)
            return;
        m_share->setVisible(sharing);
        place();
    }

    void setName(const QString &name)
    {
        if (m_name->text() == name && !m_name->isHidden())
            return;
        m_name->setText(name);
        m_name->show();
        place();
    }

    void place()
    {
        // Hidden labels only drop out of the size hint once the layout has
        // seen the change.
        layout()->invalidate();
        resize(layout()->sizeHint().width(), kBarHeight);
        const QWidget *page = parentWidget();
        move(kFrame, page->height() - height() - kFrame);
        raise();
    }

private:
    QLabel *m_mic = nullptr;
    QLabel *m_share = nullptr;
    QLabel *m_name = nullptr;
};

VideoCallVideoWidget::VideoCallVideoWidget(QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_stack = new QStackedWidget(this);
    row->addWidget(m_stack);

    m_videoPage = new VideoTilePage("HasVideoWidget", kVideoPageStyle, m_stack);
    m_surface = new QWidget(m_videoPage);
    m_surface->setObjectName(QStringLiteral("render_surface"));
    m_surface->setAttribute(Qt::WA_StyledBackground);
    m_surface->setStyleSheet(QStringLiteral("#render_surface{background:#272e3B;}"));
    // The engine needs a window handle of its own to draw into.
    m_surface->setAttribute(Qt::WA_NativeWindow);
    m_videoBar = new VideoTileInfoBar(m_videoPage);
    // A plain child would be painted under the surface's native window.
    m_videoBar->setAttribute(Qt::WA_NativeWindow);
    m_videoPage->installEventFilter(this);
    m_surface->installEventFilter(this);

    m_noVideoPage = new VideoTilePage("NoVideoWidget", kNoVideoPageStyle, m_stack);
    auto *column = new QVBoxLayout(m_noVideoPage);
    column->addStretch(1);
    auto *avatarRow = new QHBoxLayout;
    m_avatar = new QLabel(m_noVideoPage);
    m_avatar->setObjectName(QStringLiteral("lbl_avatar"));
    m_avatar->setAlignment(Qt::AlignCenter);
    m_avatar->setFixedSize(40, 40);
    m_avatar->setStyleSheet(QLatin1String(kInitialAvatarStyle));
    avatarRow->addStretch(1);
    avatarRow->addWidget(m_avatar);
    avatarRow->addStretch(1);
    column->addLayout(avatarRow);
    column->addStretch(1);
    m_noVideoBar = new VideoTileInfoBar(m_noVideoPage);
    m_noVideoPage->installEventFilter(this);

    m_stack->addWidget(m_videoPage);
    m_stack->addWidget(m_noVideoPage);
    m_stack->setCurrentIndex(0);
}

VideoCallVideoWidget::~VideoCallVideoWidget() = default;

void *VideoCallVideoWidget::videoWindowId()
{
    return reinterpret_cast<void *>(m_surface->winId());
}

void VideoCallVideoWidget::setHasVideo(bool hasVideo)
{
    m_stack->setCurrentIndex(hasVideo ? 0 : 1);
    m_hasVideo = hasVideo;
    describe();
}

void VideoCallVideoWidget::setSpeaking(bool speaking)
{
    m_videoPage->setSpeaking(speaking);
    m_noVideoPage->setSpeaking(speaking);
    m_speaking = speaking;
    describe();
}

void VideoCallVideoWidget::setMicOn(bool on)
{
    m_videoBar->setMicOn(on);
    m_noVideoBar->setMicOn(on);
    m_micOn = on;
    describe();
}

void VideoCallVideoWidget::setSharing(bool sharing)
{
    m_videoBar->setSharing(sharing);
    m_noVideoBar->setSharing(sharing);
    m_sharing = sharing;
    describe();
}

void VideoCallVideoWidget::setDisplayName(const QString &name)
{
    m_videoBar->setName(name);
    m_noVideoBar->setName(name);
    m_avatar->setText(initialOf(name));
    // Who the tile shows, for a screen reader; the frame, the icons and the
    // avatar page say the rest, so the description does.
    setAccessibleName(name);
}

void VideoCallVideoWidget::describe()
{
    QStringList states;
    if (m_speaking)
        states << QObject::tr("tile_speaking");
    if (m_sharing)
        states << QObject::tr("tile_sharing");
    if (!m_micOn)
        states << QObject::tr("tile_microphone_muted");
    if (!m_hasVideo)
        states << QObject::tr("tile_camera_off");
    const QString description = states.join(QObject::tr("tile_state_separator"));
    if (description != accessibleDescription())
        setAccessibleDescription(description);
}

void VideoCallVideoWidget::updateAvatarSize()
{
    const int width = m_noVideoPage->width();
    const int height = m_noVideoPage->height();
    int size = 80;
    int fontSize = 32;
    if (width > 600 && height > 600) {
        size = 160;
        fontSize = 64;
    } else if (width <= 350 || height <= 200) {
        size = 40;
        fontSize = 16;
    }
    if (size == m_avatarSize)
        return;
    m_avatarSize = size;
    m_avatar->setFixedSize(size, size);
    m_avatar->setStyleSheet(QStringLiteral("border-radius:%1px; background:#4E5969; border:none;"
                                           "font-family:'Inter'; font-weight:500; font-size:%2px;"
                                           "color:#FFFFFF;")
                                .arg(size / 2)
                                .arg(fontSize));
}

void VideoCallVideoWidget::setSurfaceUpdatesEnabled(bool enabled)
{
    m_surface->setUpdatesEnabled(enabled);
}

void VideoCallVideoWidget::fillLocalUser(const Participant &participant)
{
    const CallState &state = CallState::instance();
    bindCanvas([this] { VideoCallRtcEngineWrap::instance().setLocalCanvas(videoWindowId(), kRenderModeHidden); });
    setDisplayName(QObject::tr("xxx(me)").arg(QString::fromStdString(participant.user_name)));
    setSpeaking(state.active_speaker == participant.user_id);
    setSharing(state.local_sharing);
    setMicOn(!state.mic_muted);
    setHasVideo(!state.camera_off);
    updateAvatarSize();
}

void VideoCallVideoWidget::fillRemoteUser(const Participant &participant)
{
    bindCanvas([this, participant] {
        VideoCallRtcEngineWrap::instance().setRemoteCanvas(participant, videoWindowId(), kRenderModeHidden);
    });
    setDisplayName(QString::fromStdString(participant.user_name));
    setSharing(participant.sharing);
    setMicOn(participant.mic_on);
    setHasVideo(participant.camera_on);
    updateAvatarSize();
    setSpeaking(CallState::instance().active_speaker == participant.user_id);
}

void VideoCallVideoWidget::fillRemoteScreen(const Participant &participant)
{
    bindCanvas([this, participant] {
        VideoCallRtcEngineWrap::instance().setRemoteScreenCanvas(participant, videoWindowId());
    });
    setDisplayName(QObject::tr("xxx's_screen_sharing").arg(QString::fromStdString(participant.user_name)));
    setSharing(participant.sharing);
    setHasVideo(participant.sharing);
    setSurfaceUpdatesEnabled(!participant.sharing);
    updateAvatarSize();
}

void VideoCallVideoWidget::clearUser()
{
    m_bindCanvas = nullptr;
    setDisplayName(QString());
    setSpeaking(false);
    setSharing(false);
    setMicOn(true);
    setHasVideo(false);
    setSurfaceUpdatesEnabled(true);
}

void VideoCallVideoWidget::bindCanvas(std::function<void()> bind)
{
    m_bindCanvas = std::move(bind);
    m_bindCanvas();
}

bool VideoCallVideoWidget::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // Tiles are filled before the view lays them out, so the surface the
    // engine was given still had its old size: its first pictures came out
    // scaled for that size until the engine noticed. Telling it again once
    // the surface has its place keeps the first pictures right.
    if (watched == m_surface && (type == QEvent::Resize || type == QEvent::Show)) {
        if (m_bindCanvas && m_surface->isVisible())
            m_bindCanvas();
        return QWidget::eventFilter(watched, event);
    }
    if (type == QEvent::Resize || type == QEvent::Show) {
        if (watched == m_videoPage) {
            placeSurface();
            m_videoBar->place();
        } else if (watched == m_noVideoPage) {
            m_noVideoBar->place();
            // The views lay a tile out after it was filled, so the size the
            // fill measured is the old one.
            if (type == QEvent::Resize)
                updateAvatarSize();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void VideoCallVideoWidget::placeSurface()
{
    m_surface->setGeometry(kFrame, kFrame, m_videoPage->width() - 2 * kFrame, m_videoPage->height() - 2 * kFrame);
}

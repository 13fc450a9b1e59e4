/*
 * Builds a dialog with two tabs of shareable sources and turns a press on one into a running
 * capture. The constructor lays out the widgets and then fills both grids from the engine wrapper.
 * From there control runs through onItemPressed, which asks the app server, and its reply
 * callback, which either hands over to onShareReply or, when the picker is gone or hidden, returns
 * the grant. The CallState singleton is the shared state: its share_user_id decides whether a
 * request may go out and is updated after a grant, before the capture starts.
 */
#include "scenes/videocall/video_call_share_widget.h"

#include "scenes/videocall/call_signaling.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"
#include "ui/common/share_view_container.h"
#include "ui/common/toast.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <vector>

using videocall::CallState;

namespace {

constexpr int kToastMs = 2000;
// Replies carrying any other code are handled as a failure.
constexpr int kOk = 200;
// Decides both the tab a source lands on and the capture call used for it, so the two tests must
// stay in step.
constexpr int kScreenKind = 1;
constexpr int kWidth = 800;
constexpr int kHeight = 500;

// The selectors match object names set in buildUi() and the constructor; renaming a widget there
// silently drops its style. Two tabs of 395 px take 790 of the 800 px in kWidth, so a wider tab or
// a narrower dialog would no longer fit both.
const char kStyle[] = R"(
QDialog#VideoCallShareWidget { background: #1d2129; }
QWidget { font-family: 'Microsoft YaHei'; font-size: 16px; }
QLabel#lbl_info { color: #ffffff; font-size: 16px; background: transparent; }
QPushButton#btn_close { border: none; background: transparent; }
QTabWidget::pane { border: none; }
QTabWidget::tab-bar { alignment: center; }
QTabBar::tab {
    width: 395px; height: 32px; font-size: 15px; color: #86909C;
    background: transparent; border: none; border-bottom: 1px solid #86909C;
}
QTabBar::tab:selected { color: #4080FF; border-bottom: 1px solid #4080FF; }
QScrollArea { border: none; background: transparent; }
QScrollArea > QWidget#qt_scrollarea_viewport { background: transparent; }
QScrollBar:vertical { width: 4px; margin: 0px; border: none; background: #000000; }
QScrollBar::handle:vertical { background: #4E5969; border-radius: 2px; min-height: 20px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
)";

void tip(const char *key)
{
    Toast::showTip(QObject::tr(key), kToastMs);
}

// A grant that arrives after the user closed the picker would keep the room's
// one share slot taken while nothing is shared, so it is given back.
void returnUnusedGrant()
{
    // A running share is using the grant, so ending it here would cut off that share.
    if (CallState::instance().local_sharing)
        return;
    qInfo() << "share granted after the picker closed; giving it back";
    videocall::videocallEndShareScreen([](int code) {
        if (code != kOk)
            qWarning() << "failed to give back an unused share, error =" << code;
    });
}

} // namespace

VideoCallShareWidget::VideoCallShareWidget(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("VideoCallShareWidget"));
    buildUi();
    // Needs the two grids that buildUi() creates.
    fillSources();
}

VideoCallShareWidget::~VideoCallShareWidget() = default;

void VideoCallShareWidget::buildUi()
{
    resize(kWidth, kHeight);
    setMinimumSize(kWidth, kHeight);
    setStyleSheet(QString::fromLatin1(kStyle));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *heading = new QHBoxLayout();
    heading->setContentsMargins(32, 24, 32, 24);
    m_info = new QLabel(QObject::tr("choose_sharing_content"), this);
    m_info->setObjectName(QStringLiteral("lbl_info"));
    m_close = new QPushButton(this);
    m_close->setObjectName(QStringLiteral("btn_close"));
    m_close->setAccessibleName(QObject::tr("close"));
    m_close->setIcon(QIcon(QStringLiteral(":/img/image/close.png")));
    m_close->setIconSize(QSize(28, 28));
    m_close->setFixedSize(28, 28);
    m_close->setCursor(Qt::PointingHandCursor);
    // Closing does not cancel a request already sent; its reply still arrives and is sorted out in
    // onItemPressed().
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    heading->addWidget(m_info);
    heading->addStretch(1);
    heading->addWidget(m_close);
    layout->addLayout(heading);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabWidget"));
    m_tabs->setDocumentMode(true);
    // In document mode the bar draws a light base line of the platform style
    // across the tabs; the tabs carry their own underline.
    m_tabs->tabBar()->setDrawBase(false);

    m_screenViews = new ShareViewContainer();
    m_screenViews->setObjectName(QStringLiteral("screen_views"));
    m_windowViews = new ShareViewContainer();
    m_windowViews->setObjectName(QStringLiteral("window_views"));
    // The grids are never narrower than the picker, so four thumbnails always
    // fit in a row; scrolling is vertical only.
    m_screenViews->setMinimumWidth(width());
    // width() is already 800 here because resize() ran first. Four thumbnails of 160 px take 640,
    // which leaves 160 px for the gaps.
    m_windowViews->setMinimumWidth(width());

    m_tabs->addTab(makeSourcePage(QStringLiteral("screenScrollArea"), m_screenViews), QObject::tr("desktop"));
    m_tabs->addTab(makeSourcePage(QStringLiteral("windowScrollArea"), m_windowViews), QObject::tr("windows"));
    m_tabs->setCurrentIndex(0);
    // Each list takes the focus for its arrow keys; it is named after its tab.
    for (int i = 0; i < m_tabs->count(); ++i)
        m_tabs->widget(i)->setAccessibleName(m_tabs->tabText(i));
    layout->addWidget(m_tabs, 1);

    connect(m_screenViews, &ShareViewContainer::sigItemPressed, this, &VideoCallShareWidget::onItemPressed);
    connect(m_windowViews, &ShareViewContainer::sigItemPressed, this, &VideoCallShareWidget::onItemPressed);
}

// The page is created without a parent: it takes ownership of the grid through setWidget(), and
// addTab() then hands the page to the tab widget.
QScrollArea *VideoCallShareWidget::makeSourcePage(const QString &areaName, ShareViewContainer *views)
{
    auto *area = new QScrollArea();
    area->setObjectName(areaName);
    area->setFrameShape(QFrame::NoFrame);
    // Lets the grid follow the viewport's width instead of staying at its own size.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setWidget(views);
    // setWidget() makes the grid fill itself with the light window colour of
    // the palette; the picker's dark background must show through it.
    views->setAutoFillBackground(false);
    return area;
}

void VideoCallShareWidget::fillSources()
{
    m_screenViews->clear();
    m_windowViews->clear();

    VideoCallRtcEngineWrap &media = VideoCallRtcEngineWrap::instance();
    std::vector<SnapshotAttr> sources;
    media.getShareSources(sources);
    for (const SnapshotAttr &source : sources) {
        const QPixmap thumbnail = media.getThumbnail(source.kind, source.source_id, kThumbnailWidth, kThumbnailHeight);
        // Any kind other than kScreenKind goes to the windows tab.
        ShareViewContainer *views = source.kind == kScreenKind ? m_screenViews : m_windowViews;
        views->addItem(source, thumbnail);
    }
}

// Goes on only if nobody shares or the sharer is the local user. With local user "3", a
// share_user_id of "7" ends in the tip, while "" or "3" sends the request.
void VideoCallShareWidget::onItemPressed(const SnapshotAttr &item)
{
    const CallState &state = CallState::instance();
    const std::string &sharer = state.room_info.share_user_id;
    if (!sharer.empty() && sharer != state.local_user_id) {
        tip("grab_sharing");
        return;
    }
    if (m_requestPending)
        return;
    m_requestPending = true;

    // The reply can come after the dialog is destroyed; the QPointer is null by then, where a
    // captured this would dangle. The item is captured by value because the reference may not
    // outlive this call.
    QPointer<VideoCallShareWidget> picker(this);
    videocall::videocallStartShareScreen([picker, item](int code) {
        // A closed dialog may still exist, hence the visibility test: its exec() has already
        // returned, so starting a capture now would contradict the result the caller got. A failed
        // request needs nothing here, since no right was granted.
        if (!picker || !picker->isVisible()) {
            if (code == kOk)
                returnUnusedGrant();
            return;
        }
        picker->onShareReply(item, code);
    });
}

void VideoCallShareWidget::onShareReply(const SnapshotAttr &item, int code)
{
    // Cleared before the code is checked, so that after a refusal the picker stays open and
    // another press can try again.
    m_requestPending = false;
    if (code != kOk) {
        qDebug() << "sharing error:" << code;
        tip("somebody_is_sharing_screen");
        return;
    }

    CallState &state = CallState::instance();
    // Works on a copy so that the other room fields are written back unchanged through
    // setRoomInfo().
    videocall::RoomInfo info = state.room_info;
    info.share_user_id = state.local_user_id;
    state.setRoomInfo(info);

    VideoCallRtcEngineWrap &media = VideoCallRtcEngineWrap::instance();
    if (item.kind == kScreenKind)
        media.startScreenShare(item.source_id, {});
    else
        media.startWindowShare(item.source_id);
    media.startShareCompanion();
    // Comes last, so the caller's exec() returns only after the capture calls have been made.
    accept();
}

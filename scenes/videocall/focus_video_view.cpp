#include "scenes/videocall/focus_video_view.h"

#include "scenes/videocall/video_call_manager.h"
#include "scenes/videocall/video_call_video_widget.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLayoutItem>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <utility>

namespace {

constexpr int kMargin = 6;
constexpr int kColumnSpacing = 8;
// A wheel notch reports 120; the column moves 15 px per notch.
constexpr int kWheelDivisor = 8;

} // namespace

FocusVideoView::FocusVideoView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("FocusVideoView"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#FocusVideoView{background:#222732;}"
                                 "#scrollArea, #video_list{background:transparent;border:none;}"));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    row->setSpacing(kMargin);

    m_bigView = new QWidget(this);
    m_bigView->setObjectName(QStringLiteral("big_view"));
    auto *bigLayout = new QHBoxLayout(m_bigView);
    bigLayout->setContentsMargins(0, 0, 0, 0);
    bigLayout->setSpacing(0);
    row->addWidget(m_bigView, 3);

    m_scrollArea = new QScrollArea(this);
    m_scrollArea->setObjectName(QStringLiteral("scrollArea"));
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_list = new QWidget;
    m_list->setObjectName(QStringLiteral("video_list"));
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(kColumnSpacing);
    // A column shorter than the view sits in its middle.
    m_listLayout->setAlignment(Qt::AlignCenter);
    m_scrollArea->setWidget(m_list);
    row->addWidget(m_scrollArea, 1);

    // The scroll area would take the wheel itself, with its own step.
    m_scrollArea->viewport()->installEventFilter(this);
    m_scrollArea->installEventFilter(this);
}

FocusVideoView::~FocusVideoView()
{
    const QList<VideoCallVideoWidget *> tiles = findChildren<VideoCallVideoWidget *>();
    for (VideoCallVideoWidget *t : tiles)
        t->setParent(nullptr);
}

void FocusVideoView::setTiles(std::vector<std::shared_ptr<VideoCallVideoWidget>> tiles,
                              std::shared_ptr<VideoCallVideoWidget> shareTile)
{
    m_tiles = std::move(tiles);
    m_shareTile = std::move(shareTile);
    m_ownTiles = true;
}

const std::vector<std::shared_ptr<VideoCallVideoWidget>> &FocusVideoView::pool() const
{
    // Looked up at use: the page manager builds its pool after the pages.
    return m_ownTiles ? m_tiles : videocall::VideoCallManager::instance().videoWidgets();
}

VideoCallVideoWidget *FocusVideoView::shareTile() const
{
    return m_ownTiles ? m_shareTile.get() : videocall::VideoCallManager::instance().shareWidget().get();
}

VideoCallVideoWidget *FocusVideoView::tile(int index) const
{
    const auto &tiles = pool();
    if (index < 0 || index >= static_cast<int>(tiles.size()))
        return nullptr;
    return tiles[static_cast<std::size_t>(index)].get();
}

void FocusVideoView::resetView()
{
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        if (auto *t = qobject_cast<VideoCallVideoWidget *>(item->widget())) {
            t->hide();
            t->setSurfaceUpdatesEnabled(true);
        }
        delete item;
    }
    m_count = 0;
}

void FocusVideoView::showTiles(int count)
{
    for (int i = count; i < m_count; ++i) {
        if (VideoCallVideoWidget *t = tile(i))
            t->hide();
    }

    // Adding a tile that is already in a layout takes it out and puts it
    // back, reparenting it and relayouting. Once the views hold the right
    // tiles in the right order, a refresh leaves the layouts alone.
    if (VideoCallVideoWidget *share = shareTile()) {
        QLayout *big = m_bigView->layout();
        if (!(big->count() == 1 && big->itemAt(0)->widget() == share))
            big->addWidget(share);
        share->show();
    }

    const bool inOrder = columnHolds(count);
    for (int i = 0; i < count; ++i) {
        VideoCallVideoWidget *t = tile(i);
        if (!t)
            break;
        // Re-adding every tile in turn puts the column in participant order.
        if (!inOrder)
            m_listLayout->addWidget(t);
        fitTile(t);
        t->show();
        // A user who joined while the screen is shared has never been in the
        // grid, which is where the surface's own painting is switched off.
        t->setSurfaceUpdatesEnabled(false);
    }
    m_count = count;
}

bool FocusVideoView::columnHolds(int count) const
{
    // Users past the pool's end have no tile to be in the column.
    int held = 0;
    for (; held < count; ++held) {
        VideoCallVideoWidget *t = tile(held);
        if (!t)
            break;
        QLayoutItem *item = m_listLayout->itemAt(held);
        if (!item || item->widget() != t)
            return false;
    }
    return m_listLayout->count() == held;
}

void FocusVideoView::fitTile(VideoCallVideoWidget *t) const
{
    const int width = m_scrollArea->width();
    t->setFixedSize(width, width / 16 * 9);
}

void FocusVideoView::wheelEvent(QWheelEvent *event)
{
    scrollBy(event);
}

bool FocusVideoView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scrollArea->viewport() && event->type() == QEvent::Wheel) {
        scrollBy(static_cast<QWheelEvent *>(event));
        return true;
    }
    if (watched == m_scrollArea && event->type() == QEvent::Resize) {
        // The column's tiles follow its width, not only at the next refresh.
        for (int i = 0; i < m_count; ++i) {
            if (VideoCallVideoWidget *t = tile(i))
                fitTile(t);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FocusVideoView::scrollBy(QWheelEvent *event)
{
    QScrollBar *bar = m_scrollArea->verticalScrollBar();
    bar->setValue(bar->value() - event->angleDelta().y() / kWheelDivisor);
    event->accept();
}

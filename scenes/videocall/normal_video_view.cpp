/*
 * Arranges up to four participant tiles at a time in a two-column grid and pages through the rest.
 * setUserCount() is the entry for a refresh: it stores the count, lifts the tiles' size limits,
 * then either places up to four tiles directly or hands over to showPage(), which the page buttons
 * also call. Both paths empty the grid first and add tiles through placeTile(). m_start, the index
 * of the page's first tile, survives refreshes while more than four users remain.
 */
#include "scenes/videocall/normal_video_view.h"

#include "scenes/videocall/video_call_manager.h"
#include "scenes/videocall/video_call_video_widget.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLayoutItem>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace {

constexpr int kTilesPerPage = 4;
constexpr int kGridGap = 8;
constexpr int kPageButtonWidth = 80;
constexpr int kPageControlHeight = 12;

const char kStyle[] = "#NormalVideoView{background:#222732;}"
                      "#pageControlWidget QPushButton{background:rgba(255, 255, 255, 0.5);border:none;"
                      "border-radius:6px;}"
                      "#pageControlWidget QPushButton:hover, #pageControlWidget QPushButton:checked"
                      "{background:#FFFFFF;}";

} // namespace

NormalVideoView::NormalVideoView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("NormalVideoView"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QLatin1String(kStyle));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    m_grid = new QGridLayout;
    m_grid->setObjectName(QStringLiteral("gridLayout"));
    m_grid->setSpacing(kGridGap);
    m_grid->setContentsMargins(kGridGap, kGridGap, kGridGap, kGridGap);
    column->addLayout(m_grid);

    m_pageControl = new QWidget(this);
    m_pageControl->setObjectName(QStringLiteral("pageControlWidget"));
    m_pageControl->setMaximumHeight(kPageControlHeight);
    auto *buttons = new QHBoxLayout(m_pageControl);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    m_pageGroup = new QButtonGroup(this);
    m_pageGroup->setExclusive(true);
    for (int i = 0; i < 3; ++i) {
        auto *button = new QPushButton(m_pageControl);
        button->setObjectName(QStringLiteral("page%1").arg(i + 1));
        button->setMinimumWidth(kPageButtonWidth);
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        m_pageGroup->addButton(button, i);
        buttons->addWidget(button);
        // Captured by value: buttons 0, 1 and 2 start at tiles 0, 4 and 8.
        const int start = i * kTilesPerPage;
        connect(button, &QPushButton::clicked, this, [this, start] { showPage(start); });
        m_pages[i] = button;
    }
    buttons->addStretch(1);
    m_pages[0]->setChecked(true);
    column->addWidget(m_pageControl);
    m_pageControl->hide();
}

NormalVideoView::~NormalVideoView()
{
    // Tiles added to the grid became children of this view, and ~QWidget, which runs after this
    // body, deletes its children.
    const QList<VideoCallVideoWidget *> tiles = findChildren<VideoCallVideoWidget *>();
    for (VideoCallVideoWidget *t : tiles)
        t->setParent(nullptr);
}

// Even an empty vector replaces the pool, since m_ownTiles decides and not the size. Nothing is
// laid out until the next setUserCount() or showPage().
void NormalVideoView::setTiles(std::vector<std::shared_ptr<VideoCallVideoWidget>> tiles)
{
    m_tiles = std::move(tiles);
    m_ownTiles = true;
}

const std::vector<std::shared_ptr<VideoCallVideoWidget>> &NormalVideoView::pool() const
{
    // Looked up at use: the page manager builds its pool after the pages.
    return m_ownTiles ? m_tiles : videocall::VideoCallManager::instance().videoWidgets();
}

VideoCallVideoWidget *NormalVideoView::tile(int index) const
{
    const auto &tiles = pool();
    if (index < 0 || index >= static_cast<int>(tiles.size()))
        return nullptr;
    return tiles[static_cast<std::size_t>(index)].get();
}

void NormalVideoView::resetView()
{
    // Uses the old m_start, so it has to run before the reset below.
    for (int i = m_start; i < m_start + kTilesPerPage; ++i) {
        if (VideoCallVideoWidget *t = tile(i)) {
            m_grid->removeWidget(t);
            t->hide();
        }
    }
    m_count = 0;
    m_start = 0;
    // The exclusive group unchecks the other buttons. setChecked() does not emit clicked(), so no
    // page is laid out here.
    m_pages[0]->setChecked(true);
}

void NormalVideoView::setUserCount(int count, bool force)
{
    // A forced call is needed after the focus view was shown: its column has taken the same tiles
    // into its own layout although the count is unchanged.
    if (!force && count == m_count)
        return;
    m_count = count;

    for (const auto &t : pool()) {
        if (!t)
            continue;
        t->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        // The focus column fixes the tiles' size; a minimum left behind
        // would keep the grid's cells from shrinking with the window.
        t->setMinimumSize(0, 0);
    }

    if (count <= kTilesPerPage) {
        m_pageControl->hide();
        m_start = 0;
        emptyGrid();
    }

    if (count == 1) {
        m_grid->setContentsMargins(0, 0, 0, 0);
        placeTile(0, 0, 0);
    } else if (count == 2) {
        m_grid->setContentsMargins(kGridGap, kGridGap, kGridGap, kGridGap);
        placeTile(0, 0, 0);
        placeTile(1, 0, 1);
    } else if (count == 3 || count == 4) {
        for (int i = 0; i < count; ++i)
            placeTile(i, i / 2, i % 2);
    } else if (count > kTilesPerPage) {
        m_pageControl->show();
        if (count <= 2 * kTilesPerPage) {
            m_pages[0]->show();
            m_pages[1]->show();
            m_pages[2]->hide();
        } else if (count <= 3 * kTilesPerPage) {
            m_pages[0]->show();
            m_pages[1]->show();
            m_pages[2]->show();
        }
        // Stays on the current page: with m_start 4 and the count down from 9 to 6, tiles 4 and 5
        // remain, followed by two fillers.
        showPage(m_start);
    }
}

void NormalVideoView::showPage(int start)
{
    emptyGrid();
    for (int i = 0; i < kTilesPerPage; ++i) {
        const int index = start + i;
        // i / 2 and i % 2 give row and column, so i = 3 lands at row 1, column 1. An index beyond
        // the pool's end gets a filler too.
        if (index < m_count && tile(index)) {
            placeTile(index, i / 2, i % 2);
        } else {
            auto *filler = new QWidget(this);
            // Expanding makes the empty cell claim its share of the space, so that a lone tile
            // does not spread over the page.
            filler->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            m_grid->addWidget(filler, i / 2, i % 2);
            filler->show();
        }
    }
    m_start = start;
}

void NormalVideoView::emptyGrid()
{
    // takeAt() hands over the item but not its widget, so the item is deleted here while a tile,
    // which the pool holds, is only hidden.
    while (QLayoutItem *item = m_grid->takeAt(0)) {
        QWidget *widget = item->widget();
        if (auto *t = qobject_cast<VideoCallVideoWidget *>(widget)) {
            t->hide();
            t->setSurfaceUpdatesEnabled(true);
        } else if (widget) {
            // Fillers are made per page; keeping them would pile them up.
            widget->hide();
            delete widget;
        }
        delete item;
    }
}

void NormalVideoView::placeTile(int index, int row, int column)
{
    VideoCallVideoWidget *t = tile(index);
    if (!t)
        return;
    m_grid->addWidget(t, row, column);
    t->show();
    // emptyGrid() turns this back on when it takes the tile out.
    t->setSurfaceUpdatesEnabled(false);
}

#pragma once

#include <QWidget>

#include <memory>
#include <vector>

class QButtonGroup;
class QGridLayout;
class QPushButton;
class VideoCallVideoWidget;

// The call main page's grid: up to four tiles per page, two by two, with
// page buttons below once more than four users are in the call (three pages
// at most, so 12 users).
//
// The view does not own the tiles: it uses the page manager's pool
// (VideoCallManager::videoWidgets()), or the tiles given to setTiles(), which
// take its place; tile i stands for participant i. Then, per refresh:
//     view->setUserCount(participants.size());        // relayout on a change
//     view->setUserCount(participants.size(), true);  // after a mode switch
// and resetView() when a call starts. The tiles are filled by the caller
// before the count is set.
class NormalVideoView : public QWidget
{
    Q_OBJECT
public:
    explicit NormalVideoView(QWidget *parent = nullptr);
    // Gives the tiles still laid out here back to no parent, so that the
    // view's end does not delete tiles the pool still holds.
    ~NormalVideoView() override;

    // Tiles to use instead of the page manager's pool (tests, other owners).
    void setTiles(std::vector<std::shared_ptr<VideoCallVideoWidget>> tiles);

    // Takes the current page's tiles out, back to no users and page 1.
    void resetView();
    // Lays out `count` users. Without `force` an unchanged count does nothing.
    // A page other than the first stays shown while the count shrinks, even
    // when that page has become empty.
    void setUserCount(int count, bool force = false);
    // Shows the four users from `start` (0, 4 or 8); cells without a user get
    // an empty filler.
    void showPage(int start);

    int userCount() const { return m_count; }
    int pageStart() const { return m_start; }

private:
    void emptyGrid();
    void placeTile(int index, int row, int column);
    const std::vector<std::shared_ptr<VideoCallVideoWidget>> &pool() const;
    VideoCallVideoWidget *tile(int index) const;

    QGridLayout *m_grid = nullptr;
    QWidget *m_pageControl = nullptr;
    QPushButton *m_pages[3] = {nullptr, nullptr, nullptr};
    QButtonGroup *m_pageGroup = nullptr;
    std::vector<std::shared_ptr<VideoCallVideoWidget>> m_tiles;
    bool m_ownTiles = false;
    int m_count = 0;
    int m_start = 0;
};

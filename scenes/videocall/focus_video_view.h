#pragma once

#include <QWidget>

#include <memory>
#include <vector>

class QScrollArea;
class QVBoxLayout;
class QWheelEvent;
class VideoCallVideoWidget;

// The call main page's layout while a remote user shares a screen: the share
// tile large on the left ("big_view"), and a scrolling column of every
// user's tile on the right, each as wide as the column and 16:9.
//
// Like the grid, the view does not own the tiles: it uses the page manager's
// pool and share tile (VideoCallManager::videoWidgets(), shareWidget()), or
// those given to setTiles(). Per refresh showTiles(participants.size()), and
// resetView() when a call starts.
class FocusVideoView : public QWidget
{
    Q_OBJECT
public:
    explicit FocusVideoView(QWidget *parent = nullptr);
    // Gives the tiles still laid out here back to no parent, so that the
    // view's end does not delete tiles the pool still holds.
    ~FocusVideoView() override;

    // Tiles to use instead of the page manager's (tests, other owners).
    void setTiles(std::vector<std::shared_ptr<VideoCallVideoWidget>> tiles,
                  std::shared_ptr<VideoCallVideoWidget> shareTile);

    // Takes every user tile out of the column.
    void resetView();
    // Shows the share tile big and the first `count` user tiles in the column.
    void showTiles(int count);

    int tileCount() const { return m_count; }

protected:
    void wheelEvent(QWheelEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void scrollBy(QWheelEvent *event);
    // Whether the column holds exactly the tiles of the first `count` users,
    // in order.
    bool columnHolds(int count) const;
    void fitTile(VideoCallVideoWidget *tile) const;
    const std::vector<std::shared_ptr<VideoCallVideoWidget>> &pool() const;
    VideoCallVideoWidget *shareTile() const;
    VideoCallVideoWidget *tile(int index) const;

    QWidget *m_bigView = nullptr;
    QScrollArea *m_scrollArea = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    std::vector<std::shared_ptr<VideoCallVideoWidget>> m_tiles;
    std::shared_ptr<VideoCallVideoWidget> m_shareTile;
    bool m_ownTiles = false;
    int m_count = 0;
};

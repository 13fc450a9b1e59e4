#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QStackedWidget;

namespace videocall {
struct Participant;
}

class VideoTileInfoBar;
class VideoTilePage;

// One user's tile in the call. Page 0 ("HasVideoWidget") holds a native
// render surface that the engine draws the user's video into; page 1
// ("NoVideoWidget") shows a round avatar with the first letter of the name
// while the camera is off. Both pages carry a small bar in the lower left
// corner with the microphone icon, the sharing icon and the name.
//
// Tiles belong to the page manager's pool (12 user tiles and one share
// tile), not to the views that lay them out: a view only puts a tile into
// its layout and takes it out again. Tile j always shows entry j of the call
// state's participant list.
//
// Usage, once per refresh of the participant list:
//     tile->fillLocalUser(participants[j]);   // j is the local user
//     tile->fillRemoteUser(participants[j]);  // everybody else
//     shareTile->fillRemoteScreen(sharer);    // the share tile
// The fill operations hand the render surface to the engine again every
// time, because the surface's native window can change when the tile moves
// to another parent. The single setters below are for callers that change
// one thing only (the camera switch of the main page, for example).
class VideoCallVideoWidget : public QWidget
{
    Q_OBJECT
public:
    explicit VideoCallVideoWidget(QWidget *parent = nullptr);
    ~VideoCallVideoWidget() override;

    // Native window of the render surface; creating it on first use.
    void *videoWindowId();

    // true shows the video page, false the avatar page.
    void setHasVideo(bool hasVideo);
    // The green 2 px frame of the user who is speaking; each page carries
    // it as its "speaking" property too.
    void setSpeaking(bool speaking);
    void setMicOn(bool on);
    void setSharing(bool sharing);
    // Name label on both pages; the avatar takes the first letter, upper case.
    void setDisplayName(const QString &name);
    // Picks the avatar size (40, 80 or 160 px) from the avatar page's size.
    void updateAvatarSize();
    // Off while the engine draws into the surface, so that Qt's own painting
    // does not flicker over the video; on again once the tile leaves a layout.
    void setSurfaceUpdatesEnabled(bool enabled);

    // The participant as the local user: local camera canvas, "%1 (Me)",
    // speaking, sharing, microphone and camera flags from the call state.
    void fillLocalUser(const videocall::Participant &participant);
    // A remote participant: its main stream canvas, its plain name and flags.
    void fillRemoteUser(const videocall::Participant &participant);
    // The share tile for a remote sharer: the sharer's screen stream canvas
    // and "%1's screen sharing". While the participant does not share, the
    // tile shows the avatar page and Qt paints the surface again.
    void fillRemoteScreen(const videocall::Participant &participant);
    // Nobody: no name, the avatar page, and no canvas to hand the engine
    // again when the tile is next shown, so that a tile kept for the next
    // call shows nothing of this one before it is filled.
    void clearUser();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeSurface();
    // The accessible description: speaking, sharing, muted, camera off.
    void describe();
    // Hands the render surface to the engine now, and again whenever the
    // surface is shown or resized later.
    void bindCanvas(std::function<void()> bind);

    QStackedWidget *m_stack = nullptr;
    VideoTilePage *m_videoPage = nullptr;
    QWidget *m_surface = nullptr;
    VideoTileInfoBar *m_videoBar = nullptr;
    VideoTilePage *m_noVideoPage = nullptr;
    QLabel *m_avatar = nullptr;
    VideoTileInfoBar *m_noVideoBar = nullptr;
    // Avatar diameter last applied, so that a resize re-styles only on a change.
    int m_avatarSize = 0;
    bool m_hasVideo = false;
    bool m_speaking = false;
    bool m_micOn = true;
    bool m_sharing = false;
    // The last fill's canvas binding.
    std::function<void()> m_bindCanvas;
};

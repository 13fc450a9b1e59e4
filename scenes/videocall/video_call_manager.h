#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QEvent;
class QWidget;
class ShareButtonBar;
class VideoCallData;
class VideoCallLoginWidget;
class VideoCallMainPage;
class VideoCallVideoWidget;

namespace videocall {

struct Participant;

// Holds the scene's pages together: owns the pre-call page, the call main
// page, the share toolbar and the pool of video tiles, and answers the
// scene-wide events (entering and leaving a call, screen sharing, the room's
// time limit, reconnection, the active speaker). Everything it knows about
// the call lives in CallState. GUI thread only.
//
// Tiles belong to the pool for the life of the scene; the views only place
// them into their layouts and take them out again. Tile i shows the
// participant at position i of CallState::participants; the share tile
// shows the screen of a remote user who shares.
class VideoCallManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int kUserTiles = 12;
    using TilePool = std::vector<std::shared_ptr<VideoCallVideoWidget>>;
    // What runs when the app server closes the room of the call.
    using CloseRoomAction = std::function<void(int code)>;

    static VideoCallManager &instance();

    // Installs the scene's catalogue. Once; later calls do nothing.
    void installTexts();
    // Installs the catalogue, builds the pages and the tiles and wires them
    // to each other and to the media controller. Once; later calls do
    // nothing. The scene module calls it when the scene is first entered:
    // the pages and 13 tiles are a quarter of the client's start-up.
    void setUp();

    // The join reply was 200: arms the time limit and shows the main page.
    void enterCall();
    // The main page closed: ends a local share, leaves the engine room and
    // goes back to the pre-call page.
    void leaveCall();
    // The settings dialog, applied to the engine when confirmed.
    void openSettings(QWidget *parent);
    void showShareBar();
    // The picker; once a share has started the toolbar replaces the main page.
    void openSharePicker(QWidget *parent);
    // Ends the local share and brings the main page back. Does nothing while
    // the local user is not sharing.
    void stopSharing();

    // The scene is ready: the pre-call page is shown and becomes current.
    void showLoginWidget();
    // The app server closed the room of the call state; runs the close-room
    // action if a call is on.
    void onCloseRoom(int code);

    // Built by setUp(); null or empty before.
    const TilePool &videoWidgets() const { return m_tiles; }
    const std::shared_ptr<VideoCallVideoWidget> &shareWidget() const { return m_shareTile; }
    VideoCallLoginWidget *loginWidget() const { return m_loginWidget.get(); }
    VideoCallMainPage *mainPage() const { return m_mainPage.get(); }
    // Built on the first share.
    ShareButtonBar *shareBar() const { return m_shareBar.get(); }
    VideoCallData *dataDialog() const;
    // The page shown last, parent of the scene's dialogs.
    QWidget *currentPage() const { return m_currentPage; }
    bool inCall() const { return m_inCall; }

signals:
    // Back to the home screen.
    void sigReturnMainPage();

protected:
    void customEvent(QEvent *event) override;

private:
    VideoCallManager();
    ~VideoCallManager() override;
    VideoCallManager(const VideoCallManager &) = delete;
    VideoCallManager &operator=(const VideoCallManager &) = delete;

    void connectPages();
    void connectController();
    void releasePages();
    static void releasePagesAtExit();

    void showMainPage();
    void refreshTiles();
    void postTileRefresh();
    void fillShareTile(const Participant &participant);
    void openDataDialog();
    void setLocalTileVideo(bool on);

    void onMicrophoneChanged();
    void onCameraChanged();
    void onAudioVolumeUpdate();
    void onRoomStateChanged(const std::string &room_id, const std::string &uid, int state,
                            const std::string &extra_info);
    void onShareScreenStatusChanged(const std::string &uid, bool isSharing);
    void onStatisticsUpdated(const std::string &uid);

    std::unique_ptr<VideoCallLoginWidget> m_loginWidget;
    std::unique_ptr<VideoCallMainPage> m_mainPage;
    std::unique_ptr<ShareButtonBar> m_shareBar;
    TilePool m_tiles;
    std::shared_ptr<VideoCallVideoWidget> m_shareTile;
    QPointer<VideoCallData> m_dataDialog;
    QPointer<QWidget> m_currentPage;
    CloseRoomAction m_closeRoomAction;
    bool m_refreshing = false;
    bool m_inCall = false;
    bool m_setUp = false;
    bool m_textsInstalled = false;
};

} // namespace videocall

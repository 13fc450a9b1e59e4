#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FocusVideoView;
class GlobalMuteKey;
class NormalVideoView;
class PopupArrowWidget;
class QCloseEvent;
class QPushButton;
class QTimer;
class QToolButton;
class VideoCallQuitDlg;
class VideoCallVideoWidget;

namespace Ui {
class VideoCallMainPage;
}

namespace videocall {

// "call_42" is shown as 42: the typed digits, without the engine's prefix.
QString displayedRoomId(const std::string &room_id);
// The call clock, minutes never folded into hours: 6000 s is "100:00".
QString formatCallClock(int64_t seconds);

} // namespace videocall

// The in-call window: the room ID and the call clock on top, the tiles in
// the middle (a paged grid, or the shared screen beside a column of users),
// and the control bar at the bottom. It keeps no call data of its own: it
// reads and writes CallState and asks the media controller to act. Whatever
// needs another window leaves as a signal for VideoCallManager.
//
// The tiles come from the page manager's pool, handed over once with
// setTiles(); tile j shows entry j of the participant list.
class VideoCallMainPage : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kClockIntervalMs = 1000;
    // The app server closes every room this long after it began; the page
    // warns before that and counts the last minute down.
    static constexpr int64_t kRoomTimeLimitSecs = 20 * 60;
    static constexpr int64_t kFirstWarningSecs = 5 * 60;
    static constexpr int64_t kLastWarningSecs = 60;
    // The control bar's keys, in QKeySequence's portable text.
    static constexpr const char *kMicrophoneKeys = "Ctrl+D";
    static constexpr const char *kCameraKeys = "Ctrl+E";
    static constexpr const char *kShareKeys = "Ctrl+Shift+S";
    static constexpr const char *kStatisticsKeys = "Ctrl+I";
    static constexpr const char *kSettingsKeys = "Ctrl+,";
    static constexpr const char *kLeaveKeys = "Ctrl+Shift+H";
    // The microphone's key for the whole display, when the setting is on.
    static constexpr const char *kGlobalMuteKeys = "Ctrl+Alt+M";
    using TilePool = std::vector<std::shared_ptr<VideoCallVideoWidget>>;

    explicit VideoCallMainPage(QWidget *parent = nullptr);
    ~VideoCallMainPage() override;

    // The user tiles and the share tile, for this page and its two views.
    void setTiles(const TilePool &tiles, const std::shared_ptr<VideoCallVideoWidget> &shareTile);

    // Resets the page for a call that has just been joined.
    void prepareForCall();
    // Fills the tiles from the participant list and lays them out in the
    // current mode. The page manager guards it against re-entry.
    void refreshVideoViews();
    // 0 the grid, 1 the shared screen big with a column of users.
    void setLayoutMode(int mode);
    int layoutMode() const { return m_layoutMode; }
    // Icons only.
    void updateCameraButton(bool on);
    void updateMicButton(bool on);
    void setBeautyEnabled(bool on);
    // Grabs or releases the global mute key; says so when another program
    // holds it. Released whenever the call ends.
    void setGlobalMuteKeyEnabled(bool on);
    bool globalMuteKeyGrabbed() const;
    bool beautyEnabled() const { return m_beautyOn; }
    // Ends the call without asking (time limit, room errors).
    void forceClose();
    // The last close was confirmed but the app server never answered the
    // leave request: the call ended on this side only.
    bool leftWithoutAnswer() const { return m_leftWithoutAnswer; }

    NormalVideoView *normalView() const { return m_normalView; }
    FocusVideoView *focusView() const { return m_focusView; }

    // For tests, so that the clock runs without real seconds.
    void setClockIntervalMs(int ms);
    // For tests: how long the leave confirmation waits for the app server.
    void setLeaveAnswerTimeoutMs(int ms) { m_leaveAnswerTimeoutMs = ms; }

signals:
    // The call is over for this page, confirmed or forced.
    void sigClose();
    // The camera was switched here; true when it has just been switched on.
    void sigCameraEnabled(bool mute);
    void sigShareButtonClicked();
    void sigVideoCallSetting();
    void sigRealTimeDataClicked();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QPushButton *addArrow(QToolButton *button, const char *name);
    void addShortcuts();
    PopupArrowWidget *makePopup(QPushButton *arrow, QToolButton *button, QWidget **content);

    void onClockTick();
    void showClock();
    void onCameraClicked();
    void onMicClicked();
    void onShareClicked();
    void openCameraList();
    void openMicrophoneList();
    void openSharePreference();

    std::unique_ptr<Ui::VideoCallMainPage> ui;
    NormalVideoView *m_normalView = nullptr;
    FocusVideoView *m_focusView = nullptr;
    QPushButton *m_cameraArrow = nullptr;
    QPushButton *m_micArrow = nullptr;
    QPushButton *m_shareArrow = nullptr;
    QTimer *m_clock = nullptr;
    GlobalMuteKey *m_globalMuteKey = nullptr;
    QPointer<VideoCallQuitDlg> m_quitDialog;
    TilePool m_tiles;
    int64_t m_elapsed = 0;
    bool m_countingDown = false;
    int m_layoutMode = 0;
    int m_leaveAnswerTimeoutMs;
    bool m_forceClosing = false;
    bool m_leftWithoutAnswer = false;
    bool m_beautyOn = false;
};

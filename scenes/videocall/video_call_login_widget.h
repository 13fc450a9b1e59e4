#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class QCloseEvent;
class QShowEvent;
class QTimer;

namespace Ui {
class VideoCallLoginWidget;
}

namespace videocall {
class JoinRequest;
}

// The pre-call page: a room ID, the name the others will see, camera and
// microphone switches and the start button. Both fields are checked while
// the user types; the start button asks the app server to clear the user's
// old membership and join the room, and on success hands over to the call
// main page. Closing the window leaves the scene.
//
// The camera and microphone state lives in CallState; the page only shows
// it and asks the media controller to act.
class VideoCallLoginWidget : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kHintMs = 2000;
    // The RTS session has no request time-out of its own; without an answer
    // the start button is given back after this long.
    static constexpr int kReplyTimeoutMs = 10000;
    static constexpr char kAppVersion[] = "3.0.2";

    explicit VideoCallLoginWidget(QWidget *parent = nullptr);
    ~VideoCallLoginWidget() override;

    // Icon and label only; the label names what a press would do.
    void updateCameraButton(bool on);
    void updateMicButton(bool on);

    // For tests, so that hints and time-outs expire without real seconds.
    void setHintIntervalMs(int ms);
    void setReplyTimeoutMs(int ms);

    bool joinInProgress() const { return m_joinInProgress; }

signals:
    void sigClose();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void onRoomIdChanged(const QString &text);
    void onUserNameChanged(const QString &text);
    void updateStartButton();
    void clearRoomIdHint();
    void clearUserNameHint();

    void onCameraClicked();
    void onMicClicked();
    void onStartClicked();
    void joinRoom(int attempt);
    void onJoinReply(int attempt, int code);
    void onReplyTimeout();
    void abandonJoin();
    void finishJoin();

    std::unique_ptr<Ui::VideoCallLoginWidget> ui;
    QTimer *m_roomIdHintTimer = nullptr;
    QTimer *m_userNameHintTimer = nullptr;
    QTimer *m_replyTimer = nullptr;
    bool m_joinInProgress = false;
    bool m_roomIdInvalid = false;
    bool m_userNameInvalid = false;
    // Replies of an attempt given up on (time-out, window closed) are dropped.
    int m_attempt = 0;
    // The join request out for the current attempt, until its reply.
    std::shared_ptr<videocall::JoinRequest> m_joinRequest;
};

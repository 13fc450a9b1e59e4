#pragma once

#include "scenes/videocall/call_state.h"

#include <QDialog>

class CheckButton;
class QCloseEvent;
class QComboBox;

// The call settings dialog: camera resolution, sound quality and mirroring.
// It edits a copy of the call state's settings and writes the copy back only
// on OK; it never talks to the engine. Usage, one dialog per opening:
//     VideoCallSetting dialog;
//     dialog.loadFromCallState();
//     if (dialog.exec() == QDialog::Accepted)
//         ... apply the call state's settings to the engine ...
class VideoCallSetting : public QDialog
{
    Q_OBJECT
public:
    // The call settings, as the call state holds them.
    struct Settings
    {
        videocall::VideoResolution resolution = videocall::CallState::kDefaultResolution;
        int frame_rate = videocall::CallState::kDefaultFrameRate;
        int max_bitrate = videocall::CallState::kDefaultMaxBitrate;
        int audio_quality = videocall::CallState::kDefaultAudioQuality;
        int mirror = videocall::CallState::kDefaultMirror;
        bool global_mute_key = false;
    };

    explicit VideoCallSetting(QWidget *parent = nullptr);

    // Takes the settings from the call state and shows them.
    void loadFromCallState();
    // The working copy, as the user has edited it so far.
    const Settings &settings() const { return m_settings; }

public slots:
    // Writes the working copy into the call state and ends as accepted.
    void onConfirm();
    void onClose();
    void onCancel();

protected:
    // Every way of closing ends the modal run with the result the buttons
    // chose; a close from the window system counts as Cancel.
    void closeEvent(QCloseEvent *event) override;

private:
    void onResolutionChanged(int index);
    void onQualityChanged(int index);

    QComboBox *m_resolution = nullptr;
    QComboBox *m_quality = nullptr;
    CheckButton *m_mirror = nullptr;
    CheckButton *m_globalMuteKey = nullptr;
    Settings m_settings;
    int m_result = 0;
};

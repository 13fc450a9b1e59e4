#pragma once

#include <QDialog>

#include <map>
#include <memory>
#include <string>

namespace Ui {
class VideoCallData;
}

class realTimeDataUnit;

// The call statistics: a non-modal dialog with one panel per user, the
// local user first, switchable between video and audio figures. It only
// reads the call state's statistics records.
//
// The page manager keeps one dialog while it exists and, on every press of
// the statistics button:
//     dialog->rebuildPanels();
//     dialog->show();
// and forwards each statistics signal of the media controller:
//     dialog->updateUserPanel(uid);
// Closing only hides the dialog; it keeps its mode for the next opening.
// Users who join while it is open get a panel at the next opening.
class VideoCallData : public QDialog
{
    Q_OBJECT
public:
    explicit VideoCallData(QWidget *parent = nullptr);
    ~VideoCallData() override;

    // New panels from the statistics records present now.
    void rebuildPanels();
    // Redraws the panel of `uid` from its record; nothing while hidden or
    // when that user has no panel.
    void updateUserPanel(const std::string &uid);
    // Redraws every panel in the current mode; nothing while hidden.
    void refreshAllPanels();

    bool isVideoMode() const { return m_videoMode; }

public slots:
    void onConfirm();
    void onClose();
    void onCancel();

private:
    realTimeDataUnit *addPanel();

    std::unique_ptr<Ui::VideoCallData> ui;
    bool m_videoMode = true;
    realTimeDataUnit *m_localPanel = nullptr;
    std::map<std::string, realTimeDataUnit *> m_panels;
};

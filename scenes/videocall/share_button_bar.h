#pragma once

#include <QPoint>
#include <QWidget>

class PopupArrowWidget;
class QMouseEvent;
class QPaintEvent;
class QPushButton;

// The floating toolbar that stands in for the call main page while the local
// user shares a screen: camera, microphone, devices, the sharing preference,
// settings and the stop button, on a small rounded bar above all windows
// that the user can drag anywhere.
//
// Camera and microphone are switched here directly; what needs another
// window leaves as a signal for the page manager.
class ShareButtonBar : public QWidget
{
    Q_OBJECT
public:
    explicit ShareButtonBar(QWidget *parent = nullptr);

    // Only the icons; the call state is not touched.
    void updateCameraButton(bool on);
    void updateMicButton(bool on);

signals:
    // true: pick another source; false: stop sharing.
    void sigShareStateChanged(bool is_share);
    void sigOpenSetting();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QPushButton *addToolButton(QWidget *row, const char *name, const QString &iconPath);
    QPushButton *addArrow(QPushButton *button);

    void onCameraClicked();
    void onMicClicked();
    void onShareClicked();
    void onSettingClicked();

    void openCameraList();
    void openMicrophoneList();
    void openSharePreference();
    // Shows `popup` above `arrow` and keeps the arrow's icon pointing the
    // way the popup is.
    void showPopup(PopupArrowWidget *popup, QPushButton *arrow, QPushButton *button);

    QPushButton *m_camera = nullptr;
    QPushButton *m_mic = nullptr;
    QPushButton *m_data = nullptr;
    QPushButton *m_share = nullptr;
    QPushButton *m_beauty = nullptr;
    QPushButton *m_setting = nullptr;
    QPushButton *m_end = nullptr;
    QPushButton *m_cameraArrow = nullptr;
    QPushButton *m_micArrow = nullptr;
    QPushButton *m_shareArrow = nullptr;
    // Where the cursor grabbed the bar, relative to its top-left corner.
    QPoint m_dragOffset;
};

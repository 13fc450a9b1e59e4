#pragma once

#include <QWidget>

class QCloseEvent;
class QProgressBar;
class QPushButton;
class QLabel;

// Shown while the scene's channel comes up, which can take a while when the
// app server is slow (each HTTP attempt may use its whole time-out): the home
// screen is hidden by then, and without it nothing on screen would say that
// anything is happening. Cancelling, or closing the window, asks to go back.
class SceneJoinProgress : public QWidget
{
    Q_OBJECT
public:
    explicit SceneJoinProgress(QWidget *parent = nullptr);

    // Centred on the primary screen.
    void showCentred();

signals:
    void sigCancel();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QLabel *m_text = nullptr;
    QProgressBar *m_bar = nullptr;
    QPushButton *m_cancel = nullptr;
};

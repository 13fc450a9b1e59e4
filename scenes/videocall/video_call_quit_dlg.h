#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// Asks whether the user really leaves the room. OK tells the app server and
// accepts once it has answered, whatever the answer; Cancel rejects at any
// time, also while that answer is still outstanding (the request already
// sent stays sent). Built for one modal run.
class VideoCallQuitDlg : public QDialog
{
    Q_OBJECT
public:
    explicit VideoCallQuitDlg(QWidget *parent = nullptr);

private:
    void onEnd();

    QLabel *m_logo = nullptr;
    QLabel *m_info = nullptr;
    QPushButton *m_end = nullptr;
    QPushButton *m_cancel = nullptr;
};

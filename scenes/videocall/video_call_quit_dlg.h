#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QTimer;

// Asks whether the user really leaves the room. OK tells the app server and
// accepts once it has answered, whatever the answer, or once the answer is
// `answerTimeoutMs` late: the call then ends on this side all the same
// (unanswered() says so). Cancel rejects at any time, also while that answer
// is still outstanding (the request already sent stays sent). Built for one
// modal run.
class VideoCallQuitDlg : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kAnswerTimeoutMs = 5000;

    explicit VideoCallQuitDlg(QWidget *parent = nullptr, int answerTimeoutMs = kAnswerTimeoutMs);

    // Accepted without the app server's answer.
    bool unanswered() const { return m_unanswered; }

private:
    void onEnd();
    void onAnswerTimeout();

    QLabel *m_logo = nullptr;
    QLabel *m_info = nullptr;
    QPushButton *m_end = nullptr;
    QPushButton *m_cancel = nullptr;
    QTimer *m_answerTimer = nullptr;
    bool m_unanswered = false;
};

#include "scenes/videocall/video_call_quit_dlg.h"

#include "scenes/videocall/call_signaling.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtDebug>

namespace {

const char kStyle[] = "VideoCallQuitDlg { background: #FFFFFF; border: none; }"
                      "QWidget { font-family: 'microsoft yahei'; font-size: 14px; }"
                      "#lbl_info_logo { background-image: url(:/img/warning); background-position: center;"
                      " background-repeat: no-repeat; }"
                      "#lbl_info { color: #1D2129; }"
                      "#btn_end { color: #FFFFFF; background: #f53f3f; border: none; border-radius: 2px; }"
                      "#btn_cancel { color: #000000; background: #f2f3f5; border: none; border-radius: 2px; }";

} // namespace

VideoCallQuitDlg::VideoCallQuitDlg(QWidget *parent, int answerTimeoutMs)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("VideoCallQuitDlg"));
    setAttribute(Qt::WA_StyledBackground);
    resize(400, 206);
    setMinimumSize(400, 200);
    setMaximumSize(400, 206);
    setStyleSheet(QString::fromLatin1(kStyle));

    m_logo = new QLabel(this);
    m_logo->setObjectName(QStringLiteral("lbl_info_logo"));
    m_logo->setFixedSize(22, 22);
    m_info = new QLabel(QObject::tr("leave_room"), this);
    m_info->setObjectName(QStringLiteral("lbl_info"));
    m_info->setFixedHeight(22);

    m_end = new QPushButton(QObject::tr("ok"), this);
    m_end->setObjectName(QStringLiteral("btn_end"));
    m_end->setFixedSize(240, 36);
    m_cancel = new QPushButton(QObject::tr("cancel"), this);
    m_cancel->setObjectName(QStringLiteral("btn_cancel"));
    m_cancel->setFixedSize(240, 36);
    // Enter must not confirm leaving the call by accident.
    m_end->setAutoDefault(false);
    m_cancel->setAutoDefault(false);
    // Return acts on the focused button, so the focus starts on the safe one.
    m_cancel->setFocus();

    auto *infoRow = new QHBoxLayout;
    infoRow->setSpacing(10);
    infoRow->addStretch();
    infoRow->addWidget(m_logo);
    infoRow->addWidget(m_info);
    infoRow->addStretch();

    auto *buttons = new QVBoxLayout;
    buttons->setSpacing(20);
    buttons->addWidget(m_end, 0, Qt::AlignHCenter);
    buttons->addWidget(m_cancel, 0, Qt::AlignHCenter);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 32, 0, 32);
    column->setSpacing(20);
    column->addLayout(infoRow);
    column->addLayout(buttons);

    // The RTS session has no request time-out; without this the user could
    // not end a call while the app server is unreachable.
    m_answerTimer = new QTimer(this);
    m_answerTimer->setSingleShot(true);
    m_answerTimer->setInterval(answerTimeoutMs);
    connect(m_answerTimer, &QTimer::timeout, this, &VideoCallQuitDlg::onAnswerTimeout);

    connect(m_end, &QPushButton::clicked, this, &VideoCallQuitDlg::onEnd);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void VideoCallQuitDlg::onEnd()
{
    // Disabled at once, so a double click sends one request.
    m_end->setEnabled(false);
    // The dialog may be gone (cancelled) when the answer comes.
    QPointer<VideoCallQuitDlg> self(this);
    m_answerTimer->start();
    videocall::videocallLeaveRoom([self](int) {
        if (!self)
            return;
        self->m_answerTimer->stop();
        self->accept();
        self->m_end->setEnabled(true);
    });
}

void VideoCallQuitDlg::onAnswerTimeout()
{
    qWarning().noquote() << "no answer to the leave request; the call ends here";
    m_unanswered = true;
    accept();
    m_end->setEnabled(true);
}

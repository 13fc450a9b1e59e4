/*
 * Puts up a small fixed-size window with a text, a busy bar and a cancel button while a join runs.
 * Pressing the button and closing the window both lead to sigCancel, and neither hides the window.
 * It stays up until its owner hides or deletes it.
 */
#include "scenes/videocall/scene_join_progress.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

const char kStyle[] =
    "SceneJoinProgress { background: #272E3B; }"
    "QWidget { font-family: 'Microsoft YaHei', 'Inter'; font-size: 14px; color: #FFFFFF; }"
    "QProgressBar { background: #1D2129; border: none; border-radius: 3px; }"
    "QProgressBar::chunk { background: #4080FF; border-radius: 3px; }"
    "#btn_cancel_join { background: #2C323D; border: none; border-radius: 16px; color: #C9CDD4; }"
    "#btn_cancel_join:hover { background: #3E4757; }"
    "#btn_cancel_join:pressed { background: #262C38; }";

} // namespace

SceneJoinProgress::SceneJoinProgress(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("scene_join_progress"));
    // A QWidget subclass does not paint a style sheet background by itself; without this attribute
    // the first rule of kStyle would have no effect.
    setAttribute(Qt::WA_StyledBackground);
    setWindowTitle(QObject::tr("audio_video_calls"));
    setFixedSize(360, 170);
    setStyleSheet(QString::fromLatin1(kStyle));

    m_text = new QLabel(QObject::tr("joining_scene"), this);
    m_text->setObjectName(QStringLiteral("lbl_joining"));
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);

    // No figure to show: how long the server takes is not known in advance.
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("progress_joining"));
    m_bar->setRange(0, 0);
    m_bar->setTextVisible(false);
    m_bar->setFixedSize(280, 6);

    m_cancel = new QPushButton(QObject::tr("cancel"), this);
    m_cancel->setObjectName(QStringLiteral("btn_cancel_join"));
    m_cancel->setFixedSize(120, 32);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 20);
    column->setSpacing(16);
    column->addWidget(m_text);
    column->addWidget(m_bar, 0, Qt::AlignHCenter);
    column->addWidget(m_cancel, 0, Qt::AlignHCenter);

    connect(m_cancel, &QPushButton::clicked, this, &SceneJoinProgress::sigCancel);
}

void SceneJoinProgress::showCentred()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // For an available area of 1920 x 1040 at the origin, center() is (959, 519); less half
        // the window, (180, 85), the corner lands at (779, 434). Without a primary screen the
        // window is shown unplaced.
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    show();
}

// A close() call from code ends up here too and is refused, so it cannot be used to take the
// window down.
void SceneJoinProgress::closeEvent(QCloseEvent *event)
{
    // The window goes only when the bring-up ends; closing it is a cancel.
    event->ignore();
    emit sigCancel();
}

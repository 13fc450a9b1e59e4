#include "ui/common/toast.h"

#include <QAccessible>
#include <QApplication>
#include <QColor>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSize>
#include <QTimer>

#include <algorithm>

namespace {

QPointer<Toast> persistentToast;
int visibleTimedCount = 0;

constexpr int kStackTop = 60;
constexpr int kStackStep = 60;

// The window a tip or error belongs to. A toast itself can be the active
// window (the user clicked it, or the platform activates every new window);
// stacking the next toast relative to that toast would walk the stack off
// across the screen, so the toast's owner window is used instead.
QWidget *activeOwnerWindow()
{
    QWidget *window = QApplication::activeWindow();
    while (qobject_cast<Toast *>(window)) {
        QWidget *owner = window->parentWidget();
        window = owner ? owner->window() : nullptr;
    }
    return window;
}

} // namespace

Toast::Toast(QWidget *owner)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // A toast must not take the keyboard from the field the user is typing
    // in; most of them report on exactly that input.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setStyleSheet(QStringLiteral("* { background: none; }"));

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("lbl_icon"));
    m_icon->setFixedSize(16, 16);
    m_icon->setStyleSheet(QStringLiteral("border-image: url(:/img/image/error.png);"));

    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("lbl_text"));
    // Some messages come from the server or the network stack; none is markup.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setStyleSheet(QStringLiteral(
        "font-family: 'Microsoft YaHei'; font-size: 14px; color: black; margin-bottom: 1px;"));

    m_closeButton = new QPushButton(this);
    m_closeButton->setObjectName(QStringLiteral("btn_close"));
    m_closeButton->setFlat(true);
    m_closeButton->setFixedSize(16, 16);
    m_closeButton->setIcon(QIcon(QStringLiteral(":/img//image/close.png")));
    m_closeButton->setIconSize(QSize(12, 12));
    m_closeButton->setStyleSheet(QStringLiteral("border: none;"));
    m_closeButton->setAccessibleName(QObject::tr("close"));
    connect(m_closeButton, &QPushButton::clicked, this, &Toast::dismiss);

    auto *layout = new QHBoxLayout(this);
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    layout->addWidget(m_text);
    layout->addWidget(m_closeButton, 0, Qt::AlignVCenter);
}

Toast::~Toast()
{
    // Destroyed with its owner window before it expired: the place must not
    // stay taken, or every later toast would sit one step lower for good.
    giveBackStackPlace();
}

void Toast::showTimed(const QString &text, QWidget *parent, int durationMs, bool withIcon)
{
    auto *toast = new Toast(parent);
    toast->setAttribute(Qt::WA_DeleteOnClose);
    toast->setMessage(text, withIcon);
    toast->move(toast->stackPosition(parent, visibleTimedCount));
    toast->takeStackPlace(durationMs);
    toast->show();
    toast->announce();
}

void Toast::showTip(const QString &text, int durationMs)
{
    showTimed(text, activeOwnerWindow(), durationMs, false);
}

void Toast::showError(const QString &text, int durationMs)
{
    showTimed(text, activeOwnerWindow(), durationMs, true);
}

void Toast::showPersistent(const QString &text)
{
    if (persistentToast && persistentToast->isVisible())
        return;

    // Nothing can reach a hidden predecessor once it is replaced; left alone
    // it would pile up under a long-lived window with every network outage.
    if (persistentToast)
        persistentToast->deleteLater();

    QWidget *owner = activeOwnerWindow();
    auto *toast = new Toast(owner);
    persistentToast = toast;
    toast->setMessage(text, true);
    toast->move(toast->stackPosition(owner, 0));
    toast->show();
    toast->announce();
}

void Toast::hidePersistent()
{
    if (persistentToast && persistentToast->isVisible())
        persistentToast->hide();
}

void Toast::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255));
    painter.drawRoundedRect(rect(), 4, 4, Qt::RelativeSize);
}

void Toast::setMessage(const QString &text, bool withIcon)
{
    m_icon->setVisible(withIcon);
    m_text->setText(text);
    setAccessibleName(text);
    adjustSize();
}

void Toast::announce()
{
    // A toast never takes the focus, so a screen reader would not notice it
    // on its own; an alert is read out wherever the user is.
    QAccessibleEvent event(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

QPoint Toast::stackPosition(const QWidget *owner, int stackIndex) const
{
    const int below = kStackTop + kStackStep * stackIndex;
    const QScreen *screen = nullptr;
    QPoint wanted;
    int anchorTop = 0;
    if (owner) {
        // The owner's outer frame, so that the offset is measured from the
        // top edge the user sees, title bar included.
        const QWidget *window = owner->window();
        const QRect frame = window->frameGeometry();
        screen = QGuiApplication::screenAt(frame.center());
        if (!screen)
            screen = window->screen();
        anchorTop = frame.y();
        wanted = QPoint(frame.x() + (window->width() - width()) / 2, frame.y() + below);
    } else {
        screen = QGuiApplication::primaryScreen();
        const int screenWidth = screen ? screen->geometry().width() : 0;
        wanted = QPoint((screenWidth - width()) / 2, below);
    }
    if (!screen)
        return wanted;

    // A toast the user cannot read is no message: it stays whole on the
    // screen of its window. A window low on the screen (the share bar sits at
    // its bottom edge) has no room below, so the stack grows upwards from
    // its top edge instead.
    const QRect area = screen->availableGeometry();
    if (wanted.y() + height() > area.bottom() + 1)
        wanted.setY(anchorTop - kStackStep * (stackIndex + 1));
    wanted.setX(qBound(area.left(), wanted.x(), std::max(area.left(), area.right() + 1 - width())));
    wanted.setY(qBound(area.top(), wanted.y(), std::max(area.top(), area.bottom() + 1 - height())));
    return wanted;
}

void Toast::takeStackPlace(int durationMs)
{
    // The timer is a child, so it cannot fire once the toast is gone.
    m_expiry = new QTimer(this);
    m_expiry->setSingleShot(true);
    connect(m_expiry, &QTimer::timeout, this, [this] {
        close();
        giveBackStackPlace();
        deleteLater();
    });
    m_expiry->start(durationMs);
    m_holdsStackPlace = true;
    ++visibleTimedCount;
}

void Toast::giveBackStackPlace()
{
    if (!m_holdsStackPlace)
        return;
    m_holdsStackPlace = false;
    --visibleTimedCount;
}

void Toast::dismiss()
{
    // Closed before it expired: free its place in the stack now, so the next
    // toast does not open a gap below the ones still shown.
    if (m_expiry)
        m_expiry->stop();
    giveBackStackPlace();
    close();
    deleteLater();
}

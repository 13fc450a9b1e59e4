/*
 * Draws a tile of fixed size by hand: a white frame, the thumbnail, a title below and, under the
 * pointer, a shade with a prompt. Setters and hover handlers store their value and schedule a
 * repaint, leaving the drawing to paintEvent(). A mouse press or an unmodified activation key
 * emits sigSelected.
 */
#include "ui/common/share_view_wnd.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRect>

namespace {

constexpr int kWidth = 168;
constexpr int kHeight = 128;
const QRect kFrame(0, 0, kWidth, 98);
// Leaves a 4 pixel border inside kFrame: 4 + 160 + 4 = 168 across and 4 + 90 + 4 = 98 down.
const QRect kPicture(4, 4, 160, 90);
// Both corner points belong to the rectangle, so it is 168 wide and 22 high and ends on the tile's
// last row.
const QRect kTitleArea(QPoint(0, 106), QPoint(167, 127));

} // namespace

ShareViewWnd::ShareViewWnd(QWidget *parent)
    : QWidget(parent)
    , m_titleFont(QStringLiteral("Microsoft YaHei"), 14)
{
    setFixedSize(kWidth, kHeight);
    // Space and Return select it too.
    setFocusPolicy(Qt::StrongFocus);
}

void ShareViewWnd::setThumbnail(const QPixmap &thumbnail)
{
    m_thumbnail = thumbnail;
    update();
}

void ShareViewWnd::setTitle(const QString &title)
{
    m_title = title;
    setAccessibleName(title);
    update();
}

void ShareViewWnd::setTitleColor(const QColor &color)
{
    m_titleColor = color;
    update();
}

QString ShareViewWnd::displayedTitle() const
{
    // Has to be the font paintEvent() sets for the title, or the cut would not fit what is drawn.
    const QFontMetrics metrics(m_titleFont);
    if (metrics.horizontalAdvance(m_title) <= kWidth)
        return m_title;
    return metrics.elidedText(m_title, Qt::ElideRight, kWidth);
}

void ShareViewWnd::enterEvent(QEvent *event)
{
    m_hover = true;
    update();
    QWidget::enterEvent(event);
}

void ShareViewWnd::leaveEvent(QEvent *event)
{
    m_hover = false;
    update();
    QWidget::leaveEvent(event);
}

void ShareViewWnd::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if (modifiers == Qt::NoModifier && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
        event->accept();
        emit sigSelected();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ShareViewWnd::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    emit sigSelected();
}

void ShareViewWnd::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRect(kFrame);
    // Drawn at its own size, not scaled to kPicture.
    painter.drawPixmap(kPicture.topLeft(), m_thumbnail);

    if (m_hover) {
        // Half-transparent, and painted after the thumbnail so that it dims the picture without
        // hiding it.
        painter.setBrush(QColor(0, 0, 0, 128));
        painter.drawRect(kPicture);
        painter.setPen(Qt::white);
        painter.drawText(kPicture, Qt::AlignCenter, QObject::tr("click_to_sharing"));
    }

    // The pen is either none or the prompt's white by now. The title font is set only here, so the
    // prompt keeps the widget's own font.
    painter.setPen(m_titleColor);
    painter.setFont(m_titleFont);
    painter.drawText(kTitleArea, Qt::AlignCenter, displayedTitle());
}

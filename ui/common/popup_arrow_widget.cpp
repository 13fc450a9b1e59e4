/*
 * Paints a bubble and its arrow as one shape on a translucent popup window. An owner adds the
 * content, lets the popup reach its final size, calls placeAboveParent(), which works from that
 * size, and then shows it. Showing also moves the keyboard focus to one of the buttons inside, and
 * both showing and hiding are reported by signal.
 */
#include "ui/common/popup_arrow_widget.h"

#include <QAbstractButton>
#include <QHideEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

constexpr int kCornerRadius = 6;
constexpr int kGapAboveParent = 10;

} // namespace

PopupArrowWidget::PopupArrowWidget(QWidget *parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint)
{
    // Keeps the area outside the rounded corners and beside the arrow see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);

    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
}

void PopupArrowWidget::setContent(QWidget *content)
{
    m_layout->addWidget(content);
}

void PopupArrowWidget::placeAboveParent()
{
    const QWidget *anchor = parentWidget();
    if (!anchor)
        return;
    const QPoint origin = anchor->mapToGlobal(QPoint(0, 0));
    // A parent 40 wide at global x 100 and a bubble 120 wide give 100 + 20 - 60 = 60, so both are
    // centred on x 120.
    move(origin.x() + anchor->width() / 2 - width() / 2,
         origin.y() - height() - kGapAboveParent);
}

void PopupArrowWidget::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    const int w = width();
    const int h = height();

    QPainterPath body;
    // The body leaves the lowest m_arrowHeight pixels to the arrow: at 120 by 56 it is 50 high,
    // and the arrow runs through (54, 50), (60, 56) and (66, 50).
    body.addRoundedRect(QRectF(0, 0, w, h - m_arrowHeight), kCornerRadius, kCornerRadius);
    QPainterPath arrow;
    arrow.addPolygon(QPolygonF(QPolygon({QPoint((w - m_arrowWidth) / 2, h - m_arrowHeight),
                                         QPoint(w / 2, h),
                                         QPoint(w / 2 + m_arrowWidth / 2, h - m_arrowHeight)})));
    arrow.closeSubpath();
    const QPainterPath shape = body.united(arrow);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen straddles the outline; the clip cuts off its outer half.
    painter.setClipPath(shape);
    painter.setPen(m_color);
    painter.setBrush(m_color);
    painter.drawPath(shape);
}

void PopupArrowWidget::showEvent(QShowEvent *event)
{
    emit widgetVisiblilityChanged(true);
    QWidget::showEvent(event);
    // Opened from the keyboard, the list must have the keyboard: on the
    // choice in effect, so that the arrow keys move it and Escape (which
    // closes any pop-up) is at hand.
    const QList<QAbstractButton *> choices = findChildren<QAbstractButton *>();
    // The first checked button wins; with none checked, the first button found gets the focus.
    for (QAbstractButton *choice : choices) {
        if (choice->isCheckable() && choice->isChecked()) {
            choice->setFocus(Qt::PopupFocusReason);
            return;
        }
    }
    if (!choices.isEmpty())
        choices.first()->setFocus(Qt::PopupFocusReason);
}

void PopupArrowWidget::hideEvent(QHideEvent *event)
{
    emit widgetVisiblilityChanged(false);
    QWidget::hideEvent(event);
}

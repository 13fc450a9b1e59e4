/*
 * Holds one boolean that keys, the mouse and setChecked() can change, and announces a change
 * through sigChecked. The picture is worked out afresh from that boolean and the current size at
 * each paint, so a change needs no more than update().
 */
#include "ui/common/check_button.h"

#include <QColor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace {

const QColor kTrackOn(22, 100, 255);
const QColor kTrackOff(242, 243, 248);
constexpr int kKnobInset = 4;

} // namespace

CheckButton::CheckButton(QWidget *parent)
    : QWidget(parent)
{
    // Space and Return switch it too.
    setFocusPolicy(Qt::StrongFocus);
}

void CheckButton::setChecked(bool checked)
{
    if (checked != m_checked)
        emit sigChecked(checked);
    m_checked = checked;
    update();
}

void CheckButton::keyPressEvent(QKeyEvent *event)
{
    // The keypad's Enter carries KeypadModifier; with that bit masked out it passes as a plain
    // key, while Ctrl, Alt or Shift still rule the key out.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if (modifiers == Qt::NoModifier && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
        event->accept();
        setChecked(!m_checked);
        return;
    }
    QWidget::keyPressEvent(event);
}

void CheckButton::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    m_checked = !m_checked;
    emit sigChecked(m_checked);
    update();
}

void CheckButton::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QPainter painter(this);

    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_checked ? kTrackOn : kTrackOff);
    painter.drawRoundedRect(rect(), 10, height() / 2);

    // The knob is a circle with kKnobInset free above and below it: at a height of 24 it measures
    // 24 - 2 * 4 = 16 pixels.
    const int knob = height() - 2 * kKnobInset;
    const int knobX = m_checked ? kKnobInset : width() - kKnobInset - knob;
    painter.setBrush(Qt::white);
    painter.drawEllipse(knobX, kKnobInset, knob, knob);
}

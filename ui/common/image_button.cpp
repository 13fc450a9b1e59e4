/*
 * Stacks two labels in a vertical layout and turns a mouse press or an unmodified activation key
 * into sigPressed. Style sheets for icon and text go straight to the labels, while the card's own
 * sheet is drawn in paintEvent().
 */
#include "ui/common/image_button.h"

#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSpacerItem>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

ImageButton::ImageButton(QWidget *parent)
    : QWidget(parent)
{
    // Space and Return press it too.
    setFocusPolicy(Qt::StrongFocus);
    m_icon = new QLabel(this);
    m_text = new QLabel(this);

    auto *layout = new QVBoxLayout(this);
    layout->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    layout->addWidget(m_icon);
    layout->addWidget(m_text);
    layout->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

void ImageButton::setIconStyleSheet(const QString &styleSheet)
{
    m_icon->setStyleSheet(styleSheet);
}

void ImageButton::setText(const QString &text)
{
    m_text->setText(text);
    // The focus rests on the card, not on its labels, so a screen reader needs the text as the
    // card's own name.
    setAccessibleName(text);
}

void ImageButton::setTextStyleSheet(const QString &styleSheet)
{
    m_text->setStyleSheet(styleSheet);
}

void ImageButton::keyPressEvent(QKeyEvent *event)
{
    // Without this mask the keypad's Enter, which arrives with KeypadModifier, would fail the test
    // for no modifiers.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if (modifiers == Qt::NoModifier && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
        event->accept();
        emit sigPressed();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ImageButton::mousePressEvent(QMouseEvent *event)
{
    emit sigPressed();
    // QWidget's handler ignores a press, so after sigPressed the event still travels on to the
    // parent widget.
    QWidget::mousePressEvent(event);
}

void ImageButton::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    // A plain QWidget subclass ignores the background and border-radius of
    // its own style sheet unless it draws the styled frame itself.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

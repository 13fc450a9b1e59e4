#include "ui/common/line_edit_warp.h"

#include <QFocusEvent>

LineEditWarp::LineEditWarp(QWidget *parent)
    : QLineEdit(parent)
{
}

void LineEditWarp::focusInEvent(QFocusEvent *event)
{
    // Before the line edit's own handling, which may already select the
    // text; a receiver that restyles the field sees it untouched.
    emit sigGetFocus();
    QLineEdit::focusInEvent(event);
}

void LineEditWarp::focusOutEvent(QFocusEvent *event)
{
    // Before editingFinished(), which the line edit's own handling emits.
    emit sigReleaseFocus();
    QLineEdit::focusOutEvent(event);
    event->accept();
}

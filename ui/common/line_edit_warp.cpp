#include "ui/common/line_edit_warp.h"

#include <QColor>
#include <QEvent>
#include <QFocusEvent>
#include <QPalette>

namespace {

// #86909C, the secondary text of the dark pages.
const QColor kPlaceholderColour(0x86, 0x90, 0x9C);

} // namespace

LineEditWarp::LineEditWarp(QWidget *parent)
    : QLineEdit(parent)
{
    applyPlaceholderColour();
}

bool LineEditWarp::event(QEvent *event)
{
    const bool handled = QLineEdit::event(event);
    // A style sheet's "color" gives the placeholder the colour of typed text,
    // and every (re)polish (the pages swap the field's error style in and
    // out) puts that palette back; so the colour is set again after each.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange
        || event->type() == QEvent::Polish)
        applyPlaceholderColour();
    return handled;
}

void LineEditWarp::applyPlaceholderColour()
{
    QPalette colours = palette();
    if (colours.color(QPalette::PlaceholderText) == kPlaceholderColour)
        return;
    colours.setColor(QPalette::PlaceholderText, kPlaceholderColour);
    setPalette(colours);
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

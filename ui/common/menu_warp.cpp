#include "ui/common/menu_warp.h"

#include <QFocusEvent>

MenuWarp::MenuWarp(QWidget *parent)
    : QMenu(parent)
{
}

void MenuWarp::focusOutEvent(QFocusEvent *event)
{
    // The owner decides what losing the focus means; the menu's own handling
    // is left out on purpose.
    Q_UNUSED(event)
    emit sigFocusOut();
}

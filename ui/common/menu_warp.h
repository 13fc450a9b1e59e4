#pragma once

#include <QMenu>

class QFocusEvent;

// A menu that tells its owner when it loses the keyboard focus. The top bar
// shows it as a plain stay-on-top window, which does not close by itself when
// the user clicks elsewhere; the owner closes it on this signal.
class MenuWarp : public QMenu {
    Q_OBJECT
public:
    explicit MenuWarp(QWidget *parent = nullptr);

signals:
    void sigFocusOut();

protected:
    void focusOutEvent(QFocusEvent *event) override;
};

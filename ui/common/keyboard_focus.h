#pragma once

#include <QObject>
#include <QPointer>

class QEvent;
class QFocusFrame;
class QWidget;

// The keyboard side of every page, installed once on the application.
//
// A mark around the control that has the focus, shown only while the user
// drives the pages from the keyboard: the pages' style sheets drop the
// native focus rectangle, and a mark that also followed mouse clicks would
// change how the pages look to everyone else. The mark is a frame around the
// control, not a style of the control itself, so no size or layout changes.
//
// Return acts on a focused button as Space does (Qt leaves Return to the
// dialog's default button), and the home screen's cards, the share
// picker's thumbnails and the settings switch tell a screen reader what
// kind of control they are.
class KeyboardFocus : public QObject
{
    Q_OBJECT
public:
    static void install();
    // The control the mark surrounds now; null while it is hidden.
    static QWidget *markedWidget();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit KeyboardFocus(QObject *parent);
    void mark(QWidget *widget);

    // Goes with the parent of the last control it marked.
    QPointer<QFocusFrame> m_frame;
    bool m_fromKeyboard = false;
};

/*
 * Filters the events of the whole application to remember whether the last input was a key or a
 * mouse press, and moves a single focus frame to match. install() creates the one filter and
 * registers the accessibility factory; mark() makes the frame on first need, then moves, shows or
 * hides it. The filter consumes an event only when it has turned Return into a click; other events
 * go on to their receivers.
 */
#include "ui/common/keyboard_focus.h"

#include "ui/common/check_button.h"
#include "ui/common/image_button.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

namespace {

// Blue on the dark call pages and on the white dialogs alike; it sits
// outside the control, so a blue button does not swallow it.
const QColor kMarkColour(64, 128, 255);
constexpr int kMarkWidth = 2;

// Becomes null again when the application object deletes the filter, so markedWidget() can be
// asked before install() and after that.
QPointer<KeyboardFocus> installed;

class FocusMarkFrame : public QFocusFrame
{
public:
    using QFocusFrame::QFocusFrame;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(kMarkColour, kMarkWidth));
        painter.setBrush(Qt::NoBrush);
        // A pen is centred on its path, so half its width, 2 / 2.0 = 1 pixel, comes off each side;
        // otherwise the outer half of the line would be clipped.
        const qreal inset = kMarkWidth / 2.0;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 4, 4);
    }
};

class SwitchAccessible : public QAccessibleWidget
{
public:
    explicit SwitchAccessible(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::CheckBox)
    {
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        // The cast holds because customControls() creates this class only for the class name
        // CheckButton.
        state.checked = static_cast<const CheckButton *>(widget())->isChecked();
        return state;
    }
};

// Qt passes a class name and takes null as "not handled here", then goes on to its other sources.
// The names are compared as text, so renaming one of these classes needs the same change here.
QAccessibleInterface *customControls(const QString &className, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    if (className == QLatin1String("ImageButton") || className == QLatin1String("ShareViewWnd"))
        return new QAccessibleWidget(widget, QAccessible::Button);
    if (className == QLatin1String("CheckButton"))
        return new SwitchAccessible(widget);
    return nullptr;
}

bool isActivationKey(const QKeyEvent *key)
{
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    return modifiers == Qt::NoModifier && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter);
}

} // namespace

KeyboardFocus::KeyboardFocus(QObject *parent)
    : QObject(parent)
{
}

void KeyboardFocus::install()
{
    // A second call would otherwise filter every event twice.
    if (installed || !qApp)
        return;
    installed = new KeyboardFocus(qApp);
    qApp->installEventFilter(installed);
    QAccessible::installFactory(customControls);
}

QWidget *KeyboardFocus::markedWidget()
{
    if (!installed || !installed->m_frame || !installed->m_frame->isVisible())
        return nullptr;
    return installed->m_frame->widget();
}

void KeyboardFocus::mark(QWidget *widget)
{
    if (!m_frame) {
        if (!widget)
            return;
        // QFocusFrame moves into the parent of the control it marks and is deleted with it. The
        // QPointer then reads null, and the next mark builds a new frame here.
        m_frame = new FocusMarkFrame;
    }
    // A window has nothing around it to draw on.
    if (widget && widget->isWindow())
        widget = nullptr;
    m_frame->setWidget(widget);
    m_frame->setVisible(widget != nullptr);
}

bool KeyboardFocus::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        // Set for every key, before the focus test, so that the FocusIn a Tab causes already
        // counts as coming from the keyboard.
        m_fromKeyboard = true;
        auto *key = static_cast<QKeyEvent *>(event);
        // An application filter also sees the key at the window and at each parent it travels up
        // to; only the focused control's turn may click.
        if (watched != QApplication::focusWidget())
            break;
        if (isActivationKey(key)) {
            // A push button that is its dialog's default acts on Return
            // itself; any other button would leave it unused.
            auto *button = qobject_cast<QAbstractButton *>(watched);
            auto *push = qobject_cast<QPushButton *>(watched);
            if (button && button->isEnabled() && !(push && (push->autoDefault() || push->isDefault()))) {
                button->click();
                // Consumed, so that the dialog's default button does not act on the same Return.
                return true;
            }
        }
        break;
    }
    case QEvent::MouseButtonPress:
        m_fromKeyboard = false;
        mark(nullptr);
        break;
    case QEvent::FocusIn:
        // This test also makes the cast below valid, since focusWidget() is a QWidget.
        if (watched == QApplication::focusWidget())
            mark(m_fromKeyboard ? static_cast<QWidget *>(watched) : nullptr);
        break;
    case QEvent::FocusOut:
        if (m_frame && watched == m_frame->widget() && QApplication::focusWidget() != watched)
            mark(nullptr);
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

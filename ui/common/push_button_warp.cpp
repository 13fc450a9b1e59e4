/*
 * Swaps whole style sheets by key: setState() stores the lasting bits and applies their entry,
 * while hover and press apply a look without touching m_state. Leaving and releasing can therefore
 * end that look by setting the stored state again.
 */
#include "ui/common/push_button_warp.h"

#include <QEvent>
#include <QMouseEvent>

namespace {

// Built while the program loads, before anything can show a button.
const PushButtonWarp::StyleTable kSettingsButtonStyles = {
    {PushButtonWarp::Normal, QStringLiteral("border:none;background:#1d2129; color:#fff;")},
    {2, QStringLiteral("border:none;background:#1d2129; color:#fff")},
    {PushButtonWarp::Selected, QStringLiteral("border:none;background:#1d2129; color:#4086FF")},
};

} // namespace

const PushButtonWarp::StyleTable &settingsButtonStyleTable()
{
    return kSettingsButtonStyles;
}

PushButtonWarp::PushButtonWarp(QWidget *parent)
    : QPushButton(parent)
{
    // The table is still empty here, so this records the state but applies no style sheet.
    setState(Normal);
}

void PushButtonWarp::setStyleTable(const StyleTable &table)
{
    m_styles = table;
}

void PushButtonWarp::setState(quint8 state)
{
    // The whole value is the key: Normal | Selected = 5 finds nothing in the settings table, so
    // the sheet stays while m_state becomes 5.
    const auto found = m_styles.constFind(state);
    if (found != m_styles.constEnd())
        setStyleSheet(found.value());
    m_state = state;
}

void PushButtonWarp::applyTransientStyle(quint8 key)
{
    // Hover and press only ever add a look; an empty entry must not wipe
    // the state's style sheet.
    const QString style = m_styles.value(key);
    if (!style.isEmpty())
        setStyleSheet(style);
}

void PushButtonWarp::enterEvent(QEvent *event)
{
    // A selected button looks up 16 | 4 = 20, any other 16.
    applyTransientStyle((m_state & Selected) ? quint8(Hovered | Selected) : quint8(Hovered));
    QPushButton::enterEvent(event);
}

void PushButtonWarp::leaveEvent(QEvent *event)
{
    setState(m_state);
    QPushButton::leaveEvent(event);
}

void PushButtonWarp::mousePressEvent(QMouseEvent *event)
{
    applyTransientStyle((m_state & Selected) ? quint8(Pressed | Selected) : quint8(Pressed));
    QPushButton::mousePressEvent(event);
}

void PushButtonWarp::mouseReleaseEvent(QMouseEvent *event)
{
    setState(m_state);
    QPushButton::mouseReleaseEvent(event);
}

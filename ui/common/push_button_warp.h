#pragma once

#include <QHash>
#include <QPushButton>
#include <QString>

class QEvent;
class QMouseEvent;

// A push button whose style sheet follows a set of state bits, so that a page
// can show e.g. "selected" without a checkable button. Hover and press looks
// are optional: without an entry for them the button keeps its current look.
class PushButtonWarp : public QPushButton {
    Q_OBJECT
public:
    // Bit 2 has no meaning of its own; tables may still give it a look.
    enum StateBit : quint8 {
        Normal = 1,
        Selected = 4,
        Pressed = 8,
        Hovered = 16,
    };
    // Keys are single bits or combinations (Pressed | Selected, Hovered | Selected).
    using StyleTable = QHash<quint8, QString>;

    explicit PushButtonWarp(QWidget *parent = nullptr);

    // Replaces the table only; call setState() afterwards to apply it.
    void setStyleTable(const StyleTable &table);
    void setState(quint8 state);
    quint8 state() const { return m_state; }

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void applyTransientStyle(quint8 key);

    quint8 m_state = 0;
    StyleTable m_styles;
};

// The looks of the top bar's Settings button: white text normally, blue text
// while its menu is open.
const PushButtonWarp::StyleTable &settingsButtonStyleTable();

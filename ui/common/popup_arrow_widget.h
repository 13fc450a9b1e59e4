#pragma once

#include <QColor>
#include <QWidget>

class QHideEvent;
class QPaintEvent;
class QShowEvent;
class QVBoxLayout;

// A dark bubble with an arrow in the middle of its lower edge, shown as a
// popup above the control that opened it. It closes when the user clicks
// elsewhere and deletes itself when closed.
class PopupArrowWidget : public QWidget {
    Q_OBJECT
public:
    explicit PopupArrowWidget(QWidget *parent = nullptr);

    // The bubble takes over the widget; it fills the whole bubble.
    void setContent(QWidget *content);
    // Centres the bubble 10 pixels above its parent widget, so that the
    // arrow points at it. Without a parent it stays where it is.
    void placeAboveParent();

signals:
    // Spelled as the pages connect to it.
    void widgetVisiblilityChanged(bool isVisibled);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_arrowWidth = 12;
    int m_arrowHeight = 6;
    QColor m_color{0x1F, 0x21, 0x27};
    QVBoxLayout *m_layout = nullptr;
};

#pragma once

#include <QWidget>

class QLabel;
class QKeyEvent;
class QMouseEvent;
class QPaintEvent;

// A card of the home screen: an icon above a line of text, pressable as a
// whole. The owner styles it and reaches the two labels for size, alignment
// and word wrap.
class ImageButton : public QWidget {
    Q_OBJECT
public:
    explicit ImageButton(QWidget *parent = nullptr);

    void setIconStyleSheet(const QString &styleSheet);
    void setText(const QString &text);
    void setTextStyleSheet(const QString &styleSheet);

    QLabel *iconLabel() const { return m_icon; }
    QLabel *textLabel() const { return m_text; }

signals:
    void sigPressed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_icon = nullptr;
    QLabel *m_text = nullptr;
};

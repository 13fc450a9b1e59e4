#pragma once

#include <QWidget>

class QKeyEvent;
class QMouseEvent;
class QPaintEvent;

// A toggle switch: a rounded track, blue when on and light grey when off,
// with a white knob.
class CheckButton : public QWidget {
    Q_OBJECT
public:
    explicit CheckButton(QWidget *parent = nullptr);

    bool isChecked() const { return m_checked; }
    // Emits sigChecked only when the value actually changes.
    void setChecked(bool checked);

signals:
    void sigChecked(bool checked);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_checked = false;
};

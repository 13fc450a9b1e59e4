#pragma once

#include <QLineEdit>

class QFocusEvent;

// A line edit that reports focus changes, so that a page can validate its
// field when the user leaves it and clear a hint when the user comes back.
// The error mark records whether the page currently shows the field in its
// error style.
class LineEditWarp : public QLineEdit {
    Q_OBJECT
public:
    explicit LineEditWarp(QWidget *parent = nullptr);

    void setErrorMark(bool marked) { m_errorMark = marked; }
    bool errorMark() const { return m_errorMark; }

signals:
    void sigGetFocus();
    void sigReleaseFocus();

protected:
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    bool m_errorMark = false;
};

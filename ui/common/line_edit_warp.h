#pragma once

#include <QLineEdit>

class QEvent;
class QFocusEvent;

// A line edit that reports focus changes, so that a page can validate its
// field when the user leaves it and clear a hint when the user comes back.
// The error mark records whether the page currently shows the field in its
// error style. Its placeholder is drawn in the secondary text colour of the
// dark pages, dimmer than typed text.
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
    bool event(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void applyPlaceholderColour();

    bool m_errorMark = false;
};

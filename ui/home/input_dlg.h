#pragma once

#include <QDialog>
#include <QString>

class LineEditWarp;
class QLabel;
class QPaintEvent;
class QPushButton;

// The change-of-user-name dialog: one field under the nickname rule, with
// the rule's hint in red while the text breaks it.
class InputDlg : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kHintMs = 2000;

    explicit InputDlg(QWidget *parent = nullptr);

    // Setting the text runs the validation, as typing does.
    void setText(const QString &text);
    QString text() const;

    // For tests, so that the length hint can expire without a 2 s wait.
    void setHintIntervalMs(int ms) { m_hintMs = ms; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void validate(const QString &text);
    void showError();
    void clearError();

    LineEditWarp *m_edit = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_confirm = nullptr;
    int m_hintMs = kHintMs;
};

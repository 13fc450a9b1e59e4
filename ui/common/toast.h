#pragma once

#include <QWidget>

class QLabel;
class QPaintEvent;
class QPushButton;
class QTimer;

// A small white bubble near the top of a window that tells the user about an
// outcome or a problem. Callers only use the static entry points; timed toasts
// delete themselves, the one persistent toast stays until it is hidden.
class Toast : public QWidget {
    Q_OBJECT
public:
    static void showTimed(const QString &text, QWidget *parent, int durationMs, bool withIcon);
    static void showTip(const QString &text, int durationMs = 2000);
    static void showError(const QString &text, int durationMs = 2000);
    static void showPersistent(const QString &text);
    static void hidePersistent();

    ~Toast() override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    explicit Toast(QWidget *owner);

    void setMessage(const QString &text, bool withIcon);
    void announce();
    QPoint stackPosition(const QWidget *owner, int stackIndex) const;
    void takeStackPlace(int durationMs);
    void giveBackStackPlace();
    void dismiss();

    QLabel *m_icon = nullptr;
    QLabel *m_text = nullptr;
    QPushButton *m_closeButton = nullptr;
    QTimer *m_expiry = nullptr;
    bool m_holdsStackPlace = false;
};

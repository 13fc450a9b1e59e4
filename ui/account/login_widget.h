#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <memory>

class HttpReply;
class QCloseEvent;
class QTimer;
class SettingsStore;

namespace Ui {
class LoginWidget;
}

// The first window: a nickname, the agreement tick and the login button.
// Signing in stores the identity the app server returns and moves on to the
// home screen; logging out of the home screen comes back here.
class LoginWidget : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kHintMs = 2000;

    explicit LoginWidget(QWidget *parent = nullptr);
    // For tests: where the sign-in goes and which settings file it writes.
    // The program keeps the build's login endpoint and SettingsStore::instance().
    LoginWidget(const QUrl &loginEndpoint, const SettingsStore *settings, QWidget *parent = nullptr);
    ~LoginWidget() override;

    // Hides the page and shows the home screen with the stored user's name.
    void goHome();

    // For tests, so that the length hint can expire without a 2 s wait.
    void setHintIntervalMs(int ms) { m_hintMs = ms; }

public slots:
    void loginBtnClicked();
    void checkUserName(QString str);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void reset();
    void onLogOut();
    void onLoginAnswer(const HttpReply &reply);
    void showFieldError();
    void clearFieldError();
    void onHintTimeout(QTimer *timer);

    QList<QTimer *> m_timers;
    bool limitShown = false;
    std::unique_ptr<Ui::LoginWidget> ui;

    QUrl m_loginEndpoint;
    const SettingsStore *m_settings = nullptr;
    int m_hintMs = kHintMs;
};

#include "ui/account/login_widget.h"

#include "json/untrusted_json.h"

#include "ui_login_widget.h"

#include "app/app_data_store.h"
#include "app/component_registry.h"
#include "app/settings_store.h"
#include "net/app_server.h"
#include "net/http_reply.h"
#include "session/session_base.h"
#include "ui/account/legal_pages.h"
#include "ui/account/nickname_rule.h"
#include "ui/common/toast.h"
#include "ui/home/scene_select_widget.h"

#include <QTextDocumentFragment>
#include <QApplication>
#include <QCloseEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTimer>
#include <QtDebug>

namespace {

constexpr int kToastMs = 2000;

const char kFieldErrorStyle[] =
    "font-family : 'Microsoft YaHei UI';font-size : 14px;padding-left : 16px;color : #fff;"
    "background : #1C222D;border : 1px solid #F53F3F;border-radius : 8px;";

QString agreementLink(const QUrl &url, const QString &text)
{
    return QStringLiteral("<a href=\"%1\"><span style=\"text-decoration: underline; color:#4080ff; \">%2</span></a>")
        .arg(url.toString(QUrl::FullyEncoded), text.toHtmlEscaped());
}

} // namespace

LoginWidget::LoginWidget(QWidget *parent)
    : LoginWidget(appServerUrl(AppServerEndpoint::Login), &SettingsStore::instance(), parent)
{
}

LoginWidget::LoginWidget(const QUrl &loginEndpoint, const SettingsStore *settings, QWidget *parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::LoginWidget>()),
      m_loginEndpoint(loginEndpoint),
      m_settings(settings ? settings : &SettingsStore::instance())
{
    ui->setupUi(this);
    // A plain QWidget ignores its own style-sheet background otherwise.
    setAttribute(Qt::WA_StyledBackground);
    reset();

    SceneSelectWidget &home = SceneSelectWidget::instance();
    home.hide();

    // textEdited, not textChanged: the check puts a cut text back into the
    // field, which must not run the check again.
    connect(ui->edt_username, &QLineEdit::textEdited, this, &LoginWidget::checkUserName);
    connect(ui->btn_login, &QPushButton::clicked, this, &LoginWidget::loginBtnClicked);
    // Opened here rather than by the label, which says nothing when the
    // desktop has no browser to open them in.
    connect(ui->lbl_rdo_text, &QLabel::linkActivated, this,
            [](const QString &link) { hux::openLegalPage(QUrl(link)); });
    // Tab walks the two links as well, Return opens one.
    ui->lbl_rdo_text->setTextInteractionFlags(ui->lbl_rdo_text->textInteractionFlags()
                                              | Qt::LinksAccessibleByKeyboard);
    ui->edt_username->setAccessibleName(QObject::tr("user_name"));
    connect(&home, &SceneSelectWidget::sigLogOut, this, &LoginWidget::onLogOut, Qt::DirectConnection);
}

LoginWidget::~LoginWidget() = default;

void LoginWidget::reset()
{
    ui->rdo_agree->setChecked(false);
    ui->edt_username->clear();
    ui->txt_msg->clear();
    ui->btn_login->setEnabled(false);
    clearFieldError();

    const QString terms = agreementLink(hux::termsOfServiceUrl(), QObject::tr("terms_service"));
    const QString privacy = agreementLink(hux::privacyPolicyUrl(), QObject::tr("privacy_policy"));
    ui->lbl_rdo_text->setText(tr("agree_service_privacy").arg(terms, privacy));
    // The tick has no text of its own; the sentence beside it is what it agrees to.
    ui->rdo_agree->setAccessibleName(QTextDocumentFragment::fromHtml(ui->lbl_rdo_text->text()).toPlainText());
}

void LoginWidget::showFieldError()
{
    ui->edt_username->setErrorMark(true);
    ui->edt_username->setStyleSheet(QString::fromLatin1(kFieldErrorStyle));
}

void LoginWidget::clearFieldError()
{
    // Without a style sheet of its own the field falls back to the page's.
    ui->edt_username->setErrorMark(false);
    ui->edt_username->setStyleSheet(QString());
}

void LoginWidget::checkUserName(QString str)
{
    const hux::NicknameCheck check = hux::checkNickname(str);
    if (check.cut)
        ui->edt_username->setText(check.text);

    limitShown = false;
    if (!check.valid) {
        // The button keeps its state: the name it was enabled for is not
        // sent until the user fixes the field.
        ui->txt_msg->setText(tr("only_supports_chinese_letters_numbers"));
        showFieldError();
        return;
    }

    if (check.cut) {
        auto *timer = new QTimer(this);
        m_timers.append(timer);
        connect(timer, &QTimer::timeout, this, [this, timer] { onHintTimeout(timer); }, Qt::DirectConnection);
        timer->start(m_hintMs);
        ui->txt_msg->setText(tr("only_supports_chinese_letters_numbers"));
        limitShown = true;
        showFieldError();
    } else {
        ui->txt_msg->clear();
        clearFieldError();
    }
    ui->btn_login->setEnabled(check.acceptable());
}

void LoginWidget::onHintTimeout(QTimer *timer)
{
    // Any later edit that did not cut the text has already cleared the hint
    // (and reset the flag), so only a hint still owed to a cut goes here.
    if (limitShown) {
        ui->txt_msg->clear();
        clearFieldError();
    }
    timer->stop();
    m_timers.removeOne(timer);
    timer->deleteLater();
}

void LoginWidget::loginBtnClicked()
{
    if (!ui->rdo_agree->isChecked()) {
        Toast::showTimed(QObject::tr("check_service_agreement_and_privacy_agreement"), this, kToastMs, false);
        return;
    }

    // Sent exactly as typed; the rule above has already kept out blanks.
    HttpReply *reply = requestPasswordFreeLogin(ui->edt_username->text(), m_loginEndpoint);
    connect(reply, &HttpReply::finished, this, &LoginWidget::onLoginAnswer);
}

void LoginWidget::onLoginAnswer(const HttpReply &reply)
{
    if (!reply.isSuccess()) {
        const QString text = QStringLiteral("%1%2%3%4").arg(QObject::tr("network_messsage_101"), reply.reasonPhrase(),
                                                            QObject::tr("network_status"),
                                                            QString::number(reply.statusCode()));
        qWarning().noquote() << text;
        Toast::showPersistent(text);
        return;
    }

    QJsonParseError parseError;
    const QJsonDocument document = merisk::parseUntrustedDocument(reply.data(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qWarning() << "Json parsing error!";
        return;
    }

    const QJsonObject answer = document.object();
    if (answer.value(QStringLiteral("code")).toInt() != 200) {
        Toast::showTimed(QObject::tr("request_failed"), this, kToastMs, false);
        return;
    }

    const QJsonObject response = answer.value(QStringLiteral("response")).toObject();
    AppDataStore &store = AppDataStore::instance();
    store.setUserId(response.value(QStringLiteral("user_id")).toString().toUtf8());
    store.setUserName(response.value(QStringLiteral("user_name")).toString().toUtf8());
    store.setLoginToken(response.value(QStringLiteral("login_token")).toString().toUtf8());

    auto session = hux::ComponentRegistry::instance().get<hux::SessionBase>(HUX_COMPONENT_KEY(hux::SessionBase));
    session->setLoginToken(store.loginToken().toStdString());
    session->setUserId(store.userId().toStdString());

    m_settings->setValue(QByteArrayLiteral("info/login_token"), store.loginToken());
    m_settings->setValue(QByteArrayLiteral("info/user_id"), store.userId());
    m_settings->setValue(QByteArrayLiteral("info/user_name"), store.userName());

    goHome();
}

void LoginWidget::goHome()
{
    hide();
    for (QTimer *timer : qAsConst(m_timers)) {
        timer->stop();
        timer->deleteLater();
    }
    m_timers.clear();

    SceneSelectWidget &home = SceneSelectWidget::instance();
    home.refreshUserName();
    home.show();
}

void LoginWidget::onLogOut()
{
    // Emptied rather than removed: the next start reads an empty token and
    // shows this page. The data store and the session keep the old identity
    // until the next sign-in replaces it.
    m_settings->setValue(QByteArrayLiteral("info/login_token"), QByteArray());
    m_settings->setValue(QByteArrayLiteral("info/user_id"), QByteArray());
    m_settings->setValue(QByteArrayLiteral("info/user_name"), QByteArray());

    SceneSelectWidget::instance().hide();
    reset();
    show();
}

void LoginWidget::closeEvent(QCloseEvent *event)
{
    // The application does not quit on its last window; this page and the
    // home screen are the two windows whose closing ends the program.
    QApplication::quit();
    QWidget::closeEvent(event);
}

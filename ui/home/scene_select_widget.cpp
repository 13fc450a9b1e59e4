/*
 * Runs the home window: it lays out the scene cards, starts the video call scene and carries a
 * change of user name from the dialog to the server and back. The constructor does the wiring
 * once, and it looks up the navigator and the session in the component registry. Pressing the call
 * card hides the window and hands control to the navigator; the module's sigReturnHome shows the
 * window again. A new name goes to the session, and only an accepted one reaches the settings and
 * the top bar. Closing the window ends the program.
 */
#include "ui/home/scene_select_widget.h"

#include "ui_scene_select_widget.h"

#include "app/app_data_store.h"
#include "app/component_registry.h"
#include "app/module_navigator.h"
#include "app/settings_store.h"
#include "engine/rtc_engine_wrap.h"
#include "scenes/videocall/video_call_module.h"
#include "session/session_base.h"
#include "ui/common/image_button.h"
#include "ui/common/toast.h"
#include "ui/home/input_dlg.h"
#include "ui/home/scene_select_module.h"
#include "ui/home/top_bar_widget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QResizeEvent>

namespace {

constexpr int kToastMs = 2000;
constexpr int kCardsPerRow = 4;

const char kWindowStyle[] = "#stackedWidget {    background : #1D2129;}"
                            "#txt_sdk_ver {font-family : 'Microsoft YaHei';font-size : 12px;color : #86909C }";
const char kCardStyle[] = "border-radius:14px;background:#272E3B;";

// Looked up anew on each call instead of being kept. The callers use the result at once, so the
// navigator has to stay registered for as long as cards can be pressed or the window closed.
std::shared_ptr<hux::INavigator> navigator()
{
    return hux::ComponentRegistry::instance().get<hux::INavigator>(HUX_COMPONENT_KEY(hux::INavigator));
}

} // namespace

SceneSelectWidget &SceneSelectWidget::instance()
{
    // Never destroyed: a widget must not outlive the application object,
    // and the home screen is needed until the event loop has ended.
    static SceneSelectWidget *const widget = new SceneSelectWidget;
    return *widget;
}

SceneSelectWidget::SceneSelectWidget()
    : QWidget(nullptr), ui(std::make_unique<Ui::SceneSelectWidget>()), m_settings(&SettingsStore::instance())
{
    ui->setupUi(this);
    resize(1180, 700);
    setStyleSheet(QString::fromLatin1(kWindowStyle));
    setContentsMargins(0, 0, 0, 0);

    const QString appVersion = QObject::tr("app_version_vxxx").arg(QStringLiteral(MERISK_APP_VERSION));
    const QString sdkVersion =
        QObject::tr("sdk_version_vxxx").arg(QString::fromStdString(RtcEngineWrap::instance().getSdkVersion()));
    ui->txt_sdk_ver->setText(QStringLiteral("%1 / %2").arg(appVersion, sdkVersion));

    // This switches the effect off for the whole application, not just for this window.
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);

    auto videoCall = hux::VideoCallModule::install();
    // The connection does not keep the module alive, and the local pointer ends with the
    // constructor; the way home works only while something else holds the module.
    connect(videoCall.get(), &hux::VideoCallModule::sigReturnHome, this, &QWidget::show);
    addVideoCallCard();

    navigator()->registerModule(QByteArrayLiteral("scene_select"), std::make_shared<hux::SceneSelectModule>());
    addPlaceholderCard();

    // Created after setupUi() and hidden at once; it dims the page while the name dialog is open.
    // It belongs to no layout, so its geometry is set by hand in changeUserName() and
    // resizeEvent().
    maskWidget = new QWidget(this);
    maskWidget->setObjectName(QStringLiteral("maskWidget"));
    maskWidget->setStyleSheet(QStringLiteral("background:rgba(0,0,0,0.5);"));
    maskWidget->hide();

    connect(ui->top_bar, &TopBarWidget::sigUserTriggered, this, &SceneSelectWidget::changeUserName);
    // Signal to signal: the window takes no action of its own on a log-out, it only passes the
    // request on.
    connect(ui->top_bar, &TopBarWidget::sigQuitTriggered, this, &SceneSelectWidget::sigLogOut);

    // The session stores an accepted new name; the top bar follows it here.
    auto session = hux::ComponentRegistry::instance().get<hux::SessionBase>(HUX_COMPONENT_KEY(hux::SessionBase));
    connect(session.get(), &hux::SessionBase::sigUserNameChanged, this, &SceneSelectWidget::refreshUserName);
}

SceneSelectWidget::~SceneSelectWidget() = default;

void SceneSelectWidget::setSettingsStore(const SettingsStore *settings)
{
    // A null pointer returns to the program's own store. The store is not owned, and a pending
    // rename keeps the raw pointer, so a store passed in must outlive the server's reply as well
    // as its use here.
    m_settings = settings ? settings : &SettingsStore::instance();
}

void SceneSelectWidget::addVideoCallCard()
{
    auto *card = new ImageButton(ui->content);
    card->setObjectName(QStringLiteral("card_videocall"));
    card->iconLabel()->setFixedHeight(128);
    card->setIconStyleSheet(QStringLiteral("background-image:url(:img/video_call);margin-top:10px;"
                                           "background-position:center;background-repeat:no-repeat;"));
    card->setStyleSheet(QString::fromLatin1(kCardStyle));
    card->setTextStyleSheet(QStringLiteral(
        "font-family : 'Microsoft YaHei';background:transparent;font-size : 20px;color : #ffffff; "));
    card->textLabel()->setAlignment(Qt::AlignCenter);
    card->setText(QObject::tr("audio_video_calls"));
    card->setFixedSize(220, 220);
    // Cards fill the grid row by row: with four per row, card 0 goes to row 0, column 0, and a
    // card with index 5 would go to row 1, column 1. The count must be raised after the card is
    // placed, or the next one lands in the same cell.
    ui->sceneSelectLayout->addWidget(card, sceneCount / kCardsPerRow, sceneCount % kCardsPerRow);
    ++sceneCount;
    connect(card, &ImageButton::sigPressed, this, &SceneSelectWidget::enterVideoCall);
}

void SceneSelectWidget::addPlaceholderCard()
{
    auto *card = new ImageButton(ui->content);
    card->setObjectName(QStringLiteral("card_more_scenarios"));
    ui->sceneSelectLayout->addWidget(card, sceneCount / kCardsPerRow, sceneCount % kCardsPerRow);
    ++sceneCount;
    // Only the text remains, centred between the card's two spacers.
    card->layout()->removeWidget(card->iconLabel());
    // Taking the label out of the layout leaves it a child of the card, so it would still be drawn
    // if it were not hidden too.
    card->iconLabel()->hide();
    card->setStyleSheet(QString::fromLatin1(kCardStyle));
    card->textLabel()->setWordWrap(true);
    card->setText(QObject::tr("more_scenarios"));
    card->setTextStyleSheet(QStringLiteral(
        "font-family : 'Microsoft YaHei';background : transparent;font-size : 20px;color : #86909C; "));
    card->textLabel()->setAlignment(Qt::AlignCenter);
    card->setFixedSize(220, 220);
    // A promise, not a control: the keyboard passes it by.
    card->setFocusPolicy(Qt::NoFocus);
}

void SceneSelectWidget::enterVideoCall()
{
    // Hidden before the navigator opens the scene, so the home window is already gone when the
    // call's interface comes up.
    hide();
    navigator()->go(QByteArrayLiteral("videocall"));
    emit enterScene(QStringLiteral("videocall"));
}

void SceneSelectWidget::refreshUserName()
{
    ui->top_bar->setUserName(QString::fromUtf8(AppDataStore::instance().userName()));
}

// Works in two stages: the modal dialog runs to its end inside this method, while the server's
// answer comes to the callback, which may run after the method has returned.
void SceneSelectWidget::changeUserName()
{
    auto *dialog = new InputDlg(this);
    dialog->setText(ui->top_bar->userName());

    maskWidget->setGeometry(ui->stackedWidget->geometry());
    maskWidget->show();
    // Lifts the mask above its sibling widgets. The dialog is a window of its own, so the mask
    // does not cover it.
    maskWidget->raise();
    const int result = dialog->exec();
    maskWidget->hide();

    // Read while the dialog still exists. It is read after a cancel too, but then the result check
    // below discards it.
    const QString newName = dialog->text();
    // The answer needs nothing from the dialog, so it goes now rather than
    // when (or if) the server answers.
    dialog->deleteLater();
    if (result != QDialog::Accepted)
        return;

    // The reply may come after the top bar is gone, so the callback holds a guarded pointer and
    // tests it. The name is captured by value because the local variable has ended by then.
    QPointer<TopBarWidget> topBar = ui->top_bar;
    const SettingsStore *settings = m_settings;
    auto session = hux::ComponentRegistry::instance().get<hux::SessionBase>(HUX_COMPONENT_KEY(hux::SessionBase));
    session->changeUserName(newName.toUtf8().toStdString(), [topBar, settings, newName](int code) {
        switch (code) {
        case 200:
            // Only code 200 changes anything; the other codes leave the stored and the displayed
            // name alone and just show a tip.
            settings->setValue(QByteArrayLiteral("info/user_name"), newName.toUtf8());
            if (topBar)
                topBar->setUserName(newName);
            break;
        case 430:
            Toast::showTip(QObject::tr("network_messsage_430"), kToastMs);
            break;
        case 500:
            Toast::showTip(QObject::tr("network_messsage_500"), kToastMs);
            break;
        default:
            Toast::showTip(QObject::tr("operation_failed_message"), kToastMs);
            break;
        }
    });
}

void SceneSelectWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The constructor resizes the window before it creates the mask, so the pointer has to be
    // tested.
    if (maskWidget)
        maskWidget->setGeometry(ui->stackedWidget->geometry());
}

void SceneSelectWidget::closeEvent(QCloseEvent *event)
{
    // The navigator is told first, while the application is still running. QApplication::quit()
    // does not leave this handler, so the event still reaches the base class.
    navigator()->quit();
    QApplication::quit();
    QWidget::closeEvent(event);
}

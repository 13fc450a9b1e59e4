/*
 * Lays out the bar at the top of the home window and runs its settings menu. The menu is a
 * separate window owned by the bar, and the settings button's state records whether it is open. A
 * press selects the button and runs the menu; choosing an entry, losing the focus or pressing
 * Escape leads to resetSettingsButton(), which hides the menu and restores the button and icon.
 * The entries then open a legal page, emit a signal for the owner of the bar, or do both. The
 * displayed name lives in its label alone.
 */
#include "ui/home/top_bar_widget.h"

#include "ui/account/feedback_widget.h"
#include "ui/account/legal_pages.h"
#include "ui/common/menu_warp.h"
#include "ui/common/push_button_warp.h"

#include <QAction>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QSpacerItem>
#include <QTimer>

namespace {

// Repeats the item width in kMenuStyle, because onSettingsPressed() places the menu without
// measuring it; change the two together.
constexpr int kMenuWidth = 120;
constexpr int kMenuGap = 10;

// Each icon style is complete in itself, since setting one replaces the other entirely.
const char kSettingIconStyle[] =
    "background-image:url(:img/setting);background-position:center;background-repeat:no-repeat;";
const char kSettingIconSelectedStyle[] =
    "background-image:url(:img/setting_selected);background-position:center;background-repeat:no-repeat;";

const char kMenuStyle[] =
    "QMenu{ border-radius:8px;background:#272E3B;padding-top: 8px;padding-bottom: 8px;}"
    "QMenu::item{border : 0px solid transparent;background-color : transparent;font-size: 14px;height:40px;"
    "width: 120px;padding-left:16px;font-family : 'Microsoft YaHei';color: #fff;}"
    "QMenu::item::selected{background-color : #394254}";

} // namespace

TopBarWidget::TopBarWidget(QWidget *parent)
    : QWidget(parent)
{
    setStyleSheet(QStringLiteral("color:#fff; font-family:'Microsoft YaHei'; font-size:14px;"));

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(24, 0, 24, 0);
    layout->setSpacing(8);

    // The two labels carry no text; they reserve at least 187 and 47 pixels on the left. The
    // expanding spacer after them takes up the spare width and pushes the controls to the right
    // edge.
    auto *leftLabel1 = new QLabel(this);
    leftLabel1->setMinimumWidth(187);
    layout->addWidget(leftLabel1, 0, Qt::AlignRight);
    auto *leftLabel2 = new QLabel(this);
    leftLabel2->setMinimumWidth(47);
    layout->addWidget(leftLabel2, 0, Qt::AlignLeft);
    layout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    m_feedbackButton = new PushButtonWarp(this);
    m_feedbackButton->setObjectName(QStringLiteral("btn_feedback"));
    m_feedbackButton->setIcon(QIcon(QStringLiteral(":img/issue_description")));
    m_feedbackButton->setText(QObject::tr("feedback"));
    m_feedbackButton->setStyleSheet(QStringLiteral("border:none; background:#1d2129; color:#fff;"));
    // The size hint depends on icon, text and style sheet, so the width is fixed only after all
    // three are set; the 18 pixels are added as extra room.
    m_feedbackButton->setFixedWidth(m_feedbackButton->sizeHint().width() + 18);
    m_feedbackButton->setCursor(Qt::PointingHandCursor);
    layout->addWidget(m_feedbackButton);

    m_avatar = new QLabel(this);
    m_avatar->setObjectName(QStringLiteral("lbl_avatar"));
    m_avatar->setStyleSheet(QStringLiteral(
        "background-image:url(:img/user_bg);background-position:center;background-repeat:no-repeat;"));
    m_avatar->setMinimumWidth(28);
    m_avatar->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_avatar);

    m_name = new QLabel(this);
    m_name->setObjectName(QStringLiteral("lbl_user_name"));
    // The name comes from the app server: never markup.
    m_name->setTextFormat(Qt::PlainText);
    layout->addWidget(m_name);

    m_settingsIcon = new QLabel(this);
    m_settingsIcon->setObjectName(QStringLiteral("lbl_setting_icon"));
    m_settingsIcon->setStyleSheet(QString::fromLatin1(kSettingIconStyle));
    m_settingsIcon->setMinimumSize(18, 50);
    layout->addWidget(m_settingsIcon);

    m_settingsButton = new PushButtonWarp(this);
    m_settingsButton->setObjectName(QStringLiteral("btn_settings"));
    m_settingsButton->setText(QObject::tr("settings"));
    m_settingsButton->setStyleTable(settingsButtonStyleTable());
    m_settingsButton->setState(PushButtonWarp::Normal);
    layout->addWidget(m_settingsButton, 0, Qt::AlignRight);

    buildMenu();

    connect(m_feedbackButton, &QPushButton::clicked, this, &TopBarWidget::onFeedbackClicked);
    // Connected to pressed, not clicked: the menu opens when the mouse button goes down.
    connect(m_settingsButton, &QPushButton::pressed, this, &TopBarWidget::onSettingsPressed);
}

TopBarWidget::~TopBarWidget() = default;

void TopBarWidget::buildMenu()
{
    // The menu has no parent widget, so the unique_ptr is what deletes it.
    m_menu = std::make_unique<MenuWarp>();
    // Not a popup: the menu stays until one of its entries is chosen or it
    // loses the focus, which the reset below handles.
    m_menu->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    m_menu->setAttribute(Qt::WA_TranslucentBackground);
    m_menu->setStyleSheet(QString::fromLatin1(kMenuStyle));

    QAction *userName = m_menu->addAction(QObject::tr("user_name"));
    connect(userName, &QAction::triggered, this, [this] {
        // Reset before the signal goes out: the home window answers it with a modal dialog and
        // returns only when that is closed, and until then the menu would stay open and the button
        // selected.
        resetSettingsButton();
        emit sigUserTriggered();
    });
    QAction *privacy = m_menu->addAction(QObject::tr("privacy_policy"));
    connect(privacy, &QAction::triggered, this, [this] {
        resetSettingsButton();
        hux::openLegalPage(hux::privacyPolicyUrl());
        emit sigPrvServTriggered();
    });
    QAction *terms = m_menu->addAction(QObject::tr("terms_service"));
    connect(terms, &QAction::triggered, this, [this] {
        resetSettingsButton();
        hux::openLegalPage(hux::termsOfServiceUrl());
        emit sigServProtoTriggerd();
    });
    QAction *logOut = m_menu->addAction(QObject::tr("log_out"));
    connect(logOut, &QAction::triggered, this, [this] {
        resetSettingsButton();
        emit sigQuitTriggered();
    });

    // After the focus event has been handled, not inside it.
    connect(m_menu.get(), &MenuWarp::sigFocusOut, this,
            [this] { QTimer::singleShot(0, this, &TopBarWidget::resetSettingsButton); });
    // Escape hides the menu without an entry and without a focus change.
    connect(m_menu.get(), &QMenu::aboutToHide, this,
            [this] { QTimer::singleShot(0, this, &TopBarWidget::resetSettingsButton); });
}

void TopBarWidget::setUserName(const QString &name)
{
    // An empty name keeps the previous letter in the avatar although the name label is cleared.
    // Otherwise the first character is shown in upper case, so "anna" gives "A".
    if (!name.isEmpty())
        m_avatar->setText(name.left(1).toUpper());
    m_name->setText(name);
}

QString TopBarWidget::userName() const
{
    // The label is the only place the bar keeps the name, so this returns exactly what
    // setUserName() was last given.
    return m_name->text();
}

void TopBarWidget::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    // A plain QWidget subclass does not paint a style sheet background by itself, so the bar fills
    // its own area. The colour equals #1D2129, the one the feedback button uses, which makes that
    // button blend in.
    painter.fillRect(rect(), QColor(29, 33, 41));
}

void TopBarWidget::onSettingsPressed()
{
    // The menu is already open: its own run is in progress further up the stack.
    if (m_settingsButton->state() == PushButtonWarp::Selected)
        return;

    // Must be set before exec(), which runs its own event loop: a second press during that time is
    // recognised by this state and ignored.
    m_settingsButton->setState(PushButtonWarp::Selected);
    m_settingsIcon->setStyleSheet(QString::fromLatin1(kSettingIconSelectedStyle));

    // Puts the menu's left edge 120 pixels before the button's right edge and its top 10 pixels
    // below the button. For a button 80 wide and 50 high the offset from its top left corner is
    // (-40, 60). The point is in screen coordinates because the menu is a window of its own.
    const QPoint at = m_settingsButton->mapToGlobal(QPoint(0, 0))
                      + QPoint(m_settingsButton->width() - kMenuWidth, m_settingsButton->height() + kMenuGap);
    m_menu->setFocus();
    // Returns only once the menu is hidden, so nothing after this call could run while it is open.
    m_menu->exec(at);
}

// May run several times for one closing, for instance from a chosen entry and again from the
// queued aboutToHide handler. That does no harm: hiding a hidden menu emits nothing, so the calls
// do not set each other off without end, and the other two lines just set the same values again.
void TopBarWidget::resetSettingsButton()
{
    m_menu->hide();
    m_settingsButton->setState(PushButtonWarp::Normal);
    m_settingsIcon->setStyleSheet(QString::fromLatin1(kSettingIconStyle));
}

void TopBarWidget::onFeedbackClicked()
{
    FeedBackWidget::launch(this, m_feedbackEndpoint);
}

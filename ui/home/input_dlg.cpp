/*
 * Builds a frameless dialog with one name field and keeps its hint, field style and OK button in
 * step with the nickname rule. Each change of the text, typed or set by the program, arrives in
 * validate() through textChanged; it asks hux::checkNickname() for a verdict, writes a cut text
 * back into the field and then shows or clears the error. OK, cancel and close only end the dialog
 * with a result code, so the caller reads the name with text() after exec() returns and before it
 * deletes the dialog.
 */
#include "ui/home/input_dlg.h"

#include "ui/account/nickname_rule.h"
#include "ui/common/line_edit_warp.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The selectors match the object names given in the constructor; renaming a widget there without
// changing its selector here silently drops its look.
const char kDialogStyle[] =
    "#widget{\nbackground: #272E3B;\nborder-radius: 8px;\n}\n\n"
    "#lbl_title{\nfont-family : 'Microsoft YaHei';\nfont-size : 14px;\ncolor : #fff;\n}\n\n"
    "#edt_name{\n\tpadding-left:16px;\n\tpadding-top:5px;\n\tpadding-bottom:5px;\n\tbackground: #1C222D;\n"
    "\tborder-radius: 4px;\n\tfont-family : 'Microsoft YaHei';\n\tfont-size : 12px;\n\tcolor : #fff;\n}\n\n"
    "#btn_cancel{\n\tborder:none;\n\tborder-radius:4px;\n\tfont-family : 'Microsoft YaHei';\n\tfont-size : 12px;\n"
    "\tcolor : #fff;\n\tbackground: rgba(255,255,255,0.1);\n}\n\n"
    "#btn_cancel:pressed{\n\tbackground:#4080FF;\n}\n\n"
    "#btn_confirm{\n\tborder:none;\n\tborder-radius:4px;\n\tfont-family : 'Microsoft YaHei';\n\tfont-size : 12px;\n"
    "\tcolor : #fff;\n\tbackground: #4080FF;\n}\n\n"
    "#btn_confirm:hover{\n\tbackground: #165DFF;\n}\n\n"
    "#btn_confirm:pressed{\n\tbackground: #0E42D2;\n}\n\n"
    "#btn_confirm:disabled{\n\tbackground:#2E4675;\n}\n\n"
    "#txt_msg{\n\tfont-family:'Microsoft YaHei UI';\n\tfont-size:12px;\n\tcolor:#F53F3F;\n}\n\n"
    "#btn_close{\n\tbackground-image:url(:img/close);\n\tbackground-position:center;\n\tbackground-repeat:no-repeat;\n"
    "\tborder:none;\n\tfont-family : 'Microsoft YaHei';\n\tfont-size : 12px;\n\tcolor : #fff;\n}\n\n\n\n\n\n";

// Set on the field itself, so it wins over the #edt_name rule of the dialog's sheet. The
// constructor's validation already applies one of the two field styles, so a change to the field's
// look belongs in these strings and not just in kDialogStyle.
const char kEditNormalStyle[] =
    "padding-left: 16px;padding-top: 5px;padding-bottom: 5px;background: #1C222D;border-radius: 4px;"
    "font-family: 'Microsoft YaHei';font-size: 12px;color: #fff;";
// Setting a style sheet replaces the field's previous one completely, so this string repeats the
// normal look and adds the red border, in the same colour as the hint text.
const char kEditErrorStyle[] =
    "font-family : 'Microsoft YaHei UI';font-size : 12px;padding-left : 16px;padding - top:5px;"
    "padding - bottom:5px;color : #fff;background : #1C222D;border : 1px solid #F53F3F;border-radius : 4px;";

} // namespace

InputDlg::InputDlg(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    // Without a translucent window the corners outside the panel's 8px radius would be filled in.
    setAttribute(Qt::WA_TranslucentBackground);
    resize(384, 190);
    setMaximumSize(384, 190);
    setStyleSheet(QString::fromLatin1(kDialogStyle));

    auto *outer = new QHBoxLayout(this);
    outer->setObjectName(QStringLiteral("horizontalLayout_4"));
    outer->setContentsMargins(0, 0, 0, 0);

    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("widget"));
    // The panel's rounded background comes from the style sheet.
    panel->setAttribute(Qt::WA_StyledBackground);
    outer->addWidget(panel);

    auto *grid = new QGridLayout(panel);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);

    auto *titleRow = new QHBoxLayout;
    titleRow->setObjectName(QStringLiteral("horizontalLayout"));
    titleRow->setContentsMargins(24, 0, 24, 0);
    auto *title = new QLabel(QObject::tr("user_name"), panel);
    title->setObjectName(QStringLiteral("lbl_title"));
    title->setMaximumHeight(50);
    titleRow->addWidget(title);
    titleRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto *close = new QPushButton(panel);
    close->setObjectName(QStringLiteral("btn_close"));
    close->setAccessibleName(QObject::tr("close"));
    close->setMaximumHeight(50);
    titleRow->addWidget(close);
    grid->addLayout(titleRow, 0, 0);

    auto *fieldColumn = new QVBoxLayout;
    fieldColumn->setObjectName(QStringLiteral("verticalLayout"));
    fieldColumn->setSpacing(0);
    fieldColumn->setContentsMargins(24, 12, 24, 0);
    m_edit = new LineEditWarp(panel);
    m_edit->setObjectName(QStringLiteral("edt_name"));
    m_edit->setMinimumSize(320, 32);
    m_edit->setPlaceholderText(QObject::tr("please_enter_user_nickname"));
    m_edit->setAccessibleName(QObject::tr("user_name"));
    fieldColumn->addWidget(m_edit);
    m_message = new QLabel(panel);
    m_message->setObjectName(QStringLiteral("txt_msg"));
    // The rule message is wider than the dialog in both languages: it wraps
    // onto a second line instead of widening the dialog past its maximum
    // (a layout's minimum wins over the window's maximum size).
    m_message->setMinimumHeight(16);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    fieldColumn->addWidget(m_message);
    grid->addLayout(fieldColumn, 1, 0);

    auto *buttonRow = new QHBoxLayout;
    buttonRow->setObjectName(QStringLiteral("horizontalLayout_3"));
    buttonRow->setSpacing(12);
    buttonRow->setContentsMargins(0, 0, 0, 12);
    // This spacer and its twin after the OK button expand equally, which keeps the two buttons
    // centred.
    buttonRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto *cancel = new QPushButton(QObject::tr("cancel"), panel);
    cancel->setObjectName(QStringLiteral("btn_cancel"));
    cancel->setMinimumSize(56, 32);
    buttonRow->addWidget(cancel);
    m_confirm = new QPushButton(QObject::tr("ok"), panel);
    m_confirm->setObjectName(QStringLiteral("btn_confirm"));
    m_confirm->setMinimumSize(56, 32);
    buttonRow->addWidget(m_confirm);
    buttonRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    grid->addLayout(buttonRow, 2, 0);

    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, &QDialog::accept);
    // textChanged, not textEdited: a name filled in by the program is
    // checked too, and cutting the text checks the cut text once more.
    connect(m_edit, &QLineEdit::textChanged, this, &InputDlg::validate);

    // The field is still empty and has emitted nothing yet, so the first check is made by hand; it
    // gives the button, hint and field style a defined state before the dialog is shown.
    validate(m_edit->text());
}

void InputDlg::setText(const QString &text)
{
    // QLineEdit emits textChanged only for a real change, so setting the text the field already
    // holds does not run the check again.
    m_edit->setText(text);
}

QString InputDlg::text() const
{
    return m_edit->text();
}

// Hint, error mark and border are switched together here and back together in clearError();
// changing just one of them elsewhere would let them disagree.
void InputDlg::showError()
{
    m_message->setText(QObject::tr("only_supports_chinese_letters_numbers"));
    m_edit->setErrorMark(true);
    m_edit->setStyleSheet(QString::fromLatin1(kEditErrorStyle));
}

void InputDlg::clearError()
{
    m_message->clear();
    m_edit->setErrorMark(false);
    m_edit->setStyleSheet(QString::fromLatin1(kEditNormalStyle));
}

// Runs inside itself when a text is cut: setText() emits textChanged, and the nested call checks
// the shortened text to its end before the outer call goes on with its own, older verdict.
void InputDlg::validate(const QString &text)
{
    const hux::NicknameCheck check = hux::checkNickname(text);
    // Has to come before showError(). The nested call clears the hint when the shortened text is
    // valid, so in the other order the user would never see why characters vanished.
    if (check.cut)
        m_edit->setText(check.text);

    if (!check.valid || check.cut) {
        showError();
        // After a cut the field may hold a valid name again, and no further change need come to
        // clear the hint, so a timer does it, after 2000 ms by default. A hint for an invalid text
        // that was not cut has no timer and stays until the text changes.
        if (check.cut) {
            // With the dialog as context object the call is dropped if the dialog is deleted
            // before the time is up.
            QTimer::singleShot(m_hintMs, this, [this] {
                // A character typed since then that breaks the rule keeps
                // its hint.
                if (hux::checkNickname(m_edit->text()).valid)
                    clearError();
            });
        }
    } else {
        clearError();
    }
    // After a cut this line runs later than the one in the nested call, so the verdict on the
    // uncut input is the one that stays.
    m_confirm->setEnabled(check.acceptable());
}

void InputDlg::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

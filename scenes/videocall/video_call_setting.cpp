/*
 * Lets the user edit resolution, sound quality, mirroring and the global mute key on a private
 * copy, m_settings. loadFromCallState() fills the copy and the controls from the call state, and
 * the controls' handlers then write to the copy only. OK copies it back as a whole, while cancel
 * and the close button leave the call state as it was. All three buttons set m_result and call
 * close(); closeEvent() turns that into accept() or reject(), so the dialog's result says whether
 * the settings were taken over.
 */
#include "scenes/videocall/video_call_setting.h"

#include "scenes/videocall/video_call_main_page.h"

#include "ui/common/check_button.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>

using videocall::CallState;
using videocall::VideoResolution;

namespace {

// The resolution an item stands for when its data is unreadable.
constexpr VideoResolution kFallbackResolution{640, 360};

// The # selectors match the object names given in the constructor. Renaming a widget there
// silently drops its style, as Qt does not report selectors that match nothing.
const char kStyle[] =
    "#VideoCallSetting{background:#FFFFFF;border:1px solid #E5E8EF;}"
    "QWidget{font-family:'Microsoft YaHei';font-size:12px;color:#4E5969;}"
    "#lbl_title{font-size:14px;color:#1D2129;}"
    "#btn_close{border:none;background:transparent;}"
    "#content_widget{border-top:1px solid #E5E8EF;border-bottom:1px solid #E5E8EF;}"
    "#btn_cancel{background:#F2F3F8;border:none;border-radius:2px;}"
    "#btn_confirm{background:#1664FF;color:#FFFFFF;border:none;border-radius:2px;}"
    "QComboBox{color:#1D2129;background:#F2F3F8;border:none;border-radius:4px;padding-left:16px;}"
    "QComboBox::drop-down{border:none;width:32px;}"
    "QComboBox::down-arrow{image:url(:img/down);width:16px;height:16px;}"
    "QComboBox QAbstractItemView{background:#FFFFFF;border:1px solid #E5E6EB;border-radius:4px;"
    "padding:5px;outline:none;}"
    "QComboBox QAbstractItemView::item{height:32px;color:#1D2129;}"
    "QComboBox QAbstractItemView::item:hover, QComboBox QAbstractItemView::item:selected"
    "{background:#F2F3F8;color:#1D2129;}";

QString catalogueText(const char *key)
{
    return QObject::tr(key);
}

// The drop-down list as a rounded, frameless pop-up. A list view is what
// lets the style sheet reach its items.
void makeRoundPopup(QComboBox *combo)
{
    // The view must be replaced first: setView() puts the new view into the combo box's pop-up
    // container, and the next line reaches that container as the view's parent.
    combo->setView(new QListView(combo));
    QWidget *container = combo->view()->parentWidget();
    container->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    // Without a translucent container its square corners would show behind the rounded border of
    // the list.
    container->setAttribute(Qt::WA_TranslucentBackground);
}

QLabel *label(const char *objectName, const char *key, QWidget *parent)
{
    auto *l = new QLabel(catalogueText(key), parent);
    l->setObjectName(QLatin1String(objectName));
    return l;
}

QPushButton *button(const char *objectName, const char *key, QWidget *parent)
{
    auto *b = new QPushButton(catalogueText(key), parent);
    b->setObjectName(QLatin1String(objectName));
    b->setFixedSize(56, 32);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

constexpr int kBaseHeight = 290;
constexpr int kAirBelowRows = 24;

} // namespace

VideoCallSetting::VideoCallSetting(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("VideoCallSetting"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QLatin1String(kStyle));
    resize(400, kBaseHeight);
    setMinimumSize(400, kBaseHeight);
    setMaximumSize(400, 510);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *top = new QWidget(this);
    top->setObjectName(QStringLiteral("top_widget"));
    top->setFixedHeight(46);
    auto *topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(20, 0, 20, 0);
    topRow->addWidget(label("lbl_title", "settings", top));
    topRow->addStretch(1);
    auto *close = new QPushButton(top);
    close->setAccessibleName(QObject::tr("close"));
    close->setObjectName(QStringLiteral("btn_close"));
    close->setFixedSize(20, 20);
    close->setIcon(QIcon(QStringLiteral(":/img/videocall_close")));
    close->setCursor(Qt::PointingHandCursor);
    topRow->addWidget(close);
    outer->addWidget(top);

    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("content_widget"));
    content->setAttribute(Qt::WA_StyledBackground);
    content->setMaximumHeight(428);
    auto *rows = new QGridLayout(content);
    rows->setContentsMargins(20, 20, 20, 0);
    rows->setVerticalSpacing(20);
    rows->setHorizontalSpacing(16);

    QLabel *resolutionLabel = label("lbl_resolutions", "resolution", content);
    resolutionLabel->setMinimumWidth(72);
    m_resolution = new QComboBox(content);
    m_resolution->setObjectName(QStringLiteral("cmb_resolution"));
    m_resolution->setMinimumSize(240, 32);
    makeRoundPopup(m_resolution);
    resolutionLabel->setBuddy(m_resolution);
    rows->addWidget(resolutionLabel, 0, 0);
    rows->addWidget(m_resolution, 0, 1, Qt::AlignLeft);

    m_quality = new QComboBox(content);
    m_quality->setObjectName(QStringLiteral("cmb_quality"));
    m_quality->setFixedSize(240, 32);
    makeRoundPopup(m_quality);
    QLabel *qualityLabel = label("lbl_quality", "call_sound_quality", content);
    qualityLabel->setBuddy(m_quality);
    rows->addWidget(qualityLabel, 1, 0);
    rows->addWidget(m_quality, 1, 1, Qt::AlignLeft);

    QLabel *mirrorLabel = label("lbl_mirror_camera", "local_mirror", content);
    mirrorLabel->setFixedWidth(72);
    m_mirror = new CheckButton(content);
    m_mirror->setObjectName(QStringLiteral("mirror_camera_btn"));
    m_mirror->setFixedSize(40, 24);
    // The labels name their controls for a screen reader.
    mirrorLabel->setBuddy(m_mirror);
    rows->addWidget(mirrorLabel, 2, 0);
    rows->addWidget(m_mirror, 2, 1, Qt::AlignLeft);

    // The key combination is parsed in portable form and shown in the platform's own notation, so
    // the label follows kGlobalMuteKeys; "Ctrl", for example, appears as the Command sign on
    // macOS. The catalogue text needs a %1 to receive it.
    auto *globalKeyLabel = new QLabel(
        QObject::tr("global_mute_key")
            .arg(QKeySequence(QString::fromLatin1(VideoCallMainPage::kGlobalMuteKeys), QKeySequence::PortableText)
                     .toString(QKeySequence::NativeText)),
        content);
    globalKeyLabel->setObjectName(QStringLiteral("lbl_global_mute_key"));
    globalKeyLabel->setWordWrap(true);
    m_globalMuteKey = new CheckButton(content);
    m_globalMuteKey->setObjectName(QStringLiteral("global_mute_key_btn"));
    m_globalMuteKey->setFixedSize(40, 24);
    globalKeyLabel->setBuddy(m_globalMuteKey);
    rows->addWidget(globalKeyLabel, 3, 0);
    rows->addWidget(m_globalMuteKey, 3, 1, Qt::AlignLeft);
    rows->setColumnStretch(1, 1);
    outer->addWidget(content);

    auto *bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 20, 20, 20);
    bottom->setSpacing(20);
    bottom->addStretch(1);
    QPushButton *cancel = button("btn_cancel", "cancel", this);
    QPushButton *confirm = button("btn_confirm", "ok", this);
    bottom->addWidget(cancel);
    bottom->addWidget(confirm);
    outer->addLayout(bottom);

    for (const VideoResolution &resolution : videocall::videoResolutions()) {
        // The text is for display only, such as "640*360" for a width of 640 and a height of 360.
        // The resolution itself goes along as item data, so onResolutionChanged() never parses the
        // text.
        m_resolution->addItem(QStringLiteral("%1*%2").arg(resolution.width).arg(resolution.height),
                              QVariant::fromValue(resolution));
    }
    // The order matters: the position in the list is stored as audio_quality, so "clarity" is 0,
    // "high_definition" 1 and "extreme" 2. Reordering would change the meaning of a stored value.
    for (const char *key : {"clarity", "high_definition", "extreme"})
        m_quality->addItem(catalogueText(key));

    // Connected only after the boxes are filled. The first addItem() selects index 0 and reports a
    // change, which would otherwise write a choice into m_settings that nobody made.
    connect(m_resolution, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &VideoCallSetting::onResolutionChanged);
    connect(m_quality, qOverload<int>(&QComboBox::currentIndexChanged), this, &VideoCallSetting::onQualityChanged);
    connect(m_mirror, &CheckButton::sigChecked, this, [this](bool checked) { m_settings.mirror = checked ? 1 : 0; });
    connect(m_globalMuteKey, &CheckButton::sigChecked, this,
            [this](bool checked) { m_settings.global_mute_key = checked; });
    connect(confirm, &QPushButton::clicked, this, &VideoCallSetting::onConfirm);
    connect(close, &QPushButton::clicked, this, &VideoCallSetting::onClose);
    connect(cancel, &QPushButton::clicked, this, &VideoCallSetting::onCancel);

    // The global mute row makes the dialog taller than its first three
    // rows did: by what the rows need in either language, with the air
    // below the last row that the three rows had.
    const int rowsNeed = outer->hasHeightForWidth() ? outer->heightForWidth(400) : outer->minimumSize().height();
    // When the rows need 250, adding 24 gives 274 and the base height of 290 wins; when they need
    // 280, the dialog becomes 304 high. The wrapped label makes the need depend on the width,
    // which is why it is asked for at 400.
    const int height = std::max(kBaseHeight, rowsNeed + kAirBelowRows);
    setMinimumSize(400, height);
    resize(400, height);
}

// Call this before showing the dialog. onConfirm() writes back all of m_settings, including
// frame_rate and max_bitrate, which have no control here; without loading first, those in the call
// state would be overwritten by whatever the copy held.
void VideoCallSetting::loadFromCallState()
{
    const CallState &state = CallState::instance();
    m_settings.resolution = state.resolution;
    m_settings.frame_rate = state.frame_rate;
    m_settings.max_bitrate = state.max_bitrate;
    m_settings.audio_quality = state.audio_quality;
    m_settings.mirror = state.mirror;
    m_settings.global_mute_key = state.global_mute_key;

    m_quality->setCurrentIndex(m_settings.audio_quality);
    m_mirror->setChecked(m_settings.mirror != 0);
    m_globalMuteKey->setChecked(m_settings.global_mute_key);

    const std::vector<VideoResolution> &table = videocall::videoResolutions();
    // Starts at the last entry, which is selected when the stored resolution is not in the table.
    // With four entries that is index 3. An empty table gives -1, which selects nothing.
    int match = static_cast<int>(table.size()) - 1;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] == m_settings.resolution) {
            match = static_cast<int>(i);
            break;
        }
    }
    m_resolution->setCurrentIndex(match);
}

void VideoCallSetting::onConfirm()
{
    CallState &state = CallState::instance();
    // The only place where this dialog changes the call state, and it must be done before close(),
    // so that whoever waits for the dialog's result finds the new values. Applying them to the
    // engine is not done here.
    state.resolution = m_settings.resolution;
    state.frame_rate = m_settings.frame_rate;
    state.max_bitrate = m_settings.max_bitrate;
    state.audio_quality = m_settings.audio_quality;
    state.mirror = m_settings.mirror;
    state.global_mute_key = m_settings.global_mute_key;
    m_result = 1;
    close();
}

void VideoCallSetting::onClose()
{
    m_result = 0;
    close();
}

void VideoCallSetting::onCancel()
{
    m_result = 0;
    close();
}

void VideoCallSetting::closeEvent(QCloseEvent *event)
{
    // Both close() and a close request from the window system come through here. QDialog's own
    // handler would reject, which would make a confirmed dialog look cancelled. So the event is
    // ignored, and accept() or reject() hides the dialog with the right result.
    event->ignore();
    if (m_result == 1)
        accept();
    else
        reject();
}

void VideoCallSetting::onResolutionChanged(int index)
{
    // A combo box that lost its selection reports -1; that is no choice.
    if (index < 0)
        return;
    // The index leads back to the resolution stored with the item. Data that does not convert
    // yields the fallback, so the copy does not end up with an empty resolution.
    const QVariant data = m_resolution->itemData(index);
    m_settings.resolution = data.canConvert<VideoResolution>() ? data.value<VideoResolution>() : kFallbackResolution;
}

void VideoCallSetting::onQualityChanged(int index)
{
    // As with the resolution, -1 means that the selection was lost, and the previous quality is
    // kept.
    if (index >= 0)
        m_settings.audio_quality = index;
}

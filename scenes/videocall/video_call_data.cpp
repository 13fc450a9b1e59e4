/*
 * Fills one panel per user from the statistics records in CallState and finds them again through a
 * map keyed by user ID. rebuildPanels() creates the panels; the other methods only redraw those
 * that exist, and do nothing while the dialog is hidden. It therefore has to run before each show,
 * or the dialog opens with old users and figures.
 */
#include "scenes/videocall/video_call_data.h"

#include "ui_video_call_data.h"

#include "scenes/videocall/call_state.h"
#include "scenes/videocall/real_time_data_unit.h"

#include <QLayout>
#include <QLayoutItem>
#include <QPushButton>
#include <QRadioButton>

using videocall::CallState;
using videocall::StatsRecord;

VideoCallData::VideoCallData(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , ui(std::make_unique<Ui::VideoCallData>())
{
    ui->setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    ui->content_widget->layout()->setAlignment(Qt::AlignTop);
    ui->btn_close->setAccessibleName(QObject::tr("close"));
    // It takes the focus so that the arrow keys scroll the panels.
    ui->scrollArea->setAccessibleName(ui->lbl_title->text());

    connect(ui->btn_confirm, &QPushButton::clicked, this, &VideoCallData::onConfirm);
    connect(ui->btn_close, &QPushButton::clicked, this, &VideoCallData::onClose);
    connect(ui->btn_cancel, &QPushButton::clicked, this, &VideoCallData::onCancel);
    // The mode must be set before the refresh, which passes it to each panel it redraws.
    connect(ui->videoButton, &QRadioButton::clicked, this, [this] {
        m_videoMode = true;
        refreshAllPanels();
    });
    connect(ui->audioButton, &QRadioButton::clicked, this, [this] {
        m_videoMode = false;
        refreshAllPanels();
    });
}

VideoCallData::~VideoCallData() = default;

realTimeDataUnit *VideoCallData::addPanel()
{
    auto *panel = new realTimeDataUnit(ui->content_widget);
    ui->content_widget->layout()->addWidget(panel);
    return panel;
}

void VideoCallData::rebuildPanels()
{
    // The map and m_localPanel hold plain pointers to widgets deleted just below, so they are
    // emptied first.
    m_panels.clear();
    m_localPanel = nullptr;
    QLayout *layout = ui->content_widget->layout();
    while (QLayoutItem *item = layout->takeAt(0)) {
        // Deleting a layout item does not delete its widget, so both are deleted. takeAt(0)
        // returns null once the layout is empty, which ends the loop.
        delete item->widget();
        delete item;
    }

    CallState &state = CallState::instance();
    // Writes the ID and name into the shared record before the local panel is filled from it.
    state.local_stats.user_id = state.local_user_id;
    state.local_stats.user_name = state.user_name;

    m_localPanel = addPanel();
    m_localPanel->fillPanel(state.local_stats, m_videoMode);
    m_panels[state.local_user_id] = m_localPanel;

    for (const StatsRecord &record : state.remote_stats) {
        realTimeDataUnit *panel = addPanel();
        panel->fillPanel(record, m_videoMode);
        m_panels[record.user_id] = panel;
    }
}

void VideoCallData::updateUserPanel(const std::string &uid)
{
    const auto found = m_panels.find(uid);
    if (!isVisible() || found == m_panels.end())
        return;
    const CallState &state = CallState::instance();
    for (const StatsRecord &record : state.remote_stats) {
        if (record.user_id == uid) {
            found->second->fillPanel(record, m_videoMode);
            break;
        }
    }
    // The local user is in the map as well, so the lookup above lets that ID through, and its
    // figures come from local_stats.
    if (uid == state.local_user_id && m_localPanel)
        m_localPanel->fillPanel(state.local_stats, m_videoMode);
}

void VideoCallData::refreshAllPanels()
{
    if (!isVisible())
        return;
    const CallState &state = CallState::instance();
    if (m_localPanel)
        m_localPanel->fillPanel(state.local_stats, m_videoMode);
    for (const StatsRecord &record : state.remote_stats) {
        // A user who joined after the last rebuild has a record but no panel, and is skipped.
        const auto found = m_panels.find(record.user_id);
        if (found != m_panels.end())
            found->second->fillPanel(record, m_videoMode);
    }
}

void VideoCallData::onConfirm()
{
    close();
}

void VideoCallData::onClose()
{
    close();
}

void VideoCallData::onCancel()
{
    close();
}

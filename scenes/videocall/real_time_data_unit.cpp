/*
 * Turns one statistics record into the texts of a six-cell panel. fillPanel() first builds a table
 * of caption key and value for the chosen mode, then writes it to the form's labels by position,
 * so the table's order decides which cell shows what. Each call rewrites all six cells, so a panel
 * can change mode or user without being cleared first.
 */
#include "scenes/videocall/real_time_data_unit.h"

#include "ui_real_time_data_unit.h"

#include "scenes/videocall/call_state.h"

#include <QLabel>
#include <QObject>
#include <QString>

#include <array>
#include <utility>

using videocall::StatsRecord;

namespace {

// Indexed by StatsRecord::network_quality, so the order must follow its codes 0 to 5.
constexpr std::array<const char *, 6> kNetworkQualityKeys{"unknown", "excellent",     "good",
                                                          "poor",    "extremely_bad", "stuck_stopped"};

// A quality the engine added after this table was made reads as unknown.
QString networkQualityText(int quality)
{
    const bool known = quality >= 0 && quality < static_cast<int>(kNetworkQualityKeys.size());
    // Quality 3 looks up "poor"; -1 and 6 both fall back to index 0, "unknown".
    return QObject::tr(kNetworkQualityKeys[static_cast<std::size_t>(known ? quality : 0)]);
}

// Six significant digits also hide the noise of widening a float: 0.1f prints as 0.1.
QString lossText(float loss)
{
    // General format: 0 stays 0 and 12.5 stays 12.5, without trailing zeros.
    return QString::number(static_cast<double>(loss), 'g', 6);
}

QString number(int value)
{
    return QStringLiteral("%1").arg(value);
}

} // namespace

realTimeDataUnit::realTimeDataUnit(QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::realTimeDataUnit>())
{
    ui->setupUi(this);
}

// Defined here because unique_ptr needs the complete Ui class to delete it, and the header only
// declares that class.
realTimeDataUnit::~realTimeDataUnit() = default;

void realTimeDataUnit::fillPanel(const StatsRecord &record, bool videoMode)
{
    ui->userName->setText(QString::fromStdString(record.user_name));

    // Caption key and value, cell by cell.
    std::array<std::pair<const char *, QString>, 6> cells;
    if (videoMode) {
        cells = {{{"resolution", QStringLiteral("%1*%2").arg(record.width).arg(record.height)},
                  {"bitrate", number(record.video_bitrate)},
                  {"frame_rate", number(record.frame_rate)},
                  {"delay", number(record.video_delay)},
                  {"packet_loss_rate", lossText(record.video_loss)},
                  {"network_status", networkQualityText(record.network_quality)}}};
    } else {
        // The null keys fill the table up to six, so the last two cells lose whatever video mode
        // left in them.
        cells = {{{"bitrate", number(record.audio_bitrate)},
                  {"delay", number(record.audio_delay)},
                  {"packet_loss_rate", lossText(record.audio_loss)},
                  {"network_status", networkQualityText(record.network_quality)},
                  {nullptr, QString()},
                  {nullptr, QString()}}};
    }

    // values[i] and captions[i] must belong to the same cell, since one index drives both.
    const std::array<QLabel *, 6> values{ui->labelValue_1, ui->labelValue_2, ui->labelValue_3,
                                         ui->labelValue_4, ui->labelValue_5, ui->labelValue_6};
    const std::array<QLabel *, 6> captions{ui->labelText_1, ui->labelText_2, ui->labelText_3,
                                           ui->labelText_4, ui->labelText_5, ui->labelText_6};
    for (std::size_t i = 0; i < cells.size(); ++i) {
        values[i]->setText(cells[i].second);
        captions[i]->setText(cells[i].first ? QObject::tr(cells[i].first) : QString());
    }
}

#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class realTimeDataUnit;
}

namespace videocall {
struct StatsRecord;
}

// One user's panel in the call statistics: the name above six cells of
// value and caption. In video mode the cells show resolution, bitrate, frame
// rate, latency, packet loss and network status; in audio mode bitrate,
// latency, packet loss and network status, with the last two cells empty.
// Values are shown as the record holds them, without units.
class realTimeDataUnit : public QWidget
{
    Q_OBJECT
public:
    explicit realTimeDataUnit(QWidget *parent = nullptr);
    ~realTimeDataUnit() override;

    // `videoMode` true shows the video figures, false the audio figures.
    // Captions and the network label are looked up in the catalogue now.
    void fillPanel(const videocall::StatsRecord &record, bool videoMode);

private:
    std::unique_ptr<Ui::realTimeDataUnit> ui;
};

// Simulated media: capture produces small packets instead of encoded audio
// and video (a sequence number, a send time and, for audio, the level of a
// generated speech signal); published streams send them through the
// service, which relays them to the room. Receivers measure what really
// arrives (bitrates, frame rates, loss from sequence gaps, delay, stalls)
// and show a generated picture in a stream's canvas while its packets come.

#include "audio_signal.h"
#include "gst_canvas.h"
#include "log.h"
#include "media.h"
#include "options.h"
#include "x11.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace zentra::internal {

namespace {

constexpr int kPatternCamera = 0; // SMPTE bars
constexpr int kPatternScreen = 24; // colour sweep
// Longest gap between video packets that handleMediaFrame still counts as a stall. A longer
// silence is taken as a pause and leaves the stall figures alone.
constexpr qint64 kLongPauseMs = 5000;

// Traffic since the last report. The take...Report methods read it and then put a fresh one in its
// place, so its figures are per interval, not totals.
struct Counter
{
    qint64 bytes = 0;
    int frames = 0;
};

// Sending state of one local stream in one room. The entry outlives an unpublish, so the sequence
// numbers carry on when the stream is published again; removeRoom() drops it, and a later publish
// in that room starts from 1.
struct Published
{
    bool audio = false;
    bool video = false;
    qint64 audioSeq = 0;
    qint64 videoSeq = 0;
    Counter audioSent;
    Counter videoSent;
    // Unlike the two counters above, this is not reset by a report: it grows for as long as the
    // room's entry exists.
    int encodedTotal = 0;
};

// Works out packet loss from gaps in the sequence numbers, without knowing what was sent: a loss
// shows up once a later packet arrives.
struct SequenceTracker
{
    qint64 last = -1;
    qint64 expected = 0;
    qint64 lost = 0;

    // With last at 4, a packet numbered 7 adds 3 to expected and 2 to lost, for the missing 5 and
    // 6. The first packet seen counts as one expected and none lost, so joining a stream midway
    // does not make its earlier packets look lost.
    void see(qint64 seq)
    {
        if (last < 0 || seq <= last) {
            // First packet, or a sender that started over.
            expected += 1;
        } else {
            expected += seq - last;
            lost += seq - last - 1;
        }
        last = seq;
    }
    // Returns the lost share, 0 to 1, since the previous call: 2 lost of 3 expected gives about
    // 0.67, and nothing expected gives 0. The last number is kept, so a gap that spans two reports
    // is still found and counts in the later one.
    float takeLoss()
    {
        const float loss = expected > 0 ? static_cast<float>(lost) / static_cast<float>(expected) : 0.0f;
        expected = 0;
        lost = 0;
        return loss;
    }
};

// What is known of one remote stream. An entry is made by the first packet or by
// setRemotePublished(), whichever comes first; both flags start true so that packets arriving
// ahead of the publish notice are counted.
struct Received
{
    bool audioPublished = true;
    bool videoPublished = true;
    Counter audio;
    Counter video;
    SequenceTracker audioSeq;
    SequenceTracker videoSeq;
    // Arrival times on m_clock, where -1 means nothing received or no longer published. Level
    // reports and the live check both depend on them.
    qint64 lastAudioAt = -1;
    qint64 lastVideoAt = -1;
    int level = 0;
    int nonlinear = 0;
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int stallCount = 0;
    int stallMs = 0;
    qint64 delaySum = 0;
    int delayCount = 0;
    // Lasts as long as the entry, so a user who is removed and comes back has the first frame
    // reported again.
    bool firstVideoReported = false;
};

// A client window showing one stream. Once the view can no longer follow its window, gone is set
// and drawing stops until setCanvas() hands the window over again.
struct Canvas
{
    std::unique_ptr<CanvasView> view;
    int renderMode = kRenderModeHidden;
    bool gone = false;
};

class SimulatedMedia : public QObject, public MediaEngine
{
public:
    SimulatedMedia(const EngineOptions &options, MediaHost *host)
        : m_options(options)
        , m_host(host)
    {
        // Has to run before the first packet or refresh, since arrival times and their ages are
        // read from it.
        m_clock.start();
        for (int i = 0; i < 2; ++i) {
            m_videoTimers[i] = new QTimer(this);
            m_audioTimers[i] = new QTimer(this);
            // Qt's default coarse timers may be off by about 5 percent, which would show in the
            // measured frame rates.
            m_videoTimers[i]->setTimerType(Qt::PreciseTimer);
            connect(m_videoTimers[i], &QTimer::timeout, this, [this, i] { captureVideo(i); });
            connect(m_audioTimers[i], &QTimer::timeout, this, [this, i] { captureAudio(i); });
        }
        m_pollTimer = new QTimer(this);
        m_pollTimer->setInterval(m_options.canvasPollMs);
        connect(m_pollTimer, &QTimer::timeout, this, &SimulatedMedia::pollCanvases);
    }

    // shutdown() may have been called already; each of its steps can be repeated without effect.
    ~SimulatedMedia() override { shutdown(); }

    void setLocalUser(const QString &userId, const QString &label) override
    {
        m_localUser = userId;
        m_localLabel = label;
        refreshLocalCanvases();
    }

    // Starts or stops capture by comparing the new source with the old one. The first-frame flags
    // are cleared only when a medium goes from off to on, so changing the size or rate of a
    // running source does not report a first frame again.
    void setLocalSource(int index, const LocalSource &source) override
    {
        if (index < 0 || index > 1)
            return;
        LocalSource &s = m_sources[index];
        // Read before the assignment below, because s refers to the stored source and the old
        // flags are gone after it.
        const bool videoWas = s.video;
        const bool audioWas = s.audio;
        s = source;
        if (s.video) {
            // Whole milliseconds: 30 fps gives 33 ms, and a rate of 0 is raised to 1 and gives
            // 1000 ms. On a running timer the new interval takes effect at once, so no restart is
            // needed.
            m_videoTimers[index]->setInterval(1000 / std::clamp(s.frameRate, 1, 60));
            if (!videoWas) {
                m_firstVideo[index] = false;
                m_videoTimers[index]->start();
            }
        } else {
            m_videoTimers[index]->stop();
        }
        if (s.audio && !audioWas) {
            m_firstAudio[index] = false;
            m_audioTimers[index]->start(m_options.audioFrameMs);
        } else if (!s.audio) {
            m_audioTimers[index]->stop();
        }
        refreshLocalCanvases();
    }

    void setMirror(bool mirrored) override
    {
        m_mirrored = mirrored;
        refreshLocalCanvases();
    }

    // Sets flags only; the capture timers run by the source, not by publishing. Clearing the flags
    // keeps the counters, so what was sent before an unpublish still reaches the next report.
    void setPublished(const QString &roomId, int index, bool audio, bool video) override
    {
        if (index < 0 || index > 1)
            return;
        Published &p = m_published[roomId][index];
        p.audio = audio;
        p.video = video;
    }

    // Canvases stay registered, since the client owns that choice through setCanvas(). They have
    // to be refreshed after the received entries are erased: refreshCanvas() then finds no stream
    // and clears the picture.
    void removeRoom(const QString &roomId) override
    {
        m_published.remove(roomId);
        for (auto it = m_received.begin(); it != m_received.end();) {
            if (it->first.roomId == roomId)
                it = m_received.erase(it);
            else
                ++it;
        }
        for (auto it = m_remoteLabels.begin(); it != m_remoteLabels.end();) {
            if (it.key().first == roomId)
                it = m_remoteLabels.erase(it);
            else
                ++it;
        }
        for (auto &entry : m_canvases) {
            if (entry.first.roomId == roomId)
                refreshCanvas(entry.first, entry.second);
        }
    }

    void setRemoteLabel(const QString &roomId, const QString &userId, const QString &label) override
    {
        m_remoteLabels.insert(qMakePair(roomId, userId), label);
        for (int index = 0; index < 2; ++index) {
            const StreamKey key{roomId, userId, index};
            const auto it = m_canvases.find(key);
            if (it != m_canvases.end())
                refreshCanvas(key, it->second);
        }
    }

    // Forgetting the arrival time on an unpublish makes the audio level vanish and the canvas
    // clear at once instead of after the usual timeout. It also keeps the time spent unpublished
    // from being counted as a stall when video resumes.
    void setRemotePublished(const StreamKey &key, bool audio, bool video) override
    {
        Received &r = m_received[key];
        r.audioPublished = audio;
        r.videoPublished = video;
        if (!audio)
            r.lastAudioAt = -1;
        if (!video)
            r.lastVideoAt = -1;
        const auto it = m_canvases.find(key);
        if (it != m_canvases.end())
            refreshCanvas(key, it->second);
    }

    // Erasing the entries also forgets their sequence numbers, so a user who rejoins is not
    // charged with loss for the time away. The canvases stay and are cleared by the refresh.
    void removeRemote(const QString &roomId, const QString &userId) override
    {
        m_remoteLabels.remove(qMakePair(roomId, userId));
        for (int index = 0; index < 2; ++index) {
            const StreamKey key{roomId, userId, index};
            m_received.erase(key);
            const auto it = m_canvases.find(key);
            if (it != m_canvases.end())
                refreshCanvas(key, it->second);
        }
    }

    // Takes one relayed packet into the stream's figures. Missing fields fall back to defaults
    // that either fail the check below, such as stream -1, or are clamped to a usable range.
    void handleMediaFrame(const QJsonObject &frame, qint64 wireBytes) override
    {
        const StreamKey key{frame.value(QStringLiteral("room_id")).toString(),
                            frame.value(QStringLiteral("user_id")).toString(),
                            frame.value(QStringLiteral("stream")).toInt(-1)};
        const QString kind = frame.value(QStringLiteral("kind")).toString();
        const QJsonValue seqValue = frame.value(QStringLiteral("seq"));
        if (key.roomId.isEmpty() || key.userId.isEmpty() || key.index < 0 || key.index > 1 || !seqValue.isDouble()) {
            qCDebug(lcZentra) << "zentra: dropped a malformed media packet";
            return;
        }
        const qint64 now = m_clock.elapsed();
        const qint64 bytes = wireBytes;
        Received &r = m_received[key];
        const qint64 sentAt = static_cast<qint64>(frame.value(QStringLiteral("ts")).toDouble(0));
        if (sentAt > 0) {
            // The send time comes from the sender's wall clock, so the delay includes any
            // difference between the two machines' clocks. A sender running ahead would give a
            // negative delay, which counts as 0.
            r.delaySum += std::max<qint64>(0, QDateTime::currentMSecsSinceEpoch() - sentAt);
            ++r.delayCount;
        }
        const qint64 seq = static_cast<qint64>(seqValue.toDouble());
        if (kind == QLatin1String("a")) {
            // Packets still on their way after an unpublish must not set lastAudioAt again, or the
            // stream would show up in the audio levels once more.
            if (!r.audioPublished)
                return;
            r.audioSeq.see(seq);
            r.audio.bytes += bytes;
            ++r.audio.frames;
            r.lastAudioAt = now;
            r.level = std::clamp(frame.value(QStringLiteral("level")).toInt(0), 0, 255);
            r.nonlinear = std::clamp(frame.value(QStringLiteral("nl")).toInt(0), 0, 255);
        } else if (kind == QLatin1String("v")) {
            if (!r.videoPublished)
                return;
            r.videoSeq.see(seq);
            r.video.bytes += bytes;
            ++r.video.frames;
            const int width = std::clamp(frame.value(QStringLiteral("w")).toInt(0), 0, 8192);
            const int height = std::clamp(frame.value(QStringLiteral("h")).toInt(0), 0, 8192);
            const int frameRate = std::clamp(frame.value(QStringLiteral("fps")).toInt(15), 1, 60);
            if (r.lastVideoAt >= 0) {
                const qint64 gap = now - r.lastVideoAt;
                // Three frame intervals, but at least 500 ms: 15 fps gives 200 and so 500, while 2
                // fps gives 1500. The rate was clamped to at least 1 above, so the division is
                // never by zero.
                const qint64 stallAfter = std::max<qint64>(500, 3000 / frameRate);
                if (gap > stallAfter && gap <= kLongPauseMs) {
                    ++r.stallCount;
                    // The whole gap is added, not just the part beyond the threshold: at 15 fps a
                    // gap of 800 ms adds 800.
                    r.stallMs += static_cast<int>(gap);
                }
            }
            // Has to be judged before lastVideoAt moves to now; after that the stream would count
            // as live whatever came before.
            const bool wasLive = videoLive(r, now - 1);
            const bool formatChanged = width != r.width || height != r.height || frameRate != r.frameRate;
            r.lastVideoAt = now;
            r.width = width;
            r.height = height;
            r.frameRate = frameRate;
            if (!r.firstVideoReported) {
                // Set before the host is told, so a nested packet cannot report it twice. r is not
                // used after the call, and the canvas is looked up afresh, so a host that removes
                // the user from the callback leaves no stale reference in use here.
                r.firstVideoReported = true;
                m_host->mediaFirstRemoteVideoFrame(key, width, height);
            }
            // The picture is generated from the format, not from the packet, so a redraw is needed
            // only when video starts again or its format changes. Otherwise the poll keeps it up
            // to date.
            if (!wasLive || formatChanged) {
                const auto it = m_canvases.find(key);
                if (it != m_canvases.end())
                    refreshCanvas(key, it->second);
            }
        }
    }

    // A null view takes the canvas away, and another window replaces the old view, which is
    // cleared before it is dropped so that no last picture is left behind. The same window keeps
    // its view and takes the new render mode.
    void setCanvas(const StreamKey &key, const VideoCanvas &canvas) override
    {
        const auto window = reinterpret_cast<uintptr_t>(canvas.view);
        auto it = m_canvases.find(key);
        if (it != m_canvases.end() && (!window || it->second.view->window() != window)) {
            it->second.view->clear(x());
            m_canvases.erase(it);
            it = m_canvases.end();
        }
        if (!window) {
            updatePolling();
            return;
        }
        if (it == m_canvases.end()) {
            Canvas c;
            c.view = std::make_unique<CanvasView>(window, canvas.background_color);
            it = m_canvases.emplace(key, std::move(c)).first;
        } else {
            // Handed the same window again: the client has just placed or
            // resized it, so the picture fits it now rather than at the next
            // poll.
            it->second.view->follow(x());
        }
        // Must come before the refresh, which does nothing for a canvas marked gone.
        it->second.gone = false;
        it->second.renderMode = canvas.render_mode;
        refreshCanvas(key, it->second);
        updatePolling();
    }

    // Reports rates since the previous call and resets the counters, so intervalMs has to be the
    // time since that call. For example, 250000 video bytes over 2000 ms give 1000 kbps. An
    // interval of 0 or less is taken as 1 ms to avoid dividing by zero.
    QVector<LocalStreamReport> takeLocalReport(const QString &roomId, int intervalMs) override
    {
        QVector<LocalStreamReport> out;
        const auto room = m_published.find(roomId);
        if (room == m_published.end())
            return out;
        const double seconds = std::max(1, intervalMs) / 1000.0;
        for (int index = 0; index < 2; ++index) {
            Published &p = room.value()[index];
            const int captured = m_capturedFrames[index];
            // A stream unpublished during the interval still gets a report for what it sent before
            // that; it is left out from the next one on.
            if (!p.audio && !p.video && p.audioSent.frames == 0 && p.videoSent.frames == 0)
                continue;
            LocalStreamReport r;
            r.index = index;
            r.audioKbps = p.audioSent.bytes * 8.0 / 1000.0 / seconds;
            r.videoKbps = p.videoSent.bytes * 8.0 / 1000.0 / seconds;
            r.inputFrameRate = static_cast<int>(std::lround((captured - m_reportedCaptured[index]) / seconds));
            r.sentFrameRate = static_cast<int>(std::lround(p.videoSent.frames / seconds));
            r.renderFrameRate = localCanvasShowing(index) ? r.inputFrameRate : 0;
            r.width = m_sources[index].video ? m_sources[index].width : 0;
            r.height = m_sources[index].video ? m_sources[index].height : 0;
            r.encodedFrames = p.encodedTotal;
            r.audioSending = p.audio && m_sources[index].audio;
            r.videoSending = p.video && m_sources[index].video;
            p.audioSent = Counter();
            p.videoSent = Counter();
            out << r;
        }
        for (int index = 0; index < 2; ++index)
            m_reportedCaptured[index] = m_capturedFrames[index];
        return out;
    }

    // Works like takeLocalReport(): the figures cover the time since the previous call and are
    // reset by reading. A stream from which nothing arrived is left out rather than reported as
    // zeros.
    QVector<RemoteStreamReport> takeRemoteReport(const QString &roomId, int intervalMs) override
    {
        QVector<RemoteStreamReport> out;
        const double seconds = std::max(1, intervalMs) / 1000.0;
        for (auto &entry : m_received) {
            if (entry.first.roomId != roomId)
                continue;
            Received &r = entry.second;
            if (r.audio.frames == 0 && r.video.frames == 0)
                continue;
            RemoteStreamReport report;
            report.userId = entry.first.userId;
            report.index = entry.first.index;
            report.audioKbps = r.audio.bytes * 8.0 / 1000.0 / seconds;
            report.videoKbps = r.video.bytes * 8.0 / 1000.0 / seconds;
            report.frameRate = static_cast<int>(std::lround(r.video.frames / seconds));
            // The stored size outlives the video, so it is reported only if frames came in this
            // interval.
            report.width = r.video.frames ? r.width : 0;
            report.height = r.video.frames ? r.height : 0;
            // A complete outage is not loss yet: the gap is counted when the next packet arrives,
            // in that interval's report.
            report.audioLoss = r.audioSeq.takeLoss();
            report.videoLoss = r.videoSeq.takeLoss();
            report.stallCount = r.stallCount;
            report.stallMs = r.stallMs;
            // Mean over the packets that carried a send time, in whole milliseconds.
            report.e2eDelayMs = r.delayCount ? static_cast<long>(r.delaySum / r.delayCount) : 0;
            report.receivingAudio = r.audio.frames > 0;
            report.receivingVideo = r.video.frames > 0;
            r.audio = Counter();
            r.video = Counter();
            r.stallCount = 0;
            r.stallMs = 0;
            r.delaySum = 0;
            r.delayCount = 0;
            out << report;
        }
        return out;
    }

    // nonlinear must not be null. It is set to 0 first, so a bad index or a source without audio
    // leaves silence in both results.
    int localAudioLevel(int index, int *nonlinear) override
    {
        *nonlinear = 0;
        if (index < 0 || index > 1 || !m_sources[index].audio)
            return 0;
        const AudioLevel level = currentLevel(index);
        *nonlinear = level.nonlinear;
        return level.linear;
    }

    QVector<RemoteLevel> remoteAudioLevels() override
    {
        QVector<RemoteLevel> out;
        const qint64 now = m_clock.elapsed();
        // A level counts as current for three audio frames, but at least 500 ms: frames of 200 ms
        // give 600, frames of 100 ms give 500. A sender that stops without an unpublish thus drops
        // out shortly after.
        const qint64 freshFor = std::max(500, 3 * m_options.audioFrameMs);
        for (const auto &entry : m_received) {
            const Received &r = entry.second;
            if (r.lastAudioAt < 0 || now - r.lastAudioAt > freshFor)
                continue;
            out << RemoteLevel{entry.first, r.level, r.nonlinear};
        }
        return out;
    }

    void shutdown() override
    {
        for (QTimer *t : m_videoTimers)
            t->stop();
        for (QTimer *t : m_audioTimers)
            t->stop();
        m_pollTimer->stop();
        // The views go before the X connection they draw through. Left to member destruction the
        // order would be the reverse, as m_x is declared after m_canvases.
        m_canvases.clear();
        m_x.reset();
    }

private:
    // Computed from the time of day, and for the main stream the local user id, so captureAudio()
    // and localAudioLevel() can both ask for it without sharing or advancing any signal state.
    AudioLevel currentLevel(int index) const
    {
        const double seconds = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        return index == kStreamIndexScreen ? systemSoundLevel(seconds) : speechLevel(m_localUser, seconds);
    }

    // Opens the connection at first use, and again if one is needed after shutdown(). Returns null
    // while X11 is not available.
    XConnection *x()
    {
        if (!m_x && x11Available())
            m_x = std::make_unique<XConnection>();
        return m_x.get();
    }

    // One tick of a video source: a single captured frame goes out once for every room that has
    // the stream published, with that room's own sequence number.
    void captureVideo(int index)
    {
        // Counted even when no room has the stream published, because it measures what the source
        // delivers, not what is sent.
        ++m_capturedFrames[index];
        const LocalSource &s = m_sources[index];
        if (!m_firstVideo[index]) {
            m_firstVideo[index] = true;
            m_host->mediaFirstLocalVideoFrame(index, s.width, s.height);
        }
        for (auto room = m_published.begin(); room != m_published.end(); ++room) {
            Published &p = room.value()[index];
            if (!p.video)
                continue;
            // The keys are those handleMediaFrame() reads at the receiving end. It also requires
            // user_id, which is not set here and has to be added on the way. The wall clock is
            // used for ts because m_clock means nothing on another machine.
            QJsonObject frame{{QStringLiteral("type"), QStringLiteral("media")},
                              {QStringLiteral("room_id"), room.key()},
                              {QStringLiteral("stream"), index},
                              {QStringLiteral("kind"), QStringLiteral("v")},
                              {QStringLiteral("seq"), static_cast<double>(p.videoSeq + 1)},
                              {QStringLiteral("ts"), static_cast<double>(QDateTime::currentMSecsSinceEpoch())},
                              {QStringLiteral("w"), s.width},
                              {QStringLiteral("h"), s.height},
                              {QStringLiteral("fps"), s.frameRate}};
            const qint64 sent = send(frame);
            // The sequence number advances only once the frame has gone out. Frames that could not
            // be sent, say while the connection is down, therefore leave no gap that receivers
            // would count as loss.
            if (sent <= 0)
                continue;
            ++p.videoSeq;
            p.videoSent.bytes += sent;
            ++p.videoSent.frames;
            ++p.encodedTotal;
        }
    }

    void captureAudio(int index)
    {
        if (!m_firstAudio[index]) {
            m_firstAudio[index] = true;
            m_host->mediaFirstLocalAudioFrame(index);
        }
        // Taken once per tick, so all rooms get the same level for the same moment.
        const AudioLevel level = currentLevel(index);
        for (auto room = m_published.begin(); room != m_published.end(); ++room) {
            Published &p = room.value()[index];
            if (!p.audio)
                continue;
            QJsonObject frame{{QStringLiteral("type"), QStringLiteral("media")},
                              {QStringLiteral("room_id"), room.key()},
                              {QStringLiteral("stream"), index},
                              {QStringLiteral("kind"), QStringLiteral("a")},
                              {QStringLiteral("seq"), static_cast<double>(p.audioSeq + 1)},
                              {QStringLiteral("ts"), static_cast<double>(QDateTime::currentMSecsSinceEpoch())},
                              {QStringLiteral("level"), level.linear},
                              {QStringLiteral("nl"), level.nonlinear}};
            const qint64 sent = send(frame);
            if (sent <= 0)
                continue;
            ++p.audioSeq;
            p.audioSent.bytes += sent;
            ++p.audioSent.frames;
        }
    }

    qint64 send(const QJsonObject &frame) { return m_host->sendMediaFrame(frame); }

    // Live means the last packet is no older than four frame intervals, but at least 1500 ms: 15
    // fps gives 266 and so 1500, while 1 fps gives 4000. Slow streams thus do not flicker between
    // picture and background.
    bool videoLive(const Received &r, qint64 now) const
    {
        if (r.lastVideoAt < 0)
            return false;
        const qint64 liveFor = std::max<qint64>(1500, 4000 / std::max(1, r.frameRate));
        return now - r.lastVideoAt <= liveFor;
    }

    bool localCanvasShowing(int index) const
    {
        // Local streams are filed under an empty room and user id, so one canvas per index serves
        // all rooms.
        const auto it = m_canvases.find(StreamKey{QString(), QString(), index});
        return it != m_canvases.end() && it->second.view->showing();
    }

    void refreshLocalCanvases()
    {
        for (int index = 0; index < 2; ++index) {
            const StreamKey key{QString(), QString(), index};
            const auto it = m_canvases.find(key);
            if (it != m_canvases.end())
                refreshCanvas(key, it->second);
        }
    }

    // Falls back to the user id while no label is known, for local and remote users alike.
    QString labelFor(const StreamKey &key) const
    {
        QString name;
        if (key.isLocal())
            name = m_localLabel.isEmpty() ? m_localUser : m_localLabel;
        else
            name = m_remoteLabels.value(qMakePair(key.roomId, key.userId), key.userId);
        return key.index == kStreamIndexScreen ? QStringLiteral("%1 (screen)").arg(name) : name;
    }

    // Brings a canvas in line with the current state, drawing the picture if its stream is live
    // and clearing it otherwise. Callers change the state first and then call this; repeating it
    // is harmless.
    void refreshCanvas(const StreamKey &key, Canvas &canvas)
    {
        if (canvas.gone)
            return;
        CanvasView::Content content;
        bool live = false;
        if (key.isLocal()) {
            const LocalSource &s = m_sources[key.index];
            live = s.video;
            content.width = s.width;
            content.height = s.height;
            content.frameRate = s.frameRate;
            // Only the local camera picture is mirrored; a mirrored screen would be unreadable.
            content.mirrored = key.index == kStreamIndexMain && m_mirrored;
        } else {
            // Looked up with find(), since operator[] would create an entry for a stream that has
            // sent nothing.
            const auto it = m_received.find(key);
            live = it != m_received.end() && videoLive(it->second, m_clock.elapsed());
            if (live) {
                content.width = it->second.width;
                content.height = it->second.height;
                content.frameRate = it->second.frameRate;
            }
        }
        content.pattern = key.index == kStreamIndexScreen ? kPatternScreen : kPatternCamera;
        content.label = labelFor(key).toStdString();
        content.fill = canvas.renderMode == kRenderModeHidden;
        if (live)
            canvas.view->show(content, x());
        else
            canvas.view->clear(x());
    }

    // Notices what no event reports: remote video that has simply stopped arriving, and windows
    // that were moved, resized or closed. A canvas that is gone stays in the map, so the loop does
    // not erase while iterating.
    void pollCanvases()
    {
        for (auto &entry : m_canvases) {
            Canvas &canvas = entry.second;
            if (canvas.gone)
                continue;
            refreshCanvas(entry.first, canvas);
            if (!canvas.view->follow(x()))
                canvas.gone = true;
        }
    }

    void updatePolling()
    {
        if (m_canvases.empty())
            m_pollTimer->stop();
        else if (!m_pollTimer->isActive())
            m_pollTimer->start();
    }

    EngineOptions m_options;
    // Not owned. The timers call into it, so it has to stay valid until capture has stopped.
    MediaHost *m_host;
    QElapsedTimer m_clock;
    QString m_localUser;
    QString m_localLabel;
    bool m_mirrored = false;
    LocalSource m_sources[2];
    bool m_firstVideo[2] = {false, false};
    bool m_firstAudio[2] = {false, false};
    int m_capturedFrames[2] = {0, 0};
    int m_reportedCaptured[2] = {0, 0};
    QTimer *m_videoTimers[2] = {nullptr, nullptr};
    QTimer *m_audioTimers[2] = {nullptr, nullptr};
    QTimer *m_pollTimer = nullptr;
    // Room id to the sending state of its two streams, indexed like m_sources.
    QMap<QString, std::array<Published, 2>> m_published;
    std::map<StreamKey, Received> m_received;
    QMap<QPair<QString, QString>, QString> m_remoteLabels;
    // A std::map because Canvas holds a unique_ptr and cannot be copied, which QMap needs of its
    // values.
    std::map<StreamKey, Canvas> m_canvases;
    std::unique_ptr<XConnection> m_x;
};

} // namespace

std::unique_ptr<MediaEngine> createSimulatedMedia(const EngineOptions &options, MediaHost *host)
{
    return std::make_unique<SimulatedMedia>(options, host);
}

} // namespace zentra::internal

#pragma once

#include "zentra/rtc_video.h"

#include "devices.h"
#include "media.h"
#include "options.h"
#include "sys_stats.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class QTimer;

namespace zentra::internal {

class ServiceLink;
class XConnection;

// A room's event handler as its façade and the engine thread share it: the
// engine thread calls the handler with the mutex held, so the façade's
// destroy(), which takes the mutex to clear the handler, returns only once
// no call is running. Recursive, so a handler may destroy its room.
struct RoomGate
{
    std::recursive_mutex mutex;
    IRTCRoomEventHandler *handler = nullptr;
    // Joining or in the room; the façade refuses a second join meanwhile.
    std::atomic<bool> busy{false};
};

enum class Capture { Audio, Video, ScreenAudio };

// Everything the engine does, on the engine thread: the connection to the
// service, messaging, rooms, captures, statistics and the handler calls.
// The public façade posts its calls here; nothing here runs on the caller's
// thread.
class EngineCore : public QObject, public MediaHost
{
    Q_OBJECT
public:
    EngineCore(const QString &appId, IRTCVideoEventHandler *handler, const EngineOptions &options,
               std::function<QUrl()> serviceUrl);
    ~EngineCore() override;

    void start();
    // Leaves the rooms, logs out, closes the connection; no handler is
    // called from here on.
    void stop();
    // For a destroy from inside a handler call: from here on no handler is
    // called, the rest of stop() follows once that call has returned.
    void halt() { m_stopped = true; }
    bool stopped() const { return m_stopped; }

    void login(const QString &token, const QString &userId);
    void logout();
    void setServerParams(const QString &signature, const QString &url);
    void sendMessage(qint64 id, const QString &to, const QString &message, bool toServer);

    void addRoom(int handle, const QString &roomId, std::shared_ptr<RoomGate> gate);
    void joinRoom(int handle, const QString &token, const QString &userId, const QString &extraInfo,
                  const RTCRoomConfig &config);
    void leaveRoom(int handle);
    void removeRoom(int handle);
    void setRoomPublished(int handle, int index, int typeBits, bool publish);

    void setCapture(Capture which, bool on);
    void startScreenCapture(ScreenCaptureSourceType type, intptr_t id);
    void stopScreenCapture();
    void setVideoEncoder(const VideoEncoderConfig &config);
    void setScreenEncoder(const ScreenVideoEncoderConfig &config);
    void setCanvas(const StreamKey &key, const VideoCanvas &canvas);
    // `sent`: the others see the mirrored picture too.
    void setMirror(bool mirrored, bool sent);
    void setAudioReport(int intervalMs);
    // All zero: no filter at all.
    void setBeauty(const BeautyLevels &levels);
    void devicesChanged(DeviceKind kind, const DeviceChange &change);

    void setAudioProfile(int profile);

    // MediaHost
    void mediaFirstLocalVideoFrame(int index, int width, int height) override;
    void mediaFirstLocalAudioFrame(int index) override;
    void mediaFirstRemoteVideoFrame(const StreamKey &key, int width, int height) override;
    void mediaCaptureFailed(bool video, const std::string &device, MediaDeviceError error) override;
    void mediaRoomDown(const QString &roomId) override;
    void mediaRoomUp(const QString &roomId) override;
    void mediaRemoteVideoArrives(const StreamKey &key) override;

private:
    struct Streams
    {
        bool audio = false;
        bool video = false;
        bool screenAudio = false;
        bool screenVideo = false;
        bool audioCapture = false;
        bool videoCapture = false;
        bool screenCapture = false;

        QJsonObject toJson() const;
        static Streams fromJson(const QJsonObject &o);
        bool operator==(const Streams &o) const;
        bool operator!=(const Streams &o) const { return !(*this == o); }
    };

    struct RemoteUser
    {
        QString extraInfo;
        Streams streams;
        // The camera is on, but its pictures cannot come through the room's
        // media: the user's capture counts as stopped meanwhile, so that the
        // client shows the avatar instead of a dark tile.
        bool videoStalled = false;
    };

    enum class Phase { Idle, Joining, Joined, Rejoining };

    struct RoomRecord
    {
        int handle = 0;
        QString roomId;
        std::shared_ptr<RoomGate> gate;
        Phase phase = Phase::Idle;
        QString token;
        QString userId;
        QString extraInfo;
        RTCRoomConfig config;
        Streams published; // only the four published flags are used
        Streams sent;      // what the service was last told
        bool joinSent = false;
        qint64 joinSeq = 0;
        QMap<qint64, int> publishAcks; // stream_state seq -> 1 main, 2 screen newly published
        QElapsedTimer joinClock;
        QElapsedTimer inRoom;
        std::map<QString, RemoteUser> remotes;
        qint64 txBytes = 0;
        qint64 rxBytes = 0;
        qint64 reportedTx = 0;
        qint64 reportedRx = 0;
        bool mediaAbsenceLogged = false;
        bool mediaDown = false;
    };

    struct Messaging
    {
        bool wanted = false;
        QString token;
        QString userId;
        bool loggedIn = false;
        bool silent = false; // a login redone after a reconnect
        qint64 loginSeq = 0;
        QElapsedTimer since;
        QString signature;
        QString url;
        bool paramsWanted = false;
        bool paramsAccepted = false;
        bool paramsSilent = false;
        qint64 paramsSeq = 0;
    };

    struct Outgoing
    {
        qint64 id = 0;
        QString to;
        QString message;
        bool toServer = true;
    };

    template <typename F>
    void video(F &&f)
    {
        if (!m_stopped && m_handler)
            f(m_handler);
    }
    template <typename F>
    void room(const RoomRecord &r, F &&f)
    {
        if (m_stopped || !r.gate)
            return;
        std::lock_guard<std::recursive_mutex> lock(r.gate->mutex);
        if (r.gate->handler)
            f(r.gate->handler);
    }

    void onOpened(bool resumed);
    void onLost();
    void onFailed(bool resumed);
    void onFrame(const QJsonObject &frame, qint64 wireBytes);
    void updateWanted();
    qint64 nextSeq() { return ++m_seq; }

    void sendLogin();
    void sendParams();
    void sendOutgoing(const Outgoing &o);
    void failMessage(qint64 id, bool toServer, int error, const QString &ack = QString());
    void onLoginResult(const QJsonObject &frame);
    void onParamsResult(const QJsonObject &frame);
    void onSendResult(const QJsonObject &frame);

    RoomRecord *roomByHandle(int handle);
    RoomRecord *activeRoom(const QString &roomId);
    Streams currentStreams(const RoomRecord &r) const;
    void sendJoin(RoomRecord &r);
    void sendStreamStateIfChanged(RoomRecord &r);
    qint64 sendRoomFrame(RoomRecord &r, const QJsonObject &frame);
    void reportRoomState(RoomRecord &r, int state, bool rejoin, const QString &reason = QString());
    void endRoom(RoomRecord &r);
    void onJoinResult(RoomRecord &r, const QJsonObject &frame);
    void joinMedia(RoomRecord &r, const QJsonValue &media);
    void applySnapshot(RoomRecord &r, const QJsonArray &members);
    void addRemote(RoomRecord &r, const QString &userId, const QString &extraInfo, const Streams &streams);
    void applyStreams(RoomRecord &r, const QString &userId, const Streams &was, const Streams &now);
    void reportVideoCapture(const RoomRecord &r, const QString &userId, bool on);
    void unstallVideo(RoomRecord &r, const QString &userId);
    void updateMediaPublishing(RoomRecord &r);
    RtcRoomStats roomStats(RoomRecord &r, int intervalMs);

    void applyCaptures();
    void reportStats();
    void reportAudioLevels();
    void watchScreenSource();

    QString m_appId;
    IRTCVideoEventHandler *m_handler;
    EngineOptions m_options;
    std::function<QUrl()> m_serviceUrl;
    bool m_stopped = false;
    qint64 m_seq = 0;

    ServiceLink *m_link = nullptr;
    std::unique_ptr<MediaEngine> m_media;
    std::unique_ptr<XConnection> m_x;
    QTimer *m_statsTimer = nullptr;
    QTimer *m_audioTimer = nullptr;
    QTimer *m_screenWatch = nullptr;
    QElapsedTimer m_statsClock;
    SysStatsSampler m_sysStats;
    SysStats m_lastSysStats;

    Messaging m_msg;
    QList<Outgoing> m_outbox;
    QMap<qint64, bool> m_inflight; // message id -> sent to the app server
    std::map<int, RoomRecord> m_rooms;

    bool m_audioRequested = false;
    bool m_videoRequested = false;
    bool m_screenAudioRequested = false;
    bool m_audioEffective = false;
    bool m_videoEffective = false;
    bool m_screenVideo = false;
    ScreenCaptureSourceType m_screenType = kScreenCaptureSourceTypeUnknown;
    intptr_t m_screenId = 0;
    VideoEncoderConfig m_encoder;
    ScreenVideoEncoderConfig m_screenEncoder;
    int m_audioKbps = 32;
    BeautyLevels m_beauty;
    int m_audioProfile = kAudioProfileTypeDefault;
};

} // namespace zentra::internal

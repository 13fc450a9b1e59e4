#pragma once

// Media behind one interface: capture, sending into rooms, receiving from
// them, rendering into canvases and the figures of all that. The engine core
// speaks only to this; the implementation publishes and subscribes over
// WebRTC to the media server the service names for each room.

#include "capture_source.h"
#include "zentra/types.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include <memory>

namespace zentra::internal {

struct EngineOptions;

// One stream: a local one (empty userId, empty roomId) or a remote user's.
struct StreamKey
{
    QString roomId;
    QString userId;
    int index = kStreamIndexMain;

    bool isLocal() const { return userId.isEmpty(); }
    bool operator<(const StreamKey &o) const
    {
        if (roomId != o.roomId)
            return roomId < o.roomId;
        if (userId != o.userId)
            return userId < o.userId;
        return index < o.index;
    }
    bool operator==(const StreamKey &o) const { return roomId == o.roomId && userId == o.userId && index == o.index; }
};

struct LocalSource
{
    bool audio = false;
    bool video = false;
    int width = 640;
    int height = 480;
    int frameRate = 15;
    int maxKbps = 0; // 0: the encoder's own choice
    int minKbps = 0;
    // What gives way when the link narrows (VideoEncodePreference).
    int preference = kVideoEncodePreferenceFramerate;
    // What is captured for the screen stream: a screen by number, a window
    // by its X id, or a generated picture where there is no X server.
    ScreenCaptureSourceType screenType = kScreenCaptureSourceTypeUnknown;
    intptr_t screenId = 0;
    int audioKbps = 32;
    // The main stream's devices (DeviceRegistry ids); the microphone is
    // left out of the comparison, since changing it leaves the picture be.
    std::string camera;
    std::string microphone;
    BeautyLevels beauty;
    int audioProfile = kAudioProfileTypeDefault;

    bool operator==(const LocalSource &o) const
    {
        return audio == o.audio && video == o.video && width == o.width && height == o.height
            && frameRate == o.frameRate && maxKbps == o.maxKbps && minKbps == o.minKbps
            && preference == o.preference && screenType == o.screenType && screenId == o.screenId
            && audioKbps == o.audioKbps && audioProfile == o.audioProfile && camera == o.camera
            && beauty == o.beauty;
    }
};

// How to reach a room's media: what the service hands out with the join.
struct MediaAccess
{
    QUrl url;
    QString token;
    qint64 room = 0;
    QString pin;

    // Null when the object is missing or incomplete.
    static bool fromJson(const QJsonObject &o, MediaAccess *out);
};

struct LocalStreamReport
{
    int index = kStreamIndexMain;
    double audioKbps = 0;
    double videoKbps = 0;
    int inputFrameRate = 0;
    int sentFrameRate = 0;
    int renderFrameRate = 0;
    int width = 0;
    int height = 0;
    int encodedFrames = 0;
    bool audioSending = false;
    bool videoSending = false;
    int rttMs = -1; // -1: not known
    float loss = 0; // fraction the media server reports lost on the way in
};

struct RemoteStreamReport
{
    QString userId;
    int index = kStreamIndexMain;
    double audioKbps = 0;
    double videoKbps = 0;
    int frameRate = 0;
    int width = 0;
    int height = 0;
    float audioLoss = 0; // fraction
    float videoLoss = 0;
    int stallCount = 0;
    int stallMs = 0;
    long e2eDelayMs = 0;
    bool receivingAudio = false;
    bool receivingVideo = false;
    int rttMs = -1;
};

struct RemoteLevel
{
    StreamKey key;
    int linear = 0;
    int nonlinear = 0;
};

// What media needs from the engine core. Called on the engine thread.
class MediaHost
{
public:
    virtual ~MediaHost() = default;
    virtual void mediaFirstLocalVideoFrame(int index, int width, int height) = 0;
    virtual void mediaFirstLocalAudioFrame(int index) = 0;
    virtual void mediaFirstRemoteVideoFrame(const StreamKey &key, int width, int height) = 0;
    // The main camera or microphone stopped, or never started: `error` is
    // a MediaDeviceError.
    virtual void mediaCaptureFailed(bool video, const std::string &device, MediaDeviceError error) = 0;
    // The room's media server went away: no remote picture arrives until
    // mediaRemoteVideoArrives() says so for that stream.
    virtual void mediaRoomDown(const QString &roomId) = 0;
    // The media server is there again (it took the join); streams that carry
    // no video have nothing more to wait for.
    virtual void mediaRoomUp(const QString &roomId) = 0;
    // The first video packets of a new subscription have arrived.
    virtual void mediaRemoteVideoArrives(const StreamKey &key) = 0;
};

// Lives on the engine thread and is only called there.
class MediaEngine
{
public:
    virtual ~MediaEngine() = default;

    virtual void setLocalUser(const QString &userId, const QString &label) = 0;
    virtual void setLocalSource(int index, const LocalSource &source) = 0;
    // The local camera's picture mirrored in its canvas, and in what is sent
    // as well when `sent`.
    virtual void setMirror(bool mirrored, bool sent) = 0;
    // Where remote sound plays: a DeviceRegistry speaker id, or "" for the
    // system's choice. Streams already playing move there.
    virtual void setAudioOutput(const std::string &device) = 0;
    // What the local user sends into a joined room.
    virtual void setPublished(const QString &roomId, int index, bool audio, bool video) = 0;
    virtual void removeRoom(const QString &roomId) = 0;
    // The room's media server, from the service's join answer (again after a
    // rejoin). Replaces what the room had.
    virtual void joinMediaRoom(const QString &roomId, const QString &userId, const MediaAccess &access) = 0;

    // What a remote user publishes, as the service says; what still arrives
    // of an unpublished stream is neither shown nor heard.
    virtual void setRemotePublished(const StreamKey &key, bool audio, bool video) = 0;
    virtual void removeRemote(const QString &roomId, const QString &userId) = 0;

    // A null view unbinds.
    virtual void setCanvas(const StreamKey &key, const VideoCanvas &canvas) = 0;

    // Figures since the previous call for the same room.
    virtual QVector<LocalStreamReport> takeLocalReport(const QString &roomId, int intervalMs) = 0;
    virtual QVector<RemoteStreamReport> takeRemoteReport(const QString &roomId, int intervalMs) = 0;
    virtual int localAudioLevel(int index, int *nonlinear) = 0;
    virtual QVector<RemoteLevel> remoteAudioLevels() = 0;

    // Stops every pipeline, connection and timer; nothing is called
    // afterwards.
    virtual void shutdown() = 0;
};

std::unique_ptr<MediaEngine> createWebRtcMedia(const EngineOptions &options, MediaHost *host);

} // namespace zentra::internal

#pragma once

// Values the engine wrapper hands to the rest of the client. Engine
// callbacks pass texts that die with the callback; these are the copies
// that travel to the GUI thread.

#include "zentra/types.h"

#include <QMetaType>

#include <cstdint>
#include <string>
#include <vector>

struct UserInfoWrap
{
    std::string uid;
    std::string extra_info;
};

struct RemoteStreamKeyWrap
{
    std::string room_id;
    std::string user_id;
    int stream_index = 0;
};

// Remote entries carry the stream key's texts; local ones leave both empty.
struct AudioVolumeInfoWrap
{
    int volume = 0;
    int stream_index = 0;
    std::string user_id;
    std::string room_id;
};

struct RemoteStreamStatsWrap
{
    std::string uid;
    zentra::RemoteAudioStats audio_stats;
    zentra::RemoteVideoStats video_stats;
    int remote_rx_quality = 0;
    int remote_tx_quality = 0; // the stream's network quality, 0..5
    bool is_screen = false;
};

// A microphone (type 1) or a camera (type 0).
struct DeviceInfo
{
    std::string name;
    std::string id;
    int type = 0;
};

// A source the user can share: kind 1 a screen, 2 a window.
struct SnapshotAttr
{
    std::string name;
    int kind = 0;
    int64_t source_id = 0;
    int reserved = 0;
};

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(UserInfoWrap)
Q_DECLARE_METATYPE(RemoteStreamKeyWrap)
Q_DECLARE_METATYPE(AudioVolumeInfoWrap)
Q_DECLARE_METATYPE(RemoteStreamStatsWrap)
Q_DECLARE_METATYPE(zentra::RtcRoomStats)
Q_DECLARE_METATYPE(zentra::LocalStreamStats)
Q_DECLARE_METATYPE(zentra::SysStats)
Q_DECLARE_METATYPE(zentra::VideoFrameInfo)
Q_DECLARE_METATYPE(zentra::SubscribeConfig)
Q_DECLARE_METATYPE(zentra::ServerACKMsg)
Q_DECLARE_METATYPE(zentra::StreamIndex)
Q_DECLARE_METATYPE(zentra::MediaStreamType)
Q_DECLARE_METATYPE(zentra::StreamRemoveReason)
Q_DECLARE_METATYPE(zentra::UserOfflineReason)
Q_DECLARE_METATYPE(zentra::SubscribeState)
Q_DECLARE_METATYPE(zentra::RTCAudioDeviceType)
Q_DECLARE_METATYPE(zentra::RTCVideoDeviceType)
Q_DECLARE_METATYPE(zentra::MediaDeviceState)
Q_DECLARE_METATYPE(zentra::MediaDeviceError)
Q_DECLARE_METATYPE(zentra::LocalVideoStreamState)
Q_DECLARE_METATYPE(zentra::LocalVideoStreamError)
Q_DECLARE_METATYPE(zentra::LocalAudioStreamState)
Q_DECLARE_METATYPE(zentra::LocalAudioStreamError)
Q_DECLARE_METATYPE(zentra::NetworkType)
// std::vector<AudioVolumeInfoWrap> needs no declaration (Qt declares
// std::vector of any declared type), and int64_t is Qt's built-in long or
// long long; both are only registered under the names the signals use.

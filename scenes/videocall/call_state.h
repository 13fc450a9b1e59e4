#pragma once

#include "engine/engine_types.h"

#include <QMetaType>

#include <cstdint>
#include <string>
#include <vector>

namespace videocall {

struct VideoResolution
{
    int width = 0;
    int height = 0;
};

bool operator==(const VideoResolution &a, const VideoResolution &b);
bool operator!=(const VideoResolution &a, const VideoResolution &b);

// The camera sizes the settings offer, smallest first. Built on first use,
// which also registers VideoResolution with the meta-type system; entries
// travel as the item data of the settings' combo box.
const std::vector<VideoResolution> &videoResolutions();

struct RoomInfo
{
    std::string room_id;
    // Who shares a screen; empty while nobody does.
    std::string share_user_id;
    // Seconds the room had lasted when the join reply came.
    int64_t duration = 0;
};

// Tile i shows the participant at position i of the participant list.
struct Participant
{
    std::string user_id;
    std::string user_name;
    // The room's age at the join for the local entry, 0 for everybody else.
    int64_t duration = 0;
    bool sharing = false;
    bool mic_on = false;
    bool camera_on = false;
    int volume = 0;
};

struct StatsRecord
{
    std::string user_id;
    std::string user_name;
    int width = 0;
    int height = 0;
    int frame_rate = 0;
    int video_bitrate = 0;
    int audio_bitrate = 0;
    int audio_delay = 0;
    int video_delay = 0;
    // Percent for remote users; the local user's are kept as the engine's
    // fraction.
    float audio_loss = 0;
    float video_loss = 0;
    // 0 unknown, 1 excellent, 2 good, 3 poor, 4 extremely bad, 5 stuck.
    int network_quality = 0;
};

// The scene's one record of who is in the call and how it is set up. Every
// part of the scene reads and writes the fields directly, on the GUI thread
// only: there is no lock.
struct CallState
{
    static constexpr VideoResolution kDefaultResolution{1280, 720};
    static constexpr int kDefaultFrameRate = 15;
    static constexpr int kDefaultMaxBitrate = 500;
    // 0 "clarity", 1 "high_definition", 2 "extreme"; also the engine's audio profile.
    static constexpr int kDefaultAudioQuality = 1;
    static constexpr int kDefaultMirror = 1;

    static CallState &instance();

    // The per-call switches back to their start values when the scene opens;
    // the call settings survive, they belong to the user's choice.
    void resetFlags();
    void setRoomInfo(RoomInfo info);

    StatsRecord local_stats;
    // One per remote user, in join order.
    std::vector<StatsRecord> remote_stats;

    VideoResolution resolution = kDefaultResolution;
    int frame_rate = kDefaultFrameRate;
    int max_bitrate = kDefaultMaxBitrate;
    int audio_quality = kDefaultAudioQuality;
    int mirror = kDefaultMirror;
    // The microphone's key on the whole X display, off unless asked for.
    bool global_mute_key = false;

    std::string user_name;
    bool mic_muted = false;
    bool camera_off = false;
    // 0 clarity first, 1 fluency first.
    int share_preference = 0;
    bool local_sharing = false;
    // User id of the loudest speaker; empty while nobody speaks.
    std::string active_speaker;
    std::vector<AudioVolumeInfoWrap> remote_audio_levels;
    std::vector<AudioVolumeInfoWrap> local_audio_levels;

    std::string local_user_id;
    // "call_" followed by the digits the user typed.
    std::string room_id;
    RoomInfo room_info;
    // Local user first.
    std::vector<Participant> participants;
    std::string rtc_token;
};

} // namespace videocall

Q_DECLARE_METATYPE(videocall::VideoResolution)

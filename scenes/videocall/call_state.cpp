/*
 * Holds the one call state shared across the scene and the fixed list of video sizes, both created
 * on first use.
 */
#include "scenes/videocall/call_state.h"

#include <utility>

namespace videocall {

bool operator==(const VideoResolution &a, const VideoResolution &b)
{
    return a.width == b.width && a.height == b.height;
}

bool operator!=(const VideoResolution &a, const VideoResolution &b)
{
    return !(a == b);
}

const std::vector<VideoResolution> &videoResolutions()
{
    // The initialiser runs once, on the first call, so the registration inside it has not happened
    // before then.
    static const std::vector<VideoResolution> resolutions = [] {
        // Registered by name as well, for queued connections and look-ups by type name.
        qRegisterMetaType<VideoResolution>("videocall::VideoResolution");
        return std::vector<VideoResolution>{{320, 180}, {640, 360}, {960, 540}, {1280, 720}};
    }();
    return resolutions;
}

CallState &CallState::instance()
{
    static CallState state;
    return state;
}

// Resets these three fields alone; the room info set through setRoomInfo() stays.
void CallState::resetFlags()
{
    mic_muted = false;
    camera_off = false;
    share_preference = 0;
}

void CallState::setRoomInfo(RoomInfo info)
{
    room_info = std::move(info);
}

} // namespace videocall

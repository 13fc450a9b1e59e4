/*
 * Plain enums and records that carry arguments into the engine's calls and results out through its
 * handler callbacks; nothing here has behaviour beyond default values. Larger records are built
 * from smaller ones: a remote stream's key serves both to address a canvas and to label an audio
 * level, and stream statistics wrap an audio and a video part. Enum numbers are written out
 * because several fields and callbacks carry them as plain int, where the compiler does not check
 * them. Copying a record copies its pointers, not the texts or arrays behind them.
 */
#pragma once

// Value types of the zentra real-time engine. Every record here is plain
// data that a caller may copy by value; texts that must outlive a callback
// are copied by the caller, records never point into engine buffers except
// where a field is declared `const char *`, which is valid only during the
// callback that hands the record over.

#include <cstdint>

namespace zentra {

// Size of the caller's buffers for a device's name and for its id, closing zero included, so the
// longest text is 511 bytes. As an array parameter it decays to a pointer, so the compiler does
// not notice a buffer that is too small.
constexpr int kMaxDeviceIdLength = 512;

// Tells a user's two streams apart; the same room and user with the other index is a different
// stream.
enum StreamIndex { kStreamIndexMain = 0, kStreamIndexScreen = 1 };

// Bit values: audio 1, video 2, both 3.
enum MediaStreamType { kMediaStreamTypeAudio = 1, kMediaStreamTypeVideo = 2, kMediaStreamTypeBoth = 3 };

enum StreamRemoveReason {
    kStreamRemoveReasonUnpublish = 0,
    kStreamRemoveReasonPublishFailed = 1,
    kStreamRemoveReasonKeepLiveFailed = 2,
    kStreamRemoveReasonClientDisconnected = 3,
    kStreamRemoveReasonRepublish = 4,
    kStreamRemoveReasonOther = 5,
};

enum UserOfflineReason {
    kUserOfflineReasonQuit = 0,
    kUserOfflineReasonDropped = 1,
    kUserOfflineReasonSwitchToInvisible = 2,
    kUserOfflineReasonKickedByAdmin = 3,
};

// Success is 0 and so tests as false; compare with the named value instead of using the state as a
// condition.
enum SubscribeState {
    kSubscribeStateSuccess = 0,
    kSubscribeStateFailedNotInRoom = 1,
    kSubscribeStateFailedStreamNotFound = 2,
    kSubscribeStateFailedOverLimit = 3,
};

// Unknown is -1 because 0 already means a playback device; a zeroed value therefore does not read
// as unknown.
enum RTCAudioDeviceType {
    kRTCAudioDeviceTypeUnknown = -1,
    kRTCAudioDeviceTypeRenderDevice = 0,
    kRTCAudioDeviceTypeCaptureDevice = 1,
};

enum RTCVideoDeviceType {
    kRTCVideoDeviceTypeUnknown = -1,
    kRTCVideoDeviceTypeRenderDevice = 0,
    kRTCVideoDeviceTypeCaptureDevice = 1,
    kRTCVideoDeviceTypeScreenCaptureDevice = 2,
};

// Numbers jump from 3 to 10. Replacing simulated devices a and b with b and c reports 11 for a and
// 10 for c, and neither for b.
enum MediaDeviceState {
    kMediaDeviceStateStarted = 1,
    kMediaDeviceStateStopped = 2,
    kMediaDeviceStateRuntimeError = 3,
    kMediaDeviceStateAdded = 10,
    kMediaDeviceStateRemoved = 11,
};

enum MediaDeviceError {
    kMediaDeviceErrorOK = 0,
    kMediaDeviceErrorDeviceNoPermission = 1,
    kMediaDeviceErrorDeviceBusy = 2,
    kMediaDeviceErrorDeviceFailure = 3,
    kMediaDeviceErrorDeviceNotFound = 4,
    kMediaDeviceErrorDeviceDisconnected = 5,
    kMediaDeviceErrorDeviceNoCallback = 6,
};

enum LocalVideoStreamState {
    kLocalVideoStreamStateStopped = 0,
    kLocalVideoStreamStateRecording = 1,
    kLocalVideoStreamStateEncoding = 2,
    kLocalVideoStreamStateFailed = 3,
};

enum LocalVideoStreamError {
    kLocalVideoStreamErrorOk = 0,
    kLocalVideoStreamErrorFailure = 1,
    kLocalVideoStreamErrorDeviceNoPermission = 2,
    kLocalVideoStreamErrorDeviceBusy = 3,
    kLocalVideoStreamErrorDeviceNotFound = 4,
    kLocalVideoStreamErrorCaptureFailure = 5,
    kLocalVideoStreamErrorEncodeFailure = 6,
};

enum LocalAudioStreamState {
    kLocalAudioStreamStateStopped = 0,
    kLocalAudioStreamStateRecording = 1,
    kLocalAudioStreamStateEncoding = 2,
    kLocalAudioStreamStateFailed = 3,
};

// Not numbered like LocalVideoStreamError: 4 is a recording failure here but a missing device
// there, so the two must not share one lookup table.
enum LocalAudioStreamError {
    kLocalAudioStreamErrorOk = 0,
    kLocalAudioStreamErrorFailure = 1,
    kLocalAudioStreamErrorDeviceNoPermission = 2,
    kLocalAudioStreamErrorDeviceBusy = 3,
    kLocalAudioStreamErrorRecordFailure = 4,
    kLocalAudioStreamErrorEncodeFailure = 5,
};

// Disconnected is 0 while unknown is -1, so a plain truth test would take unknown for a
// connection.
enum NetworkType {
    kNetworkTypeUnknown = -1,
    kNetworkTypeDisconnected = 0,
    kNetworkTypeLAN = 1,
    kNetworkTypeWIFI = 2,
};

// 0 unknown, 1 excellent ... 5 very bad; 6 disconnected.
enum NetworkQuality {
    // Unknown sorts below excellent, so leave it out before picking the best or averaging: 0 and 4
    // would otherwise average to 2, good.
    kNetworkQualityUnknown = 0,
    kNetworkQualityExcellent = 1,
    kNetworkQualityGood = 2,
    kNetworkQualityPoor = 3,
    kNetworkQualityBad = 4,
    kNetworkQualityVbad = 5,
    kNetworkQualityDown = 6,
};

// Results of the messaging login.
enum LoginErrorCode {
    kLoginErrorCodeSuccess = 0,
    kLoginErrorCodeInvalidToken = -1000,
    kLoginErrorCodeLoginFailed = -1001,
    kLoginErrorCodeInvalidUserId = -1002,
    kLoginErrorCodeServerError = -1003,
};

// Room states: 0 joined (extra info {"elapsed": ms, "join_type": 0 first
// join | 1 rejoin after a lost connection}); negative values are failures.
enum RoomStateCode {
    kRoomStateJoined = 0,
    kRoomStateInvalidToken = -1000,
    kRoomStateJoinFailed = -1001,
    // The same number means an invalid user id in LoginErrorCode, so a code can only be read
    // together with the callback that brought it.
    kRoomStateNoConnection = -1002,
};

enum AudioProfileType { kAudioProfileTypeDefault = 0, kAudioProfileTypeFluent = 1, kAudioProfileTypeHD = 2 };

// There is no value 2, so the enumerators cannot be walked by counting from 0 to 3.
enum MirrorType { kMirrorTypeNone = 0, kMirrorTypeRender = 1, kMirrorTypeRenderAndEncoder = 3 };

enum RenderMode { kRenderModeHidden = 1, kRenderModeFit = 2, kRenderModeFill = 3 };

// Each setBeautyIntensity() call names one mode, so setting all three takes three calls.
enum EffectBeautyMode { kEffectBeautyWhite = 0, kEffectBeautySmooth = 1, kEffectBeautySharpen = 2 };

enum ScreenCaptureSourceType {
    kScreenCaptureSourceTypeUnknown = 0,
    kScreenCaptureSourceTypeWindow = 1,
    kScreenCaptureSourceTypeScreen = 2,
};

enum VideoEncodePreference {
    kVideoEncodePreferenceDisabled = 0,
    kVideoEncodePreferenceFramerate = 1,
    kVideoEncodePreferenceQuality = 2,
};

// Used in both directions: given to joinRoom() and received in onUserJoined(), where the texts
// must be copied to be kept.
struct UserInfo
{
    const char *uid = nullptr;
    const char *extra_info = nullptr;
};

// To use this as a map key, copy the texts first: comparing the pointers compares addresses, and
// equal ids may sit at different ones.
struct RemoteStreamKey
{
    const char *room_id = nullptr;
    const char *user_id = nullptr;
    StreamIndex stream_index = kStreamIndexMain;
};

struct VideoCanvas
{
    // The engine polls this window's size, every 500 ms by default, so the picture may trail a
    // resize briefly.
    void *view = nullptr; // native window id (X11 Window on Linux)
    int render_mode = kRenderModeHidden;
    uint32_t background_color = 0;
};

struct VideoEncoderConfig
{
    int width = 640;
    int height = 480;
    int frame_rate = 15;
    // The default of -1 lies below min_bitrate's 0, so code that clamps a rate between the two
    // must deal with a negative maximum first.
    int max_bitrate = -1; // kbps
    int min_bitrate = 0;  // kbps
    int encoder_preference = kVideoEncodePreferenceFramerate;
};

// Differs from the camera's defaults in size and in preferring quality to frame rate: 1920x1080 is
// 6.75 times the pixels of 640x480 at the same 15 frames a second.
struct ScreenVideoEncoderConfig
{
    int width = 1920;
    int height = 1080;
    int frame_rate = 15;
    int max_bitrate = -1;
    int min_bitrate = 0;
    int encoder_preference = kVideoEncodePreferenceQuality;
};

struct RTCRoomConfig
{
    int room_profile_type = 0;
    bool is_auto_publish = true;
    bool is_auto_subscribe_audio = true;
    bool is_auto_subscribe_video = true;
};

struct AudioPropertiesConfig
{
    // A default-made config therefore switches reports off; a caller that wants them must set a
    // positive interval.
    int interval = 0; // ms; 0 or less switches reports off
    bool enable_spectrum = false;
    bool enable_vad = false;
    int local_main_report_mode = 0;
    float smooth = 1.0f;
    int audio_report_mode = 0;
};

struct AudioPropertiesInfo
{
    int linear_volume = 0;    // 0..255
    int nonlinear_volume = 0; // 0..255
    int vad = 0;
};

struct LocalAudioPropertiesInfo
{
    StreamIndex stream_index = kStreamIndexMain;
    AudioPropertiesInfo audio_properties_info;
};

// The key's ids are borrowed from the engine, so keeping a copy of this record past the callback
// needs its own copies of them.
struct RemoteAudioPropertiesInfo
{
    RemoteStreamKey stream_key;
    AudioPropertiesInfo audio_properties_info;
};

struct RtcRoomStats
{
    unsigned int duration = 0; // s
    double tx_bytes = 0;
    double rx_bytes = 0;
    // The 16-bit rates hold up to 65535 kbit/s; a larger figure wraps when assigned, so clamp
    // before storing.
    unsigned short tx_kbitrate = 0;
    unsigned short rx_kbitrate = 0;
    unsigned short tx_audio_kbitrate = 0;
    unsigned short rx_audio_kbitrate = 0;
    unsigned short tx_video_kbitrate = 0;
    unsigned short rx_video_kbitrate = 0;
    unsigned int user_count = 0;
    double cpu_app_usage = 0;
    double cpu_total_usage = 0;
    float tx_lostrate = 0;
    float rx_lostrate = 0;
    int rtt = 0;
};

struct LocalAudioStats
{
    // Multiply by 100 for a percentage: 0.05 is 5 %.
    float audio_loss_rate = 0; // fraction 0..1
    int send_kbitrate = 0;
    int record_sample_rate = 0;
    int stats_interval = 0;
    int rtt = 0; // ms
    int num_channels = 0;
    int sent_sample_rate = 0;
};

struct LocalVideoStats
{
    float sent_kbitrate = 0;
    int input_frame_rate = 0;
    int sent_frame_rate = 0;
    int encoder_output_frame_rate = 0;
    int renderer_output_frame_rate = 0;
    int stats_interval = 0;
    float video_loss_rate = 0; // fraction 0..1
    int rtt = 0;
    int encoded_bitrate = 0;
    int encoded_frame_width = 0;
    int encoded_frame_height = 0;
    int encoded_frame_count = 0;
    bool is_screen = false;
};

struct LocalStreamStats
{
    LocalAudioStats audio_stats;
    LocalVideoStats video_stats;
    NetworkQuality local_tx_quality = kNetworkQualityUnknown;
    NetworkQuality local_rx_quality = kNetworkQualityUnknown;
    // video_stats has a flag of its own and neither follows the other, so code that fills this
    // record sets both.
    bool is_screen = false;
};

struct RemoteAudioStats
{
    float audio_loss_rate = 0; // fraction 0..1
    int receive_kbitrate = 0;
    int stall_count = 0;
    int stall_duration = 0;
    long e2e_delay = 0;
    int playout_sample_rate = 0;
    int stats_interval = 0;
    int rtt = 0;
    int total_rtt = 0;
    int quality = 0;
    int jitter_buffer_delay = 0;
    int num_channels = 0;
    int received_sample_rate = 0;
};

struct RemoteVideoStats
{
    int width = 0;
    int height = 0;
    float video_loss_rate = 0; // fraction 0..1
    int received_kbitrate = 0;
    int decoder_output_frame_rate = 0;
    int renderer_output_frame_rate = 0;
    int stall_count = 0;
    int stall_duration = 0;
    long e2e_delay = 0;
    bool is_screen = false;
    int stats_interval = 0;
    int rtt = 0;
};

// A user's camera and screen streams share one uid, so is_screen is needed as well to tell their
// reports apart.
struct RemoteStreamStats
{
    const char *uid = nullptr;
    RemoteAudioStats audio_stats;
    RemoteVideoStats video_stats;
    // Plain int, unlike the local qualities; turning it into a NetworkQuality takes a cast.
    int remote_rx_quality = kNetworkQualityUnknown;
    int remote_tx_quality = kNetworkQualityUnknown; // the stream's network quality, 0..5
    bool is_screen = false;
};

// Holds no pointers, so a plain copy may be kept after onSysStats() returns.
struct SysStats
{
    unsigned int cpu_cores = 0;
    double cpu_app_usage = 0;
    double cpu_total_usage = 0;
    double memory_usage = 0; // MB used by the process
    unsigned long long full_memory = 0;
    unsigned long long total_memory_usage = 0;
    unsigned long long free_memory = 0;
    double memory_ratio = 0;
    double total_memory_ratio = 0;
};

struct VideoFrameInfo
{
    int width = 0;
    int height = 0;
    int rotation = 0;
};

struct SubscribeConfig
{
    bool is_screen = false;
    bool sub_video = true;
    bool sub_audio = true;
    int video_index = 0;
    int sub_width = 0;
    int sub_height = 0;
};

// The messaging service's acknowledgement of a server message, inline so
// that it can be copied by value.
struct ServerACKMsg
{
    int length = 0;
    // Zero-filled at the start, so a text of up to 255 bytes stays zero-terminated.
    char data[256] = {};
};

struct Rectangle
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The names belong to the source list. An entry kept beyond the list's release() needs its own
// copies of both, with the pointers set to them.
struct ScreenCaptureSourceInfo
{
    ScreenCaptureSourceType type = kScreenCaptureSourceTypeUnknown;
    intptr_t source_id = 0; // X11 Window for windows, screen number for screens
    const char *source_name = nullptr;
    const char *application = nullptr;
    int pid = 0;
    bool primary_monitor = false;
    Rectangle region_rect;
};

struct HighlightConfig
{
    bool enable_highlight = false;
    uint32_t border_color = 0xFF29CCA3;
    int border_width = 4;
};

struct ScreenFilterConfig
{
    // An array the caller owns, with its length in the next field; copying the parameters does not
    // copy it.
    void **excluded_window_list = nullptr;
    int excluded_window_num = 0;
};

struct ScreenCaptureParameters
{
    Rectangle region_rect;
    int capture_mouse_cursor = 0;
    ScreenFilterConfig filter_config;
    HighlightConfig highlight_config;
    // Not the source type's own number: a window (type 1) gives 1, but a screen (type 2) gives 0.
    int window_mode = 0; // 1 when a window is captured, 0 for a screen
};

} // namespace zentra

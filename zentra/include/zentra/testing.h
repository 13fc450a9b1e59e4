#pragma once

// What tools and tests may change in the zentra engine beyond the client's
// interface. The client itself uses none of this.
//
// createRTCVideo()'s `parameters`: nullptr, or a JSON object text whose keys
// set the engine's timings (all in milliseconds; missing keys keep their
// defaults, values out of range are ignored):
//   "stats_interval_ms"        statistics reports (default 2000)
//   "ping_interval_ms"         keep-alive and round-trip probe (default 1000)
//   "dead_after_ms"            silence after which the connection counts as
//                              lost (default 6000)
//   "connect_timeout_ms"       one connection attempt (default 5000)
//   "reconnect_initial_ms"     first pause before reconnecting (default 500);
//                              each further pause doubles
//   "reconnect_max_ms"         longest pause (default 8000); both also pace
//                              the retries of a room's media server
//   "reconnect_give_up_ms"     stop reconnecting after this long (default 60000)
//   "audio_frame_ms"           audio level measuring period (default 100)
//   "canvas_poll_ms"           how often canvases follow their window's size
//                              (default 500)
// and "generated_motion" (true or false, default true): whether the
// generated camera's bars move; with them still, only its clock changes,
// and "video_layers" (default true): whether each subscription asks for the
// picture size its canvas shows (false: every picture at its full size).
// Anything else in the text is ignored; a text that is not a JSON object is
// ignored as a whole.

#include "zentra/rtc_video.h"

extern "C++" {
// Replace the simulated capture devices (microphones or cameras): `count`
// entries of `ids` and `names`. The lists start as one "Zentra Virtual
// Microphone" and one "Zentra Virtual Camera". A running engine reports
// every id that disappeared as device state 11 (unplugged) and every new id
// as 10 (plugged in), on its own thread; when the current device goes, the
// first remaining one takes its place. Returns 0, or -1 for bad arguments
// (a null array with a positive count, an empty or duplicate id).
ZENTRA_API int setSimulatedAudioCaptureDevices(const char *const *ids, const char *const *names, int count);
ZENTRA_API int setSimulatedVideoCaptureDevices(const char *const *ids, const char *const *names, int count);

// A PEM file of CA certificates that a wss:// service, and a wss:// media
// server it hands out, may be signed by, trusted besides the system store, in place of the one built in (the build
// setting MERISK_EXTRA_CA_FILE); nullptr or "" trusts the system store only.
// Takes effect from the next connection.
ZENTRA_API void setServiceCaFile(const char *path);

// The media engine's figures of how its links fare, as a JSON object text
// refreshed with each statistics tick: "local", one entry per publisher
// (room, index, target_kbps the congestion control chose, max_kbps,
// sent_kbps its video encoders put out together, encoder_gain: their
// targets per kbps of target_kbps, lowered while they overshoot,
// remb_kbps, the width, height and fps it encodes at, video_loss and
// audio_loss the media server reports, nacks_received, rtx_sent,
// keyframe_requests, audio_packets_sent, video_packets_sent, and
// audio_processed: whether the microphone feeding it goes through echo
// cancellation, noise suppression and gain control), and "remote",
// one per subscription (room, uid, index, video_frames decoded,
// longest_gap_ms between two of them, audio_packets received, audio_frames
// decoded (concealed ones too), audio_gaps the decoder was told of,
// audio_fec_recovered of those, audio_level_db the loudest 100 ms RMS of
// the decoded sound since the previous report and audio_power_db the mean
// power of those RMS levels (both in dB, -127: silence), and per kind
// video_/audio_ lost, nacks_sent, rtx_repaired, video_bytes received, the
// width and height of the last decoded picture and, of a feed sent in
// several sizes, the layer drawn (0 the full size, 1 half, 2 a quarter) and
// layer_wanted). Copies at most `size` bytes with a closing NUL into
// `buffer` and returns the text's length; -1 for bad arguments.
ZENTRA_API int getMediaQualityReport(char *buffer, int size);

// Echo cancellation, noise suppression and gain control of real
// microphones (the virtual one is never processed): on (non-zero, the
// default) or off (0), for the whole process, from the next start of a
// microphone capture. For measuring what the processing takes out.
ZENTRA_API void setVoiceProcessing(int on);
}

// The audio of the peer session, both ways. Uplink: the microphone's Opus
// frames go out on the "car-audio" track (send-only when there is a
// microphone, inactive otherwise), stamped from their capture times by the
// "rtc-opus-send" thread. Downlink: the phone's clips arrive on the data
// channel and are handed to the play queue; the audio sink and the remote
// volume poll live as long as the session does.
//
// Stop order: the send thread is joined with the video threads; then the
// play queue (its thread uses the sink and the ALSA lock), the volume poll
// (it uses the sink), the sink, and last the microphone.
#pragma once

#include <cstdint>

#include "streaming/push/audio_rtp_clock.h"
#include "streaming/push/phone_clip.h"

class RtcClient;
struct offer_info_t;

// The session's audio fields, guarded by the client's state lock.
struct rtc_audio_state_t {
    int audio_track = -1;
    int opus_pt = -1;
    bool audio_has_source = false;  // the track sends
    bool audio_open = false;
    audio_rtp_clock_t clock;
    PhoneClipBuffer phone_clip;     // the clip being received
    unsigned play_seq = 0;          // the last clip's number; the first is 1
};

// Microphone (when the run has one), audio sink, volume poll and play queue.
void rtc_audio_start(RtcClient& c);
// Joins the send thread (the client's stop flag is set) and stops the rest
// in the order above.
void rtc_audio_stop(RtcClient& c);

// The Opus track for an offer with Opus audio, when there is a microphone or
// a sink: its id (callbacks not yet set), or -1 (a failure is a warning:
// the video goes on without audio).
int rtc_audio_create_track(RtcClient& c, int pc, const offer_info_t& offer);
// Track callbacks: true when `tr` is the audio track (whose flags changed).
bool rtc_audio_track_opened(RtcClient& c, int tr);
bool rtc_audio_track_closed(RtcClient& c, int tr);
// Peer teardown, under the state lock: clears the audio fields and returns
// the audio track to delete (-1 when none).
int rtc_audio_clear_locked(rtc_audio_state_t& a);

// The message callback of every data channel of the session: the phone's
// clip chunks and end markers.
void rtc_audio_on_message(int id, const char* message, int size, void* ptr);

// The peer session: the device side of one WebRTC session with the phone.
// For each new offer (a new ICE user fragment) a fresh peer connection with
// a send-only H.264 track and the data channel "myDataChannel"; the answer
// and then our candidates go out through the signaling queue, the phone's
// candidates are applied only when their ufrag matches the applied offer.
// Audio both ways (the microphone's Opus track, the phone's clips on the
// data channel, the remote volume) is in rtc_audio.h.
// Two threads move video: the pull thread takes access units from the camera
// into a one-slot queue (a late frame is dropped and a keyframe requested,
// never a broken reference chain sent), and the send thread stamps them
// with RTP timestamps and hands them to the track, whose pacing queue
// spreads the packets out.
//
// Locks: state_lock guards the session fields; send_lock serialises calls on
// the track; the frame queue has its own. None is held while taking another,
// except that the rate logic checks the track id under state_lock inside
// send_lock (never the other way round); library calls on tracks are made
// under send_lock only.
#pragma once

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/push/bitrate_control.h"
#include "streaming/push/audio_sink.h"
#include "streaming/push/audio_source.h"
#include "streaming/push/camera_source.h"
#include "streaming/push/phone_clip_player.h"
#include "streaming/push/rtc_audio.h"
#include "streaming/push/volume_control.h"
#include "streaming/rtc/rtc.h"

struct stream_context_t;

int rtc_client_start(stream_context_t& app);
void rtc_client_stop(stream_context_t& app);
void rtc_client_reset(stream_context_t& app);
int rtc_client_handle_offer(stream_context_t& app, const std::string& sdp);
// `candidate` is the object form {"candidate", "sdpMid", "usernameFragment"|"ufrag"}.
void rtc_client_handle_remote_ice(stream_context_t& app, const cJSON* candidate);
bool rtc_client_is_active(stream_context_t& app);
bool rtc_client_media_open(stream_context_t& app);

// RTP timestamp anchoring of the video (90 kHz): frames are stamped from
// their capture time relative to an anchor; a frame without one, or whose
// time went backwards, re-anchors at next_rtp_ts so timestamps never jump back.
struct rtp_anchor_t {
    uint32_t next_rtp_ts = 0;
    uint32_t anchor_rtp_ts = 0;
    uint64_t anchor_pts = 0;
    uint64_t last_pts = 0;
    bool anchor_valid = false;
};
uint32_t rtp_timestamp_for(rtp_anchor_t& a, uint64_t pts_ns);

// A random 32-bit number for SSRCs, sequence numbers and timestamps.
uint32_t random_u32(bool non_zero);

// A track of the session's stream "car-stream" named `name` (also its track
// id), with a random non-zero SSRC.
rtcTrackInit session_track_init(rtcDirection direction, rtcCodec codec, int payload_type, const std::string& mid,
                                const char* name);

struct queued_frame_t {
    std::vector<uint8_t> data;
    bool keyframe = false;
    uint64_t pts_ns = kNoTimestamp;
};

struct remote_candidate_t {
    std::string candidate;
    std::string mid;
    std::string ufrag;
};

class RtcClient {
public:
    explicit RtcClient(stream_context_t& app) : app_(app) {}

    stream_context_t& app_;
    std::unique_ptr<CameraSource> source;
    std::unique_ptr<BitrateIo> rate_io;  // pacing, encoder mailbox and data channel for the rate logic

    std::mutex state_lock;
    std::condition_variable state_cond;
    // Guarded by state_lock:
    bool stop = false;
    bool media_open = false;
    bool idr_pending = true;
    bool first_frame_sent = false;
    int64_t last_idr_sent_us = 0;
    int64_t idr_request_us = 0;
    bool answer_sent = false;
    int pc = -1;
    int video_track = -1;
    int data_channel = -1;
    rtp_anchor_t anchor;
    rate_state_t rate;  // adaptive bitrate (bitrate_control.h)
    std::string remote_ufrag;
    std::string video_mid;
    int video_mline = 0;
    std::deque<std::string> pending_local;
    std::deque<remote_candidate_t> pending_remote;
    rtc_audio_state_t audio;

    std::mutex send_lock;  // every call on the video and audio tracks

    std::mutex frameq_lock;
    std::condition_variable frameq_cond;
    std::deque<queued_frame_t> frameq;  // guarded by frameq_lock, capacity 1
    bool frameq_stop = false;           // guarded by frameq_lock
    unsigned frames_dropped = 0;        // guarded by frameq_lock

    std::thread pull_thread;
    std::thread send_thread;

    // Audio (rtc_audio.h): set up at start, released at stop, in that order.
    std::unique_ptr<AudioSource> audio_source;  // the microphone; nullptr when none
    AudioSinkPtr audio_sink;
    std::unique_ptr<VolumeControl> volume;
    std::unique_ptr<PhoneClipPlayer> player;
    std::thread audio_thread;  // "rtc-opus-send", only with a microphone
};

// The pull thread's body (rtc_pull.cpp): frames from `source` into the
// client's frame queue while its video track is open, until the client stops.
void rtc_pull_loop(RtcClient& c, FramePuller& source);

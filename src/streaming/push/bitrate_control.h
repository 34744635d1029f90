// Adaptive bitrate and pacing of the peer session's video. The phone reports
// its receive-bandwidth estimate (RTCP REMB) and asks for keyframes (RTCP
// PLI); from those and the pacing queue's backlog this keeps three rates:
//   - the target, which the pacing queue follows at 135 %;
//   - the encoder rate, posted to the camera source in bounded steps (at
//     least 20 % apart, at most 25 % per step, at most one step a second), so
//     the encoder is not retuned on every small wobble;
//   - the ceiling, from the filtered REMB: the target ramps up towards it and
//     is pulled down when it falls clearly below.
// It runs in the REMB and PLI callbacks (library threads) and in three steps
// of every send-thread iteration: ramp, backlog check, statistics.
//
// REMB values come from the phone and are untrusted: every product below is
// taken in 64 bits and saturated where it is stored, so a huge REMB cannot
// wrap a rate down.
//
// Locks: the rate fields live on the client record under its state lock.
// Pacing calls go through BitrateIo under the send lock, and only while the
// track is still the client's video track (checked under the state lock,
// nested inside the send lock; the state lock is never held while taking the
// send lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class RtcClient;
class CameraSource;

constexpr uint32_t kMinRateBps = 800000;
constexpr uint32_t kMaxRateBps = 3000000;
constexpr uint32_t kStartRateBps = 1060000;
constexpr uint32_t kPacingPercent = 135;
constexpr uint32_t kMaxMeasuredPacingBps = 4200000;

// The rate state of one session; reset to its start values at client start
// and whenever an offer is applied.
struct rate_state_t {
    uint32_t target_bps = kStartRateBps;
    uint32_t encoder_bps = kStartRateBps;  // last rate posted to the encoder
    uint32_t ceiling_bps = kStartRateBps;  // from the filtered REMB
    uint32_t raw_remb = 0;                 // last REMB value
    uint32_t filtered_remb = 0;
    uint32_t decrease_samples = 0;  // consecutive REMB samples asking for a decrease
    bool probe_done = false;        // the initial bandwidth probe completed
    int64_t probe_high_since = 0;   // monotonic µs the target first reached 2600000 or more
    int64_t last_rate_change_us = 0;
    int64_t last_encoder_change_us = 0;
    int64_t last_stats_us = 0;      // 0: the next send iteration writes the statistics line
    int64_t last_guard_log_us = 0;  // last sender-limited line
};
rate_state_t rate_state_start(int64_t now_us);

// What the rate logic drives: the pacing queue of the video track, the
// encoder's bitrate mailbox and the data channel. The real one is the WebRTC
// layer and the camera source; tests give a fake. Results follow the flat
// API: >= 0 success, < 0 failure.
class BitrateIo {
public:
    virtual ~BitrateIo() = default;
    virtual int set_pacing_bitrate(int track, uint32_t bits_per_second) = 0;
    virtual int pacing_queue_stats(int track, unsigned& packets, unsigned& bytes) = 0;
    virtual int clear_pacing_queue(int track) = 0;  // packets dropped
    virtual void set_encoder_bitrate(uint32_t bits_per_second) = 0;
    virtual bool channel_open(int channel) = 0;
    virtual int send_channel_text(int channel, const std::string& text) = 0;
};
// The WebRTC layer's pacing functions and `source`'s bitrate mailbox (the
// source outlives the client's threads).
std::unique_ptr<BitrateIo> make_rtc_bitrate_io(CameraSource* source);

struct pacing_snapshot_t {
    bool ok = false;
    unsigned packets = 0;
    unsigned bytes = 0;
    uint32_t delay_ms = 0;  // how long the queue takes to drain at the paced rate
};

// Fails (ok false) for a negative or stale track id or when the pacing queue
// cannot be read.
pacing_snapshot_t pacing_queue_snapshot(RtcClient& c, int track);
// The only writer of the target after an offer: clamps, moves the encoder in
// bounded steps and sets the pacing rate.
void apply_bitrate(RtcClient& c, int track, uint32_t requested_bps);
void on_remb(RtcClient& c, int track, uint32_t remb_bps);
void on_pli(RtcClient& c, int track);
// The rate text "%.2f" (Mbit/s) on the data channel when it is open: the
// measured rate, or the target when nothing was measured (0).
void send_datachannel_mbps(RtcClient& c, uint32_t measured_kbps);

// The send thread's locals for the steps below.
struct send_window_t {
    int64_t last_backlog_check_us = 0;
    int64_t last_backlog_action_us = 0;
    int64_t window_start_us = 0;  // statistics window
    uint64_t frames = 0;          // sent in the window
    uint64_t bytes = 0;
};
// One send-thread iteration's rate work at `now_us`: the ramp, the backlog
// check and the statistics. False when the backlog check ends the iteration
// (a keyframe is draining: no statistics and no frame this time).
bool bitrate_send_iteration(RtcClient& c, int track, send_window_t& w, int64_t now_us);
void bitrate_count_frame(send_window_t& w, size_t bytes);

// The steps one by one (bitrate_send_iteration runs them in order).
void bitrate_ramp_step(RtcClient& c, int track, int64_t now_us);
bool pacing_backlog_check(RtcClient& c, int track, send_window_t& w, int64_t now_us);
void bitrate_stats_step(RtcClient& c, int track, send_window_t& w, int64_t now_us);

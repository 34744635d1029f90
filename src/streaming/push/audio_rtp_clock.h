// RTP timestamps of the Opus track (48 kHz) from the frames' capture times.
// A base (capture time, RTP timestamp) is kept while capture times move
// forward; a frame whose time went back (the pipeline restarted, the track
// reopened) starts a new base at next_ts, the timestamp after the last frame
// sent, so the phone never sees the audio clock jump backwards.
//
// The offset from the base is converted as whole seconds × 48000 plus the
// remaining nanoseconds × 48000 / 10^9: the product of the whole offset in
// nanoseconds and 48000 would pass 2^64 after about 4.4 days of capture.
#pragma once

#include <cstdint>

constexpr uint32_t kOpusClockHz = 48000;
constexpr uint32_t kOpusTicksPerFrame = 960;  // 20 ms at 48 kHz
constexpr uint64_t kNoCaptureTime = UINT64_MAX;

struct audio_rtp_clock_t {
    uint32_t next_ts = 0;    // set to the packetizer's start timestamp with the track
    uint32_t anchor_ts = 0;  // RTP timestamp at the base
    uint64_t base_pts = 0;   // capture time of the base frame, ns
    uint64_t last_pts = 0;   // capture time of the last frame, ns
    bool base_set = false;   // cleared when the track opens
};

// The timestamp for a frame captured at pts_ns; updates the base and last
// time. A frame without a capture time gets next_ts and changes nothing.
uint32_t audio_rtp_timestamp(audio_rtp_clock_t& clock, uint64_t pts_ns);
// After a frame went out with `ts`: the next base starts one frame later.
inline void audio_rtp_sent(audio_rtp_clock_t& clock, uint32_t ts) { clock.next_ts = ts + kOpusTicksPerFrame; }

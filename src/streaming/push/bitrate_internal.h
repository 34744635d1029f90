// Helpers shared by the rate callbacks and the send-thread steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "streaming/push/bitrate_control.h"
#include "streaming/push/rtc_client.h"

namespace bitrate_detail {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

inline uint32_t sat_u32(uint64_t v) { return static_cast<uint32_t>(std::min(v, kU32Max)); }

// a x b in 64 bits, saturated instead of wrapping.
inline uint64_t mul_sat(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

inline uint32_t clamp_rate(uint64_t bps) {
    return static_cast<uint32_t>(std::clamp<uint64_t>(bps, kMinRateBps, kMaxRateBps));
}

// value x percent / 100, saturated to u32.
inline uint32_t percent_of(uint64_t value, uint64_t percent) { return sat_u32(mul_sat(value, percent) / 100); }

// Runs `call` under the send lock while `track` is still the video track;
// RTC_ERR_INVALID (-1) otherwise.
template <typename F>
int with_video_track(RtcClient& c, int track, F&& call) {
    std::lock_guard<std::mutex> send(c.send_lock);
    {
        std::lock_guard<std::mutex> state(c.state_lock);
        if (track < 0 || c.video_track != track || !c.rate_io) return -1;
    }
    return call(*c.rate_io);
}

// Drops every queued encoded frame; returns how many (also counted in frames_dropped).
unsigned drop_queued_frames(RtcClient& c);

}  // namespace bitrate_detail

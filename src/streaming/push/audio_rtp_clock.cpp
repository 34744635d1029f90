/*
 * Turns capture times into 48 kHz RTP timestamps as offsets from a stored base, which is rebased
 * at next_ts on first use or when the capture time goes back.
 */
#include "streaming/push/audio_rtp_clock.h"

namespace {
constexpr uint64_t kNsPerSecond = 1000000000ULL;
}  // namespace

uint32_t audio_rtp_timestamp(audio_rtp_clock_t& clock, uint64_t pts_ns) {
    if (pts_ns == kNoCaptureTime) return clock.next_ts;
    if (!clock.base_set || pts_ns < clock.last_pts) {
        clock.base_pts = pts_ns;
        clock.anchor_ts = clock.next_ts;
        clock.base_set = true;
    }
    const uint64_t delta = pts_ns - clock.base_pts;
    // For example, a delta of 1.5e9 ns gives 1 × 48000 + 5e8 × 48000 / 1e9 = 72000 ticks, and the
    // uint32 sum wraps modulo 2^32.
    const uint64_t ticks = (delta / kNsPerSecond) * kOpusClockHz + (delta % kNsPerSecond) * kOpusClockHz / kNsPerSecond;
    clock.last_pts = pts_ns;
    return clock.anchor_ts + static_cast<uint32_t>(ticks);
}

// The rate callbacks: REMB and PLI from the phone, the one writer of the
// target, the queue snapshot and the rate text. Thresholds are strict
// microsecond comparisons as listed (e.g. "> 999999" is "at least 1 s").
#include "streaming/push/bitrate_control.h"

#include <cstdio>

#include "core/clock.h"
#include "core/mylog.h"
#include "streaming/push/bitrate_internal.h"

using namespace bitrate_detail;

namespace {

constexpr uint32_t kGuardRembBps = 3375000;   // below this an idle sender's REMB is not believed
// The ceiling a guarded sample installs; it is 80 % of the 3375000 floor, so under the guard the
// ceiling never drops below it, because the filter is lifted at least to the floor.
constexpr uint32_t kGuardCeilingBps = 2700000;
constexpr uint32_t kGuardMaxDelayMs = 100;
constexpr int64_t kIdrGraceUs = 999999;
constexpr int64_t kGuardLogEveryUs = 4999999;
constexpr uint32_t kProbeMarginBps = 100000;
constexpr uint32_t kProbeHighBps = 2699999;  // target + margin above this: the probe is high
constexpr int64_t kProbeHoldUs = 5999999;
constexpr uint32_t kCeilingPercent = 80;
constexpr uint32_t kSeverePercent = 65;
constexpr uint32_t kSevereSamples = 2;
constexpr uint32_t kMildSamples = 8;
constexpr uint32_t kDecreaseMarginBps = 100000;
constexpr int64_t kDecreaseEveryUs = 1999999;
constexpr uint32_t kDecreasePercent = 10;
constexpr uint32_t kMinDecreaseBps = 60000;
constexpr uint32_t kMaxDecreaseBps = 120000;
constexpr uint32_t kEncoderMinChangePercent = 20;
constexpr int64_t kEncoderEveryUs = 999999;
constexpr uint32_t kEncoderUpPercent = 125;
constexpr uint32_t kEncoderDownPercent = 75;
constexpr int64_t kPliRepeatUs = 1999999;
constexpr uint64_t kMsBits = 8000;  // bytes x 8000 / (bit/s) = ms

// Everything on_remb needs after it drops the state lock. apply_bitrate takes that lock itself, so
// logging and the rate change must run unlocked.
struct remb_outcome_t {
    bool silent = false;  // the decrease was due but came too soon: nothing logged
    bool probe_completed = false;
    bool guard = false;
    bool guard_log = false;
    bool grace = false;
    bool severe = false;
    bool decrease = false;
    // The value fed to the filter: the raw REMB, or the floor when the guard replaced it.
    uint32_t use = 0;
    uint32_t filtered = 0;
    uint32_t ceiling = 0;
    uint32_t target = 0;
    uint32_t next = 0;
    // The consecutive decrease count at this sample, kept for the log line.
    uint32_t shown_samples = 0;
};

// Steps 2-7 of a REMB sample, under the state lock.
remb_outcome_t remb_decide_locked(RtcClient& c, uint32_t remb, const pacing_snapshot_t& snap, int64_t now) {
    rate_state_t& r = c.rate;
    remb_outcome_t o;
    // last_idr_sent_us of 0 means no keyframe was sent yet, so there is no grace.
    o.grace = c.last_idr_sent_us > 0 && now - c.last_idr_sent_us <= kIdrGraceUs;
    r.raw_remb = remb;
    // The probe clock starts when the target is 2600000 or more and is not cleared here.
    // probe_done is set on the first sample more than 6 s after that, even if the target has
    // fallen since.
    if (!r.probe_done && uint64_t{r.target_bps} + kProbeMarginBps > kProbeHighBps) {
        if (r.probe_high_since == 0) {
            r.probe_high_since = now;
        } else if (now - r.probe_high_since > kProbeHoldUs) {
            r.probe_done = true;
            o.probe_completed = true;
        }
    }
    // An idle sender's REMB only says the phone has seen little: with a
    // short queue (or a keyframe still draining) the estimate is not taken
    // as a limit.
    o.guard = c.first_frame_sent && snap.ok && remb < kGuardRembBps && (snap.delay_ms <= kGuardMaxDelayMs || o.grace);
    uint32_t candidate;
    if (o.guard) {
        o.use = kGuardRembBps;
        candidate = kGuardCeilingBps;
        if (r.last_guard_log_us == 0 || now - r.last_guard_log_us > kGuardLogEveryUs) {
            o.guard_log = true;
            r.last_guard_log_us = now;
        }
    } else {
        o.use = remb;
        // For example, REMB 2000000 gives 1600000, clamped to 800000..3000000.
        candidate = clamp_rate(mul_sat(remb, kCeilingPercent) / 100);
    }
    // The filter is asymmetric. It falls by a third of the gap and rises by a quarter. With prev
    // 3000000 and use 1500000 it gives 2500000. With prev 1500000 and use 3000000 it gives
    // 1875000. The first sample is taken as it is.
    const uint64_t prev = r.filtered_remb;
    uint64_t f;
    if (prev == 0) f = o.use;
    else if (prev > o.use) f = (2 * prev + o.use) / 3;
    else f = (3 * prev + o.use) / 4;
    if (o.guard && o.use > f) f = o.use;
    // A sample is severe when the candidate is below 65 % of the target. For example, at target
    // 2000000, REMB 1500000 gives candidate 1200000, below 1300000. The filter is then reset to
    // the raw value and only 2 samples are needed.
    o.severe = uint64_t{r.target_bps} * kSeverePercent > uint64_t{candidate} * 100;
    uint32_t needed;
    if (o.severe) {
        f = o.use;
        r.ceiling_bps = candidate;
        needed = kSevereSamples;
    } else {
        r.ceiling_bps = clamp_rate(mul_sat(f, kCeilingPercent) / 100);
        needed = kMildSamples;
    }
    r.filtered_remb = sat_u32(f);
    o.filtered = r.filtered_remb;
    o.ceiling = r.ceiling_bps;
    o.target = r.target_bps;
    const uint32_t t = r.target_bps;
    // There is no decrease unless the ceiling is more than 100000 below the target. Inside that
    // margin the counter is kept. It is reset only once the ceiling reaches the target.
    if (uint64_t{r.ceiling_bps} + kDecreaseMarginBps > t) {
        if (r.ceiling_bps >= t) r.decrease_samples = 0;
        return o;
    }
    o.shown_samples = ++r.decrease_samples;
    if (r.decrease_samples < needed) return o;
    // At most one change per 2 s, a window the ramp also restarts. A silent sample keeps the
    // counter, so the first sample past the window decreases at once.
    if (now - r.last_rate_change_us <= kDecreaseEveryUs) {
        o.silent = true;
        return o;
    }
    r.decrease_samples = 0;
    r.last_rate_change_us = now;
    // The step is 10 % of the target, held to 60000..120000 and never below the ceiling. For
    // example, t 2000000 and ceiling 1200000 give a step of 120000 and next 1880000.
    const uint32_t step =
        std::min(std::clamp<uint32_t>(percent_of(t, kDecreasePercent), kMinDecreaseBps, kMaxDecreaseBps),
                 t - r.ceiling_bps);
    o.decrease = true;
    o.next = t - step;
    return o;
}

}  // namespace

// Both change times start at now, so the first ramp or decrease and the first encoder step wait
// out their full intervals.
rate_state_t rate_state_start(int64_t now_us) {
    rate_state_t r;
    r.last_rate_change_us = now_us;
    r.last_encoder_change_us = now_us;
    return r;
}

namespace bitrate_detail {

// Clears the queue under frameq_lock. frames_dropped is cumulative and the statistics step reports
// it.
unsigned drop_queued_frames(RtcClient& c) {
    std::lock_guard<std::mutex> lock(c.frameq_lock);
    const unsigned n = static_cast<unsigned>(c.frameq.size());
    c.frameq.clear();
    c.frames_dropped += n;
    return n;
}

}  // namespace bitrate_detail

// A stale track or a failed read returns the empty snapshot (ok false). Delay is bytes x 8000 over
// 135 % of the clamped target, rounded up. For example, 81000 bytes at target 2000000 gives
// 648000000 / 2700000 = 240 ms. The clamp keeps the divisor at least 1080000.
pacing_snapshot_t pacing_queue_snapshot(RtcClient& c, int track) {
    pacing_snapshot_t s;
    const int r =
        with_video_track(c, track, [&](BitrateIo& io) { return io.pacing_queue_stats(track, s.packets, s.bytes); });
    if (r < 0) return {};
    uint32_t target;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        target = c.rate.target_bps;
    }
    const uint64_t paced = percent_of(clamp_rate(target), kPacingPercent);
    const uint64_t bits_ms = mul_sat(s.bytes, kMsBits);
    s.delay_ms = sat_u32(bits_ms / paced + (bits_ms % paced != 0 ? 1 : 0));
    s.ok = true;
    return s;
}

void apply_bitrate(RtcClient& c, int track, uint32_t requested_bps) {
    const uint32_t t = clamp_rate(requested_bps);
    const int64_t now = clock_get().monotonic_us();
    uint32_t old, encoder_before, encoder_after;
    bool encoder_changed = false;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        rate_state_t& r = c.rate;
        old = r.target_bps;
        // encoder_bps of 0 means no step was recorded, so the old target stands in.
        const uint32_t e = r.encoder_bps != 0 ? r.encoder_bps : old;
        r.target_bps = t;
        encoder_before = encoder_after = e;
        const uint64_t change = t > e ? t - e : e - t;
        // The encoder moves only when the gap is at least 20 % and more than 1 s has passed since
        // its last step. Each step goes at most 25 % up or down. For example, e 1060000 and t
        // 1600000 give a step to min(1600000, 1325000) = 1325000.
        if (e != 0 && change * 100 >= uint64_t{e} * kEncoderMinChangePercent &&
            now - r.last_encoder_change_us > kEncoderEveryUs) {
            encoder_after = clamp_rate(t > e ? std::min<uint64_t>(t, percent_of(e, kEncoderUpPercent))
                                             : std::max<uint64_t>(t, percent_of(e, kEncoderDownPercent)));
            r.encoder_bps = encoder_after;
            r.last_encoder_change_us = now;
            encoder_changed = true;
        }
    }
    // With an unchanged target the pacing rate is left as it is.
    if (t == old) {
        // The target stays, but a stored encoder step must still reach the
        // encoder, or the record and the encoder disagree from here on.
        if (encoder_changed && c.rate_io) c.rate_io->set_encoder_bitrate(encoder_after);
        return;
    }
    // Pacing follows the target at 135 %; for example, 1600000 gives 2160000. A stale track skips
    // it, and its result is not checked.
    const uint32_t pacing = percent_of(t, kPacingPercent);
    with_video_track(c, track, [&](BitrateIo& io) { return io.set_pacing_bitrate(track, pacing); });
    if (encoder_changed) {
        if (c.rate_io) c.rate_io->set_encoder_bitrate(encoder_after);
        my_zlog_info("libdatachannel: bitrate control -> target=%u->%u kbps, MPP queued=%u->%u kbps pacing=%u kbps",
                     old / 1000, t / 1000, encoder_before / 1000, encoder_after / 1000, pacing / 1000);
    } else {
        my_zlog_info("libdatachannel: bitrate control -> target=%u->%u kbps, MPP hold=%u kbps pacing=%u kbps",
                     old / 1000, t / 1000, encoder_after / 1000, pacing / 1000);
    }
}

// A zero REMB is ignored. The snapshot is taken before the state lock because with_video_track
// takes the send lock first, and the send lock is never taken while the state lock is held.
void on_remb(RtcClient& c, int track, uint32_t remb_bps) {
    if (remb_bps == 0) return;
    const int64_t now = clock_get().monotonic_us();
    const pacing_snapshot_t snap = pacing_queue_snapshot(c, track);
    remb_outcome_t o;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        // A late report about a replaced track says nothing about this session.
        if (track < 0 || c.video_track != track) return;
        o = remb_decide_locked(c, remb_bps, snap, now);
    }
    if (o.silent) return;
    if (o.probe_completed)
        my_zlog_info("libdatachannel: initial bandwidth probe complete at %u kbps; steady sender-limited REMB guard "
                     "enabled",
                     o.target / 1000);
    if (o.guard_log)
        my_zlog_info("libdatachannel: RTCP REMB sender-limited raw=%u kbps, use=%u kbps (pacing=%u pkt/%u bytes/%ums "
                     "idr_grace=%d)",
                     remb_bps / 1000, o.use / 1000, snap.packets, snap.bytes, snap.delay_ms, o.grace ? 1 : 0);
    if (!o.decrease) return;
    // apply_bitrate clamps again and records the new target and the time of this change.
    apply_bitrate(c, track, o.next);
    // Marks samples where the guard replaced the raw REMB.
    const char* floor = o.guard ? " sane-floor" : "";
    if (o.severe) {
        my_zlog_info("libdatachannel: RTCP REMB raw=%u%s filtered=%u kbps, encoder=%u kbps ceiling=%u kbps, severe "
                     "smoothed",
                     remb_bps / 1000, floor, o.filtered / 1000, o.next / 1000, o.ceiling / 1000);
    } else {
        my_zlog_info("libdatachannel: RTCP REMB raw=%u%s filtered=%u kbps, encoder=%u kbps ceiling=%u kbps after %u "
                     "samples",
                     remb_bps / 1000, floor, o.filtered / 1000, o.next / 1000, o.ceiling / 1000, o.shown_samples);
    }
}

// The request is ignored for a stale track, while a keyframe is already pending, or within 2 s of
// the last request. idr_pending is set and the anchor invalidated before the queues are dropped.
void on_pli(RtcClient& c, int track) {
    const int64_t now = clock_get().monotonic_us();
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        if (track < 0 || c.video_track != track || c.idr_pending) return;
        if (c.idr_request_us > 0 && now - c.idr_request_us <= kPliRepeatUs) return;
        c.idr_pending = true;
        c.idr_request_us = now;
        c.anchor.anchor_valid = false;
    }
    // What is queued predates the loss the phone reports: a fresh keyframe
    // replaces it.
    const int dropped = with_video_track(c, track, [&](BitrateIo& io) { return io.clear_pacing_queue(track); });
    const unsigned frames = drop_queued_frames(c);
    my_zlog_info("libdatachannel: RTCP PLI -> MPP IDR; dropped %d RTP packet(s), %u encoded frame(s)",
                 dropped > 0 ? dropped : 0, frames);
}

// Kbit/s over 1000 gives Mbit/s, so 1500 becomes "1.50". The fallback target 1060000 becomes
// "1.06". The largest uint32 value still fits the 32-byte buffer.
void send_datachannel_mbps(RtcClient& c, uint32_t measured_kbps) {
    int channel;
    uint32_t target;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        channel = c.data_channel;
        target = c.rate.target_bps;
    }
    if (channel < 0 || !c.rate_io || !c.rate_io->channel_open(channel)) return;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  measured_kbps > 0 ? measured_kbps / 1000.0 : static_cast<double>(target) / 1000000.0);
    c.rate_io->send_channel_text(channel, text);
}

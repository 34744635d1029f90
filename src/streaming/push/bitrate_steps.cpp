// The send thread's rate work, once per iteration: ramp the target towards
// the REMB ceiling, throw a stale pacing backlog away, and every 8 s write the
// statistics line and re-base the pacing rate on what was really sent.
#include <cinttypes>

#include "core/log_limit.h"
#include "core/mylog.h"
#include "streaming/push/bitrate_control.h"
#include "streaming/push/bitrate_internal.h"

using namespace bitrate_detail;

namespace {

constexpr int64_t kRampEveryUs = 1199999;
constexpr uint32_t kRampPercent = 12;
constexpr uint32_t kMinRampBps = 70000;
constexpr uint32_t kMaxRampBps = 250000;
constexpr int64_t kBacklogCheckEveryUs = 99999;
constexpr uint32_t kBacklogMaxDelayMs = 260;
constexpr int64_t kBacklogActionEveryUs = 999999;
constexpr int64_t kBacklogIdrGraceUs = 249999;
constexpr int64_t kBacklogIdrEveryUs = 4999999;
constexpr int64_t kStatsEveryUs = 8000000;
constexpr uint64_t kKbitPerByteUs = 8000;      // bytes x 8000 / µs = kbit/s
constexpr uint64_t kTenthsPerFrameUs = 10000000;  // frames x 10^7 / µs = tenths of a frame per second

}  // namespace

void bitrate_ramp_step(RtcClient& c, int track, int64_t now_us) {
    uint32_t t, ceiling;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        rate_state_t& r = c.rate;
        if (r.target_bps >= r.ceiling_bps || now_us - r.last_rate_change_us <= kRampEveryUs) return;
        r.last_rate_change_us = now_us;
        t = r.target_bps;
        ceiling = r.ceiling_bps;
    }
    if (t == 0 || t >= ceiling) return;
    const uint32_t step =
        std::min(std::clamp<uint32_t>(percent_of(t, kRampPercent), kMinRampBps, kMaxRampBps), ceiling - t);
    apply_bitrate(c, track, t + step);
    my_zlog_info("libdatachannel: bitrate ramp %u -> %u kbps (REMB ceiling %u kbps)", t / 1000, (t + step) / 1000,
                 ceiling / 1000);
}

bool pacing_backlog_check(RtcClient& c, int track, send_window_t& w, int64_t now_us) {
    if (now_us - w.last_backlog_check_us <= kBacklogCheckEveryUs) return true;
    const pacing_snapshot_t s = pacing_queue_snapshot(c, track);
    bool sending, idr_was_pending;
    int64_t last_idr_us;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        sending = c.first_frame_sent;
        idr_was_pending = c.idr_pending;
        last_idr_us = c.last_idr_sent_us;
    }
    if (!s.ok || s.delay_ms <= kBacklogMaxDelayMs || !sending ||
        now_us - w.last_backlog_action_us <= kBacklogActionEveryUs) {
        w.last_backlog_check_us = now_us;
        return true;
    }
    if (last_idr_us > 0 && now_us - last_idr_us <= kBacklogIdrGraceUs) {
        // A keyframe is large and just went in: the backlog is expected and
        // dropping it would throw away the picture the phone is waiting for.
        LOG_LIMITED_SITE(warn, "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; IDR grace, hold queue/bitrate",
                         s.packets, s.bytes, s.delay_ms);
        w.last_backlog_check_us = now_us;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        c.anchor.anchor_valid = false;
    }
    const int dropped = with_video_track(c, track, [&](BitrateIo& io) { return io.clear_pacing_queue(track); });
    const unsigned frames = drop_queued_frames(c);
    bool request = false;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        const bool idr_old = c.last_idr_sent_us == 0 || now_us - c.last_idr_sent_us > kBacklogIdrEveryUs;
        const bool request_old = c.idr_request_us == 0 || now_us - c.idr_request_us > kBacklogIdrEveryUs;
        request = dropped > 0 && !idr_was_pending && idr_old && request_old;
        if (request && !c.idr_pending) {
            c.idr_pending = true;
            c.idr_request_us = now_us;
        }
    }
    if (request) {
        LOG_LIMITED_SITE(warn,
                         "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; dropped=%d RTP/%u encoded and "
                         "request IDR",
                         s.packets, s.bytes, s.delay_ms, dropped, frames);
    } else {
        LOG_LIMITED_SITE(warn,
                         "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; dropped=%d RTP/%u encoded without "
                         "IDR (recent/pending/no-drop)",
                         s.packets, s.bytes, s.delay_ms, dropped > 0 ? dropped : 0, frames);
    }
    w.last_backlog_check_us = now_us;
    w.last_backlog_action_us = now_us;
    return true;
}

void bitrate_stats_step(RtcClient& c, int track, send_window_t& w, int64_t now_us) {
    rate_state_t r;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        if (c.rate.last_stats_us != 0 && now_us - c.rate.last_stats_us < kStatsEveryUs) return;
        c.rate.last_stats_us = now_us;
        r = c.rate;
    }
    unsigned queue_dropped;
    {
        std::lock_guard<std::mutex> lock(c.frameq_lock);
        queue_dropped = c.frames_dropped;
    }
    const pacing_snapshot_t s = pacing_queue_snapshot(c, track);
    const int64_t elapsed = now_us - w.window_start_us;
    uint32_t measured_kbps = 0;
    uint64_t tenths = 0;
    if (elapsed > 0) {
        const uint64_t e = static_cast<uint64_t>(elapsed);
        measured_kbps = sat_u32(mul_sat(w.bytes, kKbitPerByteUs) / e);
        tenths = mul_sat(w.frames, kTenthsPerFrameUs) / e;
    }
    my_zlog_info("libdatachannel: stats encoder=%u actual_h264=%u kbps sent_fps=%" PRIu64 ".%" PRIu64
                 " raw_remb=%u filtered_remb=%u ceiling=%u kbps pacing=%u pkt/%u bytes/%ums queue_dropped=%u probe=%s",
                 r.target_bps / 1000, measured_kbps, tenths / 10, tenths % 10, r.raw_remb / 1000,
                 r.filtered_remb / 1000, r.ceiling_bps / 1000, s.packets, s.bytes, s.delay_ms, queue_dropped,
                 r.probe_done ? "done" : "active");
    send_datachannel_mbps(c, measured_kbps);
    if (measured_kbps > 0) {
        // Paced at 135 % of what was really sent, but never below 135 % of
        // the target: after a stall (camera hiccup, encoder restart) the
        // measured rate is tiny, and a pacer that slow would let the next
        // frames pile up and be thrown away by the backlog check again and
        // again.
        const uint32_t measured = std::min(percent_of(mul_sat(measured_kbps, 1000), kPacingPercent),
                                           kMaxMeasuredPacingBps);
        const uint32_t pacing = std::max(measured, percent_of(r.target_bps, kPacingPercent));
        with_video_track(c, track, [&](BitrateIo& io) { return io.set_pacing_bitrate(track, pacing); });
    }
    w.frames = 0;
    w.bytes = 0;
    w.window_start_us = now_us;
}

bool bitrate_send_iteration(RtcClient& c, int track, send_window_t& w, int64_t now_us) {
    bitrate_ramp_step(c, track, now_us);
    if (!pacing_backlog_check(c, track, w, now_us)) return false;
    bitrate_stats_step(c, track, w, now_us);
    return true;
}

void bitrate_count_frame(send_window_t& w, size_t bytes) {
    ++w.frames;
    w.bytes += bytes;
}

// The pull thread of the peer session: takes access units from the camera
// into the one-slot frame queue while the video track is open. A frame that
// finds the slot taken means the sender fell behind: what waits is dropped
// (stale by now), and so is the new frame unless it is a keyframe; after a
// dropped delta frame the phone's picture stays broken until a keyframe, so
// one is asked for at once. A camera that gives nothing for a streak of
// pulls is restarted.
#include "streaming/push/rtc_client.h"

#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/stop.h"

namespace {

constexpr int kPullTimeoutMs = 141;
constexpr int64_t kIdleSleepUs = 20000;
constexpr int64_t kPullRetryUs = 5000;
// After a restart attempt: a pipeline coming up again needs a moment, and a
// failing one must not be restarted in a tight loop.
constexpr int64_t kRecoverPauseUs = 200000;
// About three seconds without a frame (20 pulls of 141 ms).
constexpr unsigned kRecoverStreak = 20;
constexpr int64_t kTimeoutWarnUs = 3000000;

}  // namespace

void rtc_pull_loop(RtcClient& c, FramePuller& source) {
    unsigned streak = 0;
    int64_t last_warn_us = 0;
    for (;;) {
        bool open, idr;
        {
            std::lock_guard<std::mutex> lock(c.state_lock);
            // The agent's stop ends the pulls too: they return at once from then on.
            if (c.stop || stop_requested()) return;
            open = c.media_open && c.video_track >= 0;
            idr = c.idr_pending;
        }
        if (!open) {
            stop_wait_us(kIdleSleepUs);
            continue;
        }
        if (idr) source.request_keyframe();
        h264_frame_t frame;
        if (source.pull(false, frame, kPullTimeoutMs) != 1) {
            ++streak;
            const int64_t now = clock_get().monotonic_us();
            if (streak == 1 || now - last_warn_us > kTimeoutWarnUs || streak % 20 == 0) {
                LOG_LIMITED_SITE(warn, "libdatachannel: live H264 frame pull timeout (streak=%u)", streak);
                last_warn_us = now;
            }
            if (streak >= kRecoverStreak) {
                if (source.recover()) streak = 0;
                stop_wait_us(kRecoverPauseUs);
            } else {
                stop_wait_us(kPullRetryUs);
            }
            continue;
        }
        streak = 0;
        if (frame.keyframe) {
            std::lock_guard<std::mutex> lock(c.state_lock);
            if (c.idr_pending) {
                c.idr_pending = false;
                c.last_idr_sent_us = clock_get().monotonic_us();
            }
        }
        queued_frame_t q{std::vector<uint8_t>(frame.data, frame.data + frame.size), frame.keyframe, frame.pts_ns};
        unsigned dropped = 0;
        {
            std::lock_guard<std::mutex> lock(c.frameq_lock);
            if (c.frameq_stop) return;
            if (!c.frameq.empty()) {
                dropped = static_cast<unsigned>(c.frameq.size());
                c.frameq.clear();
                if (!q.keyframe) ++dropped;
                c.frames_dropped += dropped;
            }
            if (dropped == 0 || q.keyframe) c.frameq.push_back(std::move(q));
        }
        c.frameq_cond.notify_all();
        if (dropped > 0 && !frame.keyframe) {
            {
                std::lock_guard<std::mutex> lock(c.state_lock);
                c.idr_pending = true;
                c.idr_request_us = clock_get().monotonic_us();
                c.anchor.anchor_valid = false;
            }
            LOG_LIMITED_SITE(warn, "libdatachannel: encoded-frame queue overflow; dropped=%u frame(s), request clean IDR",
                             dropped);
        }
    }
}


// The pacing media handler of a video track: packets are queued instead of
// leaving at once and released at a set byte rate by a task every few
// milliseconds, so a large keyframe does not burst onto the network. The
// bitrate controller changes the rate, reads the backlog and throws the queue
// away when it has grown stale.
//
// Budget: each release run accrues (now - last run) x rate, capped at the
// bytes of W = max(5 x interval, 25 ms), and sends head packets while the
// budget is positive, so it may go one packet negative. All times are
// monotonic (clock seam): a wall-clock step neither starves nor floods the
// queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "streaming/rtc/rtp_packet.h"

class TaskScheduler;

class PacingHandler : public std::enable_shared_from_this<PacingHandler> {
public:
    using Onward = std::function<void(const RtpPacket&)>;

    // `onward` sends one packet on (called from the release task with the
    // handler's mutex held, so packets leave in queue order).
    PacingHandler(double bits_per_second, unsigned send_interval_ms, TaskScheduler& scheduler, Onward onward);

    void set_bitrate(double bits_per_second);
    void queue_stats(size_t& packets, size_t& bytes);
    size_t clear();
    // Takes the whole batch into the queue and schedules a release run.
    void outgoing(std::vector<RtpPacket>& batch);

private:
    void schedule_locked();
    void run();

    std::atomic<double> bytes_per_second_;
    const int64_t send_interval_us_;
    const int64_t budget_window_us_;
    TaskScheduler& scheduler_;
    Onward onward_;
    std::atomic<bool> scheduled_{false};
    std::mutex mutex_;
    double budget_ = 0;          // guarded by mutex_
    int64_t last_run_us_ = 0;    // guarded by mutex_; 0 before the first run
    std::deque<RtpPacket> queue_;  // guarded by mutex_
    size_t queued_bytes_ = 0;    // guarded by mutex_
};

// The retransmission history of a track: the last `max_packets` packets by
// sequence number, answered when the phone sends a NACK. Clearing it (with
// the pacing queue) keeps NACKs for thrown-away packets unanswered.
class NackResponder {
public:
    explicit NackResponder(size_t max_packets) : max_packets_(max_packets == 0 ? 1 : max_packets) {}
    void store(const RtpPacket& packet);
    // The stored packets among the requested sequence numbers, in request order.
    std::vector<RtpPacket> lookup(const std::vector<uint16_t>& sequences);
    void clear();
    size_t size();

private:
    const size_t max_packets_;
    std::mutex mutex_;
    std::deque<RtpPacket> history_;  // guarded by mutex_, oldest first
};

/*
 * Queues outgoing RTP packets and lets a scheduled task release them at a byte rate, and keeps a
 * bounded history of sent packets for retransmission. outgoing() appends under the mutex and posts
 * at most one pending run; run() refills the budget from elapsed monotonic time, drains the head
 * of the queue and posts again while packets remain. NackResponder is separate: store() appends
 * and trims, lookup() searches it.
 */
#include "streaming/rtc/pacing_handler.h"

#include <algorithm>

#include "core/clock.h"
#include "streaming/rtc/task_scheduler.h"

namespace {

constexpr int64_t kUsPerMs = 1000;
constexpr double kUsPerSecond = 1e6;
constexpr int64_t kMinBudgetWindowUs = 25 * kUsPerMs;
constexpr int64_t kWindowIntervals = 5;
constexpr double kBitsPerByte = 8.0;

}  // namespace

// Example of the window: a 5 ms interval gives 25000 us, which is above 24000, so 5 x interval is
// kept; a 4 ms interval gives 20000 and falls back to 25000. Whole-millisecond intervals make 5 x
// interval a multiple of 5 ms, so the test acts as at least 25 ms.
PacingHandler::PacingHandler(double bits_per_second, unsigned send_interval_ms, TaskScheduler& scheduler,
                             Onward onward)
    : bytes_per_second_(bits_per_second / kBitsPerByte),
      send_interval_us_(static_cast<int64_t>(send_interval_ms) * kUsPerMs),
      budget_window_us_(kWindowIntervals * send_interval_us_ > kMinBudgetWindowUs - kUsPerMs
                            ? kWindowIntervals * send_interval_us_
                            : kMinBudgetWindowUs),
      scheduler_(scheduler),
      onward_(std::move(onward)) {}

void PacingHandler::set_bitrate(double bits_per_second) {
    // Read only by the next run(), so the new rate takes effect from that run without taking the
    // mutex.
    bytes_per_second_.store(bits_per_second / kBitsPerByte, std::memory_order_release);
}

void PacingHandler::queue_stats(size_t& packets, size_t& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets = queue_.size();
    bytes = queued_bytes_;
}

size_t PacingHandler::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t count = queue_.size();
    queue_.clear();
    budget_ = 0;
    queued_bytes_ = 0;
    return count;
}

void PacingHandler::outgoing(std::vector<RtpPacket>& batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (RtpPacket& packet : batch) {
        if (!packet) continue;
        queued_bytes_ += packet->size();
        queue_.push_back(std::move(packet));
    }
    batch.clear();
    schedule_locked();
}

void PacingHandler::schedule_locked() {
    // The flag makes repeated outgoing() calls post a single run; run() clears it before draining
    // so that a backlog can post the next one.
    if (scheduled_.exchange(true)) return;
    // The task holds only a weak reference, so a handler destroyed before the timer fires is not
    // kept alive and the task does nothing. The handler must be owned by a shared_ptr, or the weak
    // pointer is empty and run() never happens.
    std::weak_ptr<PacingHandler> weak = weak_from_this();
    scheduler_.post_at_us(clock_get().monotonic_us() + send_interval_us_, [weak] {
        if (auto self = weak.lock()) self->run();
    });
}

void PacingHandler::run() {
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_.store(false);
    const double rate = bytes_per_second_.load(std::memory_order_acquire);
    const int64_t now = clock_get().monotonic_us();
    // Example: 1 Mbit/s is 125000 bytes/s; with a 25000 us window the cap is 3125 bytes.
    const double cap = rate * static_cast<double>(budget_window_us_) / kUsPerSecond;
    // The first run has no previous one: it starts with a full window.
    budget_ = last_run_us_ == 0 ? cap
                                : budget_ + static_cast<double>(now - last_run_us_) / kUsPerSecond * rate;
    // Without the cap a long idle period would let the whole backlog go out in one burst.
    budget_ = std::min(budget_, cap);
    last_run_us_ = now;
    // Only a positive budget is required, so a large packet can leave the budget negative.
    // Example: budget 100 and a 1200-byte packet leave -1100, which at 125000 bytes/s takes about
    // 8.8 ms to pay back.
    while (!queue_.empty() && budget_ > 0) {
        RtpPacket packet = std::move(queue_.front());
        queue_.pop_front();
        const size_t size = packet->size();
        budget_ -= static_cast<double>(size);
        queued_bytes_ -= std::min(queued_bytes_, size);
        onward_(packet);
    }
    if (!queue_.empty()) schedule_locked();
}

void NackResponder::store(const RtpPacket& packet) {
    if (!packet) return;
    std::lock_guard<std::mutex> lock(mutex_);
    history_.push_back(packet);
    while (history_.size() > max_packets_) history_.pop_front();
}

std::vector<RtpPacket> NackResponder::lookup(const std::vector<uint16_t>& sequences) {
    std::vector<RtpPacket> found;
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint16_t seq : sequences) {
        // Newest first: after a wrap the same number may be stored twice.
        auto it = std::find_if(history_.rbegin(), history_.rend(),
                               [seq](const RtpPacket& p) { return rtp_sequence(p) == seq; });
        // Sequence numbers that are not in the history are skipped, so the result can be shorter
        // than the request.
        if (it != history_.rend()) found.push_back(*it);
    }
    return found;
}

void NackResponder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    history_.clear();
}

size_t NackResponder::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_.size();
}

// A lock that serves waiters in the order they arrived. A plain mutex lets
// the thread that just released it take it straight back, so a task that
// reads the converter back-to-back (the tank angle-limit loop) could keep
// the heartbeat's supply reading waiting indefinitely. Usable with
// std::lock_guard / std::unique_lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class TicketLock {
public:
    void lock();
    void unlock();
    // Holder plus waiters at this moment (diagnostics and tests).
    uint64_t queued() const;

private:
    mutable std::mutex mutex_;  // guards the two counters
    std::condition_variable turn_;
    uint64_t next_ticket_ = 0;
    uint64_t now_serving_ = 0;
};

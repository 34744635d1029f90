/*
 * Holds one process-wide stop flag and lets threads sleep until a deadline or a stop, whichever
 * comes first. The flag is written under the mutex, so a waiter that has just found it clear is
 * already waiting when the notify arrives.
 */
#include "core/stop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/clock.h"

namespace {

std::atomic<bool> s_stop{false};
// s_stop_mutex pairs with s_stop_cv so a request between a waiter's check
// and its wait is never missed.
std::mutex s_stop_mutex;
std::condition_variable s_stop_cv;

}  // namespace

void stop_request() {
    {
        std::lock_guard<std::mutex> lock(s_stop_mutex);
        s_stop.store(true);
    }
    s_stop_cv.notify_all();
}

bool stop_requested() { return s_stop.load(); }

void stop_rearm() {
    std::lock_guard<std::mutex> lock(s_stop_mutex);
    s_stop.store(false);
}

bool stop_wait_us(int64_t duration_us) {
    Clock& clock = clock_get();
    const int64_t deadline_us = clock.monotonic_us() + duration_us;
    std::unique_lock<std::mutex> lock(s_stop_mutex);
    for (;;) {
        if (s_stop.load()) return false;
        const int64_t left_us = deadline_us - clock.monotonic_us();
        if (left_us <= 0) return true;
        // Any wakeup without a stop or timeout loops back and recomputes the time left against the
        // fixed deadline.
        clock.wait_us(lock, s_stop_cv, left_us);
    }
}

bool stop_wait_ms(int64_t duration_ms) { return stop_wait_us(duration_ms * 1000); }

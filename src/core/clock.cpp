/*
 * Implements the real clock over CLOCK_MONOTONIC, gettimeofday and nanosleep, a test clock whose
 * time moves only when told, and the process-wide pointer that chooses between them. ManualClock
 * keeps both times as microsecond counters under one mutex, so advance_us and sleep_us move them
 * together while jump_wall_ms shifts wall time alone.
 */
#include "core/clock.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <ctime>

int64_t SystemClock::monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 1,500,999 ns give 5,001,500 us; the leftover nanoseconds are truncated.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t SystemClock::wall_ms() {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) {
        std::fputs("gettimeofday error\n", stderr);
        return -1;
    }
    // For example, 2 s and 999,999 us give 2,999 ms.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void SystemClock::sleep_us(int64_t duration_us) {
    if (duration_us <= 0) return;
    // Whole seconds and the remaining nanoseconds, so long waits are waited in
    // full; a sleep cut short by a signal is not resumed.
    timespec req{};
    req.tv_sec = static_cast<time_t>(duration_us / 1000000);
    // For example, 2,500,000 us gives 2 s and 500,000,000 ns, which keeps tv_nsec under one
    // second.
    req.tv_nsec = static_cast<long>((duration_us % 1000000) * 1000);
    nanosleep(&req, nullptr);
}

void SystemClock::wait_us(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t duration_us) {
    if (duration_us <= 0) return;
    cv.wait_for(lock, std::chrono::microseconds(duration_us));
}

ManualClock::ManualClock(int64_t start_wall_ms, int64_t start_mono_us)
    : mono_us_(start_mono_us), wall_us_(start_wall_ms * 1000) {}

int64_t ManualClock::monotonic_us() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mono_us_;
}

int64_t ManualClock::wall_ms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_us_ / 1000;
}

void ManualClock::sleep_us(int64_t duration_us) {
    if (duration_us <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    mono_us_ += duration_us;
    wall_us_ += duration_us;
    // Only sleeps count here; advance_us moves time without counting as waiting.
    slept_us_ += duration_us;
}

void ManualClock::advance_us(int64_t us) {
    std::lock_guard<std::mutex> lock(mutex_);
    mono_us_ += us;
    wall_us_ += us;
}

void ManualClock::jump_wall_ms(int64_t delta_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_us_ += delta_ms * 1000;
}

int64_t ManualClock::slept_us() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_us_;
}

namespace {
SystemClock s_system_clock;
// Starts at the system clock, and clock_set maps null back to it, so clock_get never dereferences
// null.
std::atomic<Clock*> s_clock{&s_system_clock};
}  // namespace

Clock& clock_get() { return *s_clock.load(std::memory_order_acquire); }

void clock_set(Clock* clock) { s_clock.store(clock != nullptr ? clock : &s_system_clock, std::memory_order_release); }

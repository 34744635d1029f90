// The one source of time for the agent: monotonic time, wall-clock time and
// sleeping. The time-driven state machines (watchdog, smoothing, timers) read
// it through clock_get(), so tests can install a ManualClock and move time
// instead of sleeping.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class Clock {
public:
    virtual ~Clock() = default;
    // CLOCK_MONOTONIC in microseconds (system-wide, comparable across processes).
    virtual int64_t monotonic_us() = 0;
    // Wall clock in milliseconds since the epoch; -1 when it cannot be read.
    virtual int64_t wall_ms() = 0;
    // Blocks the caller for the given non-negative number of microseconds.
    virtual void sleep_us(int64_t duration_us) = 0;
    // Waits on `cv` (with `lock` held on entry and exit) for at most
    // duration_us; a notify may end it early. Callers re-check their
    // condition and the time left, as after any condition-variable wait.
    // A clock whose sleeps are simulated just sleeps with the lock released.
    virtual void wait_us(std::unique_lock<std::mutex>& lock, std::condition_variable& /*cv*/, int64_t duration_us) {
        lock.unlock();
        sleep_us(duration_us);
        lock.lock();
    }
};

// The real clock: CLOCK_MONOTONIC, gettimeofday and nanosleep.
class SystemClock final : public Clock {
public:
    int64_t monotonic_us() override;
    int64_t wall_ms() override;
    void sleep_us(int64_t duration_us) override;
    // Waits against CLOCK_MONOTONIC (the steady clock), so a wall-clock step
    // at boot neither stretches nor skips it.
    void wait_us(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t duration_us) override;
};

// A clock under test control. Time moves only through advance_us() or a sleep:
// a sleep moves time forward by its duration and returns at once, so code that
// loops on sleeps runs in simulated time. jump_wall_ms() moves only the wall
// clock (as when the network sets the date).
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t start_wall_ms = 1700000000000, int64_t start_mono_us = 1000000);
    int64_t monotonic_us() override;
    int64_t wall_ms() override;
    void sleep_us(int64_t duration_us) override;
    void advance_us(int64_t us);
    void jump_wall_ms(int64_t delta_ms);
    // Total time slept through this clock, for checks on waiting behaviour.
    int64_t slept_us();

private:
    std::mutex mutex_;
    int64_t mono_us_;
    int64_t wall_us_;
    int64_t slept_us_ = 0;
};

// The clock in use; the SystemClock unless a test installed another.
Clock& clock_get();
// Installs `clock` (nullptr restores the system clock). The caller keeps ownership.
void clock_set(Clock* clock);

// Installs a clock for the lifetime of a scope (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) { clock_set(&c); }
    ~ScopedClock() { clock_set(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

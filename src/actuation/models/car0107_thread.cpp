// Model 107's ESC thread: a thin loop around the state machine. Each pass
// steps the steering wheel's speed and ticks the ESC under the model mutex,
// then waits without it until an absolute deadline on the monotonic clock
// (20 ms on, 10 ms while braking), so a date set at boot neither holds the
// brake nor skips it. A wake-up ends the wait early: an operation that
// changed the record gets its tick at once.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "actuation/models/car0107.h"
#include "core/clock.h"
#include "core/mylog.h"

namespace {

constexpr int kTickMs = 20;
constexpr int kBrakeTickMs = 10;
constexpr int kWheelSpeedUpStep = 5;
constexpr int kWheelSpeedDownStep = 6;
constexpr int kWheelMaxDriveVal = 150;

bool spawn_std_thread(std::thread& out, void (*loop)()) {
    try {
        out = std::thread(loop);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::mutex s_esc_start_mutex;
bool s_esc_thread_started = false;  // guarded by s_esc_start_mutex
std::thread s_esc_thread;           // guarded by s_esc_start_mutex
std::atomic<car0107_spawn_fn> s_spawn{spawn_std_thread};
std::atomic<bool> s_esc_thread_run{false};

// Only the wait: the thread never holds the model mutex while it waits.
std::mutex s_esc_wake_mutex;
std::condition_variable s_esc_wake_cond;
bool s_esc_wake_pending = false;  // guarded by s_esc_wake_mutex

// The wheel's speed half: approaches its goal in steps and turns it into
// drive requests. The wheel's forward mode reverses at six tenths of its
// target and its backward mode drives forward: that is how the wheel is
// wired on this car.
void wheel_speed_step(car0107_state_t& m) {
    car0107_control_t& c = m.control;
    if (--c.speed_timeout <= 0) {
        c.current_speed = 0;
        car0107_esc_request(m, kEscNoDirection, 0);
        if (c.steering.hold_ticks <= 0) c.control_source = kCar0107SourceNone;
        return;
    }
    if (c.speed_mode != 1 && c.speed_mode != 2) {
        c.current_speed = std::max(c.current_speed - kWheelSpeedDownStep, 0);
        car0107_esc_request(m, kEscNoDirection, 0);
        return;
    }
    const int goal = c.speed_mode == 1 ? c.target_speed * 6 / 10 : c.target_speed;
    if (c.current_speed < goal) {
        c.current_speed += kWheelSpeedUpStep;
    } else if (c.current_speed > goal) {
        c.current_speed -= kWheelSpeedDownStep;
    }
    if (c.current_speed <= 0) {
        car0107_esc_request(m, kEscNoDirection, 0);
        return;
    }
    const int direction = c.speed_mode == 1 ? kEscDirReverse : kEscDirForward;
    car0107_esc_request(m, direction, std::min(c.current_speed * 100 / 160 + 50, kWheelMaxDriveVal));
}

// Until deadline_us, a wake-up or the end of the run, whichever is first.
// Spurious returns of the wait recompute the time left to the same deadline.
void wait_until(int64_t deadline_us) {
    Clock& clock = clock_get();
    std::unique_lock<std::mutex> lock(s_esc_wake_mutex);
    while (s_esc_thread_run.load() && !s_esc_wake_pending) {
        const int64_t left_us = deadline_us - clock.monotonic_us();
        if (left_us <= 0) break;
        clock.wait_us(lock, s_esc_wake_cond, left_us);
    }
    s_esc_wake_pending = false;
}

void car0107_esc_thread_main() {
    // Named so that it can be told apart in ps, top and /proc (its CPU use is watched).
    pthread_setname_np(pthread_self(), "esc0107");
    while (s_esc_thread_run.load()) {
        const int period_ms = car0107_esc_thread_pass();
        wait_until(clock_get().monotonic_us() + int64_t{period_ms} * 1000);
    }
}

// A stop that found the car going forward leaves a brake running. The
// thread would be gone before it ends, and pin 21 would keep the brake pulse
// after the agent exits; instead the brake and its neutral hold are let run
// to the end (140 ms, bounded here), so the ESC is left at neutral as after
// any other stop.
void finish_brake() {
    constexpr int64_t kPollUs = 10000;
    constexpr int kMaxPolls = 30;
    for (int i = 0; i < kMaxPolls; ++i) {
        int state;
        {
            car0107_guard m;
            state = m->esc.state;
        }
        if (state != kEscBrakeThenNeutral && state != kEscBrakeThenReverse && state != kEscNeutralUnlock) return;
        clock_get().sleep_us(kPollUs);
    }
}

}  // namespace

int car0107_esc_thread_pass() {
    car0107_guard m;
    if (m->control.control_source == kCar0107SourceWheel) wheel_speed_step(*m);
    car0107_esc_tick(*m);
    const int state = m->esc.state;
    return state == kEscBrakeThenNeutral || state == kEscBrakeThenReverse ? kBrakeTickMs : kTickMs;
}

void car0107_esc_thread_start() {
    std::lock_guard<std::mutex> lock(s_esc_start_mutex);
    if (s_esc_thread_started) return;
    {
        std::lock_guard<std::mutex> wake(s_esc_wake_mutex);
        s_esc_wake_pending = false;
    }
    s_esc_thread_run.store(true);
    if (!s_spawn.load()(s_esc_thread, car0107_esc_thread_main)) {
        s_esc_thread_run.store(false);
        my_zlog_error("car0107 esc thread create failed");
        return;
    }
    s_esc_thread_started = true;
    my_zlog_info("car0107 esc thread started (%dms tick, dedicated pthread)", kTickMs);
}

// A wake-up with no thread waiting costs one uncontended lock; the next
// thread clears it before its first pass.
void car0107_esc_thread_wake() {
    {
        std::lock_guard<std::mutex> lock(s_esc_wake_mutex);
        s_esc_wake_pending = true;
    }
    s_esc_wake_cond.notify_one();
}

void car0107_esc_thread_close() {
    std::lock_guard<std::mutex> lock(s_esc_start_mutex);
    if (!s_esc_thread_started) return;
    finish_brake();
    s_esc_thread_run.store(false);
    car0107_esc_thread_wake();
    if (s_esc_thread.joinable()) s_esc_thread.join();
    s_esc_thread_started = false;
    my_zlog_info("car0107 esc thread closed");
}

void car0107_esc_thread_set_spawn(car0107_spawn_fn spawn) {
    s_spawn.store(spawn != nullptr ? spawn : spawn_std_thread);
}

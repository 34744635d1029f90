// Model 102's pin-27 action: a timed sequence on soft-PWM pins 5 and 7 (a
// one-second start phase, then three half-second phases per request), run on
// its own one-thread pool so the message that asks for it returns at once.
// Requests closer than a second apart, or before the start phase ended, are
// ignored.
#include <atomic>
#include <memory>
#include <mutex>

#include "actuation/models/car0102.h"
#include "core/thread_pool.h"
#include "core/clock.h"
#include "core/mylog.h"
#include "core/time_util.h"
#include "platform/board_io.h"

namespace {


enum : int { kActionNotReady = 0, kActionReady = 1, kActionRequested = 2, kActionRunning = 3 };

constexpr int kActionStepMs = 10;
constexpr int kStartPhaseSteps = 100;  // 1 s
constexpr int kPhaseSteps = 50;        // 0.5 s each

struct pin27_context_t {
    std::mutex mutex;  // guards every field below but `stop`
    ThreadPoolPtr pool;  // null when the task is not running
    int state = kActionNotReady;
    bool ready = false;
    std::optional<int64_t> last_request_ms;  // monotonic ms; none before the first request
    // Read by the task between its 10 ms waits without taking the lock.
    std::atomic<bool> stop{false};
};

pin27_context_t s_pin27;

// Duties in percent of pins 5 (A) and 7 (B).
void action_write(int duty_a, int duty_b) {
    board().softPwmWrite(kCar0102ActionPinA, duty_a);
    board().softPwmWrite(kCar0102ActionPinB, duty_b);
}

// Waits steps x 10 ms; false when the stop flag cut the wait short.
bool action_hold(int steps) {
    for (int i = 0; i < steps; ++i) {
        if (s_pin27.stop) return false;
        delay_ms(kActionStepMs);
    }
    return !s_pin27.stop;
}

bool action_take_request() {
    std::lock_guard<std::mutex> lock(s_pin27.mutex);
    if (s_pin27.state != kActionRequested) return false;
    s_pin27.state = kActionRunning;
    return true;
}

void action_run_phases() {
    static constexpr int kPhases[][2] = {{0, 80}, {80, 0}, {80, 80}};
    for (const auto& phase : kPhases) {
        if (s_pin27.stop) break;
        action_write(phase[0], phase[1]);
        if (!action_hold(kPhaseSteps)) break;
    }
    action_write(0, 0);
    std::lock_guard<std::mutex> lock(s_pin27.mutex);
    if (!s_pin27.stop && s_pin27.state == kActionRunning) s_pin27.state = kActionReady;
}

// Runs on the pool thread for as long as the action is open.
void action_task(void* /*arg*/) {
    action_write(80, 0);
    action_hold(kStartPhaseSteps);
    action_write(0, 0);
    {
        std::lock_guard<std::mutex> lock(s_pin27.mutex);
        if (s_pin27.stop) return;  // closed during the start phase: never ready
        s_pin27.ready = true;
        if (s_pin27.state == kActionNotReady) s_pin27.state = kActionReady;
    }
    while (!s_pin27.stop) {
        if (action_take_request()) action_run_phases();
        delay_ms(kActionStepMs);
    }
}

// Caller holds the context lock. True when the task runs (or already ran).
bool action_open_locked() {
    if (s_pin27.pool) return true;
    ThreadPoolPtr pool(thread_pool_init(1, 1));
    if (!pool) {
        my_zlog_error("car0102 pin27 thread_pool_init failed");
        return false;
    }
    s_pin27.stop = false;
    if (thread_pool_add_task(pool.get(), action_task, nullptr) != 0) {
        my_zlog_error("car0102 pin27 thread_pool_add_task failed");
        return false;
    }
    s_pin27.pool = std::move(pool);
    my_zlog_info("car0102 pin27 thread pool opened");
    return true;
}

}  // namespace

bool car0102_pin27_request_allowed(const car0102_pin27_view_t& context, int64_t now_ms) {
    if (context.stopping || !context.ready || context.state != kActionReady) return false;
    return !context.last_request_ms || now_ms - *context.last_request_ms > 999;
}

void car0102_pin27_startup() {
    std::lock_guard<std::mutex> lock(s_pin27.mutex);
    if (!action_open_locked()) my_zlog_error("car0102 pin27 startup failed");
}

void car0102_pin27_stop_control(int id, int pin, int value) {
    if (id != kCar0102Id || pin != kCar0102ActionPin || value == 0) return;
    // The monotonic clock: a wall-clock step (the network setting the date
    // after boot) must neither block requests for hours nor let two through.
    const int64_t now_ms = clock_get().monotonic_us() / 1000;
    std::lock_guard<std::mutex> lock(s_pin27.mutex);
    const car0102_pin27_view_t view{s_pin27.stop, s_pin27.ready, s_pin27.state, s_pin27.last_request_ms};
    if (!car0102_pin27_request_allowed(view, now_ms)) return;
    s_pin27.state = kActionRequested;
    s_pin27.last_request_ms = now_ms;
    if (s_pin27.pool) return;
    if (!action_open_locked()) {
        my_zlog_error("car0102 pin27 startup failed");
        s_pin27.state = kActionNotReady;
        s_pin27.ready = false;
        s_pin27.last_request_ms.reset();
    }
}

void car0102_pin27_thread_close() {
    ThreadPoolPtr pool;
    {
        std::lock_guard<std::mutex> lock(s_pin27.mutex);
        s_pin27.stop = true;
        pool = std::move(s_pin27.pool);
        s_pin27.state = kActionNotReady;
        s_pin27.ready = false;
        s_pin27.last_request_ms.reset();
    }
    action_write(0, 0);
    // Joins the task outside the lock (it takes the lock itself); it sees the
    // stop flag within one 10 ms step and leaves pins 5 and 7 at 0.
    pool.reset();
    my_zlog_info("car0102 pin27 thread pool closed");
}

// Model 107's idle monitor. A hobby ESC left at neutral for long goes to
// sleep and then ignores the first commands; after five minutes without any
// control the monitor exercises it with a short reverse, neutral, forward and
// brake. It runs on a one-thread pool, checks every 10 s, and gives way as
// soon as a command takes control. Its waits end at once when it is closed.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "actuation/actuation.h"
#include "actuation/hardware_pwm.h"
#include "actuation/models/car0107.h"
#include "core/clock.h"
#include "core/mylog.h"
#include "core/thread_pool.h"
#include "platform/board_io.h"

namespace {

constexpr int64_t kCheckPeriodMs = 10000;
constexpr int kIdleMinutes = 5;
constexpr int64_t kIdleMs = int64_t{kIdleMinutes} * 60 * 1000;

struct idle_context_t {
    std::mutex mutex;              // guards pool and task_started; pairs with `wake`
    std::condition_variable wake;  // cuts the monitor's waits short; tells startup the task runs
    ThreadPoolPtr pool;            // null while the monitor is closed
    bool task_started = false;
    std::atomic<bool> stop{false};  // a close is under way; set under `mutex`, so no waiter misses it
};

idle_context_t s_idle_ctx;

// Waits through the clock; false as soon as the monitor is being closed.
bool idle_wait_ms(int64_t ms) {
    Clock& clock = clock_get();
    const int64_t deadline_us = clock.monotonic_us() + ms * 1000;
    std::unique_lock<std::mutex> lock(s_idle_ctx.mutex);
    for (;;) {
        if (s_idle_ctx.stop.load()) return false;
        const int64_t left_us = deadline_us - clock.monotonic_us();
        if (left_us <= 0) return true;
        clock.wait_us(lock, s_idle_ctx.wake, left_us);
    }
}

void monitor_task(void* /*arg*/) {
    my_zlog_info("car0107 idle monitor task start");
    {
        std::lock_guard<std::mutex> lock(s_idle_ctx.mutex);
        s_idle_ctx.task_started = true;
    }
    s_idle_ctx.wake.notify_all();
    while (!s_idle_ctx.stop.load() && g_device_type.load() == kCar0107Id) {
        if (idle_wait_ms(kCheckPeriodMs)) car0107_idle_check();
    }
    my_zlog_info("car0107 idle monitor task exit");
}

// ---- the wake-up manoeuvre: one row per phase

void set_drive(esc_record_t& e, int state, int direction, int pulse_us) {
    e.state = state;
    e.driving = state == kEscNeutral ? 0 : 1;
    if (direction != kEscNoDirection) e.direction = direction;
    e.output_us = e.target_us = pulse_us;
    car0107_esc_write_us(pulse_us);
}

void reverse_phase(car0107_state_t& m) {
    m.control.control_source = kCar0107SourceNone;
    m.control.steering.target_angle = m.control.steering.current_angle = kWheelCentreAngle;
    board().pwmWrite(kSteeringPin, kNeutralCounts);
    set_drive(m.esc, kEscReverse, kEscDirReverse, kEscReverseStartUs);
    m.esc.last_direction = kEscDirReverse;
}
void neutral_phase(car0107_state_t& m) { set_drive(m.esc, kEscNeutral, kEscNoDirection, kEscNeutralUs); }
void forward_phase(car0107_state_t& m) { set_drive(m.esc, kEscForward, kEscDirForward, kEscForwardStartUs); }
void brake_phase(car0107_state_t& m) { car0107_esc_begin_forward_brake(m); }

struct maneuver_phase_t {
    const char* yields;  // where the manoeuvre gives way if control was taken; null: never
    void (*apply)(car0107_state_t& m);
    const char* what;  // how the log line names the phase; null: no line
    int log_pulse_us;
    int log_ms;
    int64_t hold_ms;
};

// clang-format off
const maneuver_phase_t kManeuver[] = {
    // yields          apply          log as           pulse               ms   hold ms
    {nullptr,          reverse_phase, "reverse",       kEscReverseStartUs, 600, 600},
    {"at neutral",     neutral_phase, nullptr,         0,                  0,   150},
    {"before forward", forward_phase, "forward",       kEscForwardStartUs, 600, 600},
    // The brake then completes through the ESC thread's ticks.
    {"before brake",   brake_phase,   "forward brake", kEscBrakeUs,        100, 250},
};
// clang-format on

// The monitor is closing mid-manoeuvre: nothing will tick the ESC any more,
// so the throttle is left at rest rather than in a drive phase.
void rest_throttle() {
    {
        car0107_guard m;
        if (car0107_esc_moving_forward(*m)) {
            car0107_esc_begin_forward_brake(*m);
        } else {
            car0107_esc_neutral_now(*m);
        }
    }
    car0107_esc_thread_wake();
}

}  // namespace

void car0107_idle_wakeup_maneuver() {
    car0107_esc_thread_start();
    for (const maneuver_phase_t& phase : kManeuver) {
        {
            car0107_guard m;
            if (phase.yields != nullptr && m->control.control_source != kCar0107SourceNone) {
                my_zlog_info("car0107 idle maneuver: yield %s (control taken)", phase.yields);
                return;
            }
            phase.apply(*m);
        }
        car0107_esc_thread_wake();
        if (phase.what != nullptr) {
            my_zlog_info("car0107 idle maneuver: %s %dus for %dms", phase.what, phase.log_pulse_us, phase.log_ms);
        }
        if (!idle_wait_ms(phase.hold_ms)) {
            rest_throttle();
            return;
        }
    }
}

void car0107_idle_check() {
    const int64_t now_ms = car0107_now_ms();
    {
        car0107_guard m;
        const int64_t last_ms = m->control.last_control_ms;
        if (last_ms <= 0 || now_ms - last_ms < kIdleMs || car0107_esc_active(*m)) return;
    }
    my_zlog_info("car0107 idle %dmin: wakeup maneuver (reverse->forward->brake)", kIdleMinutes);
    car0107_idle_wakeup_maneuver();
    car0107_notify_control_activity();
}

void car0107_idle_startup() {
    {
        std::unique_lock<std::mutex> lock(s_idle_ctx.mutex);
        if (!s_idle_ctx.pool) {
            ThreadPoolPtr pool(thread_pool_init(1, 1));
            if (!pool) {
                my_zlog_error("car0107 idle thread pool init failed");
                return;
            }
            my_zlog_info("car0107 idle monitor thread pool opened");
            s_idle_ctx.task_started = false;
            if (thread_pool_add_task(pool.get(), monitor_task, nullptr) != 0) {
                my_zlog_error("car0107 idle monitor task submit failed");
                return;  // the pool goes with `pool`; a later startup tries again
            }
            s_idle_ctx.pool = std::move(pool);
            // Its first line comes before ours, whatever the scheduler does.
            s_idle_ctx.wake.wait(lock, [] { return s_idle_ctx.task_started; });
        }
    }
    car0107_notify_control_activity();
    my_zlog_info("car0107 idle monitor enabled: wakeup maneuver every %dmin when idle", kIdleMinutes);
}

void car0107_idle_thread_close() {
    ThreadPoolPtr pool;
    {
        std::lock_guard<std::mutex> lock(s_idle_ctx.mutex);
        s_idle_ctx.stop.store(true);
        pool = std::move(s_idle_ctx.pool);
    }
    s_idle_ctx.wake.notify_all();
    pool.reset();  // joins the task, which ends at its next check
    // The flag only means "closing": a manoeuvre run later from elsewhere
    // waits its phases out.
    s_idle_ctx.stop.store(false);
    car0107_esc_thread_close();
    my_zlog_info("car0107 idle monitor and ESC threads closed");
}

void car0107_notify_control_activity() {
    car0107_guard m;
    m->control.last_control_ms = car0107_now_ms();
}

int64_t car0107_last_control_ms() {
    car0107_guard m;
    return m->control.last_control_ms;
}

bool car0107_esc_is_active() {
    car0107_guard m;
    return car0107_esc_active(*m);
}

// Model 102, the small car. Pin 21 drives the motor (with pin 26 as its
// direction: high is forward, where a lower count is faster) and pin 2 the
// steering servo. Two sources steer it: drive messages act at once, while the
// steering wheel only sets targets that the 25 ms tick approaches gradually
// and lets go of when the wheel falls silent. A drive message always wins.
// The pin-27 action is a timed sequence on soft-PWM pins 5 and 7, run by its
// own one-thread pool so the request returns at once.
#include "actuation/car0102.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "actuation/servo.h"
#include "core/thread_pool.h"
#include "core/time_util.h"
#include "logger/mylog.h"
#include "platform/board_io.h"

namespace {

constexpr int kModelId = 102;
constexpr int kMotorPin = 21;
constexpr int kSteeringPin = 2;
constexpr int kDirectionPin = 26;
constexpr int kActionPin = 27;
constexpr int kNeutralCounts = 75;
constexpr int kCentreAngle = 90;

// Who is moving the car.
enum : int { kSourceNone = 0, kSourceDrive = 1, kSourceWheel = 2 };
enum : int { kSpeedStopped = 0, kSpeedForward = 1, kSpeedBackward = 2 };

// The wheel keeps control for 5 s and a steering command for 1.5 s (25 ms ticks).
constexpr int kWheelHoldTicks = 200;
constexpr int kSteeringCommandTicks = 60;

// Steering-wheel state. Every field, both angles included, is guarded by
// s_car0102_mutex: message threads, the steering tick and the silence stop
// all change it together with the pin 2/21 writes.
struct steering_wheel_t {
    int control_source = kSourceNone;
    int target_speed = 0;
    int current_speed = 0;
    int speed_mode = kSpeedStopped;
    int steering_mode = 0;           // 0 centre, 3 left, 4 right
    int steering_command_ticks = 0;  // until a steering command falls back to centre
    int speed_ticks = 0;             // until the motor stops without wheel messages
    int steering_ticks = 0;          // until the wheel lets go of the steering
    int target_angle = kCentreAngle;
    int current_angle = kCentreAngle;
};

std::mutex s_car0102_mutex;
steering_wheel_t s_wheel;

// One row of a drive-message table: vals up to max_val give counts.
struct speed_row_t {
    int max_val;
    int counts;
};

// Forward with pin 26 high (val 0 is handled apart as a full stop).
constexpr speed_row_t kForwardRows[] = {
    {49, 1000}, {60, 450}, {70, 400}, {90, 350}, {110, 300}, {130, 250},
    {150, 200}, {160, 150}, {170, 100}, {190, 50}, {200, 0},
};
constexpr speed_row_t kBackwardRows[] = {
    {49, 0},    {110, 300}, {120, 325}, {130, 350}, {140, 375},
    {160, 400}, {170, 425}, {180, 450}, {190, 475}, {200, 600},
};

// Counts for val, or -1 above the table (the motor is then left as it is).
template <size_t N>
int speed_counts(const speed_row_t (&rows)[N], int val) {
    for (const speed_row_t& row : rows) {
        if (val <= row.max_val) return row.counts;
    }
    return -1;
}

void direction(int level) { device_gpio_control(kModelId, kDirectionPin, level); }

void motor_stop() {
    direction(0);
    board().pwmWrite(kMotorPin, 0);
}

// Drive-message steering: dead band, a proportional band, then full lock.
int steering_counts(int mode, int val) {
    if (val <= 44) return kNeutralCounts;
    if (mode == 3) return val <= 69 ? servo_angle_counts(val + 57) : 100;
    return val <= 69 ? servo_angle_counts(123 - val) : 50;
}

void drive_forward(int val) {
    direction(1);
    if (val == 0) {
        motor_stop();
        return;
    }
    const int counts = speed_counts(kForwardRows, val);
    if (counts >= 0) board().pwmWrite(kMotorPin, counts);
}

void drive_backward(int val) {
    direction(0);
    const int counts = speed_counts(kBackwardRows, val);
    if (counts >= 0) board().pwmWrite(kMotorPin, counts);
}

// Wheel speed below the dead band stops the motor at once instead of ramping.
void wheel_speed(steering_wheel_t& w, int mode, int val) {
    w.speed_mode = mode;
    if (val <= 49) {
        w.target_speed = 0;
        w.current_speed = 0;
        w.speed_mode = kSpeedStopped;
        motor_stop();
    } else if (mode == kSpeedForward) {
        w.target_speed = val <= 200 ? val - 40 : 160;
    } else {
        w.target_speed = val <= 200 ? ((val - 40) * 3) >> 2 : 80;
    }
}

void wheel_steering(steering_wheel_t& w, int mode, int val) {
    if (val == 0) {
        w.target_angle = kCentreAngle;
        w.current_angle = kCentreAngle;
        w.steering_mode = 0;
        w.steering_command_ticks = 0;
        board().pwmWrite(kSteeringPin, kNeutralCounts);
        return;
    }
    w.target_angle = std::clamp(val, 0, 180);
    w.steering_mode = mode;
    w.steering_command_ticks = kSteeringCommandTicks;
}

// Speeds up in steps of 5 and slows down in steps of 6 (no clamping at the goal).
void step_speed(int& current, int goal) {
    if (current < goal) {
        current += 5;
    } else if (current > goal) {
        current -= 6;
    }
}

void smooth_speed(steering_wheel_t& w) {
    if (w.speed_mode == kSpeedForward || w.speed_mode == kSpeedBackward) {
        const bool forward = w.speed_mode == kSpeedForward;
        step_speed(w.current_speed, forward ? w.target_speed : w.target_speed * 6 / 10);
        if (w.current_speed <= 0) {
            motor_stop();
        } else if (forward) {
            direction(1);
            board().pwmWrite(kMotorPin, 1000 - 5 * w.current_speed);
        } else {
            direction(0);
            board().pwmWrite(kMotorPin, (w.current_speed + 50) * 2);
        }
        return;
    }
    w.current_speed = std::max(w.current_speed - 6, 0);
    if (w.current_speed == 0) motor_stop();
}

void smooth_steering(steering_wheel_t& w) {
    if (--w.steering_ticks <= 0) {
        w.target_angle = kCentreAngle;
        w.steering_mode = 0;
        if (w.speed_ticks <= 0) w.control_source = kSourceNone;
        return;
    }
    int goal = kCentreAngle;
    int step = 90;
    if (w.steering_command_ticks <= 0 || --w.steering_command_ticks == 0) {
        w.target_angle = kCentreAngle;
        w.steering_mode = 0;
    } else if (w.steering_mode == 3 || w.steering_mode == 4) {
        // Full wheel lock is 37 degrees either side of centre.
        const int offset = 37 * w.target_angle / 180;
        goal = w.steering_mode == 3 ? kCentreAngle + offset : kCentreAngle - offset;
        step = 60;
    }
    w.current_angle = std::clamp(goal, w.current_angle - step, w.current_angle + step);
    board().pwmWrite(kSteeringPin, servo_angle_counts(w.current_angle));
}

}  // namespace

void car0102_speed_change(const drive_command_t* command) {
    if (command == nullptr) return;
    std::lock_guard<std::mutex> lock(s_car0102_mutex);
    s_wheel.control_source = kSourceDrive;
    s_wheel.current_speed = 0;
    s_wheel.speed_ticks = 0;
    s_wheel.steering_ticks = 0;
    switch (command->mode) {
        case 1: drive_forward(command->val); break;
        case 2: drive_backward(command->val); break;
        case 3:
        case 4: board().pwmWrite(kSteeringPin, steering_counts(command->mode, command->val)); break;
        default: break;
    }
}

void car0102_control_steering_change_process(const drive_command_t* command) {
    if (command == nullptr) return;
    std::lock_guard<std::mutex> lock(s_car0102_mutex);
    s_wheel.control_source = kSourceWheel;
    s_wheel.speed_ticks = kWheelHoldTicks;
    s_wheel.steering_ticks = kWheelHoldTicks;
    if (command->mode == 1 || command->mode == 2) {
        wheel_speed(s_wheel, command->mode, command->val);
    } else if (command->mode == 3 || command->mode == 4) {
        wheel_steering(s_wheel, command->mode, command->val);
    }
}

void car0102_steering_smooth_all() {
    std::lock_guard<std::mutex> lock(s_car0102_mutex);
    steering_wheel_t& w = s_wheel;
    if (w.control_source != kSourceWheel) return;
    if (--w.speed_ticks <= 0) {
        w.current_speed = 0;
        motor_stop();
        if (w.steering_ticks <= 0) {
            w.control_source = kSourceNone;
            return;
        }
    } else {
        smooth_speed(w);
    }
    smooth_steering(w);
}

void car0102_speed_stop() {
    std::lock_guard<std::mutex> lock(s_car0102_mutex);
    s_wheel = steering_wheel_t{};
    board().pwmWrite(kMotorPin, 0);
    board().pwmWrite(kSteeringPin, kNeutralCounts);
}

void car0102_pin_value(int pin, int value) {
    if (pin == 0 || !actuation_is_output_pin(pin)) return;
    if (pin == kActionPin) {
        // Pin 27 is not a level here: any non-zero value asks for the action.
        if (value != 0) car0102_pin27_stop_control(kModelId, pin, value);
        return;
    }
    if (value == 0 || value == 1) board().digitalWrite(pin, value);
}

namespace {

// wiringPi numbers of this board stay well below this; the registries are
// walked by asking for each number in ascending order, as they were filled.
constexpr int kPinNumberLimit = 64;

// Pins 5 and 7 belong to the pin-27 action; 16, 20 and 22 keep their level.
bool default_leaves(int pin) { return pin == 5 || pin == 7 || pin == 16 || pin == 20 || pin == 22; }

}  // namespace

void car0102_pin_all_default() {
    for (int pin = 0; pin < kPinNumberLimit; ++pin) {
        if (actuation_is_output_pin(pin) && !default_leaves(pin)) board().digitalWrite(pin, 0);
    }
}

void car0102_pwm_all_default() {
    for (int pin = 0; pin < kPinNumberLimit; ++pin) {
        if (actuation_is_pwm_pin(pin) && pin != 5 && pin != 7) board().softPwmWrite(pin, 0);
    }
}

// ---------------------------------------------------------------------------
// Pin-27 action.

namespace {

enum : int { kActionNotReady = 0, kActionReady = 1, kActionRequested = 2, kActionRunning = 3 };

constexpr int kActionStepMs = 10;
constexpr int kStartPhaseSteps = 100;  // 1 s
constexpr int kPhaseSteps = 50;        // 0.5 s each

struct PoolDeleter {
    void operator()(thread_pool_t* pool) const { thread_pool_destroy(pool); }
};
using PoolPtr = std::unique_ptr<thread_pool_t, PoolDeleter>;

struct pin27_context_t {
    std::mutex mutex;  // guards every field below but `stop`
    PoolPtr pool;      // null when the task is not running
    int state = kActionNotReady;
    bool ready = false;
    int64_t last_request_ms = 0;
    // Read by the task between its 10 ms waits without taking the lock.
    std::atomic<bool> stop{false};
};

pin27_context_t s_pin27;

void action_write(int duty5, int duty7) {
    board().softPwmWrite(5, duty5);
    board().softPwmWrite(7, duty7);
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
    PoolPtr pool(thread_pool_init(1, 1));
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
    return context.last_request_ms == 0 || now_ms - context.last_request_ms > 999;
}

void car0102_pin27_startup() {
    std::lock_guard<std::mutex> lock(s_pin27.mutex);
    if (!action_open_locked()) my_zlog_error("car0102 pin27 startup failed");
}

void car0102_pin27_stop_control(int id, int pin, int value) {
    if (id != kModelId || pin != kActionPin || value == 0) return;
    const int64_t now_ms = get_current_time_millis();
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
        s_pin27.last_request_ms = 0;
    }
}

void car0102_pin27_thread_close() {
    PoolPtr pool;
    {
        std::lock_guard<std::mutex> lock(s_pin27.mutex);
        s_pin27.stop = true;
        pool = std::move(s_pin27.pool);
        s_pin27.state = kActionNotReady;
        s_pin27.ready = false;
        s_pin27.last_request_ms = 0;
    }
    action_write(0, 0);
    // Joins the task outside the lock (it takes the lock itself); it sees the
    // stop flag within one 10 ms step and leaves pins 5 and 7 at 0.
    pool.reset();
    my_zlog_info("car0102 pin27 thread pool closed");
}

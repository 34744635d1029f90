// Model 102, the small car. Pin 21 drives the motor (with pin 26 as its
// direction: high is forward, where a lower count is faster) and pin 2 the
// steering servo. Two sources steer it: drive messages act at once, while the
// steering wheel only sets targets that the 25 ms tick approaches gradually
// and lets go of when the wheel falls silent. A drive message always wins.
// The pin-27 action lives in car0102_pin27.cpp.
#include "actuation/models/car0102.h"

#include <algorithm>
#include <mutex>

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/car_pins.h"
#include "actuation/models/steering_wheel.h"
#include "actuation/pin_ops.h"
#include "actuation/servo.h"
#include "platform/board_io.h"

namespace {

constexpr int kMotorPin = kThrottlePin;
constexpr int kDirectionPin = 26;  // high: forward
constexpr int kSteeringDeadBand = 44;  // drive-message steering values up to here centre

// The action's soft-PWM pins, the model's only ones; they keep their duty
// through a stop because the pin-27 task owns them.
constexpr int kActionPins[] = {kCar0102ActionPinA, kCar0102ActionPinB};

// Who is moving the car.
enum : int { kSourceNone = 0, kSourceDrive = 1, kSourceWheel = 2 };
enum : int { kSpeedStopped = 0, kSpeedForward = 1, kSpeedBackward = 2 };

// Steering-wheel state. Every field, both angles included, is guarded by
// s_car0102_mutex: message threads, the steering tick and the silence stop
// all change it together with the pin 2/21 writes.
struct steering_wheel_t {
    int control_source = kSourceNone;
    int target_speed = 0;
    int current_speed = 0;
    int speed_mode = kSpeedStopped;
    int speed_ticks = 0;  // until the motor stops without wheel messages
    wheel_steering_t steering;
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

void direction(int level) { device_gpio_control(kCar0102Id, kDirectionPin, level); }

void motor_stop() {
    direction(0);
    board().pwmWrite(kMotorPin, 0);
}

// Drive-message steering: dead band, a proportional band, then full lock.
int steering_counts(int mode, int val) {
    if (val <= kSteeringDeadBand) return kNeutralCounts;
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

void car0102_speed_change(const drive_command_t* command) {
    if (command == nullptr) return;
    std::lock_guard<std::mutex> lock(s_car0102_mutex);
    s_wheel.control_source = kSourceDrive;
    s_wheel.current_speed = 0;
    s_wheel.speed_ticks = 0;
    s_wheel.steering.hold_ticks = 0;
    switch (command->mode) {
        case 1: drive_forward(command->val); break;
        case 2: drive_backward(command->val); break;
        case 3:
        case 4: board().pwmWrite(kSteeringPin, steering_counts(command->mode, command->val)); break;
        default: break;
    }
}

}  // namespace

void car0102_control_steering_change_process(const drive_command_t* command) {
    if (command == nullptr) return;
    std::lock_guard<std::mutex> lock(s_car0102_mutex);
    s_wheel.control_source = kSourceWheel;
    s_wheel.speed_ticks = kWheelHoldTicks;
    s_wheel.steering.hold_ticks = kWheelHoldTicks;
    if (command->mode == 1 || command->mode == 2) {
        wheel_speed(s_wheel, command->mode, command->val);
    } else if (command->mode == 3 || command->mode == 4) {
        wheel_steering_command(s_wheel.steering, command->mode, command->val);
    }
}

void car0102_steering_smooth_all() {
    std::lock_guard<std::mutex> lock(s_car0102_mutex);
    steering_wheel_t& w = s_wheel;
    if (w.control_source != kSourceWheel) return;
    if (--w.speed_ticks <= 0) {
        w.current_speed = 0;
        motor_stop();
        if (w.steering.hold_ticks <= 0) {
            w.control_source = kSourceNone;
            return;
        }
    } else {
        smooth_speed(w);
    }
    if (!wheel_steering_tick(w.steering) && w.speed_ticks <= 0) w.control_source = kSourceNone;
}

void car0102_speed_stop() {
    std::lock_guard<std::mutex> lock(s_car0102_mutex);
    s_wheel = steering_wheel_t{};
    board().pwmWrite(kMotorPin, 0);
    board().pwmWrite(kSteeringPin, kNeutralCounts);
}

namespace {

void car0102_pin_value(int pin, int value) {
    if (pin == 0 || !actuation_is_output_pin(pin)) return;
    if (pin == kCar0102ActionPin) {
        // Pin 27 is not a level here: any non-zero value asks for the action.
        if (value != kPinOff) car0102_pin27_stop_control(kCar0102Id, pin, value);
        return;
    }
    if (value == kPinOff || value == kPinOn) board().digitalWrite(pin, value);
}

// Pins 5 and 7 belong to the pin-27 action; 16, 20 and 22 keep their level.
void car0102_pin_all_default() { actuation_outputs_low_except(kStopKeepOutputs, kActionPins); }

void car0102_pwm_all_default() { actuation_soft_pwm_off_except(kActionPins); }

// Wheel state back to rest without touching the pins.
void car0102_clear_state() {
    std::lock_guard<std::mutex> lock(s_car0102_mutex);
    s_wheel = steering_wheel_t{};
}

}  // namespace

extern constinit const model_t k_car0102_model = {
    .code = "0102",
    .id = kCar0102Id,
    .registry_index = 2,
    .selection_log = "使用小车，型号",
    .display_name = "遥控小车",
    .name = "car0102",
    .category = kCategoryCar,
    .output_pins = kCarOutputs,
    .pwm_pins = kActionPins,
    .setup = physics_pwm_init,
    .start = car0102_speed_stop,
    .after_select = car0102_pin27_startup,
    .drive = car0102_speed_change,
    .pin_value = car0102_pin_value,
    .pwm_value = public_pwm_value,
    .steering_change = car0102_control_steering_change_process,
    .steering_tick = car0102_steering_smooth_all,
    .stop = car0102_speed_stop,
    .pin_default = car0102_pin_all_default,
    .pwm_default = car0102_pwm_all_default,
    .close = car0102_pin27_thread_close,
    .clear_state = car0102_clear_state,
};

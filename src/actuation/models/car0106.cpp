// Model 106, the twin-motor racer: drive motor on soft-PWM pins 7 (forward)
// and 5 (backward), steering motor on soft-PWM pins 24 and 26 assisted by the
// steering servo on hardware-PWM pin 2. A motor pin is enabled digitally and
// then given its duty; it is switched off duty first.
#include <algorithm>

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/cars.h"
#include "actuation/pin_ops.h"
#include "platform/board_io.h"

namespace {

constexpr int kForwardPin = 7;
constexpr int kBackwardPin = 5;
constexpr int kLeftPin = 24;
constexpr int kRightPin = 26;
constexpr int kServoPin = kSteeringPin;
constexpr int kSteeringDuty = 60;  // percent

// Every motor pin is software PWM; the model has no plain outputs.
constexpr int kSoftPwmPins[] = {kBackwardPin, kForwardPin, kLeftPin, kRightPin};

void motor_off(int pin) {
    board().softPwmWrite(pin, 0);
    board().digitalWrite(pin, kPinOff);
}

void motor_on(int pin, int duty) {
    board().digitalWrite(pin, kPinOn);
    board().softPwmWrite(pin, duty);
}

// Duty from 20 % at val 51 rising linearly to 60 % at val 200.
int drive_duty(int val) { return val >= 200 ? 60 : 20 + (val - 51) * 40 / 149; }

void drive_stop() {
    motor_off(kForwardPin);
    motor_off(kBackwardPin);
}

void drive_forward(int val) {
    if (val <= 50) return drive_stop();
    motor_on(kForwardPin, drive_duty(val));
    motor_off(kBackwardPin);
}

void drive_backward(int val) {
    if (val <= 50) return drive_stop();
    motor_off(kForwardPin);
    motor_on(kBackwardPin, drive_duty(val));
}

void steer_centre() {
    motor_off(kLeftPin);
    motor_off(kRightPin);
    board().pwmWrite(kServoPin, kNeutralCounts);
}

}  // namespace

int car0106_servo_counts(int angle) {
    const float pulse_ms = static_cast<float>(angle) * 0.011111111f + 0.5f;
    return static_cast<int>(pulse_ms / 20.0f * 1000.0f);
}

namespace {

// Setup: hardware PWM on the servo pin only (pin 21 stays untouched), centred.
void car0106_pwm_init_empty() {
    hardware_pwm_setup(kServoPin);
    board().pwmWrite(kServoPin, kNeutralCounts);
}

void car0106_control_change(const drive_command_t* command) {
    if (command == nullptr) return;
    const int v = command->val;
    const int turn = std::min(v, 62);  // the servo's mechanical limit
    switch (command->mode) {
        case 1: drive_forward(v); break;
        case 2: drive_backward(v); break;
        case 3:
            if (v <= 41) return steer_centre();
            motor_on(kLeftPin, kSteeringDuty);
            motor_off(kRightPin);
            board().pwmWrite(kServoPin, car0106_servo_counts(2 * turn + 6));
            break;
        case 4:
            if (v <= 41) return steer_centre();
            motor_off(kLeftPin);
            motor_on(kRightPin, kSteeringDuty);
            board().pwmWrite(kServoPin, car0106_servo_counts(90 - 2 * (turn - 42)));
            break;
        default: break;
    }
}

void car0106_stop() {
    motor_off(kForwardPin);
    motor_off(kBackwardPin);
    motor_off(kLeftPin);
    motor_off(kRightPin);
    board().pwmWrite(kServoPin, kNeutralCounts);
}

}  // namespace

extern constinit const model_t k_car0106_model = {
    .code = "0106",
    .id = 106,
    .registry_index = 6,
    .selection_log = "使用F1赛车（双电机大板），型号",
    .display_name = "F1赛车",
    .name = "car0106",
    .category = kCategoryCar,
    .pwm_pins = kSoftPwmPins,
    .setup = car0106_pwm_init_empty,
    .start = car0106_stop,
    .drive = car0106_control_change,
    .pin_value = public_pin_value,
    .pwm_value = public_pwm_value,
    .stop = car0106_stop,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
};

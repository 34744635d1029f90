// Model 101, the large car: throttle servo/ESC on pin 21, steering servo on
// pin 2, both hardware PWM. Lower throttle counts drive forward.
#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/car_pins.h"
#include "actuation/models/cars.h"
#include "actuation/pin_ops.h"
#include "actuation/servo.h"
#include "platform/board_io.h"

namespace {

static const throttle_row_t kForward = {/*n1*/ 70, /*n2*/ 69, /*t*/ 70, /*base*/ 69, /*direction*/ -1, /*end*/ 55};
static const throttle_row_t kBackward = {/*n1*/ 78, /*n2*/ 79, /*t*/ 70, /*base*/ 79, /*direction*/ +1, /*end*/ 95};

// Below 45 the wheel stays centred; from 70 on the turn is at its stop.
constexpr int kSteeringDeadBand = 44;
constexpr int kSteeringFullLock = 70;
constexpr int kLeftStopCounts = 100;
constexpr int kRightStopCounts = 44;

void car0101_control_change(const drive_command_t* command) {
    if (command == nullptr) return;
    switch (command->mode) {
        case 1: board().pwmWrite(kThrottlePin, stepped_throttle(kForward, command->val)); break;
        case 2: board().pwmWrite(kThrottlePin, stepped_throttle(kBackward, command->val)); break;
        case 3:
        case 4: board().pwmWrite(kSteeringPin, car0101_steering_counts(command->mode, command->val)); break;
        default: break;
    }
}

}  // namespace

int car0101_steering_counts(int mode, int val) {
    if (val <= kSteeringDeadBand) return kNeutralCounts;
    if (mode == 3) return val < kSteeringFullLock ? servo_angle_counts(val + 65) : kLeftStopCounts;
    return val < kSteeringFullLock ? servo_angle_counts(120 - val) : kRightStopCounts;
}

extern constinit const model_t k_car0101_model = {
    .code = "0101",
    .id = 101,
    .registry_index = 1,
    .selection_log = "使用大车，型号",
    .display_name = "遥控大车",
    .name = "car0101",
    .category = kCategoryCar,
    .output_pins = kCarOutputs,
    .setup = physics_pwm_init,
    .start = hardware_pwm_neutral,
    .drive = car0101_control_change,
    .pin_value = public_pin_value,
    .pwm_value = public_pwm_value,
    .stop = hardware_pwm_neutral,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
};

// Model 104, the bulldozer: throttle on pin 21 and a steering servo with
// fixed left/right positions on pin 2. Its blade outputs 24 and 26 are wired
// the other way round from the App's pin numbers.
#include <climits>

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/car_pins.h"
#include "actuation/pin_ops.h"
#include "actuation/servo.h"
#include "platform/board_io.h"

namespace {

// The motor only starts above the stepped table's dead band; the offset moves
// the App's low values into the moving range.
constexpr int kThrottleOffset = 10;

static const throttle_row_t kForward = {/*n1*/ 65, /*n2*/ 63, /*t*/ 70, /*base*/ 63, /*direction*/ -1, /*end*/ 55};
static const throttle_row_t kBackward = {/*n1*/ 85, /*n2*/ 87, /*t*/ 70, /*base*/ 87, /*direction*/ +1, /*end*/ 95};

// Fixed steering positions, hardware-PWM counts.
constexpr int kLeftCounts = 60;
constexpr int kRightCounts = 90;

// The blade outputs the App calls 24 and 26 are each other's pin.
constexpr int kBladePinA = 24;
constexpr int kBladePinB = 26;

constexpr int kInputs[] = {11, 12, 14, 20};

int with_offset(int val) { return val > INT_MAX - kThrottleOffset ? INT_MAX : val + kThrottleOffset; }

void car0104_change(const drive_command_t* command) {
    if (command == nullptr) return;
    const int val = command->val;
    switch (command->mode) {
        case 1: board().pwmWrite(kThrottlePin, stepped_throttle(kForward, with_offset(val))); break;
        case 2: board().pwmWrite(kThrottlePin, stepped_throttle(kBackward, with_offset(val))); break;
        case 3: board().pwmWrite(kSteeringPin, val != 0 ? kLeftCounts : kNeutralCounts); break;
        case 4: board().pwmWrite(kSteeringPin, val != 0 ? kRightCounts : kNeutralCounts); break;
        default: break;
    }
}

void car0104_pin_value(int pin, int value) {
    if (pin == kBladePinA) {
        pin = kBladePinB;
    } else if (pin == kBladePinB) {
        pin = kBladePinA;
    }
    public_pin_value(pin, value);
}

}  // namespace

// Rests with the large car's neutral pulse: throttle (21), then steering (2).
extern constinit const model_t k_car0104_model = {
    .code = "0104",
    .id = 104,
    .registry_index = 4,
    .selection_log = "使用推土机，使用型号",
    .display_name = "遥控推土机",
    .name = "car0104",
    .category = kCategoryCar,
    .output_pins = kMachineOutputs,
    .input_pins = kInputs,
    .setup = physics_pwm_init,
    .start = hardware_pwm_neutral,
    .drive = car0104_change,
    .pin_value = car0104_pin_value,
    .pwm_value = public_pwm_value,
    .stop = hardware_pwm_neutral,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
};

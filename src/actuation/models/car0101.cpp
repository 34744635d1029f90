// Model 101, the large car: throttle servo/ESC on pin 21, steering servo on
// pin 2, both hardware PWM. Lower throttle counts drive forward.
#include "actuation/models/cars.h"
#include "actuation/servo.h"
#include "platform/board_io.h"

namespace {

constexpr int kThrottlePin = 21;
constexpr int kSteeringPin = 2;

static const throttle_row_t kForward = {/*n1*/ 70, /*n2*/ 69, /*t*/ 70, /*base*/ 69, /*direction*/ -1, /*end*/ 55};
static const throttle_row_t kBackward = {/*n1*/ 78, /*n2*/ 79, /*t*/ 70, /*base*/ 79, /*direction*/ +1, /*end*/ 95};

// Below 45 the wheel stays centred; from 70 on the turn is at its stop.
int left_counts(int val) {
    if (val <= 44) return 75;
    if (val <= 69) return servo_angle_counts(val + 65);
    return 100;
}

int right_counts(int val) {
    if (val <= 44) return 75;
    if (val <= 69) return servo_angle_counts(120 - val);
    return 44;
}

}  // namespace

void car0101_control_change(const drive_command_t* command) {
    if (command == nullptr) return;
    switch (command->mode) {
        case 1: board().pwmWrite(kThrottlePin, stepped_throttle(kForward, command->val)); break;
        case 2: board().pwmWrite(kThrottlePin, stepped_throttle(kBackward, command->val)); break;
        case 3: board().pwmWrite(kSteeringPin, left_counts(command->val)); break;
        case 4: board().pwmWrite(kSteeringPin, right_counts(command->val)); break;
        default: break;
    }
}

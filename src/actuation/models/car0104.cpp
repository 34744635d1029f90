// Model 104, the bulldozer: throttle on pin 21 and a steering servo with
// fixed left/right positions on pin 2. Its blade outputs 24 and 26 are wired
// the other way round from the App's pin numbers.
#include <climits>

#include "actuation/models/cars.h"
#include "actuation/servo.h"
#include "platform/board_io.h"

namespace {

constexpr int kThrottlePin = 21;
constexpr int kSteeringPin = 2;
// The motor only starts above the stepped table's dead band; the offset moves
// the App's low values into the moving range.
constexpr int kThrottleOffset = 10;

static const throttle_row_t kForward = {/*n1*/ 65, /*n2*/ 63, /*t*/ 70, /*base*/ 63, /*direction*/ -1, /*end*/ 55};
static const throttle_row_t kBackward = {/*n1*/ 85, /*n2*/ 87, /*t*/ 70, /*base*/ 87, /*direction*/ +1, /*end*/ 95};

int with_offset(int val) { return val > INT_MAX - kThrottleOffset ? INT_MAX : val + kThrottleOffset; }

}  // namespace

void car0104_stop() {
    // Same resting pulse as the large car: neutral on throttle (21), then steering (2).
    car0101_middle_pwm();
}

void car0104_change(const drive_command_t* command) {
    if (command == nullptr) return;
    const int val = command->val;
    switch (command->mode) {
        case 1: board().pwmWrite(kThrottlePin, stepped_throttle(kForward, with_offset(val))); break;
        case 2: board().pwmWrite(kThrottlePin, stepped_throttle(kBackward, with_offset(val))); break;
        case 3: board().pwmWrite(kSteeringPin, val != 0 ? 60 : 75); break;
        case 4: board().pwmWrite(kSteeringPin, val != 0 ? 90 : 75); break;
        default: break;
    }
}

void car0104_pin_value(int pin, int value) {
    if (pin == 24) {
        pin = 26;
    } else if (pin == 26) {
        pin = 24;
    }
    public_pin_value(pin, value);
}

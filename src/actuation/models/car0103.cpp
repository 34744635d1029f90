// Model 103, the excavator: travel on pin 2, turning on pin 21 (both hardware
// PWM), and arm/bucket outputs guarded by end-stop inputs that read 0 when
// the end is reached. Turning is mirrored while travelling backwards so the
// operator's left stays the machine's left.
#include <atomic>

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/car_pins.h"
#include "actuation/models/cars.h"
#include "actuation/pin_ops.h"
#include "actuation/servo.h"
#include "platform/board_io.h"

namespace {

constexpr int kTravelPin = kSteeringPin;
constexpr int kTurnPin = kThrottlePin;

static const throttle_row_t kForward = {/*n1*/ 80, /*n2*/ 81, /*t*/ 70, /*base*/ 81, /*direction*/ +1, /*end*/ 95};
static const throttle_row_t kBackward = {/*n1*/ 70, /*n2*/ 69, /*t*/ 70, /*base*/ 69, /*direction*/ -1, /*end*/ 55};
static const throttle_row_t kTurnRising = {/*n1*/ 80, /*n2*/ 81, /*t*/ 70, /*base*/ 81, /*direction*/ +1, /*end*/ 95};
static const throttle_row_t kTurnFalling = {/*n1*/ 70, /*n2*/ 69, /*t*/ 70, /*base*/ 69, /*direction*/ -1, /*end*/ 55};

struct end_stop_t {
    int input_pin;    // reads 0 at the end stop
    int guarded_pin;  // output that must not drive further
};

// Checked in this order; the first input at its end stop that guards the
// commanded pin ends the command.
static const end_stop_t s_end_stops[] = {
    // input, guarded output
    {20, 24}, {11, 26}, {12, 9}, {14, 10}, {17, 5}, {18, 7},
};

// The end stop the 5 ms poll watches on its own.
static const end_stop_t kPolledEndStop = {18, 7};

// Inputs of the end stops, configured with pull-up at selection.
constexpr int kInputs[] = {11, 12, 14, 17, 18, 20};

// Pin 27 follows pin 26: they are cut and set together.
constexpr int kPairLeadPin = 26;
constexpr int kPairFollowPin = 27;
// Virtual pins: one command drives the pair and pin 24 together.
constexpr int kVirtualPinA = 253;
constexpr int kVirtualPinB = 254;
constexpr int kVirtualThirdPin = 24;

// Written by the drive handler, read by the next one (from any MQTT thread).
std::atomic<int> s_reverse_flag{0};

void write_pair(int level) {
    actuation_output_write(kPairFollowPin, level);
    actuation_output_write(kPairLeadPin, level);
}

bool stopped_at_end(int pin) {
    for (const end_stop_t& stop : s_end_stops) {
        if (board().digitalRead(stop.input_pin) != 0 || stop.guarded_pin != pin) continue;
        actuation_output_write(pin, kPinOff);
        if (pin == kPairLeadPin) actuation_output_write(kPairFollowPin, kPinOff);
        return true;
    }
    return false;
}

void write_virtual_pin(int pin, int value) {
    if (value == kPinOff) {
        actuation_output_write(kPairFollowPin, kPinOff);
        actuation_output_write(kPairLeadPin, kPinOff);
        actuation_output_write(kVirtualThirdPin, kPinOff);
        return;
    }
    const int level = pin == kVirtualPinA ? kPinOn : kPinOff;
    actuation_output_write(kPairFollowPin, kPinOn - level);
    actuation_output_write(kPairLeadPin, level);
    actuation_output_write(kVirtualThirdPin, level);
}

void car0103_change(const drive_command_t* command) {
    if (command == nullptr) return;
    const int val = command->val;
    switch (command->mode) {
        case 1:
            board().pwmWrite(kTravelPin, stepped_throttle(kForward, val));
            s_reverse_flag.store(0);
            break;
        case 2:
            board().pwmWrite(kTravelPin, stepped_throttle(kBackward, val));
            s_reverse_flag.store(val == 0 ? 0 : 1);
            break;
        case 3:
            board().pwmWrite(kTurnPin, stepped_throttle(s_reverse_flag.load() ? kTurnRising : kTurnFalling, val));
            break;
        case 4:
            board().pwmWrite(kTurnPin, stepped_throttle(s_reverse_flag.load() ? kTurnFalling : kTurnRising, val));
            break;
        default: break;
    }
}

void car0103_pin_value(int pin, int value) {
    if (stopped_at_end(pin)) return;
    const bool level = value == kPinOff || value == kPinOn;
    if (pin == kPairLeadPin && level) {
        write_pair(value);
        return;
    }
    if ((pin == kVirtualPinA || pin == kVirtualPinB) && level) {
        write_virtual_pin(pin, value);
        return;
    }
    public_pin_value(pin, value);
}

// Input 18 at its end stop forces pin 7 to 0 between two pin commands.
void car0103_fast_read() {
    if (board().digitalRead(kPolledEndStop.input_pin) == 0) actuation_output_write(kPolledEndStop.guarded_pin, kPinOff);
}

void car0103_clear_state() { s_reverse_flag.store(0); }

}  // namespace

int car0103_reverse_flag() { return s_reverse_flag.load(); }

// Rests with the large car's neutral pulse: throttle (21), then steering (2).
extern constinit const model_t k_car0103_model = {
    .code = "0103",
    .id = 103,
    .registry_index = 3,
    .selection_log = "使用挖掘机，型号",
    .display_name = "遥控挖掘机",
    .name = "car0103",
    .category = kCategoryCar,
    .output_pins = kMachineOutputs,
    .input_pins = kInputs,
    .setup = physics_pwm_init,
    .start = hardware_pwm_neutral,
    .drive = car0103_change,
    .pin_value = car0103_pin_value,
    .pwm_value = public_pwm_value,
    .stop = hardware_pwm_neutral,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .clear_state = car0103_clear_state,
    .fast_input = car0103_fast_read,
};

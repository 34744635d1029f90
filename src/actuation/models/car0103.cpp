// Model 103, the excavator: travel on pin 2, turning on pin 21 (both hardware
// PWM), and arm/bucket outputs guarded by end-stop inputs that read 0 when
// the end is reached. Turning is mirrored while travelling backwards so the
// operator's left stays the machine's left.
#include <atomic>

#include "actuation/models/cars.h"
#include "actuation/servo.h"
#include "platform/board_io.h"

namespace {

constexpr int kTravelPin = 2;
constexpr int kTurnPin = 21;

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

// Virtual pins: one command drives the three outputs of a hydraulic pair.
constexpr int kVirtualPinA = 253;
constexpr int kVirtualPinB = 254;

// Written by the drive handler, read by the next one (from any MQTT thread).
std::atomic<int> s_reverse_flag{0};

// Pin 27 accompanies pin 26: they are cut and set together.
void write_pair_26_27(int level) {
    actuation_output_write(27, level);
    actuation_output_write(26, level);
}

bool stopped_at_end(int pin) {
    for (const end_stop_t& stop : s_end_stops) {
        if (board().digitalRead(stop.input_pin) != 0 || stop.guarded_pin != pin) continue;
        actuation_output_write(pin, 0);
        if (pin == 26) actuation_output_write(27, 0);
        return true;
    }
    return false;
}

void write_virtual_pin(int pin, int value) {
    if (value == 0) {
        actuation_output_write(27, 0);
        actuation_output_write(26, 0);
        actuation_output_write(24, 0);
        return;
    }
    const int level = pin == kVirtualPinA ? 1 : 0;
    actuation_output_write(27, 1 - level);
    actuation_output_write(26, level);
    actuation_output_write(24, level);
}

}  // namespace

void car0103_middle() {
    // Same resting pulse as the large car: neutral on throttle (21), then steering (2).
    car0101_middle_pwm();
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
    const bool level = value == 0 || value == 1;
    if (pin == 26 && level) {
        write_pair_26_27(value);
        return;
    }
    if ((pin == kVirtualPinA || pin == kVirtualPinB) && level) {
        write_virtual_pin(pin, value);
        return;
    }
    public_pin_value(pin, value);
}

void car0103_fast_read() {
    if (board().digitalRead(18) == 0) actuation_output_write(7, 0);
}

int car0103_reverse_flag() { return s_reverse_flag.load(); }

void car0103_reset_for_tests() { s_reverse_flag.store(0); }

// Pin operations on the selected model's lists. The lists never change after
// selection, so the walks below need no lock.
#include "actuation/pin_ops.h"

#include "actuation/actuation.h"
#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "platform/board_io.h"

// A plain linear scan; an empty span gives false, so an empty keep list keeps nothing.
bool pin_listed(std::span<const int> pins, int pin) {
    for (int p : pins)
        if (p == pin) return true;
    return false;
}

// A pin missing from the selected model's output list is dropped without a write or an error.
void actuation_output_write(int pin, int level) {
    if (actuation_is_output_pin(pin)) board().digitalWrite(pin, level);
}

void actuation_soft_pwm_write(int pin, int duty) {
    if (actuation_is_pwm_pin(pin)) board().softPwmWrite(pin, duty);
}

// With no model selected nothing is written; otherwise every listed output not named in either
// span goes to kPinOff, in registry order.
void actuation_outputs_low_except(std::span<const int> keep, std::span<const int> also_keep) {
    const model_t* row = model_selected();
    if (row == nullptr) return;
    for (int pin : row->output_pins) {
        if (!pin_listed(keep, pin) && !pin_listed(also_keep, pin)) board().digitalWrite(pin, kPinOff);
    }
}

void actuation_soft_pwm_off_except(std::span<const int> keep) {
    const model_t* row = model_selected();
    if (row == nullptr) return;
    for (int pin : row->pwm_pins) {
        if (!pin_listed(keep, pin)) board().softPwmWrite(pin, 0);
    }
}

// Only levels 0 and 1 reach the output write, which still needs the pin in the model's list.
void public_pin_value(int pin, int value) {
    if (pin == 0) return;
    if (value != kPinOff && value != kPinOn) return;
    actuation_output_write(pin, value);
}

void public_pwm_value(int pin, int value) {
    if (pin == 0) return;
    if (value == kPinOn) {
        // Truncated, not rounded: 0.377 gives 37.
        actuation_soft_pwm_write(pin, static_cast<int>(g_shot_speed_value.load() * kSoftPwmRange));
    } else if (value == kPinOff) {
        actuation_soft_pwm_write(pin, 0);
    }
}

void pin_all_default() { actuation_outputs_low_except(kStopKeepOutputs); }

// The empty keep span switches every software-PWM pin of the selected model to 0.
void pwm_all_default() { actuation_soft_pwm_off_except({}); }

// Pin operations for the models: writes guarded by the selected model's pin
// lists, the generic pin-command operations, and the rest values of a stop.
#pragma once

#include <span>

// Ordinary outputs that keep their level through a stop on every model built
// so far (what they are wired to differs per vehicle).
inline constexpr int kStopKeepOutputs[] = {16, 20, 22};

// Pin commands carry levels: anything else is ignored by the value operations.
constexpr int kPinOff = 0;
constexpr int kPinOn = 1;

// True when `pin` is one of `pins`.
bool pin_listed(std::span<const int> pins, int pin);

// Writes guarded by the registries: a pin outside the selected model's list
// is left alone.
void actuation_output_write(int pin, int level);
void actuation_soft_pwm_write(int pin, int duty);

// Walking the registry in its order: 0 to every output (digital) or software
// PWM pin except those in `keep` and `also_keep`.
void actuation_outputs_low_except(std::span<const int> keep, std::span<const int> also_keep = {});
void actuation_soft_pwm_off_except(std::span<const int> keep);

// Generic pin-command operations: pin 0 is ignored, so are values other than
// 0 and 1. The PWM one switches a software-PWM pin on at the shot-speed duty.
void public_pin_value(int pin, int value);
void public_pwm_value(int pin, int value);

// Generic defaults of a stop: outputs low except kStopKeepOutputs; every
// software-PWM pin off.
void pin_all_default();
void pwm_all_default();

// The boats: 301 (two ESCs mixed like the tanks, boats.cpp) and 302 (two
// H-bridge motor pairs with a steering-wheel mode, ship0302.cpp).
#pragma once

#include "actuation/actuation.h"

constexpr int kShip0301Id = 301;
constexpr int kShip0302Id = 302;

// Outputs and software-PWM pins both boats share.
inline constexpr int kBoatOutputs[] = {6, 16, 20, 22, 23};
inline constexpr int kBoatPwmPins[] = {5, 7, 24, 26, 27};

// The auxiliary outputs (turret-style): value 1 switches a software-PWM pin
// on at 35 %, pin 27 switching pin 26; value 0 switches it (27: 26 and 27) off.
void ship0301_pwm_value(int pin, int value);

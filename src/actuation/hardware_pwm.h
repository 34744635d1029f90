// The two hardware-PWM channels every wheeled, tracked and boat model shares,
// and their units: divisor 480 and a 1000-count range make one 20 ms servo
// frame on this board, so one count is 20 us and 75 counts the 1.5 ms
// neutral pulse.
#pragma once

constexpr int kThrottlePin = 21;  // throttle, or the left channel of a mixed drive
constexpr int kSteeringPin = 2;   // steering, or the right channel

constexpr int kPwmClockDivisor = 480;
constexpr unsigned kPwmRangeCounts = 1000;
constexpr int kNeutralCounts = 75;  // 1.5 ms: throttle at rest, steering centred
constexpr int kSoftPwmRange = 100;  // software PWM: duty in percent

// One pin to hardware PWM with the frame above.
void hardware_pwm_setup(int pin);

// Setup operation of most models: hardware PWM on the throttle pin, then on
// the steering pin.
void physics_pwm_init();

// Start and stop operation of most models: neutral on the throttle pin, then
// on the steering pin.
void hardware_pwm_neutral();

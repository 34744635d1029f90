// The steering half of the steering wheel (message 6) shared by the cars that
// have one: a steering command sets a target that the 25 ms tick approaches
// on the servo, falls back to centre 1.5 s after the last command, and lets
// go of the steering 5 s after the last wheel message. Each model keeps the
// record under its own mutex together with its speed half.
#pragma once

// Ticks are the 25 ms steering ticks.
constexpr int kWheelHoldTicks = 200;          // 5 s: the wheel keeps control this long
constexpr int kWheelSteeringCommandTicks = 60;  // 1.5 s: a steering command holds this long
constexpr int kWheelCentreAngle = 90;

struct wheel_steering_t {
    int mode = 0;           // 0 centre, 3 left, 4 right
    int command_ticks = 0;  // until the steering command falls back to centre
    int hold_ticks = 0;     // until the wheel lets go of the steering
    int target_angle = kWheelCentreAngle;
    int current_angle = kWheelCentreAngle;
};

// Message 6 with mode 3 or 4. Val 0 centres the servo at once (writes 75 to
// the steering pin); any other val becomes the target angle (clamped to
// 0..180) for the next 1.5 s.
void wheel_steering_command(wheel_steering_t& steering, int mode, int val);

// One 25 ms tick. False when the hold ran out with this tick: the steering is
// let go of (target back to centre) and the servo is not written. Otherwise
// moves the servo toward the goal (at most 60 degrees a tick toward a turn,
// 90 back to centre) and writes it.
bool wheel_steering_tick(wheel_steering_t& steering);

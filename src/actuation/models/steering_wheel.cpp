// The steering half of the steering wheel, shared by models 102 and 107.
#include "actuation/models/steering_wheel.h"

#include <algorithm>

#include "actuation/hardware_pwm.h"
#include "actuation/servo.h"
#include "platform/board_io.h"

namespace {

// Steering modes match message 6: 3 turns the wheel left, 4 right; any other mode leaves the goal
// at centre.
constexpr int kModeLeft = 3;
constexpr int kModeRight = 4;
// Full wheel lock is 37 degrees either side of centre.
constexpr int kFullLockDegrees = 37;
constexpr int kTurnStepDegrees = 60;
constexpr int kCentreStepDegrees = 90;

// Resets only the goal and mode; current_angle is untouched, so the next ticks still ease the
// servo back toward centre.
void let_go(wheel_steering_t& s) {
    s.target_angle = kWheelCentreAngle;
    s.mode = 0;
}

}  // namespace

void wheel_steering_command(wheel_steering_t& s, int mode, int val) {
    if (val == 0) {
        let_go(s);
        s.current_angle = kWheelCentreAngle;
        s.command_ticks = 0;
        board().pwmWrite(kSteeringPin, kNeutralCounts);
        return;
    }
    s.target_angle = std::clamp(val, 0, 180);
    s.mode = mode;
    s.command_ticks = kWheelSteeringCommandTicks;
}

bool wheel_steering_tick(wheel_steering_t& s) {
    if (--s.hold_ticks <= 0) {
        let_go(s);
        return false;
    }
    int goal = kWheelCentreAngle;
    int step = kCentreStepDegrees;
    // A command that was never set, or whose 60 ticks run out on this tick, falls back to centre.
    if (s.command_ticks <= 0 || --s.command_ticks == 0) {
        let_go(s);
    } else if (s.mode == kModeLeft || s.mode == kModeRight) {
        // Integer scaling of the 0..180 target onto ±37 degrees: a target of 90 gives 37*90/180 =
        // 18, so left aims at 108 and right at 72.
        const int offset = kFullLockDegrees * s.target_angle / 180;
        goal = s.mode == kModeLeft ? kWheelCentreAngle + offset : kWheelCentreAngle - offset;
        step = kTurnStepDegrees;
    }
    // Moves at most one step per tick toward the goal: from 90 with goal 127 and step 60, it lands
    // on 127 at once.
    s.current_angle = std::clamp(goal, s.current_angle - step, s.current_angle + step);
    board().pwmWrite(kSteeringPin, servo_angle_counts(s.current_angle));
    return true;
}

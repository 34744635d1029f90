// The gimbal's motion: trapezoidal steps to targets and the joystick's
// shaped, filtered rates. Single precision throughout, as the counts of the
// servo frame are worked out from it.
#include <algorithm>
#include <cmath>

#include "actuation/models/ptz_driver.h"

namespace {

constexpr float kStepDeg = 10.0f;
constexpr float kDeadBand = 0.014f;
constexpr float kSettleDeg = 0.2f;
// Joystick tuning: the share of the model's joystick speed reached at full
// deflection, the filter gains (faster when the goal drops), the share of
// the joystick acceleration, and the extra braking when the goal is well
// below the rate.
constexpr float kJoySpeedShare = 0.64f;
constexpr float kFilterFast = 0.72f;
constexpr float kFilterSlow = 0.34f;
constexpr float kFilterDropMargin = 0.05f;
constexpr float kJoyAccelShare = 0.62f;
constexpr float kBrakeFactor = 2.6f;
constexpr float kBrakeMargin = 0.3f;

enum : int { kTiltUp = 1, kTiltDown = 2, kPanPlus = 3, kPanMinus = 4 };

void servo_update(ptz_servo_t& s) {
    const float d = s.target - s.position;
    const float dv = s.accel * kPtzStepS;
    if (std::fabs(d) < kSettleDeg && std::fabs(s.velocity) < dv) {
        s.position = s.target;
        s.velocity = 0;
        return;
    }
    float wanted = 0;
    if (std::fabs(d) > s.velocity * s.velocity / (2 * s.accel)) wanted = d > 0 ? s.max_speed : -s.max_speed;
    if (wanted > s.velocity) {
        s.velocity += dv;
        if (wanted >= 0 && s.velocity > wanted) s.velocity = wanted;
    } else if (wanted < s.velocity) {
        s.velocity -= dv;
        if (wanted <= 0 && s.velocity < wanted) s.velocity = wanted;
    }
    s.position += s.velocity * kPtzStepS;
    if (s.position < s.min) {
        s.position = s.min;
        s.velocity = 0;
    } else if (s.position > s.max) {
        s.position = s.max;
        s.velocity = 0;
    }
}

// One axis of the joystick: filtered goal, rate toward it, position.
void joy_axis(float eff, float speed, float accel, float r, float& goal_lp, float& rate, ptz_servo_t& servo) {
    const float goal = -(eff * speed) * r * kJoySpeedShare;
    const float k = std::fabs(goal) < std::fabs(goal_lp) - kFilterDropMargin ? kFilterFast : kFilterSlow;
    goal_lp += (goal - goal_lp) * k;
    float step = accel * kJoyAccelShare * kPtzStepS;
    if (std::fabs(goal_lp) < std::fabs(rate) - kBrakeMargin) step *= kBrakeFactor;
    rate += std::clamp(goal_lp - rate, -step, step);
    servo.position = std::clamp(servo.position + rate * kPtzStepS, servo.min, servo.max);
    servo.target = servo.position;
}

void set_servo(ptz_servo_t& s, float speed, float accel, float home, float min, float max) {
    s = ptz_servo_t{home, home, 0, min, max, speed, accel};
}

}  // namespace

int ptz_angle_counts(float angle) {
    if (angle < 0) return 25;
    if (angle > 270) return 128;
    return static_cast<int>((angle * 0.0074074073f + 0.5f) / 20.0f * 1024.0f);
}

float ptz_joy_axis_eff(float v) {
    const float a = std::fabs(v);
    if (a < kDeadBand) return 0;
    float e = std::min((a - kDeadBand) / (1 - kDeadBand), 1.0f);
    if (e > 0 && e < 0.22f) e = std::min(e * 1.28f + 0.012f, 1.0f);
    return v < 0 ? -e : e;
}

void ptz_state_init(ptz_state_t& s, const ptz_config_t* cfg) {
    s = ptz_state_t{};
    s.cfg = cfg;
    if (cfg == nullptr) return;
    set_servo(s.pan, cfg->pan_speed, cfg->pan_accel, cfg->pan_home, cfg->pan_min, cfg->pan_max);
    set_servo(s.tilt, cfg->tilt_speed, cfg->tilt_accel, cfg->tilt_home, cfg->tilt_min, cfg->tilt_max);
}

// The joystick's flag and radius go too: a hold from the silence stop must
// end a pan for good, not until the task's next pass reads the old values.
void ptz_state_hold(ptz_state_t& s) {
    s.pan.target = s.pan.position;
    s.tilt.target = s.tilt.position;
    s.pan.velocity = s.tilt.velocity = 0;
    s.joy_pan_rate = s.joy_tilt_rate = 0;
    s.joy_pan_tgt_lp = s.joy_tilt_tgt_lp = 0;
    s.joy_active = false;
    s.joy_r = 0;
}

void ptz_state_change(ptz_state_t& s, const drive_command_t& command) {
    if (s.cfg == nullptr) return;
    s.joy_active = false;
    s.pan.max_speed = s.cfg->pan_speed;
    s.tilt.max_speed = s.cfg->tilt_speed;
    if (command.val == 0) {
        ptz_state_hold(s);
        return;
    }
    switch (command.mode) {
        case kTiltUp: s.tilt.target = std::max(s.tilt.target - kStepDeg, s.cfg->tilt_min); break;
        case kTiltDown: s.tilt.target = std::min(s.tilt.target + kStepDeg, s.cfg->tilt_max); break;
        case kPanPlus: s.pan.target = std::min(s.pan.target + kStepDeg, s.cfg->pan_max); break;
        case kPanMinus: s.pan.target = std::max(s.pan.target - kStepDeg, s.cfg->pan_min); break;
        default: break;
    }
}

void ptz_state_joystick(ptz_state_t& s, float x, float y, float r) {
    s.joy_x = std::clamp(x, -1.0f, 1.0f);
    s.joy_y = std::clamp(y, -1.0f, 1.0f);
    s.joy_active = true;
    s.joy_r = std::clamp(r, 0.0f, 1.0f);
    if (s.joy_r <= 0 || (std::fabs(s.joy_x) < kDeadBand && std::fabs(s.joy_y) < kDeadBand)) ptz_state_hold(s);
}

void ptz_driver_step(ptz_state_t& s) {
    if (s.cfg == nullptr) return;
    const ptz_config_t& c = *s.cfg;
    if (!s.joy_active) {
        s.pan.max_speed = c.pan_speed;
        s.tilt.max_speed = c.tilt_speed;
        s.joy_pan_rate = s.joy_tilt_rate = 0;
        s.joy_pan_tgt_lp = s.joy_tilt_tgt_lp = 0;
        servo_update(s.pan);
        servo_update(s.tilt);
        return;
    }
    if (s.joy_r <= 0) {
        ptz_state_hold(s);
        return;
    }
    s.pan.velocity = s.tilt.velocity = 0;
    const float ex = ptz_joy_axis_eff(s.joy_x);
    const float ey = ptz_joy_axis_eff(s.joy_y);
    if (ex == 0 && ey == 0) {
        ptz_state_hold(s);
        return;
    }
    joy_axis(ex, c.joy_pan_speed, c.joy_pan_accel, s.joy_r, s.joy_pan_tgt_lp, s.joy_pan_rate, s.pan);
    joy_axis(ey, c.joy_tilt_speed, c.joy_tilt_accel, s.joy_r, s.joy_tilt_tgt_lp, s.joy_tilt_rate, s.tilt);
}

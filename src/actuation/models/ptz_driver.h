// The gimbal driver of models 401, 404, 405 and 406: two 270-degree hobby
// servos, pan on hardware-PWM pin 2 and tilt on pin 21. Steps of 10 degrees
// (message 3) are reached along an acceleration-limited profile; joystick
// input (message 7) is shaped, low-pass filtered and integrated into
// position. The motion is a pure function of the state, stepped every 10 ms
// by the driver task (ptz_driver_step); gimbals.cpp holds the rows, the one
// state of the agent and its task.
#pragma once

#include "actuation/actuation.h"

// One model's motion limits. Angles in degrees, speeds in deg/s,
// accelerations in deg/s^2.
struct ptz_config_t {
    int id;
    float pan_speed, pan_accel, tilt_speed, tilt_accel;
    float joy_pan_speed, joy_pan_accel, joy_tilt_speed, joy_tilt_accel;
    float pan_home, pan_min, pan_max;
    float tilt_home, tilt_min, tilt_max;
};

struct ptz_servo_t {
    float position = 0, target = 0, velocity = 0;
    float min = 0, max = 0, max_speed = 0, accel = 0;
};

struct ptz_state_t {
    const ptz_config_t* cfg = nullptr;  // null: the model has no row, nothing moves
    ptz_servo_t pan, tilt;
    bool joy_active = false;
    float joy_x = 0, joy_y = 0, joy_r = 0;
    float joy_pan_tgt_lp = 0, joy_tilt_tgt_lp = 0;  // filtered rate goals
    float joy_pan_rate = 0, joy_tilt_rate = 0;
};

// The motion limits of a gimbal model, or null when the model has none.
const ptz_config_t* ptz_config_of(int id);

// The step of the driver task, in seconds.
constexpr float kPtzStepS = 0.01f;

// Angle to counts of a 1024-count, 20 ms frame (0 -> 25, 270 -> 128).
int ptz_angle_counts(float angle);
// Joystick axis shaping: dead band, then a gentler start.
float ptz_joy_axis_eff(float v);

// Servos at home, joystick released.
void ptz_state_init(ptz_state_t& s, const ptz_config_t* cfg);
// Targets where the servos are, every motion and joystick rate zero.
void ptz_state_hold(ptz_state_t& s);
// Message 3: a 10-degree step (mode 1 tilt up, 2 down, 3 pan +, 4 pan -).
void ptz_state_change(ptz_state_t& s, const drive_command_t& command);
// Message 7's values; holds when r <= 0 or both axes are in the dead band.
void ptz_state_joystick(ptz_state_t& s, float x, float y, float r);
// One 10 ms step of the motion.
void ptz_driver_step(ptz_state_t& s);

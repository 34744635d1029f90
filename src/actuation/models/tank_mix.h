// The mixing engine of the two-channel drives (the tanks and boat 301):
// every drive command updates what is in force (front and steering, each
// with its value) and both hardware-PWM channels are written again from it.
// How a model mixes the two into its channels is one table per model: for
// each situation, the stepped-throttle row and the sum each channel takes.
#pragma once

#include <mutex>
#include <span>

#include "actuation/actuation.h"
#include "actuation/servo.h"

enum : int { kFrontNone = 0, kFrontForward = 1, kFrontBackward = 2 };
enum : int { kSteeringNone = 0, kSteeringLeft = 1, kSteeringRight = 2 };
enum : int { kModeForward = 1, kModeBackward = 2, kModeLeft = 3, kModeRight = 4 };

// The value a step is applied to: front value F, steering value S and grade
// b, each counted 0 or 1 times, plus a constant.
struct amount_t {
    int front;
    int steering;
    int grade;
    int add;
};

// One channel in one situation: the step with the front forward (or no
// front), the step with the front backward, and the value. No step: 75.
struct channel_rule_t {
    const throttle_row_t* forward = nullptr;
    const throttle_row_t* backward = nullptr;
    amount_t amount{};
};

struct mix_case_t {
    channel_rule_t pin21;
    channel_rule_t pin2;
};

// A model's mixing, one case per situation; with nothing in force both
// channels rest at 75.
struct tank_mix_t {
    mix_case_t steer_left;   // no front, steering left
    mix_case_t steer_right;  // no front, steering right
    mix_case_t front_only;
    mix_case_t front_left;
    mix_case_t front_right;
};

// Shorthands for the tables: a step fixed whatever the front, and a step
// chosen by the front.
constexpr channel_rule_t fixed(const throttle_row_t& row, amount_t amount) { return {&row, &row, amount}; }
constexpr channel_rule_t by_front(const throttle_row_t& forward, const throttle_row_t& backward, amount_t amount) {
    return {&forward, &backward, amount};
}
constexpr channel_rule_t kRest{};

// What is in force; kept between commands, so a steering command mixes with
// the front value of an earlier one.
struct drive_state_t {
    int front = kFrontNone;
    int front_val = 0;
    int steering = kSteeringNone;
    int steering_val = 0;
};

// One model's drive: its tables and its state. Message threads of every
// broker and the recoil task drive at the same time, so the state and the
// channel writes that follow from it go under the model's lock.
struct tank_drive_t {
    const tank_mix_t& mix;
    std::span<const int> grades;
    std::mutex mutex;  // guards state and orders the channel writes
    drive_state_t state;
};

// A drive command through the model's table, under its lock.
void tank_mix_drive(tank_drive_t& drive, const drive_command_t* command);
// A stop leaves nothing in force; both channels neutral.
void tank_mix_rest(tank_drive_t& drive);
// Front and steering from one command (modes 1-4, val 0 releases).
void tank_mix_update_state(drive_state_t& state, const drive_command_t& command);
// Forgets what is in force, writing nothing.
void tank_mix_forget(tank_drive_t& drive);

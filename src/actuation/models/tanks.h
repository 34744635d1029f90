// The tanks: 202, 203 and 204 (turret tanks: recoil after a shot, a turret
// angle limit, and on 204 a hit sensor) and 206, 207 (water tanks). Drive on
// the two hardware-PWM channels (tank_drive.cpp), turret outputs on software
// PWM with a fire gate (tank_turret.cpp, tank0204_turret.cpp), the recoil
// task (tank_recoil.cpp) and the angle-limit task (tank_angle_limit.cpp);
// the rows are in tanks.cpp.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "actuation/actuation.h"

constexpr int kTank0202Id = 202;
constexpr int kTank0203Id = 203;
constexpr int kTank0204Id = 204;
constexpr int kTank0206Id = 206;
constexpr int kTank0207Id = 207;

// Turret outputs (software PWM) and the hit sensor of 204.
constexpr int kTurretPinA = 5;  // turret turn one way (204: the other way)
constexpr int kTurretPinB = 7;
constexpr int kGunPin = 26;     // gun motor (water pump on 206 and 207)
constexpr int kFirePin = 27;    // fire command pin (gun feed)
constexpr int kHitInputPin = 12;

// Fire gate timing: a burst may last the fire time, the next one comes
// after the cooling time.
constexpr int64_t kShotCoolingMs = 5000;  // 202, 203, 204
constexpr int64_t kShotFireMs = 1000;     // 202, 203
constexpr int64_t kShot0204FireMs = 1500; // 204: how long the gun motor runs after a shot
constexpr int64_t kWaterCoolingMs = 1000; // 206, 207
constexpr int64_t kWaterFireMs = 1000;

// ---- drive (tank_drive.cpp)
void tank0202_change(const drive_command_t* command);
void tank0203_change(const drive_command_t* command);
void tank0204_change(const drive_command_t* command);
void tank0206_change(const drive_command_t* command);
void tank0207_change(const drive_command_t* command);
// Start and stop: nothing left in force, both channels neutral.
void tank0202_middle();
void tank0203_middle();
void tank0204_stop();
void tank0206_middle();
void tank0207_middle();
void tank_drive_forget();

// ---- turret with the fire gate (tank_turret.cpp)
void tank0202_pwm_value(int pin, int value);
void tank0203_pwm_value(int pin, int value);
void tank0206_pwm_value(int pin, int value);
void tank0207_pwm_value(int pin, int value);
// Start-up: the model's gate ready to fire.
void tank0202_shot_init();
void tank0203_shot_init();
void tank0206_shot_init();
void tank0207_shot_init();
void tank_turret_forget();
// After a switched-on turret command: the pin that would turn the turret
// further into its limit zone is switched off (zone 1, zone 2).
void tank_hold_angle_limit(int zone1_pin, int zone2_pin);

// ---- recoil (tank_recoil.cpp) and 204's hit and gun timers (tank0204_turret.cpp)

// Recoil in 5 ms ticks of the delay count: backward at kRecoilBackVal up to
// 30 (150 ms), the stop command up to 59 (295 ms), ready again above 1000
// (5 s after the shot).
constexpr int kRecoilBackTicks = 30;
constexpr int kRecoilHaltTicks = 59;
constexpr int kRecoilRearmTicks = 1000;
constexpr int kRecoilBackVal = 90;
// The recoil task's period while something moves.
constexpr int64_t kRecoilPassUs = 500;
// A pass's answer when nothing can change until the next shot.
constexpr int64_t kNoPassDue = INT64_MAX;

enum : int { kShotTaskNotStarted = 0, kShotReady = 1, kShotRecoiling = 2 };
enum : int { kHitWatching = 0, kHitConfirming = 1, kHitHolding = 2 };

// What the recoil task and the turret commands share. The agent has one
// (tank_recoil_state()); tests drive one of their own through the pass
// functions, in simulated time.
struct tank_recoil_t {
    std::mutex mutex;  // the detection lock: every field below
    int shot_index = kShotTaskNotStarted;
    bool cool = false;       // from a recoil until the burst that caused it ends
    bool back = false;       // 204: a hit recoil runs
    bool hit_latch = false;  // 204: set by the first hit
    // 204: fired and not hit since; gun-motor commands wait for the hit
    bool back_shot = false;
    // 204's timers, monotonic: cooling since (none before the task runs),
    // gun motor on since (none once it was cut).
    std::optional<int64_t> cool_from_us;
    std::optional<int64_t> gun_from_us;
    // 204's hit input: a hit is a falling edge still low 10 ms later. The
    // board reports edges by interrupt where it can; else every pass reads
    // the input.
    bool hit_interrupts = false;
    uint64_t hit_edges_seen = 0;  // interrupts: the edges already taken
    int last_level = 1;           // polled: the level of the last pass (idles high)
    int hit_phase = kHitWatching;
    int64_t hit_due_us = 0;
};

tank_recoil_t& tank_recoil_state();

// The task is running: the first shot may recoil.
void tank_recoil_open(tank_recoil_t& recoil);
// A shot: starts a recoil (delay count 0) when the task is ready and the
// burst of the last recoil has ended. True when it did.
bool tank_recoil_fire(tank_recoil_t& recoil);
// The fire gate ended a burst: the next shot may recoil again.
void tank_recoil_burst_ended(tank_recoil_t& recoil);
// The recoil step at delay count t (caller holds the lock): the backward
// value to drive now, if any; above the re-arm count the recoil is over.
std::optional<int> tank_recoil_step_locked(tank_recoil_t& recoil, int t);
// When the step next has something to do, from count t at now_us.
int64_t tank_recoil_next_pass_us(int t, int64_t now_us);
// The recoil's drive command for the selected model.
void tank_recoil_drive(int val);
// Something the running task waits for changed: its next pass comes now.
void tank_recoil_wake();

// One pass of the recoil task at now_us; returns when the next is due
// (kNoPassDue: not before the next shot). 202 and 203 recoil after a shot;
// 204 after a hit, and polls its hit input on every pass.
using tank_recoil_pass_fn = int64_t (*)(tank_recoil_t& recoil, int64_t now_us);
int64_t tank_recoil_pass(tank_recoil_t& recoil, int64_t now_us);
int64_t tank0204_recoil_pass(tank_recoil_t& recoil, int64_t now_us);

// Shot controls of the rows (after message 4's pin command): on the fire
// pin, value 1 starts the recoil task on first use and recoils, value 0
// sends the stop command.
void tank_shot_back_stop(int pin, int value);
void tank0204_shot_back_stop(int pin, int value);
// Close of 202-204: both turret tasks stopped and joined.
void device_poilthread_close();
void tank_recoil_forget();

// Model 204's turret: pins 5 and 7 swapped, the gun fires only once cooled.
void tank0204_turret_value(tank_recoil_t& recoil, int pin, int value, int64_t now_us);
void tank0204_pwm_value(int pin, int value);
void tank0204_shot_init();

// ---- angle limit (tank_angle_limit.cpp)
// First-use operation of 202-204: starts the angle-limit task.
void device_gpio_control_threadpoll_init();
// The zone the task read last: 0 free, 1 first zone, 2 second.
int tank_angle_limit_status();
void tank_angle_limit_close();

// Model 107, the car whose drive motor runs through a hobby ESC (electronic
// speed controller) on pin 21, with a steering servo on pin 2. The ESC reads
// pulses above 1500 us as forward and below as brake or reverse, and only
// reverses after a brake followed by neutral; so the throttle goes through a
// state machine (car0107_esc.cpp) that a dedicated thread ticks every 20 ms,
// 10 ms while braking (car0107_thread.cpp). Drive messages (car0107_phone.cpp),
// the steering wheel and the stop (car0107.cpp) and the idle monitor
// (car0107_idle.cpp) all act on it under one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>

#include "actuation/actuation.h"
#include "actuation/models/steering_wheel.h"

constexpr int kCar0107Id = 107;

// Pulse widths in microseconds; the pin takes counts of 20 us.
constexpr int kEscNeutralUs = 1500;
constexpr int kEscBrakeUs = 1100;
constexpr int kEscForwardStartUs = 1560;  // the smallest forward pulse the ESC drives at
constexpr int kEscReverseStartUs = 1440;
constexpr int kEscDeadZoneLowUs = 1450;   // the ESC stands still between these two
constexpr int kEscDeadZoneHighUs = 1550;
constexpr int kEscDriveThreshold = 52;    // drive values up to here do not drive

enum esc_state_t : int {
    kEscNeutral = 0,
    kEscForward = 1,
    kEscReverse = 2,
    kEscBrakeThenNeutral = 3,
    kEscBrakeThenReverse = 4,
    kEscNeutralUnlock = 5,
    kEscRamp = 6,
};

enum : int { kEscNoDirection = 0, kEscDirForward = 1, kEscDirReverse = 2 };
// Who moves the car: nobody, drive messages (the phone) or the steering wheel.
enum : int { kCar0107SourceNone = 0, kCar0107SourcePhone = 1, kCar0107SourceWheel = 2 };
// Brake phase of BRAKE_THEN_REVERSE.
enum : int { kEscPhaseNeutral = 0, kEscPhaseBraking = 2 };

// The ESC record. Times are monotonic milliseconds; 0 means "not set".
struct esc_record_t {
    int state = kEscNeutral;
    int driving = 0;  // 1 in FORWARD, REVERSE and RAMP
    int output_us = kEscNeutralUs;  // where the ramp is (not rounded to counts)
    int target_us = kEscNeutralUs;  // where the ramp goes
    int direction = kEscNoDirection;
    int queued_direction = kEscNoDirection;  // waiting for NEUTRAL_UNLOCK to end, or the reverse after a brake
    int queued_value = 0;                    // drive value (0..200) of the queued direction
    int brake_phase = kEscPhaseNeutral;
    int64_t phase_deadline_ms = 0;  // end of the current brake or neutral phase
    int brake_ticks = 0;            // ticks the brake must still be held
    int64_t unlock_deadline_ms = 0;  // end of NEUTRAL_UNLOCK
    int last_direction = kEscNoDirection;  // of the last direct drive or ramp start
    int64_t brake_start_ms = 0;            // when BRAKE_THEN_NEUTRAL began
};

// Everything else the model keeps between calls.
struct car0107_control_t {
    int control_source = kCar0107SourceNone;
    // The steering wheel's speed half, stepped by the ESC thread.
    int speed_timeout = 0;  // ESC thread passes until the wheel's speed falls silent
    int current_speed = 0;
    int target_speed = 0;
    int speed_mode = 0;  // 0 stopped, 1 and 2 the wheel's modes
    // The steering wheel's steering half, stepped by the 25 ms steering tick.
    wheel_steering_t steering;
    // Drive messages: the last forward and reverse values, and which of the
    // two was last asked for with a value that drives (0 none).
    int phone_mode1_val = 0;
    int phone_mode2_val = 0;
    int phone_last_mode = 0;
    int64_t last_control_ms = 0;  // for the idle monitor
};

// The whole model state.
struct car0107_state_t {
    esc_record_t esc;
    car0107_control_t control;
};

// The model's one mutex, s_car0107_hw_mutex, held for the life of a guard:
// the state is reached only through one. It also covers the pin 21 and pin 2
// writes that go with the state. Taken after g_exit_count_mutex when both are
// needed (the watchdog runs the stop with that one held), never before it:
// nothing resets the silence counter while holding a guard.
class car0107_guard {
public:
    car0107_guard();
    car0107_guard(const car0107_guard&) = delete;
    car0107_guard& operator=(const car0107_guard&) = delete;
    car0107_state_t* operator->() { return &state_; }
    car0107_state_t& operator*() { return state_; }

private:
    std::lock_guard<std::mutex> lock_;
    car0107_state_t& state_;
};

// ---- the state machine (car0107_esc.cpp), on a state the caller guards

// Pulse to counts: clamp(pulse, 1000, 2000) / 20, truncated.
int car0107_pulse_counts(int pulse_us);
// Drive value to pulse for a direction. The phone's values spread over
// 53..200, any other source's over 53..150; val <= 52 or no direction gives
// neutral.
int car0107_throttle_to_us(int direction, int val, int control_source);
// Monotonic now in ms, the machine's only time.
int64_t car0107_now_ms();
// One tick at the clock's now.
void car0107_esc_tick(car0107_state_t& m);
// A drive request: the wheel's speed step, direction 0 or val <= 52 to stop.
void car0107_esc_request(car0107_state_t& m, int direction, int val);
void car0107_esc_start_ramp(car0107_state_t& m, int direction, int val);
// Drives at the value's pulse at once, cancelling any brake (the phone's way).
void car0107_esc_phone_direct_pwm(car0107_state_t& m, int direction, int val);
// BRAKE_THEN_NEUTRAL: the brake pulse for two ticks and 100 ms, then 40 ms of
// neutral; a brake already running only has its pulse written again.
void car0107_esc_begin_forward_brake(car0107_state_t& m);
// BRAKE_THEN_REVERSE from the brake that began at start_ms with `ticks` left:
// the brake until two ticks and 50 ms, 40 ms of neutral, then reverse at val.
void car0107_esc_begin_brake_then_reverse(car0107_state_t& m, int64_t start_ms, int ticks, int val);
// The record back to NEUTRAL; writes nothing.
void car0107_esc_reset_neutral(car0107_state_t& m);
// The same with the neutral pulse written.
void car0107_esc_neutral_now(car0107_state_t& m);
// True while the ESC brakes, unlocks or is away from its dead zone.
bool car0107_esc_active(const car0107_state_t& m);
// True when the car moves forward or brakes: what a stop must brake.
bool car0107_esc_moving_forward(const car0107_state_t& m);
// Writes a pulse to the ESC pin.
void car0107_esc_write_us(int pulse_us);

// ---- operations of the row and the message handlers

void car0107_control_change(const drive_command_t* command);
void car0107_control_steering_change_process(const drive_command_t* command);
void car0107_steering_smooth_all();
// Start and stop operation: brakes a car moving forward, else neutral.
void car0107_middle_pwm();

// ---- the ESC thread

void car0107_esc_thread_start();
// Ends the thread's wait at once: every wake-up adds a tick.
void car0107_esc_thread_wake();
void car0107_esc_thread_close();
// One pass of the thread: the steering wheel's speed step and one tick, under
// the model mutex. Returns the wait before the next pass in ms (20, or 10
// while braking).
int car0107_esc_thread_pass();

// How the ESC thread is made: runs `loop` on `out`; false when the system
// refused a thread.
using car0107_spawn_fn = bool (*)(std::thread& out, void (*loop)());
// Replaces it (nullptr: a std::thread). Tests install one that makes no
// thread and play the thread themselves through car0107_esc_thread_pass(),
// so every tick happens at a time they choose.
void car0107_esc_thread_set_spawn(car0107_spawn_fn spawn);

// ---- the idle monitor

// After selection: opens the monitor's one-thread pool and starts its task.
void car0107_idle_startup();
// The close operation: the monitor and the ESC thread, both joined.
void car0107_idle_thread_close();
// What the monitor does every 10 s: the wake-up manoeuvre when nothing has
// controlled the car for 5 minutes and the ESC is idle.
void car0107_idle_check();
// Reverse, neutral, forward, brake: keeps the ESC from sleeping. Gives way
// as soon as something else takes control.
void car0107_idle_wakeup_maneuver();
void car0107_notify_control_activity();
int64_t car0107_last_control_ms();
bool car0107_esc_is_active();  // takes the mutex

// A copy of the state, taken under the mutex.
car0107_state_t car0107_snapshot();

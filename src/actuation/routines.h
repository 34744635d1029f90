// Autonomous routines: the cloud configures actions (message 2026: each a
// list of drive and pin commands) and a routine (message 2025: steps naming
// an action, a wait before it and a running time, repeated after an
// interval) and switches it on and off. While on, the routine task applies
// the current step once per 20 ms tick of the routine clock, which the
// watchdog thread advances instead of counting silence. Manual driving
// (messages 3 and 4) switches it off; the task then stops the vehicle once.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

constexpr int kRoutineTickMs = 20;
constexpr int kRoutineMaxActions = 100;
constexpr int kRoutineMaxEntries = 100;
constexpr int kRoutineMaxSteps = 100;
// The clock in ticks is held here (600 s).
constexpr int kRoutineClockHeld = 30001;

// Message 2025 and message 2026.
void receive_self_contorl_mqtt(const cJSON* body);
void receive_self_contorl_date_mqtt(const cJSON* body);

// Sends the configuration request (3019) the first time it is called and
// returns 0; -1 on every later call, and when routines are disabled or no
// broker took the request (it is tried again on the next call).
int get_device_self_control_configuration_initialization();

void set_self_control_index(int on);
int get_self_control_index();
// One tick of the routine clock (every 20 ms while the routine is on).
void set_self_control_time_countfuntion();
// After every message 3 or 4, executed or refused: the routine ends.
void routine_end_by_manual_drive();

// What one pass does at routine time t_ms for step `step`.
enum class routine_pass_t { kIdle, kApply, kStepEnd, kRestart };
struct routine_steps_t {
    int action_ids[kRoutineMaxSteps] = {};
    int last_step = 0;
    int wait_ms[kRoutineMaxSteps] = {};
    int run_ms[kRoutineMaxSteps] = {};
    int interval_ms = 0;
};
// The decision of a pass (pure): idle, apply the step's action, end the
// step (stop, clock to 0, next step), or start over (clock to 0, step 0).
routine_pass_t routine_decide(const routine_steps_t& routine, int step, int64_t t_ms);

// Ends the routine task (joined) and forgets every table; the stop path and
// tests.
void routines_close();

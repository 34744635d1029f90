// Actuation framework: per-model tables of pins and operations, the model
// selected once at start, and the four model-independent entry points through
// which everything else moves the vehicle (drive, pin, stop, close). Each
// entry point looks the current model up in its table and calls that model's
// operation; a lookup that finds no row logs the id and does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

// One drive command: filled per message and passed by address; no operation
// keeps the address after it returns.
struct drive_command_t {
    int32_t type;  // speed grade (tanks, boats) or move time (arm)
    int32_t mode;  // 1 forward, 2 backward, 3 left, 4 right (some models know more)
    int32_t val;   // magnitude 0..200 in practice, or an angle 0..180 for steering
};

// Current model id (0 until selection); written once by device_init before
// any worker thread starts.
extern std::atomic<int> g_device_type;

// Duty fraction for software-PWM pins switched on (the shot_speed device
// setting); read by message threads, so atomic.
extern std::atomic<double> g_shot_speed_value;

void device_init(int id);
void device_walk_control(int id, const drive_command_t* command);
void device_gpio_control(int id, int pin, int value);
void device_stop(int id);
void device_end_close(int id);
// Serial models run their serial loop here; the others return at once.
void device_serial_exit_run();
// The 5 ms input poll (end-stop check of the excavator).
void device_fast_read();
// True when the selected model has an input to poll every 5 ms.
bool device_has_fast_read();

// One tick of the control-loss watchdog with the new silence count (called
// with the counter's lock held): the model's own silence rule, then the stop
// once the count reaches the stop tick.
void actuation_silence_tick(int count);
// The stop path: the selected model's stop written to the board, then its
// close (background tasks joined). Safe before selection (does nothing).
void actuation_shutdown();

// Pin registries filled by device_init.
bool actuation_is_output_pin(int pin);
bool actuation_is_pwm_pin(int pin);
bool actuation_is_input_pin(int pin);

// Resting values for a stop, walking the registry in its order: 0 to every
// output (digital) or soft-PWM pin except those in `keep`.
void actuation_outputs_low_except(std::initializer_list<int> keep);
void actuation_soft_pwm_off_except(std::initializer_list<int> keep);

// Writes guarded by the registries: a pin outside the registry is left alone.
void actuation_output_write(int pin, int level);
void actuation_soft_pwm_write(int pin, int duty);

// Generic value operations and shared model operations.
void public_pin_value(int pin, int value);
void public_pwm_value(int pin, int value);
void dog0501_pwm_value(int pin, int value);
void physics_pwm_init();
void car0101_middle_pwm();
void car0106_pwm_init_empty();
void pin_all_default();
void pwm_all_default();

// Tests select models repeatedly in one process: clears the selection,
// registries and cached rows (never called by the agent itself).
void actuation_reset_for_tests();

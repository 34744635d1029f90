// Actuation framework: the model selected once at start and the four
// model-independent entry points through which everything else moves the
// vehicle (drive, pin, stop, close). Each entry point looks the model up in
// its row (actuation/model.h) and calls that model's operation; a model whose
// row lacks the operation gets one log line and nothing else.
#pragma once

#include <atomic>
#include <cstdint>

// One drive command: filled per message and passed by address; no operation
// keeps the address after it returns.
struct drive_command_t {
    int32_t type;  // speed grade (tanks, boats) or move time (arm)
    int32_t mode;  // 1 forward, 2 backward, 3 left, 4 right (some models know more)
    int32_t val;   // magnitude 0..200 in practice, or an angle 0..180 for steering
};

// Current model id (0 until selection); written once by device_init before
// any worker thread starts, and set back to 0 by actuation_deselect after
// they have ended.
extern std::atomic<int> g_device_type;

// Duty fraction for software-PWM pins switched on (the shot_speed device
// setting); read by message threads, so atomic.
extern std::atomic<double> g_shot_speed_value;

void device_init(int id);
void device_walk_control(int id, const drive_command_t* command);
void device_gpio_control(int id, int pin, int value);
void device_stop(int id);
void device_end_close(int id);
// Serial models start the thread that serves their line (joined by their
// close); returns at once for every model.
void device_serial_exit_run();
// The 5 ms input poll (end-stop check of the excavator).
void device_fast_read();
// True when the selected model has an input to poll every 5 ms.
bool device_has_fast_read();

// Message 4's turret part, after the pin command: the model's shot control
// (the tanks' recoil on the fire pin). A model without one logs "not found",
// once per model.
void tank_shot_stop_control(int id, int pin, int value);
// Start-up step "shot_cooling": 0 when the selected model has fire cooling
// (its gate is put in the ready state), -1 for every other model.
int device_shot_cooling_init();

// The turret angle-limit zone as the board's sensors read it: 0 free, 1 the
// first zone (160..180 degrees), 2 the second (181..200). One reading takes
// about 10 ms. The app installs it before start-up; without one the turret
// has no limit.
using angle_limit_reader_fn = int (*)();
void actuation_set_angle_limit_source(angle_limit_reader_fn read_limit);
// The installed reading, or null.
angle_limit_reader_fn actuation_angle_limit_source();

// One tick of the control-loss watchdog with the new silence count (called
// with the counter's lock held): the model's own silence rule, then the stop
// once the count reaches the stop tick.
void actuation_silence_tick(int count);
// The agent's stop, first half: every background task that can write an
// output ends and is joined (a running routine, then the model's close: the
// turret tasks, the gimbal task, the pin-27 action, the ESC's brake and
// thread, the serial service loops). Blocks while they end; writes only what
// those tasks write as they end. Safe before selection.
void actuation_end_tasks();
// The agent's stop, second half (after actuation_end_tasks): the selected
// model's rest values (its rest column, else its stop's three steps). Starts
// nothing. Safe before selection.
void actuation_write_rest();
// Start-up, before any wait: the rest values of the model that
// `device_number` names, written at once (its pins configured as selection
// does, its setup, its rest), so a vehicle whose agent died mid-drive stops
// as soon as the agent is back. Nothing else of the model runs and the
// selection is forgotten again. False, with nothing written, when the number
// names no model.
bool actuation_rest_on_start(const char* device_number);
// After actuation_end_tasks: forgets the selection, the pin registries, the
// cached rows, the registry's verdict and every model's kept state, and puts
// the shot-speed setting back to its default, so a later selection starts
// clean. Writes no pins.
void actuation_deselect();

// The pin registries: the selected model's lists.
bool actuation_is_output_pin(int pin);
bool actuation_is_pwm_pin(int pin);
bool actuation_is_input_pin(int pin);

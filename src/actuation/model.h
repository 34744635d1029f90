// The model row: everything the agent knows about one vehicle model, from the
// four-digit code in the device number down to the operation that runs on the
// watchdog thread. Every model has exactly one row, defined in its own file
// under actuation/models/ and listed in models/model_list.cpp. The framework
// (selection, the entry points, the registry, the message handlers) only
// looks rows up and calls what they hold; a null column means the model does
// not have that property, and the entry point that needs it logs and returns.
#pragma once

#include <cstdint>
#include <span>

#include "actuation/actuation.h"

using model_operation_fn = void (*)();
using model_drive_fn = void (*)(const drive_command_t* command);
using model_value_fn = void (*)(int pin, int value);
// Called once per watchdog tick with the new silence count (100 ms ticks),
// with the watchdog counter's lock held.
using model_silence_fn = void (*)(int silence_ticks);
// Joystick deflection x, y (-1..1) and radius r (0..1).
using model_joystick_fn = void (*)(float x, float y, float r);

// wiringPi pin numbers, in the order selection configures them.
using pin_list_t = std::span<const int>;

// Capacities of the pin registries; a longer list is a row error (the
// consistency test checks every row against them).
constexpr size_t kMaxOutputPins = 30;
constexpr size_t kMaxPwmPins = 20;
constexpr size_t kMaxInputPins = 20;

// Product family; kept with the row for the models that will read it, no
// operation uses it yet.
enum model_category_t : int32_t {
    kCategoryOther = 0,
    kCategoryCar = 1,
    kCategoryTurretTank = 2,  // tanks with a turret
    kCategoryWaterTank = 3,   // water tanks
    kCategoryBoat = 4,
};

// Written with designated initializers; a column left out keeps the default
// below (null, empty, false), which means "the model does not have it".
struct model_t {
    // ---- registry: what the device number selects
    // four-digit model code, characters 3..6 of the device number ("0101")
    const char* code = nullptr;
    // the code read as a decimal number; 0 = code recognised without a model
    int32_t id = 0;
    // value the registry stores for the code (unique, positive)
    int32_t registry_index = 0;
    // info line after a selection, followed by the code; null when id is 0
    const char* selection_log = nullptr;
    // short product name for the App; null = the board's name
    const char* display_name = nullptr;

    // ---- the model as selection sets it up
    // model name, "car0101"
    const char* name = nullptr;
    // product family (read by nothing yet)
    model_category_t category = kCategoryOther;
    // plain outputs: set to output and written 0 at selection
    pin_list_t output_pins = {};
    // software-PWM pins: created with duty 0 and range 100 at selection
    pin_list_t pwm_pins = {};
    // inputs, set to input with pull-up at selection
    pin_list_t input_pins = {};
    // hardware setup at selection; null = the code selects nothing
    model_operation_fn setup = nullptr;
    // resting state (or device open), right after setup
    model_operation_fn start = nullptr;
    // background work started once selection is complete
    model_operation_fn after_select = nullptr;

    // ---- commands
    // message 3 drive command
    model_drive_fn drive = nullptr;
    // pin command, level part; with pwm_value null too the model takes no pin commands
    model_value_fn pin_value = nullptr;
    // pin command, software-PWM part, called after pin_value
    model_value_fn pwm_value = nullptr;
    // background task the model starts on first use
    model_operation_fn first_use = nullptr;
    // the model's first pin command logs "线程函数:%d" and runs first_use
    bool first_pin_command_runs_first_use = false;
    // turret shot command, after every pin command of message 4 (recoil on
    // the fire pin); null = the model has no turret that recoils
    model_value_fn shot_control = nullptr;
    // start-up step "shot_cooling": puts the model's fire gate in its ready
    // state; null = the model has no fire cooling
    model_operation_fn shot_cooling_init = nullptr;
    // message 6, the steering wheel
    model_drive_fn steering_change = nullptr;
    // steering smoothing, every 25 ms on the steering thread
    model_operation_fn steering_tick = nullptr;
    // message 7, the joystick
    model_joystick_fn joystick = nullptr;

    // ---- rest and end
    // first step of a stop; null = the model receives no stop (and no close)
    model_operation_fn stop = nullptr;
    // second step of a stop: outputs to rest
    model_operation_fn pin_default = nullptr;
    // third step of a stop: software PWM to rest
    model_operation_fn pwm_default = nullptr;
    // the resting outputs written directly, starting nothing: the first
    // writes at start-up and the last of the agent's stop; null = the stop's
    // three steps (stop, pin_default, pwm_default) are the rest
    model_operation_fn rest = nullptr;
    // ends the model's background work and joins it, so it blocks; a serial
    // line stays open for the rest that follows (clear_state closes it)
    model_operation_fn close = nullptr;
    // forgets state kept between commands and ends a task still running,
    // without writing pins (actuation_deselect)
    model_operation_fn clear_state = nullptr;

    // ---- reports
    // the turret potentiometer is reported on "dev_rtinfo/<number>" every 300 ms
    bool reports_turret_angle = false;
    // the vehicle runs its own control software and reports nothing itself:
    // the heartbeat thread ends after the switch query
    bool heartbeat_off = false;

    // ---- the agent's own loops
    // input poll, every 5 ms on the time-base thread
    model_operation_fn fast_input = nullptr;
    // the model's own action on each 100 ms watchdog tick, before the stop check
    model_silence_fn silence_rule = nullptr;
    // starts the thread that serves the model's serial line (the close joins
    // it); called once by the watchdog thread before its silence loop
    model_operation_fn serial_loop = nullptr;
};

// Every row, in the order the registry is filled (models/model_list.cpp).
std::span<const model_t* const> model_list();

// Lookups: null when no row matches. The selected row answers first (it is
// the one nearly every call names, and a row selected directly with
// model_select is found although it is not in the list); ids of 0 and below
// match nothing.
const model_t* model_by_id(int id);
const model_t* model_by_code(const char* code);
const model_t* model_by_registry_index(int index);

// Selects a row: configures its pins, makes its lists the pin registries,
// sets g_device_type, then runs setup, start and after_select. device_init
// calls it with the row of its id. The row must outlive the selection.
void model_select(const model_t& row);

// The selected row, null before selection.
const model_t* model_selected();

// The first half of a selection only: the row's pins configured, the row
// made the selected one, its setup run; nothing started (the rest written
// at start-up, before the real selection).
void model_select_for_rest(const model_t& row);
// The row's rest values: its rest column, else its stop, pin_default and
// pwm_default in that order. A row without either writes nothing.
void model_write_rest(const model_t& row);

// Actuation framework: the entry points. Each looks the model up by id and
// calls the operation its row holds; a row without it (or no row) gives the
// entry point's "not found" line and nothing else.
#include "actuation/actuation.h"

#include "actuation/deselect_parts.h"
#include "actuation/model.h"
#include "actuation/model_registry.h"
#include "actuation/routines.h"
#include "core/control_watchdog.h"
#include "core/mylog.h"

std::atomic<int> g_device_type{0};
std::atomic<double> g_shot_speed_value{0.5};

namespace {

constexpr double kDefaultShotSpeed = 0.5;

// The row the last pin command used. Stored without a lock: every writer
// stores the row of the one model commanded.
std::atomic<const model_t*> s_pin_row{nullptr};

bool has_pin_commands(const model_t& row) { return row.pin_value != nullptr || row.pwm_value != nullptr; }

// Looks the row up again only when another model is commanded; such a fresh
// lookup also runs the model's first-use operation when its first pin
// command is meant to (the tanks start their angle-limit task there).
const model_t* pin_row_for(int id) {
    const model_t* cached = s_pin_row.load(std::memory_order_acquire);
    if (cached != nullptr && cached->id == id) return cached;
    const model_t* row = model_by_id(id);
    if (row == nullptr || !has_pin_commands(*row)) return nullptr;
    s_pin_row.store(row, std::memory_order_release);
    if (row->first_pin_command_runs_first_use) {
        my_zlog_info("线程函数:%d", id);
        if (row->first_use != nullptr) row->first_use();
    }
    return row;
}

// The row of the selected model, or null.
const model_t* current_row() { return model_by_id(g_device_type.load()); }

}  // namespace

void device_init(int id) {
    const model_t* row = model_by_id(id);
    if (row == nullptr || row->setup == nullptr) {
        my_zlog_error("Error: Device ID %d not found!", id);
        return;
    }
    model_select(*row);
}

void device_walk_control(int id, const drive_command_t* command) {
    const model_t* row = model_by_id(id);
    if (row == nullptr || row->drive == nullptr) {
        my_zlog_error("Error: Device walk control ID %d not found!", id);
        return;
    }
    row->drive(command);
}

void device_gpio_control(int id, int pin, int value) {
    const model_t* row = pin_row_for(id);
    if (row == nullptr) {
        my_zlog_error("Error: Device gpio control ID %d not found!", id);
        return;
    }
    if (row->pin_value != nullptr) row->pin_value(pin, value);
    if (row->pwm_value != nullptr) row->pwm_value(pin, value);
}

void device_stop(int id) {
    const model_t* row = model_by_id(id);
    if (row == nullptr || row->stop == nullptr) {
        my_zlog_error("Error: Device gpio stop is low ID %d not found!", id);
        return;
    }
    row->stop();
    if (row->pin_default != nullptr) row->pin_default();
    if (row->pwm_default != nullptr) row->pwm_default();
}

// The close belongs to the stop part of the row: a model without a stop is
// reported here too. Its close still runs: a model that takes no stop (the
// locator) may have a service thread, and that must be joined.
void device_end_close(int id) {
    const model_t* row = model_by_id(id);
    if (row == nullptr || row->stop == nullptr) my_zlog_error("Error: Device pthread close  ID %d not found!", id);
    if (row == nullptr || row->close == nullptr) return;
    my_zlog_info("Calling device_close for ID %d", id);
    row->close();
}

void device_serial_exit_run() {
    const model_t* row = current_row();
    if (row != nullptr && row->serial_loop != nullptr) row->serial_loop();
}

void device_fast_read() {
    const model_t* row = current_row();
    if (row != nullptr && row->fast_input != nullptr) row->fast_input();
}

bool device_has_fast_read() {
    const model_t* row = current_row();
    return row != nullptr && row->fast_input != nullptr;
}

void actuation_silence_tick(int count) {
    const int model = g_device_type.load();
    const model_t* row = model_by_id(model);
    if (row != nullptr && row->silence_rule != nullptr) row->silence_rule(count);
    if (count == kControlStopTicks) device_stop(model);
}

void actuation_end_tasks() {
    // A routine still running would drive on after the rest below.
    routines_close();
    const int model = g_device_type.load();
    if (model != 0) device_end_close(model);
}

void actuation_write_rest() {
    const model_t* row = current_row();
    if (row != nullptr) model_write_rest(*row);
}

bool actuation_rest_on_start(const char* device_number) {
    const model_t* row = device_model_row(device_number);
    if (row == nullptr || row->setup == nullptr) return false;
    model_select_for_rest(*row);
    model_write_rest(*row);
    // The real selection comes later in start-up, with its own settling.
    g_device_type.store(0);
    s_pin_row.store(nullptr);
    selection_forget();
    return true;
}

void actuation_deselect() {
    // The models' state first: a model that still has a task running ends
    // it here, and a task's last pin command must not refill the caches
    // cleared below.
    for (const model_t* row : model_list()) {
        if (row->clear_state != nullptr) row->clear_state();
    }
    routines_close();
    g_device_type.store(0);
    g_shot_speed_value.store(kDefaultShotSpeed);
    s_pin_row.store(nullptr);
    selection_forget();
    drive_commands_forget();
    model_registry_forget();
    shot_control_forget();
}

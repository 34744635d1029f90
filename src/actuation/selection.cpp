// Model selection and the row lookups. The selected row is the whole pin
// registry: its output, software-PWM and input lists are what the guarded
// writes and the generic value operations accept. It is written once at
// start-up, before the worker threads exist, and published with release
// order so a reader that sees the row also sees what selection did before.
#include <atomic>
#include <cstring>

#include "actuation/deselect_parts.h"
#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/pin_ops.h"
#include "platform/board_io.h"

namespace {

std::atomic<const model_t*> s_selected{nullptr};

// Board writes in list order: outputs low, software PWM at 0, inputs pulled up.
void configure_pins(const model_t& row) {
    for (int pin : row.output_pins) {
        board().pinMode(pin, PIN_MODE_OUTPUT);
        board().digitalWrite(pin, 0);
    }
    for (int pin : row.pwm_pins) board().softPwmCreate(pin, 0, kSoftPwmRange);
    for (int pin : row.input_pins) {
        board().pinMode(pin, PIN_MODE_INPUT);
        board().pullUpDnControl(pin, PIN_PUD_UP);
    }
}

}  // namespace

const model_t* model_by_id(int id) {
    if (id <= 0) return nullptr;
    const model_t* selected = s_selected.load(std::memory_order_acquire);
    if (selected != nullptr && selected->id == id) return selected;
    for (const model_t* row : model_list())
        if (row->id == id) return row;
    return nullptr;
}

const model_t* model_by_code(const char* code) {
    if (code == nullptr) return nullptr;
    for (const model_t* row : model_list())
        if (std::strcmp(row->code, code) == 0) return row;
    return nullptr;
}

const model_t* model_by_registry_index(int index) {
    for (const model_t* row : model_list())
        if (row->registry_index == index) return row;
    return nullptr;
}

void model_select_for_rest(const model_t& row) {
    configure_pins(row);
    s_selected.store(&row, std::memory_order_release);
    g_device_type.store(row.id);
    if (row.setup != nullptr) row.setup();
}

void model_select(const model_t& row) {
    model_select_for_rest(row);
    if (row.start != nullptr) row.start();
    if (row.after_select != nullptr) row.after_select();
}

void model_write_rest(const model_t& row) {
    if (row.rest != nullptr) {
        row.rest();
        return;
    }
    if (row.stop == nullptr) return;
    row.stop();
    if (row.pin_default != nullptr) row.pin_default();
    if (row.pwm_default != nullptr) row.pwm_default();
}

const model_t* model_selected() { return s_selected.load(std::memory_order_acquire); }

void selection_forget() { s_selected.store(nullptr, std::memory_order_release); }

bool actuation_is_output_pin(int pin) {
    const model_t* row = model_selected();
    return row != nullptr && pin_listed(row->output_pins, pin);
}

bool actuation_is_pwm_pin(int pin) {
    const model_t* row = model_selected();
    return row != nullptr && pin_listed(row->pwm_pins, pin);
}

bool actuation_is_input_pin(int pin) {
    const model_t* row = model_selected();
    return row != nullptr && pin_listed(row->input_pins, pin);
}

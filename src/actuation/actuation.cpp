// Actuation framework: the per-model tables, the pin registries filled by
// model selection, the four entry points (drive, pin, stop, close) and the
// operations every model shares. Models that are not in a table are dropped
// by the entry point with one log line; nothing else fails.
#include "actuation/actuation.h"

#include <cstddef>
#include <cstdint>

#include "actuation/models/car0102.h"
#include "actuation/models/cars.h"
#include "core/control_watchdog.h"
#include "core/mylog.h"
#include "platform/board_io.h"

std::atomic<int> g_device_type{0};
std::atomic<double> g_shot_speed_value{0.5};

namespace {

using operation_fn = void (*)();
using drive_fn = void (*)(const drive_command_t*);
using value_fn = void (*)(int pin, int value);

constexpr int kEnd = -1;  // ends every pin list and every table
constexpr int kMaxOutputPins = 30;
constexpr int kMaxPwmPins = 20;
constexpr int kMaxInputPins = 20;

// Hardware PWM: divisor 480 and 1000 counts make one 20 ms servo frame on
// this board, so one count is 20 us.
constexpr int kPwmClockDivisor = 480;
constexpr unsigned kPwmRangeCounts = 1000;
constexpr int kNeutralCounts = 75;  // 1.5 ms
constexpr int kSoftPwmRange = 100;
constexpr int kThrottlePin = 21;  // throttle or left channel
constexpr int kSteeringPin = 2;   // steering or right channel

struct device_config_t {
    int32_t id;
    char name[20];
    int32_t output_pins[kMaxOutputPins];
    int32_t pwm_pins[kMaxPwmPins];
    int32_t input_pins[kMaxInputPins];
    operation_fn setup;
    operation_fn start;
    int32_t device_type;
};

// Pins are wiringPi numbers; every list ends with -1.
static const device_config_t s_device_configs[] = {
    // id, name, output pins, soft-PWM pins, input pins (pull-up), setup, start, device type
    {101, "car0101", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, kEnd}, {kEnd}, {kEnd},
     physics_pwm_init, car0101_middle_pwm, 101},
    {102, "car0102", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, kEnd}, {5, 7, kEnd}, {kEnd},
     physics_pwm_init, car0102_speed_stop, 102},
    {103, "car0103", {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27, kEnd}, {kEnd},
     {11, 12, 14, 17, 18, 20, kEnd}, physics_pwm_init, car0103_middle, 103},
    {104, "car0104", {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27, kEnd}, {kEnd},
     {11, 12, 14, 20, kEnd}, physics_pwm_init, car0104_stop, 104},
    {105, "car0105", {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, kEnd}, {27, kEnd}, {kEnd},
     physics_pwm_init, car0101_middle_pwm, 105},
    {106, "car0106", {kEnd}, {5, 7, 24, 26, kEnd}, {kEnd}, car0106_pwm_init_empty, car0106_stop, 106},
    {403, "gps0403", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, kEnd}, {27, kEnd}, {kEnd},
     physics_pwm_init, car0101_middle_pwm, 403},
    {501, "dog0501", {6, 10, 16, 20, 22, 23, 25, kEnd}, {5, 7, 24, 26, 27, kEnd}, {kEnd},
     physics_pwm_init, car0101_middle_pwm, 501},
    {kEnd, "", {kEnd}, {kEnd}, {kEnd}, nullptr, nullptr, kEnd},
};

struct devcontrol_config_t {
    int32_t id;
    operation_fn stop;
    operation_fn pin_default;
    operation_fn pwm_default;
    operation_fn close;  // nullptr: nothing to close
};

static const devcontrol_config_t s_devcontrol_config[] = {
    // id, stop, pin default, PWM default, close
    {101, car0101_middle_pwm, pin_all_default, pwm_all_default, nullptr},
    {102, car0102_speed_stop, car0102_pin_all_default, car0102_pwm_all_default, car0102_pin27_thread_close},
    {103, car0103_middle, pin_all_default, pwm_all_default, nullptr},
    {104, car0104_stop, pin_all_default, pwm_all_default, nullptr},
    {106, car0106_stop, pin_all_default, pwm_all_default, nullptr},
    {501, car0101_middle_pwm, pin_all_default, pwm_all_default, nullptr},
    {kEnd, nullptr, nullptr, nullptr, nullptr},
};

struct didrive_control_config_t {
    int32_t id;
    drive_fn drive;
};

static const didrive_control_config_t s_didrive_control_config[] = {
    // id, drive operation
    {101, car0101_control_change},
    {102, car0102_speed_change},
    {103, car0103_change},
    {104, car0104_change},
    {106, car0106_control_change},
    {kEnd, nullptr},
};

// Category: 1 cars, 2 tanks 202-204, 3 tanks 206-207, 4 boats, 0 the rest.
// Kept with the row for the models that read it later; no operation uses it.
struct gpio_config_t {
    int32_t id;
    int32_t category;
    value_fn pwm_value;
    value_fn pin_value;
    operation_fn first_use;  // nullptr: nothing to start on the first pin command
};

static const gpio_config_t s_gpio_configs[] = {
    // id, category, PWM-value operation, pin-value operation, first use
    {101, 1, public_pwm_value, public_pin_value, nullptr},
    {102, 1, public_pwm_value, car0102_pin_value, nullptr},
    {103, 1, public_pwm_value, car0103_pin_value, nullptr},
    {104, 1, public_pwm_value, car0104_pin_value, nullptr},
    {105, 1, public_pwm_value, public_pin_value, nullptr},
    {106, 1, public_pwm_value, public_pin_value, nullptr},
    {501, 0, dog0501_pwm_value, public_pin_value, nullptr},
    {kEnd, 0, nullptr, nullptr, nullptr},
};

// Models whose first pin command starts a task of their own (the tank angle limits).
static const int32_t s_gpio_device_id[] = {202, 203, 204};

// Every table ends with a row whose id is -1, and no real id is negative.
template <class Row, size_t N>
const Row* find_row(const Row (&table)[N], int id) {
    if (id < 0) return nullptr;
    for (const Row& row : table) {
        if (row.id == kEnd) break;
        if (row.id == id) return &row;
    }
    return nullptr;
}

// Registries: written only by device_init, before the worker threads start.
// The counts are published last (release) so a reader that sees a count also
// sees the pins below it.
template <size_t N>
struct pin_registry_t {
    int32_t pins[N] = {};
    std::atomic<int> count{0};

    void fill(const int32_t (&list)[N]) {
        int n = 0;
        while (n < static_cast<int>(N) && list[n] != kEnd) {
            pins[n] = list[n];
            ++n;
        }
        count.store(n, std::memory_order_release);
    }
    bool contains(int pin) const {
        const int n = count.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            if (pins[i] == pin) return true;
        }
        return false;
    }
    template <class Fn>
    void for_each(Fn fn) const {
        const int n = count.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) fn(pins[i]);
    }
};

pin_registry_t<kMaxOutputPins> g_gpiowpi;
pin_registry_t<kMaxPwmPins> g_gpioPwm;
pin_registry_t<kMaxInputPins> g_gpio_input;

// The pin-table row found last. Stored without a lock: every writer stores the
// row of the one selected model.
std::atomic<const gpio_config_t*> s_gpio_control_config{nullptr};

void hardware_pwm_setup(int pin) {
    board().pinMode(pin, PIN_MODE_PWM_OUTPUT);
    board().pwmSetClock(pin, kPwmClockDivisor);
    board().pwmSetRange(pin, kPwmRangeCounts);
}

void configure_pins(const device_config_t& row) {
    if (row.output_pins[0] != kEnd) {
        g_gpiowpi.fill(row.output_pins);
        g_gpiowpi.for_each([](int pin) {
            board().pinMode(pin, PIN_MODE_OUTPUT);
            board().digitalWrite(pin, 0);
        });
    }
    if (row.pwm_pins[0] != kEnd) {
        g_gpioPwm.fill(row.pwm_pins);
        g_gpioPwm.for_each([](int pin) { board().softPwmCreate(pin, 0, kSoftPwmRange); });
    }
    if (row.input_pins[0] != kEnd) {
        g_gpio_input.fill(row.input_pins);
        g_gpio_input.for_each([](int pin) {
            board().pinMode(pin, PIN_MODE_INPUT);
            board().pullUpDnControl(pin, PIN_PUD_UP);
        });
    }
}

// Looks the pin-table row up once per model; a fresh lookup also runs the
// model's first-use operation (the tanks start their angle-limit task there).
const gpio_config_t* gpio_row_for(int id) {
    const gpio_config_t* cached = s_gpio_control_config.load(std::memory_order_acquire);
    if (cached != nullptr && cached->id == id) return cached;
    const gpio_config_t* row = find_row(s_gpio_configs, id);
    if (row == nullptr) return nullptr;
    s_gpio_control_config.store(row, std::memory_order_release);
    for (int32_t first_use_id : s_gpio_device_id) {
        if (first_use_id != id) continue;
        my_zlog_info("线程函数:%d", id);
        if (row->first_use != nullptr) row->first_use();
    }
    return row;
}

}  // namespace

void device_init(int id) {
    const device_config_t* row = find_row(s_device_configs, id);
    if (row == nullptr) {
        my_zlog_error("Error: Device ID %d not found!", id);
        return;
    }
    configure_pins(*row);
    g_device_type.store(row->device_type);
    row->setup();
    row->start();
    // Model 107's idle monitor starts here too once that model has a row.
    if (id == 102) car0102_pin27_startup();
}

void device_walk_control(int id, const drive_command_t* command) {
    const didrive_control_config_t* row = find_row(s_didrive_control_config, id);
    if (row == nullptr) {
        my_zlog_error("Error: Device walk control ID %d not found!", id);
        return;
    }
    row->drive(command);
}

void device_gpio_control(int id, int pin, int value) {
    const gpio_config_t* row = gpio_row_for(id);
    if (row == nullptr) {
        my_zlog_error("Error: Device gpio control ID %d not found!", id);
        return;
    }
    row->pin_value(pin, value);
    row->pwm_value(pin, value);
}

void device_stop(int id) {
    const devcontrol_config_t* row = find_row(s_devcontrol_config, id);
    if (row == nullptr) {
        my_zlog_error("Error: Device gpio stop is low ID %d not found!", id);
        return;
    }
    row->stop();
    row->pin_default();
    row->pwm_default();
}

void device_end_close(int id) {
    const devcontrol_config_t* row = find_row(s_devcontrol_config, id);
    if (row == nullptr) {
        my_zlog_error("Error: Device pthread close  ID %d not found!", id);
        return;
    }
    if (row->close == nullptr) return;
    my_zlog_info("Calling device_close for ID %d", id);
    row->close();
}

// The serial models (105, 403, 502) run their serial loop here once they are
// supported; until then every model returns at once.
void device_serial_exit_run() {}

void device_fast_read() {
    if (g_device_type.load() == 103) car0103_fast_read();
}

bool device_has_fast_read() { return g_device_type.load() == 103; }

namespace {
constexpr int kPin6HoldTicks = 200;  // model 204: pin 6 low 20 s after the last message
int s_pin6_ticks = 0;                // touched only under the watchdog counter's lock
}  // namespace

void actuation_silence_tick(int count) {
    const int model = g_device_type.load();
    if (model == 204) {
        if (count <= 1) {
            device_gpio_control(204, 6, 1);
            s_pin6_ticks = 0;
        }
        if (++s_pin6_ticks > kPin6HoldTicks) {
            s_pin6_ticks = kPin6HoldTicks + 1;
            device_gpio_control(204, 6, 0);
        }
    }
    if (count == kControlStopTicks) device_stop(model);
}

void actuation_shutdown() {
    const int model = g_device_type.load();
    if (model == 0) return;
    device_stop(model);
    device_end_close(model);
}

bool actuation_is_output_pin(int pin) { return g_gpiowpi.contains(pin); }
bool actuation_is_pwm_pin(int pin) { return g_gpioPwm.contains(pin); }
bool actuation_is_input_pin(int pin) { return g_gpio_input.contains(pin); }

void actuation_output_write(int pin, int level) {
    if (actuation_is_output_pin(pin)) board().digitalWrite(pin, level);
}

void actuation_soft_pwm_write(int pin, int duty) {
    if (actuation_is_pwm_pin(pin)) board().softPwmWrite(pin, duty);
}

void public_pin_value(int pin, int value) {
    if (pin == 0) return;
    if (value != 0 && value != 1) return;
    actuation_output_write(pin, value);
}

void public_pwm_value(int pin, int value) {
    if (pin == 0) return;
    if (value == 1) {
        actuation_soft_pwm_write(pin, static_cast<int>(g_shot_speed_value.load() * kSoftPwmRange));
    } else if (value == 0) {
        actuation_soft_pwm_write(pin, 0);
    }
}

// The dog's pin 27 drives a pair: pin 7 follows it at full duty.
void dog0501_pwm_value(int pin, int value) {
    if (!actuation_is_pwm_pin(pin) || (value != 0 && value != 1)) return;
    if (pin != 27) {
        board().softPwmWrite(pin, value == 1 ? 35 : 0);
        return;
    }
    board().softPwmWrite(27, value == 1 ? 40 : 0);
    board().softPwmWrite(7, value == 1 ? 100 : 0);
}

void physics_pwm_init() {
    hardware_pwm_setup(kThrottlePin);
    hardware_pwm_setup(kSteeringPin);
}

void car0101_middle_pwm() {
    board().pwmWrite(kThrottlePin, kNeutralCounts);
    board().pwmWrite(kSteeringPin, kNeutralCounts);
}

void car0106_pwm_init_empty() {
    hardware_pwm_setup(kSteeringPin);
    board().pwmWrite(kSteeringPin, kNeutralCounts);
}

// Pins 16, 20 and 22 keep their level through a stop.
namespace {
bool keeps(std::initializer_list<int> keep, int pin) {
    for (int k : keep)
        if (k == pin) return true;
    return false;
}
}  // namespace

void actuation_outputs_low_except(std::initializer_list<int> keep) {
    g_gpiowpi.for_each([keep](int pin) {
        if (!keeps(keep, pin)) board().digitalWrite(pin, 0);
    });
}

void actuation_soft_pwm_off_except(std::initializer_list<int> keep) {
    g_gpioPwm.for_each([keep](int pin) {
        if (!keeps(keep, pin)) board().softPwmWrite(pin, 0);
    });
}

// Pins 16, 20 and 22 keep their level through a stop on every model.
void pin_all_default() { actuation_outputs_low_except({16, 20, 22}); }

void pwm_all_default() { actuation_soft_pwm_off_except({}); }

void actuation_reset_for_tests() {
    g_device_type.store(0);
    g_shot_speed_value.store(0.5);
    g_gpiowpi.count.store(0);
    g_gpioPwm.count.store(0);
    g_gpio_input.count.store(0);
    s_gpio_control_config.store(nullptr);
    car0103_reset_for_tests();
}

// The pan/tilt gimbals 401 and 404 (one product name, two models), gimbal
// 405 and the water-cannon turret 406: their rows, their motion limits, and
// the driver task that steps the motion (ptz_motion.cpp) every 10 ms and
// writes both servos. Messages 3 and 7, the silence stop and the task all
// change the one state, so it is kept under one lock.
#include <mutex>

#include "actuation/model.h"
#include "actuation/models/ptz_driver.h"
#include "actuation/pin_ops.h"
#include "core/clock.h"
#include "core/mylog.h"
#include "core/pool_task.h"
#include "platform/board_io.h"

namespace {

constexpr int kOutputs0401[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
constexpr int kOutputs0405[] = {5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};

constexpr int kPanPin = 2;
constexpr int kTiltPin = 21;
constexpr int kPwmClockDivisor = 480;
constexpr unsigned kPwmRangeCounts = 1024;
constexpr int64_t kStepUs = 10000;
// 405 and 406 power their servos through pin 6.
constexpr int kServoPowerPin = 6;
// 401 and 404 take pin commands for pin 27 on pin 23.
constexpr int kRemappedPin = 27;
constexpr int kRemappedTo = 23;

// clang-format off
constexpr ptz_config_t kConfigs[] = {
    // id   pan spd/acc  tilt spd/acc  joy pan spd/acc  joy tilt spd/acc  pan home/min/max  tilt home/min/max
    {401,   120, 300,    150, 700,     120, 300,        150, 700,         135, 75, 195,     90, 0, 130},
    {404,   80, 180,     50, 80,       160, 180,        120, 80,          135, 90, 180,     70, 35, 90},
    {405,   150, 180,    100, 80,      75, 110,         52, 90,           135, 90, 180,     70, 10, 110},
    {406,   150, 180,    100, 80,      75, 110,         52, 90,           135, 90, 180,     70, 10, 110},
};
// clang-format on

std::mutex s_ptz_mutex;  // s_ptz
ptz_state_t s_ptz;
PoolTask s_task;

void write_servos_locked() {
    board().pwmWrite(kPanPin, ptz_angle_counts(s_ptz.pan.position));
    board().pwmWrite(kTiltPin, ptz_angle_counts(s_ptz.tilt.position));
}

void driver_task(PoolTask& task) {
    int64_t due_us = clock_get().monotonic_us();
    for (;;) {
        due_us += kStepUs;
        if (!task.wait_until_us(due_us)) return;
        const int64_t now = clock_get().monotonic_us();
        if (due_us < now - kStepUs) due_us = now;  // late: one step, not a burst
        std::lock_guard<std::mutex> lock(s_ptz_mutex);
        if (s_ptz.cfg == nullptr) continue;
        ptz_driver_step(s_ptz);
        write_servos_locked();
    }
}

void ptz_driver_pwm_hz() {
    for (int pin : {kTiltPin, kPanPin}) {
        board().pinMode(pin, PIN_MODE_PWM_OUTPUT);
        board().pwmSetClock(pin, kPwmClockDivisor);
        board().pwmSetRange(pin, kPwmRangeCounts);
    }
}

void ptz_driver_init() {
    const int id = g_device_type.load();
    const ptz_config_t* cfg = ptz_config_of(id);
    {
        std::lock_guard<std::mutex> lock(s_ptz_mutex);
        ptz_state_init(s_ptz, cfg);
    }
    // Without its limits the gimbal must not move at all: no task.
    if (cfg == nullptr) {
        my_zlog_error("PTZ config not found for device %d", id);
        return;
    }
    if (id == 405 || id == 406) {
        board().pinMode(kServoPowerPin, PIN_MODE_OUTPUT);
        board().digitalWrite(kServoPowerPin, 1);
        my_zlog_info(id == 405 ? "PTZ0405 init: gpio6 set HIGH" : "PTZ0406 init: gpio6 set HIGH");
    }
    ptz_driver_pwm_hz();
    {
        std::lock_guard<std::mutex> lock(s_ptz_mutex);
        write_servos_locked();
    }
    my_zlog_info("PTZ_pwm_thread_init start");
    // Logged here rather than by the task, so the start-up lines keep their order.
    my_zlog_info("PTZ driver task start (device %d)", id);
    if (s_task.start(driver_task, "ptz_driver") == PoolTask::Start::kFailed) {
        my_zlog_error("PTZ driver task could not be started");
        return;
    }
    my_zlog_info("PTZ_thread_init %d success", id);
}

void ptz_driver_change(const drive_command_t* command) {
    if (command == nullptr) return;
    std::lock_guard<std::mutex> lock(s_ptz_mutex);
    ptz_state_change(s_ptz, *command);
}

void ptz_driver_set_joystick(float x, float y, float r) {
    std::lock_guard<std::mutex> lock(s_ptz_mutex);
    ptz_state_joystick(s_ptz, x, y, r);
}

void ptz_driver_stop() {
    std::lock_guard<std::mutex> lock(s_ptz_mutex);
    ptz_state_hold(s_ptz);
}

void ptz0401_pin_value(int pin, int value) { public_pin_value(pin == kRemappedPin ? kRemappedTo : pin, value); }

void ptz_driver_close() { s_task.close(); }

void ptz_clear_state() {
    s_task.close();
    std::lock_guard<std::mutex> lock(s_ptz_mutex);
    s_ptz = ptz_state_t{};
}

}  // namespace

const ptz_config_t* ptz_config_of(int id) {
    for (const ptz_config_t& c : kConfigs)
        if (c.id == id) return &c;
    return nullptr;
}

// Every gimbal row: only the registry columns, the outputs and the pin
// command differ.
constexpr model_t ptz_row(const char* code, int id, int index, const char* log, const char* display,
                          const char* name, pin_list_t outputs, model_value_fn pin_value) {
    return model_t{
        .code = code,
        .id = id,
        .registry_index = index,
        .selection_log = log,
        .display_name = display,
        .name = name,
        .output_pins = outputs,
        .setup = ptz_driver_pwm_hz,
        .start = ptz_driver_init,
        .drive = ptz_driver_change,
        .pin_value = pin_value,
        .pwm_value = public_pwm_value,
        .joystick = ptz_driver_set_joystick,
        .stop = ptz_driver_stop,
        .pin_default = pin_all_default,
        .pwm_default = pwm_all_default,
        .close = ptz_driver_close,
        .clear_state = ptz_clear_state,
    };
}

// clang-format off
extern constinit const model_t k_ptz0401_model =
    ptz_row("0401", 401, 15, "使用型号", "云台相机", "ptz0401", kOutputs0401, ptz0401_pin_value);
extern constinit const model_t k_ptz0404_model =
    ptz_row("0404", 404, 16, "使用型号", "云台相机", "ptz0404", kOutputs0401, ptz0401_pin_value);
extern constinit const model_t k_ptz0405_model =
    ptz_row("0405", 405, 17, "使用云台0405，型号", "云台0405", "ptz0405", kOutputs0405, public_pin_value);
extern constinit const model_t k_ptz0406_model =
    ptz_row("0406", 406, 21, "使用水枪炮台0406，型号", "水枪炮台", "ptz0406", kOutputs0405, public_pin_value);
// clang-format on

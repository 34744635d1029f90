// Drive, pin and steering-wheel commands from the App's messages 3, 4 and 6,
// and the 25 ms steering tick. Each call builds its own drive command on the
// stack: two brokers may deliver at the same moment and their fields must
// never mix.
#include "actuation/drive_commands.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "actuation/actuation.h"
#include "actuation/deselect_parts.h"
#include "actuation/model.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"

namespace {

constexpr int kModelWithOwnPin27Action = 102;

// The selected model's row, looked up from g_device_type on the first call
// that finds the operation it needs (the model never changes once selected).
std::atomic<const model_t*> s_recv_row{nullptr};
std::atomic<const model_t*> s_tick_row{nullptr};
std::atomic<bool> s_tick_exit_logged{false};

const model_t* cached_row(std::atomic<const model_t*>& cache, bool (*has)(const model_t&)) {
    const model_t* row = cache.load(std::memory_order_acquire);
    if (row != nullptr) return row;
    row = model_by_id(g_device_type.load());
    if (row == nullptr || !has(*row)) return nullptr;
    cache.store(row, std::memory_order_release);
    return row;
}

bool has_steering_change(const model_t& row) { return row.steering_change != nullptr; }
bool has_steering_tick(const model_t& row) { return row.steering_tick != nullptr; }

// Both members are required even when the handler reads only one of them.
bool has_both_controls(const cJSON* body) {
    return cJSON_GetObjectItemCaseSensitive(body, "pwm_ctrl") != nullptr &&
           cJSON_GetObjectItemCaseSensitive(body, "pin_setctrl") != nullptr;
}

// {"type", "mode", "val"} of "pwm_ctrl"; false when any is missing or not a number.
bool read_drive_command(const cJSON* body, drive_command_t& out) {
    if (!has_both_controls(body)) return false;
    const cJSON* pwm = cJSON_GetObjectItemCaseSensitive(body, "pwm_ctrl");
    int mode = 0;
    int type = 0;
    int val = 0;
    if (!json_get_int(pwm, "mode", mode) || !json_get_int(pwm, "type", type) || !json_get_int(pwm, "val", val)) {
        return false;
    }
    out = drive_command_t{type, mode, val};
    return true;
}

// A joystick value: a JSON number, or a string strtof takes whole. NaN and
// infinities are refused: clamped, they would become full deflection.
bool read_joystick_value(const cJSON* joystick, const char* name, float& out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(joystick, name);
    if (cJSON_IsNumber(item)) {
        out = static_cast<float>(item->valuedouble);
    } else if (cJSON_IsString(item) && item->valuestring != nullptr && *item->valuestring != '\0') {
        char* end = nullptr;
        errno = 0;
        out = std::strtof(item->valuestring, &end);
        if (end == item->valuestring || *end != '\0' || errno == ERANGE) return false;
    } else {
        return false;
    }
    return std::isfinite(out);
}

}  // namespace

void message_3(const cJSON* body) {
    drive_command_t command{};
    if (!read_drive_command(body, command)) return;
    device_walk_control(g_device_type.load(), &command);
}

void message_4(const cJSON* body) {
    if (!has_both_controls(body)) return;
    const cJSON* pin_ctrl = cJSON_GetObjectItemCaseSensitive(body, "pin_setctrl");
    int pin = 0;
    int val = 0;
    if (!json_get_int(pin_ctrl, "pin", pin) || !json_get_int(pin_ctrl, "val", val)) return;
    // Anything above 1 means "on"; zero and negatives pass unchanged (the
    // value operations ignore negatives).
    if (val > 1) val = 1;
    const int model = g_device_type.load();
    device_gpio_control(model, pin, val);
    // The small car's pin 27 already asked for its own action in the pin
    // command; every other model's turret hears of the command here.
    if (model != kModelWithOwnPin27Action) tank_shot_stop_control(model, pin, val);
}

void steering_mqtt_recv(const cJSON* body) {
    const model_t* row = cached_row(s_recv_row, has_steering_change);
    if (row == nullptr) return;
    drive_command_t command{};
    if (!read_drive_command(body, command)) return;
    row->steering_change(&command);
}

bool message_7_precheck(const cJSON* body) {
    if (cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(body, "joystick_ctrl"))) return true;
    LOG_LIMITED(warn, "joystick_ctrl invalid");  // the App repeats a held stick every 100 ms
    return false;
}

void message_7(const cJSON* body) {
    if (!message_7_precheck(body)) return;
    ptz_driver_set_joystick_json(cJSON_GetObjectItemCaseSensitive(body, "joystick_ctrl"));
}

void ptz_driver_set_joystick_json(const cJSON* joystick) {
    if (!cJSON_IsObject(joystick)) {
        LOG_LIMITED(warn, "ptz joystick json invalid");
        return;
    }
    float x = 0;
    float y = 0;
    float r = 0;
    const bool x_ok = read_joystick_value(joystick, "x", x);
    const bool y_ok = read_joystick_value(joystick, "y", y);
    const bool r_ok = read_joystick_value(joystick, "r", r);
    if (!x_ok || !y_ok || !r_ok) {
        LOG_LIMITED(warn, "ptz joystick parse fail x:%d y:%d r:%d", x_ok ? 1 : 0, y_ok ? 1 : 0, r_ok ? 1 : 0);
        return;
    }
    const model_t* row = model_by_id(g_device_type.load());
    if (row != nullptr && row->joystick != nullptr) row->joystick(x, y, r);
}

int steering_control_process() {
    const model_t* row = cached_row(s_tick_row, has_steering_tick);
    if (row == nullptr) {
        if (!s_tick_exit_logged.exchange(true)) my_zlog_info("当前设备无方向盘控制，线程退出");
        return 0;
    }
    row->steering_tick();
    return 1;
}

void drive_commands_forget() {
    s_recv_row.store(nullptr);
    s_tick_row.store(nullptr);
    s_tick_exit_logged.store(false);
}

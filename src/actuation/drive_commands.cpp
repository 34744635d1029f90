// Drive, pin and steering-wheel commands from the App's messages 3, 4 and 6,
// and the 25 ms steering tick. Each call builds its own drive command on the
// stack: two brokers may deliver at the same moment and their fields must
// never mix.
#include "actuation/drive_commands.h"

#include <atomic>
#include <cstdint>

#include "actuation/actuation.h"
#include "actuation/models/car0102.h"
#include "core/json.h"
#include "core/mylog.h"

namespace {

using drive_fn = void (*)(const drive_command_t*);
using operation_fn = void (*)();

struct steering_device_t {
    int32_t id;
    char name[28];
    drive_fn steering_change;  // message 6
    operation_fn smooth;       // every 25 ms while the model has a row
};

// Models 107 and 302 get their rows when those models are supported.
static const steering_device_t s_steering_devices[] = {
    // id, name, steering-change operation, smoothing operation
    {102, "car0102", car0102_control_steering_change_process, car0102_steering_smooth_all},
    {0, "unknown", nullptr, nullptr},
};

// Looked up from g_device_type on first success; the model never changes.
std::atomic<const steering_device_t*> s_recv_row{nullptr};
std::atomic<const steering_device_t*> s_tick_row{nullptr};
std::atomic<bool> s_tick_exit_logged{false};

const steering_device_t* find_steering_row(int id) {
    for (const steering_device_t& row : s_steering_devices) {
        if (row.id == 0) break;
        if (row.id == id) return &row;
    }
    return nullptr;
}

const steering_device_t* cached_row(std::atomic<const steering_device_t*>& cache) {
    const steering_device_t* row = cache.load(std::memory_order_acquire);
    if (row != nullptr) return row;
    row = find_steering_row(g_device_type.load());
    if (row != nullptr) cache.store(row, std::memory_order_release);
    return row;
}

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
    device_gpio_control(g_device_type.load(), pin, val);
}

void steering_mqtt_recv(const cJSON* body) {
    const steering_device_t* row = cached_row(s_recv_row);
    if (row == nullptr || row->steering_change == nullptr) return;
    drive_command_t command{};
    if (!read_drive_command(body, command)) return;
    row->steering_change(&command);
}

int steering_control_process() {
    const steering_device_t* row = cached_row(s_tick_row);
    if (row == nullptr || row->smooth == nullptr) {
        if (!s_tick_exit_logged.exchange(true)) my_zlog_info("当前设备无方向盘控制，线程退出");
        return 0;
    }
    row->smooth();
    return 1;
}

void drive_commands_reset_for_tests() {
    s_recv_row.store(nullptr);
    s_tick_row.store(nullptr);
    s_tick_exit_logged.store(false);
}

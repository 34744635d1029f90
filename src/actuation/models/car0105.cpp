// Model 105, the ride-on extra-large car. Drive commands become 3-byte
// commands to its controller over the serial line; the pins are set up as
// for the large car and take pin commands. The controller answers with
// frames starting 0xFF or 0xEF while it is driven: when it falls silent for
// about half a second after a command, the car is stopped (the "off"
// commands on four consecutive passes), whatever the App does. The App's
// own 500 ms silence stop applies as well: the line is served on its own
// thread, not on the watchdog's.
#include "actuation/models/car0105.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/serial_devices.h"
#include "actuation/pin_ops.h"
#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"

namespace {

constexpr int kOutputs[] = {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26};
constexpr int kSoftPwmPins[] = {27};

enum : int { kModeForward = 1, kModeBackward = 2, kModeLeft = 3, kModeRight = 4 };
constexpr int kDriveOnVal = 50;  // forward and backward from this val
constexpr int kTurnOnVal = 45;   // left and right from this val

using command_bytes_t = uint8_t[3];
constexpr command_bytes_t kForwardOn = {0x00, 0xF1, 0xFF};
constexpr command_bytes_t kForwardOff = {0x00, 0x01, 0xFF};
constexpr command_bytes_t kBackwardOn = {0x00, 0xF2, 0xFF};
constexpr command_bytes_t kBackwardOff = {0x00, 0x02, 0xFF};
constexpr command_bytes_t kLeftOn = {0x00, 0xF3, 0xFF};
constexpr command_bytes_t kLeftOff = {0x00, 0x03, 0xFF};
constexpr command_bytes_t kRightOn = {0x00, 0xF4, 0xFF};
constexpr command_bytes_t kRightOff = {0x00, 0x04, 0xFF};

// The controller's frames start with one of these.
constexpr uint8_t kReplyMarkA = 0xFF;
constexpr uint8_t kReplyMarkB = 0xEF;
constexpr size_t kMinReplyBytes = 3;

// Passes of 10 ms; the stop goes out on passes 51..54 without a reply and
// the count is held at 55 from then on.
constexpr int kSilenceFirstStopPass = 51;
constexpr int kSilenceLastStopPass = 54;
constexpr int kSilenceHeld = 55;
constexpr int64_t kPassPeriodUs = 10000;
// The controller needs this long between two commands.
constexpr int64_t kAfterCommandUs = 10000;
constexpr int kOpenAttempts = 500;
constexpr int64_t kOpenRetryUs = 10000000;
constexpr int kOpenRetrySeconds = 10;

SerialPort s_car_serial;
PoolTask s_service;
// Set by every drive command, cleared by the silence stop.
std::atomic<bool> s_pending{false};
// Passes without a reply; the service thread's alone (tests run passes on
// their own thread, never alongside the service).
std::atomic<int> s_silence_passes{kSilenceHeld};

void send(const command_bytes_t& bytes) {
    switch (s_car_serial.write_all(bytes, sizeof bytes)) {
        case serial_io_t::kOk: clock_get().sleep_us(kAfterCommandUs); return;
        case serial_io_t::kNotOpen: LOG_LIMITED(error, "Port not open or invalid pointer."); return;
        case serial_io_t::kWouldBlock: LOG_LIMITED(error, "Write buffer full."); return;
        case serial_io_t::kGone:
        case serial_io_t::kFailed: LOG_LIMITED(error, "Write failed - %s", std::strerror(errno)); return;
    }
}

void send_all_off() {
    for (const command_bytes_t* bytes : {&kForwardOff, &kBackwardOff, &kLeftOff, &kRightOff}) send(*bytes);
}

void count_silence() {
    int passes = s_silence_passes.load() + 1;
    if (passes > kSilenceLastStopPass) {
        s_silence_passes.store(kSilenceHeld);
        return;
    }
    s_silence_passes.store(passes);
    if (passes >= kSilenceFirstStopPass) {
        send_all_off();
        s_pending.store(false);
    }
}

void service_loop(PoolTask& task) {
    my_zlog_info("设备为串口打开设备");
    bool open = false;
    for (int attempt = 1; attempt <= kOpenAttempts && !task.stopping(); ++attempt) {
        my_zlog_info("尝试连接串口 (第 %d 次)...", attempt);
        if (car0105_serial_connect() == 0) {
            open = true;
            break;
        }
        my_zlog_warn("串口连接失败，%d秒后重试...", kOpenRetrySeconds);
        if (!task.wait_until_us(clock_get().monotonic_us() + kOpenRetryUs)) return;
    }
    if (!open) {
        if (task.stopping()) return;
        my_zlog_error("达到最大重试次数 (%d 次)", kOpenAttempts);
        my_zlog_error("串口启动失败");
        serial_close_reported(s_car_serial);
        my_zlog_info("串口关闭成功");
        return;
    }
    my_zlog_info("串口启动成功");
    int64_t next_reopen_us = 0;
    serial_service_every(task, kPassPeriodUs, [&] {
        // The controller may come back with its adapter.
        if (serial_reopen_due(s_car_serial, next_reopen_us) &&
            serial_open_reported(s_car_serial, serial_port_setting(), kCar0105Baud) == 0)
            LOG_LIMITED(info, "串口连接成功！");
        car0105_serial_pass();
    });
    // The line stays open: the stop's "off" commands still go out on it.
}

void car0105_serial_run() { serial_service_start(s_service, service_loop, "car0105_serial"); }

void car0105_close() { s_service.close(); }

void car0105_clear_state() {
    car0105_close();
    serial_close_reported(s_car_serial);
    s_pending.store(false);
    s_silence_passes.store(kSilenceHeld);
}

}  // namespace

int car0105_serial_connect() {
    if (serial_open_reported(s_car_serial, serial_port_setting(), kCar0105Baud) != 0) return -1;
    send_all_off();
    my_zlog_info("串口初始化成功");
    my_zlog_info("串口连接成功！");
    return 0;
}

void car0105_serial_pass() {
    uint8_t data[1024];
    size_t got = 0;
    s_car_serial.read(data, sizeof data, 0, got);
    if (got >= kMinReplyBytes && (data[0] == kReplyMarkA || data[0] == kReplyMarkB)) {
        LOG_LIMITED(info, "收到串口数据");  // every reply of the controller
        if (s_pending.load()) {
            s_silence_passes.store(0);
            return;
        }
    } else if (got >= kMinReplyBytes) {
        LOG_LIMITED(info, "串口数据大于3字节，但格式不正确");
    }
    count_silence();
}

void car0105_control_change(const drive_command_t* command) {
    if (command == nullptr) return;
    s_pending.store(true);
    const int val = command->val;
    switch (command->mode) {
        case kModeForward:
            if (val >= kDriveOnVal) {
                send(kForwardOn);
            } else {
                my_zlog_info("val:%d", val);
                send(kForwardOff);
                send(kBackwardOff);
            }
            break;
        case kModeBackward:
            if (val >= kDriveOnVal) {
                send(kBackwardOn);
            } else {
                send(kForwardOff);
                send(kBackwardOff);
            }
            break;
        case kModeLeft:
        case kModeRight:
            if (val >= kTurnOnVal) {
                send(command->mode == kModeLeft ? kLeftOn : kRightOn);
            } else {
                send(kLeftOff);
                send(kRightOff);
            }
            break;
        default: break;
    }
}

void car0105_serial_stop() {
    send_all_off();
    my_zlog_info("串口超时，停止运行");
}

namespace {

// The controller's "off" commands (on a line opened here when no service
// has opened it yet, as at start-up), then the pins as every stop leaves them.
void car0105_rest() {
    if (!s_car_serial.is_open()) serial_open_reported(s_car_serial, serial_port_setting(), kCar0105Baud);
    car0105_serial_stop();
    pin_all_default();
    pwm_all_default();
}

}  // namespace

extern constinit const model_t k_car0105_model = {
    .code = "0105",
    .id = 105,
    .registry_index = 5,
    .selection_log = "使用人坐超大车，型号",
    .display_name = "载人超大车",
    .name = "car0105",
    .category = kCategoryCar,
    .output_pins = kOutputs,
    .pwm_pins = kSoftPwmPins,
    .setup = physics_pwm_init,
    .start = hardware_pwm_neutral,
    .drive = car0105_control_change,
    .pin_value = public_pin_value,
    .pwm_value = public_pwm_value,
    .stop = car0105_serial_stop,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .rest = car0105_rest,
    .close = car0105_close,
    .clear_state = car0105_clear_state,
    .serial_loop = car0105_serial_run,
};

// Model 502, the arm. Drive commands move the chassis (modes 1-4, 10) or
// one servo (modes 21-26, 11); pin commands jog servos in small steps within
// their limits. The servo pulses and chassis directions are kept between
// commands under one lock, since commands come from every broker's thread.
// A write that fails closes the port; the next frame opens it again.
#include "actuation/models/arm0502.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/serial_devices.h"
#include "actuation/pin_ops.h"
#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"

namespace {

constexpr int kOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};
constexpr int kSoftPwmPins[] = {27};

constexpr int kServoCount = 6;
constexpr int kServoRestUs = 1500;
constexpr int kServoMinUs = 500;
constexpr int kServoMaxUs = 2500;
constexpr int kDefaultMoveMs = 500;
constexpr int kMaxMoveMs = 9999;
constexpr int kJogMoveMs = 100;
constexpr int64_t kInitFrameGapUs = 20000;
constexpr int kOpenAttempts = 20;
constexpr int64_t kOpenRetryUs = 1000000;
// A path longer than this in ARM0502_SERIAL is refused (the port record
// holds 64 bytes with its terminator).
constexpr size_t kMaxPathBytes = 63;

enum : int { kModeForward = 1, kModeBackward = 2, kModeLeft = 3, kModeRight = 4 };
constexpr int kModeChassisStop = 10;
constexpr int kModeServoStop = 11;
constexpr int kModeFirstServo = 21;
constexpr int kModeLastServo = 26;

// One pin jog: a pin pair moves one servo (or servos 1-3 together).
struct jog_row_t {
    int pin;
    int servo;  // -1: servos 1, 2 and 3 together
    int step_us;
    int min_us;
    int max_us;
    const char* failure;
};
constexpr int kLinkedServos = -1;
constexpr jog_row_t kJogs[] = {
    {5, 0, -60, 500, 2500, "arm0502: servo0 send failed pin=%d val=%d"},
    {7, 0, +60, 500, 2500, "arm0502: servo0 send failed pin=%d val=%d"},
    {9, 5, -40, 900, 1800, "arm0502: servo5 send failed pin=%d val=%d"},
    {10, 5, +40, 900, 1800, "arm0502: servo5 send failed pin=%d val=%d"},
    {253, 4, -60, 500, 2500, "arm0502: servo4 send failed pin=%d val=%d"},
    {254, 4, +60, 500, 2500, "arm0502: servo4 send failed pin=%d val=%d"},
    {24, kLinkedServos, +20, 1300, 1700, "arm0502: link123 send failed pin=%d val=%d"},
    {26, kLinkedServos, -20, 1100, 1900, "arm0502: link123 send failed pin=%d val=%d"},
};
// Servos 1, 2 and 3 move together: servo 2 the other way.
constexpr int kLinkDirection[] = {+1, -1, +1};

struct arm_state_t {
    int servo_us[kServoCount] = {kServoRestUs, kServoRestUs, kServoRestUs,
                                 kServoRestUs, kServoRestUs, kServoRestUs};
    int fb_mode = 0;  // 0 none, 1 forward, 2 backward
    int lr_mode = 0;  // 0 none, 3 left, 4 right
};

SerialPort s_arm_serial;
PoolTask s_opener;
std::mutex s_arm_mutex;  // s_arm and the order of the frames it causes
arm_state_t s_arm;

int open_port() {
    const std::string path = arm0502_port_path();
    s_arm_serial.close();
    const char* step = "open";
    if (s_arm_serial.open(path, kArmBaud, &step) != 0) {
        LOG_LIMITED(warn, "arm0502: open %s failed: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    LOG_LIMITED(info, "arm0502: serial %s @ %d ok", path.c_str(), kArmBaud);
    return 0;
}

int send_text(const char* text) {
    if (!s_arm_serial.is_open() && open_port() != 0) return -1;
    const serial_io_t io = s_arm_serial.write_all(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    if (io == serial_io_t::kOk) return 0;
    LOG_LIMITED(warn, "arm0502: write failed: %s", std::strerror(errno));
    s_arm_serial.close();
    return -1;
}

int send_servo(int servo, int pulse_us, int move_ms) {
    char frame[32];
    std::snprintf(frame, sizeof frame, "#%03dP%04dT%04d!", servo, pulse_us, move_ms);
    return send_text(frame);
}

int send_servo_stop(int servo) {
    char frame[16];
    std::snprintf(frame, sizeof frame, "$DST:%d!", servo);
    return send_text(frame);
}

int send_linked(const arm_state_t& arm, int move_ms) {
    char frame[64];
    std::snprintf(frame, sizeof frame, "{#001P%04dT%04d!#002P%04dT%04d!#003P%04dT%04d!}", arm.servo_us[1], move_ms,
                  arm.servo_us[2], move_ms, arm.servo_us[3], move_ms);
    return send_text(frame);
}

void chassis_stop_locked() {
    s_arm.fb_mode = 0;
    s_arm.lr_mode = 0;
    send_text("$TZ!");
    send_text("$DST!");
}

// The frame for the pair of directions now in force, as the chassis
// controller names its moves.
const char* chassis_frame(int mode, const arm_state_t& arm) {
    switch (mode) {
        case kModeForward: return arm.lr_mode == kModeLeft ? "$ZZ!" : arm.lr_mode == kModeRight ? "$YZ!" : "$QJ!";
        case kModeBackward: return arm.lr_mode == kModeLeft ? "$YZ!" : arm.lr_mode == kModeRight ? "$ZZ!" : "$HT!";
        case kModeLeft: return arm.fb_mode == kModeForward ? "$ZZ!" : arm.fb_mode == kModeBackward ? "$YZ!" : "$ZPY!";
        default: return arm.fb_mode == kModeForward ? "$YZ!" : arm.fb_mode == kModeBackward ? "$ZZ!" : "$YPY!";
    }
}

void chassis_locked(int mode, int val) {
    if (val < 0) return;
    if (val == 0) {
        s_arm.fb_mode = 0;
        s_arm.lr_mode = 0;
        send_text("$TZ!");
        return;
    }
    if (mode == kModeForward || mode == kModeBackward) {
        s_arm.fb_mode = mode;
    } else {
        s_arm.lr_mode = mode;
    }
    if (send_text(chassis_frame(mode, s_arm)) != 0)
        LOG_LIMITED(warn, "arm0502: chassis send failed fb=%d lr=%d", s_arm.fb_mode, s_arm.lr_mode);
}

void servo_locked(int mode, int type, int val) {
    const int servo = mode - kModeFirstServo;
    if (val == 0) {
        send_servo_stop(servo);
        return;
    }
    if (val < kServoMinUs || val > kServoMaxUs) {
        LOG_LIMITED(warn, "arm0502: pwm out of range, mode=%d val=%d (need 500~2500 or 0 stop)", mode, val);
        return;
    }
    s_arm.servo_us[servo] = val;
    const int move_ms = type >= 1 && type <= kMaxMoveMs ? type : kDefaultMoveMs;
    if (send_servo(servo, val, move_ms) != 0)
        LOG_LIMITED(warn, "arm0502: send failed (servo=%d pwm=%d t=%d)", servo, val, move_ms);
}

void jog_locked(const jog_row_t& jog, int pin, int value) {
    if (value == 0) {
        if (jog.servo != kLinkedServos) {
            send_servo_stop(jog.servo);
        } else {
            for (int servo = 1; servo <= 3; ++servo) send_servo_stop(servo);
        }
        return;
    }
    bool changed = false;
    if (jog.servo != kLinkedServos) {
        int& pulse = s_arm.servo_us[jog.servo];
        const int moved = std::clamp(pulse + jog.step_us, jog.min_us, jog.max_us);
        changed = moved != pulse;
        pulse = moved;
        if (changed && send_servo(jog.servo, pulse, kJogMoveMs) != 0) LOG_LIMITED(warn, jog.failure, pin, value);
        return;
    }
    for (int i = 0; i < 3; ++i) {
        int& pulse = s_arm.servo_us[1 + i];
        const int moved = std::clamp(pulse + jog.step_us * kLinkDirection[i], jog.min_us, jog.max_us);
        changed = changed || moved != pulse;
        pulse = moved;
    }
    if (changed && send_linked(s_arm, kJogMoveMs) != 0) LOG_LIMITED(warn, jog.failure, pin, value);
}

// The opening loop of the service thread: the port may come up late (an
// adapter plugged in after boot).
void opener_loop(PoolTask& task) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        {
            // A command may be opening the port too: one opener at a time.
            std::lock_guard<std::mutex> lock(s_arm_mutex);
            if (s_arm_serial.is_open() || open_port() == 0) return;
        }
        if (!task.wait_until_us(clock_get().monotonic_us() + kOpenRetryUs)) return;
    }
    my_zlog_warn("arm0502: serial_run could not open port");
}

void arm0502_serial_run() { serial_service_start(s_opener, opener_loop, "arm0502_serial"); }

// The line stays open: the stop's chassis frames still go out on it.
void arm0502_close() { s_opener.close(); }

void arm0502_clear_state() {
    arm0502_close();
    s_arm_serial.close();
    std::lock_guard<std::mutex> lock(s_arm_mutex);
    s_arm = arm_state_t{};
}

}  // namespace

std::string arm0502_port_path() {
    const char* env = std::getenv("ARM0502_SERIAL");
    if (env != nullptr && *env != '\0') {
        if (std::strlen(env) <= kMaxPathBytes) return env;
        my_zlog_warn("arm0502: ARM0502_SERIAL longer than %zu bytes ignored", kMaxPathBytes);
    }
    return serial_port_setting();
}

void arm0502_control_change(const drive_command_t* command) {
    if (command == nullptr) return;
    std::lock_guard<std::mutex> lock(s_arm_mutex);
    const int mode = command->mode;
    if (mode == kModeChassisStop) {
        chassis_stop_locked();
    } else if (mode == kModeServoStop) {
        send_servo_stop(std::clamp(command->val, 0, 9));
    } else if (mode >= kModeForward && mode <= kModeRight) {
        chassis_locked(mode, command->val);
    } else if (mode >= kModeFirstServo && mode <= kModeLastServo) {
        servo_locked(mode, command->type, command->val);
    }
}

void arm0502_pwm_value(int pin, int value) {
    if (value < 0) return;
    for (const jog_row_t& jog : kJogs) {
        if (jog.pin != pin) continue;
        std::lock_guard<std::mutex> lock(s_arm_mutex);
        jog_locked(jog, pin, value);
        return;
    }
}

void arm0502_control_stop_init() {
    std::lock_guard<std::mutex> lock(s_arm_mutex);
    if (open_port() != 0) {
        my_zlog_warn("arm0502: init serial not present (set ARM0502_SERIAL if needed)");
        return;
    }
    for (int servo = 0; servo < kServoCount; ++servo) {
        s_arm.servo_us[servo] = kServoRestUs;
        send_servo(servo, kServoRestUs, kDefaultMoveMs);
        clock_get().sleep_us(kInitFrameGapUs);
    }
    my_zlog_info("arm0502: servo 0~5 init to 1500");
    my_zlog_info("arm0502: init serial ready");
}

// "$DST!" alone stops the servos but leaves the chassis moving: the stop
// also halts the chassis and forgets its directions, as mode 10 does.
void arm0502_serial_stop_all() {
    std::lock_guard<std::mutex> lock(s_arm_mutex);
    chassis_stop_locked();
}

extern constinit const model_t k_arm0502_model = {
    .code = "0502",
    .id = 502,
    .registry_index = 22,
    .selection_log = "使用六自由度抓手机械臂(0502)，型号",
    .display_name = "六轴机械臂",
    .name = "arm0502",
    .output_pins = kOutputs,
    .pwm_pins = kSoftPwmPins,
    .setup = physics_pwm_init,
    .start = arm0502_control_stop_init,
    .drive = arm0502_control_change,
    .pin_value = public_pin_value,
    .pwm_value = arm0502_pwm_value,
    .stop = arm0502_serial_stop_all,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .close = arm0502_close,
    .clear_state = arm0502_clear_state,
    .serial_loop = arm0502_serial_run,
};

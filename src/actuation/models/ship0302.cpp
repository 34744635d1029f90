// Boat 302: two H-bridge motor pairs on software PWM (range 29) with an
// enable output, driven by one of nine fixed direction rows chosen from what
// is in force. Two sources drive it: message 3 acts at once; the steering
// wheel (message 6) also acts at once and the 25 ms tick re-applies its row
// until the wheel has been silent for 5 s, then stops the boat once.
#include <mutex>

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/boats.h"
#include "actuation/models/tank_mix.h"
#include "actuation/pin_ops.h"
#include "platform/board_io.h"

namespace {

// Motor pins (software PWM, range 29) and the enable output.
constexpr int kMotorPins[] = {11, 12, 14, 17, 20};
constexpr int kMotorPwmRange = 29;
constexpr int kEnablePin = 18;
constexpr int kWheelHoldTicks = 200;  // 25 ms ticks: 5 s

struct pin_duty_t {
    int pin;
    int duty;
};
// The stop row also writes the enable pin low first.
struct direction_row_t {
    bool disable;
    pin_duty_t writes[4];
};
// clang-format off
constexpr direction_row_t kDirections[] = {
    /* 0 stop           */ {true,  {{14, 0},  {12, 0},  {20, 0},  {11, 0}}},
    /* 1 forward        */ {false, {{12, 29}, {14, 1},  {20, 29}, {11, 1}}},
    /* 2 backward       */ {false, {{12, 0},  {14, 20}, {20, 0},  {11, 20}}},
    /* 3 left only      */ {false, {{20, 29}, {11, 1},  {14, 0},  {12, 0}}},
    /* 4 right only     */ {false, {{12, 29}, {14, 1},  {20, 0},  {11, 0}}},
    /* 5 forward left   */ {false, {{20, 29}, {11, 1},  {14, 0},  {12, 0}}},
    /* 6 forward right  */ {false, {{12, 29}, {14, 1},  {20, 0},  {11, 0}}},
    /* 7 backward left  */ {false, {{20, 0},  {11, 20}, {14, 0},  {12, 0}}},
    /* 8 backward right */ {false, {{12, 0},  {14, 20}, {20, 0},  {11, 0}}},
};
// clang-format on
constexpr int kStopRow = 0;

enum : int { kSourceNone = 0, kSourceDrive = 1, kSourceWheel = 2 };

struct ship0302_wheel_t {
    drive_state_t state;
    bool active = false;
    int ticks_left = 0;  // 25 ms ticks until the wheel lets go
};

// Lock order: hardware first, then the steering wheel's.
std::mutex s_ship0302_hw_mutex;        // s_drive_state, s_source and every motor write
std::mutex s_ship0302_steering_mutex;  // s_wheel
drive_state_t s_drive_state;
int s_source = kSourceNone;
ship0302_wheel_t s_wheel;

int row_of(const drive_state_t& state) {
    const int row = state.steering == kSteeringNone ? state.front : state.steering + 2 * state.front + 2;
    return row > 8 || row < 0 ? kStopRow : row;
}

void apply_row(int index) {
    const direction_row_t& row = kDirections[index];
    if (row.disable) board().digitalWrite(kEnablePin, 0);
    for (const pin_duty_t& w : row.writes) board().softPwmWrite(w.pin, w.duty);
}

// Modes 1-4 with a value switch the H-bridges on.
void update(drive_state_t& state, const drive_command_t& command) {
    tank_mix_update_state(state, command);
    if (command.mode >= kModeForward && command.mode <= kModeRight && command.val != 0)
        board().digitalWrite(kEnablePin, 1);
}

void ship0302_change(const drive_command_t* command) {
    if (command == nullptr) return;
    std::lock_guard<std::mutex> lock(s_ship0302_hw_mutex);
    s_source = kSourceDrive;
    update(s_drive_state, *command);
    apply_row(row_of(s_drive_state));
}

void ship0302_control_steering_change_process(const drive_command_t* command) {
    if (command == nullptr) return;
    std::lock_guard<std::mutex> hw(s_ship0302_hw_mutex);
    std::lock_guard<std::mutex> wheel(s_ship0302_steering_mutex);
    s_source = kSourceWheel;
    s_wheel.active = true;
    s_wheel.ticks_left = kWheelHoldTicks;
    update(s_wheel.state, *command);
    apply_row(row_of(s_wheel.state));
}

void ship0302_steering_smooth_all() {
    std::lock_guard<std::mutex> hw(s_ship0302_hw_mutex);
    std::lock_guard<std::mutex> wheel(s_ship0302_steering_mutex);
    if (s_source != kSourceWheel || !s_wheel.active) return;
    if (--s_wheel.ticks_left <= 0) {
        s_source = kSourceNone;
        s_wheel = ship0302_wheel_t{};
        apply_row(kStopRow);
        return;
    }
    apply_row(row_of(s_wheel.state));
}

void device_ship0302_init() {
    physics_pwm_init();
    for (int pin : kMotorPins) board().softPwmCreate(pin, 0, kMotorPwmRange);
    board().pinMode(kEnablePin, PIN_MODE_OUTPUT);
    board().digitalWrite(kEnablePin, 0);
}

// Forgets both sources under both locks: a wheel state left behind would be
// re-applied by the next tick and undo the stop for up to 5 s.
void forget_locked() {
    s_source = kSourceNone;
    s_drive_state = drive_state_t{};
    s_wheel = ship0302_wheel_t{};
}

void ship0302_stop() {
    std::lock_guard<std::mutex> hw(s_ship0302_hw_mutex);
    std::lock_guard<std::mutex> wheel(s_ship0302_steering_mutex);
    forget_locked();
    board().pwmWrite(kThrottlePin, 0);
    board().pwmWrite(kSteeringPin, 0);
    for (int pin : kMotorPins) board().softPwmWrite(pin, 0);
}

void ship0302_clear_state() {
    std::lock_guard<std::mutex> hw(s_ship0302_hw_mutex);
    std::lock_guard<std::mutex> wheel(s_ship0302_steering_mutex);
    forget_locked();
}

}  // namespace

extern constinit const model_t k_ship0302_model = {
    .code = "0302",
    .id = kShip0302Id,
    .registry_index = 20,
    .selection_log = "使用ship0302船，型号",
    .display_name = "遥控船",
    .name = "ship0302",
    .category = kCategoryBoat,
    .output_pins = kBoatOutputs,
    .pwm_pins = kBoatPwmPins,
    .setup = device_ship0302_init,
    .start = ship0302_stop,
    .drive = ship0302_change,
    .pin_value = public_pin_value,
    .pwm_value = ship0301_pwm_value,
    .steering_change = ship0302_control_steering_change_process,
    .steering_tick = ship0302_steering_smooth_all,
    .stop = ship0302_stop,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .clear_state = ship0302_clear_state,
};

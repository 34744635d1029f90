// Model 107, the Volkswagen Polo R: its row, the model state with its one
// mutex, the steering wheel (message 6) with its 25 ms steering tick, and the
// stop. The ESC machine, its thread, the drive messages and the idle monitor
// have files of their own (see car0107.h).
#include "actuation/models/car0107.h"

#include <algorithm>

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/car_pins.h"
#include "actuation/pin_ops.h"
#include "core/mylog.h"
#include "platform/board_io.h"

namespace {

std::mutex s_car0107_hw_mutex;
car0107_state_t s_car0107;  // guarded by s_car0107_hw_mutex, reached through car0107_guard

// The wheel holds its speed for 200 ESC passes: 4 s, 2 s while braking.
constexpr int kWheelSpeedHoldPasses = 200;
constexpr int kWheelDeadBand = 50;  // wheel speeds below this stop
constexpr int kWheelMaxVal = 200;

void wheel_speed(car0107_state_t& m, int mode, int val) {
    car0107_control_t& c = m.control;
    if (val < kWheelDeadBand) {
        c.speed_timeout = 0;
        c.current_speed = 0;
        c.target_speed = 0;
        c.speed_mode = 0;
        car0107_esc_request(m, kEscNoDirection, 0);
        return;
    }
    // Only past the dead band: any int may arrive, and val - kWheelDeadBand
    // must not be taken of a value near INT_MIN.
    const int above_dead_band = std::min(val, kWheelMaxVal) - kWheelDeadBand;
    if (mode == 1) {
        c.target_speed = above_dead_band * 100 / 150;
        c.speed_mode = 1;
    } else {
        c.target_speed = above_dead_band * 80 / 150;
        c.speed_mode = 2;
    }
}

// Forgets the state between selections; the pins are left as they are.
void car0107_clear_state() {
    car0107_guard m;
    *m = car0107_state_t{};
}

}  // namespace

car0107_guard::car0107_guard() : lock_(s_car0107_hw_mutex), state_(s_car0107) {}

void car0107_control_steering_change_process(const drive_command_t* command) {
    if (command == nullptr) return;
    car0107_esc_thread_start();
    {
        car0107_guard m;
        car0107_control_t& c = m->control;
        c.control_source = kCar0107SourceWheel;
        c.speed_timeout = kWheelSpeedHoldPasses;
        c.steering.hold_ticks = kWheelHoldTicks;
        c.last_control_ms = car0107_now_ms();
        if (command->mode == 1 || command->mode == 2) {
            wheel_speed(*m, command->mode, command->val);
        } else if (command->mode == 3 || command->mode == 4) {
            wheel_steering_command(c.steering, command->mode, command->val);
        }
    }
    car0107_esc_thread_wake();
}

// The speed half of the wheel is stepped by the ESC thread; this tick only steers.
void car0107_steering_smooth_all() {
    car0107_guard m;
    car0107_control_t& c = m->control;
    if (c.control_source != kCar0107SourceWheel) return;
    if (!wheel_steering_tick(c.steering) && c.speed_timeout <= 0) c.control_source = kCar0107SourceNone;
}

void car0107_middle_pwm() {
    car0107_esc_thread_start();
    {
        car0107_guard m;
        const int64_t last_control_ms = m->control.last_control_ms;
        m->control = car0107_control_t{};  // source, wheel, angles and phone values to rest
        m->control.last_control_ms = last_control_ms;
        if (car0107_esc_moving_forward(*m)) {
            // The ESC would take neutral after forward as "coast": brake first.
            my_zlog_info("car0107 ESC AUTO_STOP FORWARD -> BRAKE_THEN_NEUTRAL (%dus)", kEscBrakeUs);
            car0107_esc_begin_forward_brake(*m);
        } else {
            m->esc = esc_record_t{};
            car0107_esc_write_us(kEscNeutralUs);
        }
        board().pwmWrite(kSteeringPin, kNeutralCounts);
    }
    car0107_esc_thread_wake();
}

namespace {

// The agent's stop: a car going forward brakes first (through the stop
// above), the brake is let run out, then the idle monitor and the ESC thread
// are joined.
void car0107_close() {
    car0107_middle_pwm();
    car0107_idle_thread_close();
}

// Neutral on the ESC and the steering, written directly: no brake, and no
// ESC thread started (at start-up none runs yet; at the end it is joined).
void car0107_rest() {
    {
        car0107_guard m;
        const int64_t last_control_ms = m->control.last_control_ms;
        m->control = car0107_control_t{};
        m->control.last_control_ms = last_control_ms;
        m->esc = esc_record_t{};
        car0107_esc_write_us(kEscNeutralUs);
        board().pwmWrite(kSteeringPin, kNeutralCounts);
    }
    pin_all_default();
    pwm_all_default();
}

}  // namespace

car0107_state_t car0107_snapshot() {
    car0107_guard m;
    return *m;
}

extern constinit const model_t k_car0107_model = {
    .code = "0107",
    .id = kCar0107Id,
    .registry_index = 7,
    .selection_log = "使用大众POLO R，型号",
    .display_name = "大众POLO R",
    .name = "car0107",
    .category = kCategoryCar,
    .output_pins = kCarOutputs,
    .setup = physics_pwm_init,
    .start = car0107_middle_pwm,
    .after_select = car0107_idle_startup,
    .drive = car0107_control_change,
    .pin_value = public_pin_value,
    .pwm_value = public_pwm_value,
    .steering_change = car0107_control_steering_change_process,
    .steering_tick = car0107_steering_smooth_all,
    .stop = car0107_middle_pwm,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .rest = car0107_rest,
    .close = car0107_close,
    .clear_state = car0107_clear_state,
};

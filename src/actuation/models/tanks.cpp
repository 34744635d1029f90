// The tank rows: 202-204 (turret tanks whose first pin command starts the
// angle-limit task, recoiling after a shot), 206-207 (water tanks), and code
// 0201, recognised but without a model. Model 204's own rest values and its
// pin-6 silence rule live here with its row.
#include <atomic>

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/tanks.h"
#include "actuation/pin_ops.h"

namespace {

// Outputs and software-PWM pins of the turret tanks and the water tanks.
constexpr int kTurretTankOutputs[] = {6, 16, 20, 22};
constexpr int kWaterTankOutputs[] = {6, 16, 20, 22, 23};
constexpr int kTankPwmPins[] = {kTurretPinA, kTurretPinB, 24, kGunPin, kFirePin};
constexpr int kTurretTankInputs[] = {kHitInputPin};

// Model 204 pin 6: on at the first watchdog tick after a message, off once
// more than 200 ticks (20 s) passed without one, and written off on every
// tick after that.
constexpr int kActivityPin = 6;
constexpr int kActivityHoldTicks = 200;

// Ticks since the last message as this rule counts them; advanced under the
// watchdog counter's lock, cleared by actuation_deselect once the watchdog
// thread has ended.
std::atomic<int> s_activity_ticks{0};

void tank0204_silence_rule(int silence_ticks) {
    if (silence_ticks <= 1) {
        device_gpio_control(kTank0204Id, kActivityPin, kPinOn);
        s_activity_ticks.store(0);
    }
    if (s_activity_ticks.fetch_add(1) + 1 > kActivityHoldTicks) {
        s_activity_ticks.store(kActivityHoldTicks + 1);
        device_gpio_control(kTank0204Id, kActivityPin, kPinOff);
    }
}

// Model 204 keeps pin 6 (the activity rule above) and 16 through a stop,
// and leaves pin 27 to the gun motor's own timer.
constexpr int k0204StopKeepOutputs[] = {kActivityPin, 16};
constexpr int k0204StopKeepPwm[] = {kFirePin};

void tank0204_pin_all_default() { actuation_outputs_low_except(k0204StopKeepOutputs); }
void tankpwm_default() { actuation_soft_pwm_off_except(k0204StopKeepPwm); }

// Every tank row forgets all tank state: the tanks share their turret tasks.
void tanks_clear_state() {
    s_activity_ticks.store(0);
    tank_recoil_forget();
    tank_turret_forget();
    tank_drive_forget();
}

}  // namespace

// Recognised by the registry, but no model behind it: a device number with
// this code is treated as not recognised.
extern constinit const model_t k_reserved0201_model = {
    .code = "0201",
    .registry_index = 8,
};

extern constinit const model_t k_tank0202_model = {
    .code = "0202",
    .id = 202,
    .registry_index = 9,
    .selection_log = "使用型号",
    .display_name = "遥控坦克",
    .name = "tank0202",
    .category = kCategoryTurretTank,
    .output_pins = kTurretTankOutputs,
    .pwm_pins = kTankPwmPins,
    .input_pins = kTurretTankInputs,
    .setup = physics_pwm_init,
    .start = tank0202_middle,
    .drive = tank0202_change,
    .pin_value = public_pin_value,
    .pwm_value = tank0202_pwm_value,
    .first_use = device_gpio_control_threadpoll_init,
    .first_pin_command_runs_first_use = true,
    .shot_control = tank_shot_back_stop,
    .shot_cooling_init = tank0202_shot_init,
    .stop = tank0202_middle,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .close = device_poilthread_close,
    .clear_state = tanks_clear_state,
    .reports_turret_angle = true,
};

extern constinit const model_t k_tank0203_model = {
    .code = "0203",
    .id = 203,
    .registry_index = 10,
    .selection_log = "使用M1A2坦克，型号",
    .display_name = "M1A2坦克",
    .name = "tank0203",
    .category = kCategoryTurretTank,
    .output_pins = kTurretTankOutputs,
    .pwm_pins = kTankPwmPins,
    .input_pins = kTurretTankInputs,
    .setup = physics_pwm_init,
    .start = tank0203_middle,
    .drive = tank0203_change,
    .pin_value = public_pin_value,
    .pwm_value = tank0203_pwm_value,
    .first_use = device_gpio_control_threadpoll_init,
    .first_pin_command_runs_first_use = true,
    .shot_control = tank_shot_back_stop,
    .shot_cooling_init = tank0203_shot_init,
    .stop = tank0203_middle,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .close = device_poilthread_close,
    .clear_state = tanks_clear_state,
    .reports_turret_angle = true,
};

extern constinit const model_t k_tank0204_model = {
    .code = "0204",
    .id = kTank0204Id,
    .registry_index = 11,
    .selection_log = "使用美卡隆坦克，型号",
    .display_name = "美卡隆坦克",
    .name = "tank0204",
    .category = kCategoryTurretTank,
    .output_pins = kTurretTankOutputs,
    .pwm_pins = kTankPwmPins,
    .input_pins = kTurretTankInputs,
    .setup = physics_pwm_init,
    .start = tank0204_stop,
    .drive = tank0204_change,
    // Its outputs take the generic pin command.
    .pin_value = public_pin_value,
    .pwm_value = tank0204_pwm_value,
    .first_use = device_gpio_control_threadpoll_init,
    .first_pin_command_runs_first_use = true,
    .shot_control = tank0204_shot_back_stop,
    .shot_cooling_init = tank0204_shot_init,
    .stop = tank0204_stop,
    .pin_default = tank0204_pin_all_default,
    .pwm_default = tankpwm_default,
    .close = device_poilthread_close,
    .clear_state = tanks_clear_state,
    .reports_turret_angle = true,
    .silence_rule = tank0204_silence_rule,
};

extern constinit const model_t k_tank0206_model = {
    .code = "0206",
    .id = 206,
    .registry_index = 12,
    .selection_log = "使用水坦克，型号",
    .display_name = "水坦克",
    .name = "tank0206",
    .category = kCategoryWaterTank,
    .output_pins = kWaterTankOutputs,
    .pwm_pins = kTankPwmPins,
    .setup = physics_pwm_init,
    .start = tank0206_middle,
    .drive = tank0206_change,
    .pin_value = public_pin_value,
    .pwm_value = tank0206_pwm_value,
    .shot_cooling_init = tank0206_shot_init,
    .stop = tank0206_middle,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .clear_state = tanks_clear_state,
};

extern constinit const model_t k_tank0207_model = {
    .code = "0207",
    .id = 207,
    .registry_index = 13,
    .selection_log = "使用射水弹坦克，型号",
    .display_name = "射水弹坦克",
    .name = "tank0207",
    .category = kCategoryWaterTank,
    .output_pins = kWaterTankOutputs,
    .pwm_pins = kTankPwmPins,
    .setup = physics_pwm_init,
    .start = tank0207_middle,
    .drive = tank0207_change,
    .pin_value = public_pin_value,
    .pwm_value = tank0207_pwm_value,
    .shot_cooling_init = tank0207_shot_init,
    .stop = tank0207_middle,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .clear_state = tanks_clear_state,
};

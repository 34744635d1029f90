// The tanks: 202-204 (turret tanks whose first pin command starts the
// angle-limit task), 206-207 (water tanks), and code 0201, recognised but
// without a model. Not built yet: their codes are recognised and logged, and
// selection reports them as not found. Model 204's pin-6 silence rule is
// already here, in the row the tank work will complete.
#include <atomic>

#include "actuation/model.h"
#include "actuation/pin_ops.h"

namespace {

constexpr int kTank0204Id = 204;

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

void tank0204_clear_state() { s_activity_ticks.store(0); }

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
    .first_pin_command_runs_first_use = true,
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
    .first_pin_command_runs_first_use = true,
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
    .first_pin_command_runs_first_use = true,
    .clear_state = tank0204_clear_state,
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
};

extern constinit const model_t k_tank0207_model = {
    .code = "0207",
    .id = 207,
    .registry_index = 13,
    .selection_log = "使用射水弹坦克，型号",
    .display_name = "射水弹坦克",
    .name = "tank0207",
    .category = kCategoryWaterTank,
};

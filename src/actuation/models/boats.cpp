// Boat 301: two motor ESCs on hardware-PWM pins 21 (left) and 2 (right),
// mixed like the tanks (tank_mix.h) with the boat's own step rows; and the
// auxiliary outputs both boats share.
#include "actuation/models/boats.h"

#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/models/tank_mix.h"
#include "actuation/pin_ops.h"

namespace {

// Stepped-throttle rows {n1, n2, t, base, direction, end} of each motor.
constexpr throttle_row_t kLeftForward = {85, 86, 70, 86, +1, 95};
constexpr throttle_row_t kLeftBackward = {71, 70, 70, 70, -1, 55};
constexpr throttle_row_t kRightForward = {71, 70, 70, 70, -1, 55};
constexpr throttle_row_t kRightBackward = {80, 81, 70, 81, +1, 95};

constexpr amount_t kF{1, 0, 0, 0};
constexpr amount_t kBPlus15{0, 0, 1, 15};
constexpr amount_t kBPlusSPlus10{0, 1, 1, 10};

constexpr channel_rule_t kLeft(amount_t amount) { return by_front(kLeftForward, kLeftBackward, amount); }
constexpr channel_rule_t kRight(amount_t amount) { return by_front(kRightForward, kRightBackward, amount); }

// clang-format off
// Turning alone drives the outer motor forward; turning while driving
// drives the outer motor harder than the inner one.
constexpr tank_mix_t k0301Mix = {
    //               pin 21 (left motor)                 pin 2 (right motor)
    .steer_left  = {kRest,                              fixed(kRightForward, kBPlusSPlus10)},
    .steer_right = {fixed(kLeftForward, kBPlusSPlus10), kRest},
    .front_only  = {kLeft(kF),                          kRight(kF)},
    .front_left  = {kLeft(kBPlus15),                    kRight(kBPlusSPlus10)},
    .front_right = {kLeft(kBPlusSPlus10),               kRight(kBPlus15)},
};
// Speed grades by "type": 2..5 give 10, 20, 30, 50; every other type 40.
constexpr int k0301Grades[] = {40, 40, 10, 20, 30, 50};
// clang-format on

tank_drive_t s_drive0301{k0301Mix, k0301Grades, {}, {}};

constexpr int kAuxDuty = 35;  // percent
constexpr int kAuxPairPin = 27;
constexpr int kAuxPairDriven = 26;

void ship0301_change(const drive_command_t* command) { tank_mix_drive(s_drive0301, command); }
void ship0301_stop() { tank_mix_rest(s_drive0301); }
void ship0301_clear_state() { tank_mix_forget(s_drive0301); }

}  // namespace

void ship0301_pwm_value(int pin, int value) {
    if (!actuation_is_pwm_pin(pin)) return;
    if (value == kPinOn) {
        actuation_soft_pwm_write(pin == kAuxPairPin ? kAuxPairDriven : pin, kAuxDuty);
    } else if (value == kPinOff) {
        if (pin == kAuxPairPin) actuation_soft_pwm_write(kAuxPairDriven, 0);
        actuation_soft_pwm_write(pin, 0);
    }
}

extern constinit const model_t k_ship0301_model = {
    .code = "0301",
    .id = kShip0301Id,
    .registry_index = 14,
    .selection_log = "使用34号船，型号",
    .display_name = "34号船",
    .name = "ship0301",
    .category = kCategoryBoat,
    .output_pins = kBoatOutputs,
    .pwm_pins = kBoatPwmPins,
    .setup = physics_pwm_init,
    .start = ship0301_stop,
    .drive = ship0301_change,
    .pin_value = public_pin_value,
    .pwm_value = ship0301_pwm_value,
    .stop = ship0301_stop,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .clear_state = ship0301_clear_state,
};

// Model 501, the robot dog: pin commands and a stop, no drive command (that
// entry point reports it as not found). Its software-PWM pins switch on at
// fixed duties; pin 27 drives a pair together with pin 7.
#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/pin_ops.h"
#include "platform/board_io.h"

namespace {

constexpr int kOutputs[] = {6, 10, 16, 20, 22, 23, 25};
constexpr int kSoftPwmPins[] = {5, 7, 24, 26, 27};

// Duties in percent.
constexpr int kOnDuty = 35;
constexpr int kPairPin = 27;
constexpr int kPairOnDuty = 40;
constexpr int kPairFollowerPin = 7;
constexpr int kPairFollowerOnDuty = 100;

void dog0501_pwm_value(int pin, int value) {
    if (!actuation_is_pwm_pin(pin) || (value != kPinOff && value != kPinOn)) return;
    const bool on = value == kPinOn;
    if (pin != kPairPin) {
        board().softPwmWrite(pin, on ? kOnDuty : 0);
        return;
    }
    board().softPwmWrite(kPairPin, on ? kPairOnDuty : 0);
    board().softPwmWrite(kPairFollowerPin, on ? kPairFollowerOnDuty : 0);
}

}  // namespace

extern constinit const model_t k_dog0501_model = {
    .code = "0501",
    .id = 501,
    .registry_index = 19,
    .selection_log = "使用型号",
    .display_name = "机器狗",
    .name = "dog0501",
    .output_pins = kOutputs,
    .pwm_pins = kSoftPwmPins,
    .setup = physics_pwm_init,
    .start = hardware_pwm_neutral,
    .pin_value = public_pin_value,
    .pwm_value = dog0501_pwm_value,
    .stop = hardware_pwm_neutral,
    .pin_default = pin_all_default,
    .pwm_default = pwm_all_default,
    .heartbeat_off = true,
};

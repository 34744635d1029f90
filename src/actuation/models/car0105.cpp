// Model 105, the ride-on extra-large car. Its controller talks over a serial
// line, and that part (drive, stop and the serial loop) is not built yet: the
// row selects the pins and takes pin commands, and the drive and stop entry
// points report the model as not found.
#include "actuation/hardware_pwm.h"
#include "actuation/model.h"
#include "actuation/pin_ops.h"

namespace {

constexpr int kOutputs[] = {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26};
constexpr int kSoftPwmPins[] = {27};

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
    .pin_value = public_pin_value,
    .pwm_value = public_pwm_value,
};

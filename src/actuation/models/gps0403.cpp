// Model 403, the positioning tag reader (no camera, no drive). Selection sets
// its pins up; it takes no drive, pin or stop commands (those entry points
// report it as not found). Its serial polling loop is not built yet.
#include "actuation/hardware_pwm.h"
#include "actuation/model.h"

namespace {

constexpr int kOutputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};
constexpr int kSoftPwmPins[] = {27};

}  // namespace

extern constinit const model_t k_gps0403_model = {
    .code = "0403",
    .id = 403,
    .registry_index = 18,
    .selection_log = "使用定位设备",
    .display_name = "定位器",
    .name = "gps0403",
    .output_pins = kOutputs,
    .pwm_pins = kSoftPwmPins,
    .setup = physics_pwm_init,
    .start = hardware_pwm_neutral,
};

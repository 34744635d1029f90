// Message 7 on gimbal 401: the input is the "joystick_ctrl" value's JSON text,
// delivered in a type-7 envelope through the dispatcher (with its
// "joystick_ctrl" pre-check); the driver task writes the servos on the checked
// board meanwhile. The same values, when they parse, also drive a gimbal
// state of this target's own for 100 steps.
// Checks: both servo positions stay finite and within the model's limits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "actuation/models/ptz_driver.h"
#include "core/json.h"
#include "fuzz_support.h"
#include "messaging/dispatch.h"

namespace {

constexpr ptz_config_t k401 = {401, 120, 300, 150, 700, 120, 300, 150, 700, 135, 75, 195, 90, 0, 130};

bool number(const cJSON* obj, const char* name, float& out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsNumber(item)) return false;
    out = static_cast<float>(item->valuedouble);
    return std::isfinite(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    fuzzsupport::message_table_install();
    fuzzsupport::model_select(401);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const std::string text = R"({"head":{"message_type":7},"body":{"joystick_ctrl":)" + value + "}}";
    dispatch_envelope_text(text.data(), text.size());

    const JsonPtr joystick = json_parse(value);
    float x = 0;
    float y = 0;
    float r = 0;
    if (!number(joystick.get(), "x", x) || !number(joystick.get(), "y", y) || !number(joystick.get(), "r", r))
        return 0;
    ptz_state_t s;
    ptz_state_init(s, &k401);
    ptz_state_joystick(s, x, y, r);
    for (int i = 0; i < 100; ++i) {
        ptz_driver_step(s);
        const bool inside = std::isfinite(s.pan.position) && std::isfinite(s.tilt.position) &&
                            s.pan.position >= k401.pan_min && s.pan.position <= k401.pan_max &&
                            s.tilt.position >= k401.tilt_min && s.tilt.position <= k401.tilt_max;
        fuzzsupport::check(inside, "servo outside its limits",
                           std::to_string(s.pan.position) + " " + std::to_string(s.tilt.position));
    }
    return 0;
}

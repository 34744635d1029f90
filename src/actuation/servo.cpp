// Shared mappings from drive values to hardware-PWM counts. The float steps
// are deliberate: the reference counts (127 degrees -> 95, for example) come
// from single-precision truncation, and double precision would move some of
// them by one count.
#include "actuation/servo.h"

#include <algorithm>

#include "actuation/hardware_pwm.h"

int servo_angle_counts(int angle) {
    const int clamped = std::clamp(angle, 0, 180);
    const float pulse_ms = static_cast<float>(clamped / 180.0 * 2 + 0.5);
    const float fraction_of_frame = pulse_ms / 20.0f;
    const float counts = fraction_of_frame * 1000.0f;
    return static_cast<int>(counts);
}

namespace {
constexpr int kThrottleDeadBand = 49;  // values up to here hold the neutral pulse
}  // namespace

int stepped_throttle(const throttle_row_t& row, int val) {
    if (val <= kThrottleDeadBand) return kNeutralCounts;
    if (val <= 60) return row.n1;
    if (val <= row.t) return row.n2;
    // Integer division truncates toward zero, which is the floor here: val > t >= 70.
    const long long steps = (static_cast<long long>(val) - 70) / 10;
    const long long counts = row.base + row.direction * steps;
    return static_cast<int>(row.direction < 0 ? std::max<long long>(counts, row.end)
                                              : std::min<long long>(counts, row.end));
}

// The turret angle from the potentiometer on converter channel 2, its limit
// zones, and the low-pass filter the heartbeat applies to it. The arithmetic
// is kept in the exact single/double steps the angle reports have always
// used, so the reported decimals do not change between builds.
#include <cmath>

#include "sensors/board_readings.h"
#include "sensors/hardware_iic.h"

namespace {

constexpr int kPotentiometerChannel = 2;
// The potentiometer spans the full circle over 0..5.05 V.
constexpr float kDegreesPerTurn = 360.0f;
constexpr double kVoltsPerTurn = 5.05;
// Whole-degree bounds of the two limit zones.
constexpr double kZone1From = 160.0, kZone1To = 180.0;
constexpr double kZone2From = 181.0, kZone2To = 200.0;

// Remainder by 360 in double (sign kept), moved into [0, 360).
float wrap_360(float angle) {
    float r = static_cast<float>(std::fmod(static_cast<double>(angle), 360.0));
    if (r < 0.0f) r += 360.0f;
    return r;
}

}  // namespace

double tank_angle_from_volts(float volts) {
    if (!(volts > 0.0f)) return 0.0;  // also a NaN reading
    const float a = volts * kDegreesPerTurn;
    const float b = static_cast<float>(static_cast<double>(a) / kVoltsPerTurn);
    const float c = std::roundf(b * 100.0f);  // two decimals, halves away from zero
    return static_cast<double>(c) / 100.0;
}

double tank_angle() { return tank_angle_from_volts(ads1115_read_channel(kPotentiometerChannel)); }

int angle_limit_from_angle(double angle) {
    // Truncated in double: a wild reading outside int's range must not be
    // cast to int (undefined behaviour); it simply falls in no zone.
    const double whole = std::trunc(angle);
    if (whole >= kZone1From && whole <= kZone1To) return 1;
    if (whole >= kZone2From && whole <= kZone2To) return 2;
    return 0;
}

int angle_limit_from_volts(float volts) { return angle_limit_from_angle(tank_angle_from_volts(volts)); }

int angle_limit() { return angle_limit_from_volts(ads1115_read_channel(kPotentiometerChannel)); }

float low_pass_filter_360(float previous, float current, float factor) {
    const float p = wrap_360(previous);
    const float x = wrap_360(current);
    float d = x - p;
    // The shorter way round the circle.
    if (d > 180.0f) {
        d -= 360.0f;
    } else if (d < -180.0f) {
        d += 360.0f;
    }
    // One rounding, as on the board where the step was always fused; the
    // build turns implicit contraction off, so it is asked for explicitly.
    const float r = std::fmaf(d, factor, p);
    return static_cast<float>(std::fmod(static_cast<double>(r + 360.0f), 360.0));
}

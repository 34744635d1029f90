// The shared mappings from drive values to hardware-PWM counts: the servo
// angle curve (single-precision truncation included), the stepped throttle
// rows of the cars, and the racer's own servo curve.
#include "actuation/servo.h"

#include <gtest/gtest.h>

#include <climits>

#include "actuation/models/cars.h"

namespace {

TEST(ServoAngleCounts, ReferenceAnglesAndClamping) {
    struct Case {
        int angle;
        int counts;
    };
    const Case cases[] = {
        {0, 25},   {45, 50},   {90, 75},  {127, 95}, {135, 100}, {180, 125},
        // Angles outside 0..180 act as the nearest end.
        {-5, 25},  {200, 125}, {INT_MIN, 25}, {INT_MAX, 125},
        // Truncation, not rounding: 72 degrees is 1.3 ms = 65 counts, 100 degrees 80.55.
        {72, 65},  {100, 80},
    };
    for (const Case& c : cases) EXPECT_EQ(servo_angle_counts(c.angle), c.counts) << "angle " << c.angle;
}

TEST(SteppedThrottle, RowsOfTheCars) {
    const throttle_row_t car0101_forward{70, 69, 70, 69, -1, 55};
    const throttle_row_t car0101_backward{78, 79, 70, 79, +1, 95};
    const throttle_row_t car0104_backward{85, 87, 70, 87, +1, 95};
    struct Case {
        const char* what;
        const throttle_row_t& row;
        int val;
        int counts;
    };
    const Case cases[] = {
        {"dead band", car0101_forward, 49, 75},
        {"negative is dead band", car0101_forward, -30, 75},
        {"first step", car0101_forward, 50, 70},
        {"first step, upper end", car0101_forward, 60, 70},
        {"second step", car0101_forward, 61, 69},
        {"second step, upper end", car0101_forward, 70, 69},
        {"graded", car0101_forward, 80, 68},
        {"graded, within a decade", car0101_forward, 89, 68},
        {"graded", car0101_forward, 100, 66},
        {"held at the end", car0101_forward, 210, 55},
        {"held at the end", car0101_forward, INT_MAX, 55},
        {"backward first step", car0101_backward, 55, 78},
        {"backward graded", car0101_backward, 150, 87},
        {"backward held at the end", car0101_backward, 300, 95},
        {"104 backward at val 40 + 10", car0104_backward, 50, 85},
    };
    for (const Case& c : cases) EXPECT_EQ(stepped_throttle(c.row, c.val), c.counts) << c.what << ", val " << c.val;
}

TEST(Car0106ServoCounts, SinglePrecisionCurve) {
    // 90 degrees is neutral; the steering limits are 130 (left) and 50 (right).
    EXPECT_EQ(car0106_servo_counts(90), 75);
    EXPECT_EQ(car0106_servo_counts(130), 97);
    EXPECT_EQ(car0106_servo_counts(50), 52);
}

}  // namespace

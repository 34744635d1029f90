// Every gimbal's motion limits, one line per model, and each axis moving by
// its own columns: a step accelerates pan and tilt each at its acceleration
// and within its speed, the step targets stop at each axis's own ends, and
// the joystick turns each axis at its own joystick acceleration up to its
// own joystick speed. A column read for the wrong axis or the wrong model
// changes one of these.
#include <gtest/gtest.h>

#include <algorithm>

#include "actuation/models/ptz_driver.h"
#include "actuation_fixture.h"

namespace {

using actuation_test::drive;

// id, pan speed/accel, tilt speed/accel, joystick pan speed/accel, joystick
// tilt speed/accel, pan home/min/max, tilt home/min/max.
// clang-format off
constexpr ptz_config_t kRows[] = {
    {401, 120, 300, 150, 700, 120, 300, 150, 700, 135, 75, 195, 90, 0, 130},
    {404, 80, 180,  50, 80,   160, 180, 120, 80,  135, 90, 180, 70, 35, 90},
    {405, 150, 180, 100, 80,  75, 110,  52, 90,   135, 90, 180, 70, 10, 110},
    {406, 150, 180, 100, 80,  75, 110,  52, 90,   135, 90, 180, 70, 10, 110},
};
// clang-format on

const ptz_config_t& agent_row(int id) {
    const ptz_config_t* row = ptz_config_of(id);
    if (row == nullptr) ADD_FAILURE() << "no limits for gimbal " << id;
    static const ptz_config_t none{};
    return row != nullptr ? *row : none;
}

TEST(PtzConfigRows, EveryColumnOfEveryGimbal) {
    for (const ptz_config_t& want : kRows) {
        SCOPED_TRACE(want.id);
        const ptz_config_t& got = agent_row(want.id);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.pan_speed, want.pan_speed);
        EXPECT_EQ(got.pan_accel, want.pan_accel);
        EXPECT_EQ(got.tilt_speed, want.tilt_speed);
        EXPECT_EQ(got.tilt_accel, want.tilt_accel);
        EXPECT_EQ(got.joy_pan_speed, want.joy_pan_speed);
        EXPECT_EQ(got.joy_pan_accel, want.joy_pan_accel);
        EXPECT_EQ(got.joy_tilt_speed, want.joy_tilt_speed);
        EXPECT_EQ(got.joy_tilt_accel, want.joy_tilt_accel);
        EXPECT_EQ(got.pan_home, want.pan_home);
        EXPECT_EQ(got.pan_min, want.pan_min);
        EXPECT_EQ(got.pan_max, want.pan_max);
        EXPECT_EQ(got.tilt_home, want.tilt_home);
        EXPECT_EQ(got.tilt_min, want.tilt_min);
        EXPECT_EQ(got.tilt_max, want.tilt_max);
    }
    for (int id : {0, 402, 403, 407, 101}) EXPECT_EQ(ptz_config_of(id), nullptr) << id;
}

// From rest, a step's first 10 ms adds the axis's acceleration x 0.01 s to
// its velocity; a long move never goes faster than the axis's speed.
TEST(PtzConfigRows, EachAxisStepsWithItsOwnAccelerationAndSpeed) {
    for (const ptz_config_t& want : kRows) {
        SCOPED_TRACE(want.id);
        ptz_state_t s;
        ptz_state_init(s, &agent_row(want.id));
        EXPECT_EQ(s.pan.position, want.pan_home);
        EXPECT_EQ(s.tilt.position, want.tilt_home);

        ptz_state_change(s, drive(3, 1));  // pan +10
        ptz_state_change(s, drive(2, 1));  // tilt +10
        ptz_driver_step(s);
        EXPECT_FLOAT_EQ(s.pan.velocity, want.pan_accel * kPtzStepS);
        EXPECT_FLOAT_EQ(s.tilt.velocity, want.tilt_accel * kPtzStepS);

        // To the far ends: pan down to its minimum, tilt up to its maximum.
        for (int i = 0; i < 30; ++i) {
            ptz_state_change(s, drive(4, 1));
            ptz_state_change(s, drive(2, 1));
        }
        float pan_peak = 0;
        float tilt_peak = 0;
        for (int i = 0; i < 400; ++i) {
            ptz_driver_step(s);
            pan_peak = std::max(pan_peak, std::abs(s.pan.velocity));
            tilt_peak = std::max(tilt_peak, std::abs(s.tilt.velocity));
        }
        EXPECT_LE(pan_peak, want.pan_speed);
        EXPECT_LE(tilt_peak, want.tilt_speed);
        EXPECT_EQ(s.pan.position, want.pan_min);
        EXPECT_EQ(s.tilt.position, want.tilt_max);
    }
}

// A long move on a gimbal whose rows leave room for it cruises at exactly
// the axis's speed: 401's pan (120 deg/s over 120 deg) and tilt (150 deg/s
// over 130 deg), each from one end to the other.
TEST(PtzConfigRows, LongMovesCruiseAtTheAxisSpeed) {
    ptz_state_t s;
    ptz_state_init(s, &agent_row(401));
    s.pan.position = s.pan.target = 75;
    s.tilt.position = s.tilt.target = 0;
    for (int i = 0; i < 15; ++i) {
        ptz_state_change(s, drive(3, 1));
        ptz_state_change(s, drive(2, 1));
    }
    float pan_peak = 0;
    float tilt_peak = 0;
    for (int i = 0; i < 300; ++i) {
        ptz_driver_step(s);
        pan_peak = std::max(pan_peak, s.pan.velocity);
        tilt_peak = std::max(tilt_peak, s.tilt.velocity);
    }
    EXPECT_FLOAT_EQ(pan_peak, 120);
    EXPECT_FLOAT_EQ(tilt_peak, 150);
    EXPECT_EQ(s.pan.position, 195);
    EXPECT_EQ(s.tilt.position, 130);
}

// Step targets move by 10 degrees and stop at each axis's own ends, exactly
// at the end and not one step beyond it: mode 1 tilt down to its minimum,
// 2 tilt up to its maximum, 3 pan up to its maximum, 4 pan down to its
// minimum.
TEST(PtzConfigRows, StepTargetsStopAtEachAxissOwnEnds) {
    for (const ptz_config_t& want : kRows) {
        for (int mode = 1; mode <= 4; ++mode) {
            SCOPED_TRACE(testing::Message() << want.id << " mode " << mode);
            ptz_state_t s;
            ptz_state_init(s, &agent_row(want.id));
            const bool pan = mode >= 3;
            const float home = pan ? want.pan_home : want.tilt_home;
            const float end = mode == 1 ? want.tilt_min : mode == 2 ? want.tilt_max : mode == 3 ? want.pan_max
                                                                                              : want.pan_min;
            const float sign = mode == 1 || mode == 4 ? -1.0f : 1.0f;
            for (int n = 1; n <= 15; ++n) {
                ptz_state_change(s, drive(mode, 1));
                const float unclamped = home + sign * 10.0f * static_cast<float>(n);
                const float want_target = sign > 0 ? std::min(unclamped, end) : std::max(unclamped, end);
                EXPECT_EQ(pan ? s.pan.target : s.tilt.target, want_target) << "after " << n << " steps";
                EXPECT_EQ(pan ? s.tilt.target : s.pan.target, pan ? want.tilt_home : want.pan_home)
                    << "the other axis stays";
            }
        }
    }
}

// Full deflection on one axis at a time: the first 10 ms turn the axis at
// its joystick acceleration x 0.62 x 0.01 s, and after a few seconds it
// turns at its joystick speed x 0.64 (pan right and tilt up are negative).
TEST(PtzConfigRows, TheJoystickTurnsEachAxisByItsOwnColumns) {
    for (const ptz_config_t& want : kRows) {
        SCOPED_TRACE(want.id);
        ptz_state_t pan;
        ptz_state_init(pan, &agent_row(want.id));
        ptz_state_joystick(pan, 1, 0, 1);
        ptz_driver_step(pan);
        EXPECT_FLOAT_EQ(pan.joy_pan_rate, -want.joy_pan_accel * 0.62f * kPtzStepS);
        EXPECT_EQ(pan.joy_tilt_rate, 0);
        for (int i = 0; i < 500; ++i) ptz_driver_step(pan);
        EXPECT_NEAR(pan.joy_pan_rate, -want.joy_pan_speed * 0.64f, 1e-3f);
        EXPECT_EQ(pan.pan.position, want.pan_min) << "held at the end of its travel";
        EXPECT_EQ(pan.tilt.position, want.tilt_home);

        ptz_state_t tilt;
        ptz_state_init(tilt, &agent_row(want.id));
        ptz_state_joystick(tilt, 0, 1, 1);
        ptz_driver_step(tilt);
        EXPECT_FLOAT_EQ(tilt.joy_tilt_rate, -want.joy_tilt_accel * 0.62f * kPtzStepS);
        EXPECT_EQ(tilt.joy_pan_rate, 0);
        for (int i = 0; i < 500; ++i) ptz_driver_step(tilt);
        EXPECT_NEAR(tilt.joy_tilt_rate, -want.joy_tilt_speed * 0.64f, 1e-3f);
        EXPECT_EQ(tilt.tilt.position, want.tilt_min);
        EXPECT_EQ(tilt.pan.position, want.pan_home);
    }
}

// A step command after a joystick move takes over from the joystick: the
// target is 10 degrees from where the joystick left the pan, and the pan
// settles there instead of turning on.
TEST(PtzConfigRows, AStepAfterTheJoystickTakesOver) {
    for (const ptz_config_t& want : kRows) {
        SCOPED_TRACE(want.id);
        ptz_state_t s;
        ptz_state_init(s, &agent_row(want.id));
        ptz_state_joystick(s, 1, 0, 1);
        for (int i = 0; i < 60; ++i) ptz_driver_step(s);
        const float left_at = s.pan.position;
        ASSERT_LT(left_at, want.pan_home - 5) << "the joystick moved the pan";
        ptz_state_change(s, drive(3, 1));
        EXPECT_EQ(s.pan.target, left_at + 10);
        for (int i = 0; i < 200; ++i) ptz_driver_step(s);
        EXPECT_EQ(s.pan.position, left_at + 10);
        EXPECT_EQ(s.joy_pan_rate, 0);
    }
}

}  // namespace

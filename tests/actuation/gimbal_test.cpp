// The gimbal driver: angle to counts, axis shaping, the step profile to a
// target, the joystick's motion and hold, the start-up writes of each model,
// and message 7's parsing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "actuation/drive_commands.h"
#include "actuation/models/ptz_driver.h"
#include "actuation_fixture.h"
#include "core/json.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::drive;
using actuation_test::ScopedLog;

// Same limits as 401's gimbal row: pan speed 120, accel 300; tilt speed 150, accel 700; pan home
// 135 within 75 to 195; tilt home 90 within 0 to 130.
constexpr ptz_config_t k401 = {401, 120, 300, 150, 700, 120, 300, 150, 700, 135, 75, 195, 90, 0, 130};

TEST(PtzMotion, AngleToCounts) {
    // Angles below 0 give the floor of 25 counts and 270 or more the ceiling of 128; in between,
    // 90 degrees gives 59 and 135 gives 76.
    const std::pair<float, int> cases[] = {{-1, 25}, {0, 25}, {70, 52}, {90, 59}, {135, 76}, {270, 128}, {271, 128}};
    for (const auto& [angle, counts] : cases) EXPECT_EQ(ptz_angle_counts(angle), counts) << angle;
}

TEST(PtzMotion, AxisShaping) {
    // Inputs up to at least 0.013 are shaped to 0, the curve is odd (−0.3 gives −0.2901), 1 stays
    // 1 and 1.5 is limited to 1.
    const std::pair<float, float> cases[] = {{0.0f, 0.0f},     {0.013f, 0.0f},  {0.1f, 0.1236f},
                                             {0.2f, 0.2535f},  {0.3f, 0.2901f}, {1.0f, 1.0f},
                                             {-0.3f, -0.2901f}, {1.5f, 1.0f}};
    for (const auto& [v, e] : cases) EXPECT_NEAR(ptz_joy_axis_eff(v), e, 1e-4) << v;
}

// A 10-degree step: the pan accelerates, brakes (overshooting by less than a
// degree, as the braking distance is judged one step late) and settles on
// the target in about half a second.
TEST(PtzMotion, StepReachesItsTargetAlongAProfile) {
    ptz_state_t s;
    ptz_state_init(s, &k401);
    ptz_state_change(s, drive(3, 1));
    EXPECT_FLOAT_EQ(s.pan.target, 145);
    int steps = 0;
    // The 100-step bound makes a profile that never settles fail instead of looping forever.
    while (s.pan.position != s.pan.target && steps < 100) {
        ptz_driver_step(s);
        EXPECT_GE(s.pan.position, 135.0f);
        EXPECT_LE(s.pan.position, 146.0f) << "overshoot below a degree";
        EXPECT_LE(std::fabs(s.pan.velocity), 120.0f + 1e-3f);
        ++steps;
    }
    EXPECT_EQ(s.pan.position, 145);
    // Between 11 and 69 steps, that is about 0.1 to 0.7 s at 10 ms a step.
    EXPECT_GT(steps, 10);
    EXPECT_LT(steps, 70);
}

TEST(PtzMotion, StepTargetsStayWithinLimits) {
    ptz_state_t s;
    ptz_state_init(s, &k401);
    // With the target preset to 190, one more step of 10 would reach 200, past the pan maximum of
    // 195.
    s.pan.target = 190;
    ptz_state_change(s, drive(3, 1));
    EXPECT_EQ(s.pan.target, 195) << "the maximum, not 200";
    // A tilt step down of 10 from 5 would reach −5 and stops at the minimum 0.
    s.tilt.target = 5;
    ptz_state_change(s, drive(1, 1));
    EXPECT_EQ(s.tilt.target, 0);
    ptz_state_change(s, drive(7, 1));
    EXPECT_EQ(s.tilt.target, 0) << "other modes move nothing";
}

// Full right on 401 pans downward from 135 degrees: near 104 after 0.6 s.
TEST(PtzMotion, JoystickPansAndHolds) {
    ptz_state_t s;
    ptz_state_init(s, &k401);
    ptz_state_joystick(s, 1, 0, 1);
    for (int i = 0; i < 60; ++i) ptz_driver_step(s);
    EXPECT_NEAR(s.pan.position, 104, 3);
    // Home 135 degrees is 76 counts, so a lower count confirms the pan went downward.
    EXPECT_LT(ptz_angle_counts(s.pan.position), 76) << "falling from home";
    EXPECT_FLOAT_EQ(s.tilt.position, 90) << "y 0 leaves the tilt";

    // Two inputs that must stop the pan: r 0 at full x, and x and y of 0.01, which shaping maps to
    // 0. Each case first moves the pan for one step so it is in motion when the stopping input
    // arrives.
    for (const auto& [x, y, r] : {std::tuple{1.0f, 0.0f, 0.0f}, std::tuple{0.01f, -0.01f, 1.0f}}) {
        ptz_state_joystick(s, 1, 0, 1);
        ptz_driver_step(s);
        ptz_state_joystick(s, x, y, r);
        // The position is read right after the stopping input and must stay unchanged over the
        // next 30 steps.
        const float held = s.pan.position;
        for (int i = 0; i < 30; ++i) ptz_driver_step(s);
        EXPECT_FLOAT_EQ(s.pan.position, held) << "r " << r << " x " << x;
    }
}

// The silence stop holds: the pan must not go on at the next step.
TEST(PtzMotion, HoldEndsAJoystickPan) {
    ptz_state_t s;
    ptz_state_init(s, &k401);
    // x −1 and y 1 move both axes, so the hold has to stop pan and tilt alike.
    ptz_state_joystick(s, -1, 1, 1);
    for (int i = 0; i < 20; ++i) ptz_driver_step(s);
    ptz_state_hold(s);
    const float pan = s.pan.position;
    const float tilt = s.tilt.position;
    for (int i = 0; i < 50; ++i) ptz_driver_step(s);
    EXPECT_FLOAT_EQ(s.pan.position, pan);
    EXPECT_FLOAT_EQ(s.tilt.position, tilt);
}

TEST(PtzMotion, NoConfigurationMovesNothing) {
    ptz_state_t s;
    // Without a row the commands and the step are accepted, but position and target stay at 0.
    ptz_state_init(s, nullptr);
    ptz_state_change(s, drive(3, 1));
    ptz_state_joystick(s, 1, 1, 1);
    ptz_driver_step(s);
    EXPECT_EQ(s.pan.position, 0);
    EXPECT_EQ(s.pan.target, 0);
}

class GimbalTest : public ActuationTest {};

TEST_F(GimbalTest, StartWritesHomePositionsOfEachModel) {
    struct Case {
        int model;
        int pan_counts;
        int tilt_counts;
        bool powers_pin6;
    };
    // Pan on pin 2 is 76 counts (135 degrees) for every model; tilt on pin 21 is 59 for 401 (90
    // degrees) and 52 for the others (70 degrees); only 405 and 406 raise pin 6.
    const Case cases[] = {{401, 76, 59, false}, {404, 76, 52, false}, {405, 76, 52, true}, {406, 76, 52, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        reset();
        select(c.model);
        EXPECT_EQ(sim().pwm_value(2), c.pan_counts);
        EXPECT_EQ(sim().pwm_value(21), c.tilt_counts);
        EXPECT_EQ(sim().pin_state(6).level == 1, c.powers_pin6);
    }
}

// On 401 a command for pin 27 raises pin 23 and leaves 27 low; on 405 pin 27 itself is raised.
TEST_F(GimbalTest, PinCommandForPin27ActsOnPin23On401And404) {
    select(401);
    device_gpio_control(401, 27, 1);
    EXPECT_EQ(sim().pin_state(23).level, 1);
    EXPECT_EQ(sim().pin_state(27).level, 0);
    reset();
    select(405);
    device_gpio_control(405, 27, 1);
    EXPECT_EQ(sim().pin_state(27).level, 1);
    EXPECT_EQ(sim().pin_state(23).level, 0);
}

// Message 7's values: numbers, or strings strtof takes whole; NaN and
// infinities are refused.
TEST_F(GimbalTest, JoystickParsing) {
    select(401);
    struct Case {
        const char* body;
        const char* warning;  // nullptr: accepted
    };
    // In a failure warning each field reads 1 if it parsed and 0 if not: trailing text, nan, inf,
    // a value beyond float range, an empty string, a boolean or a missing r each fail. A
    // non-object or a missing joystick_ctrl gives the separate "joystick_ctrl invalid" warning.
    const Case cases[] = {
        {R"({"joystick_ctrl":{"x":"0.5","y":0,"r":"1"}})", nullptr},
        {R"({"joystick_ctrl":{"x":"0.5a","y":0,"r":"1"}})", "ptz joystick parse fail x:0 y:1 r:1"},
        {R"({"joystick_ctrl":{"x":"nan","y":0,"r":1}})", "ptz joystick parse fail x:0 y:1 r:1"},
        {R"({"joystick_ctrl":{"x":0,"y":"inf","r":1}})", "ptz joystick parse fail x:1 y:0 r:1"},
        {R"({"joystick_ctrl":{"x":0,"y":"1e99","r":1}})", "ptz joystick parse fail x:1 y:0 r:1"},
        {R"({"joystick_ctrl":{"x":0,"y":0,"r":""}})", "ptz joystick parse fail x:1 y:1 r:0"},
        {R"({"joystick_ctrl":{"x":true,"y":0}})", "ptz joystick parse fail x:0 y:1 r:0"},
        {R"({"joystick_ctrl":[1,2,3]})", "joystick_ctrl invalid"},
        {R"({"joystick":{"x":0,"y":0,"r":1}})", "joystick_ctrl invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh log for each case keeps one body's warnings out of the next comparison.
        ScopedLog log;
        const JsonPtr body = json_parse(c.body);
        message_7(body.get());
        const std::vector<std::string> warn = log.messages("WARN");
        if (c.warning == nullptr) {
            EXPECT_TRUE(warn.empty());
        } else {
            EXPECT_EQ(warn, std::vector<std::string>{c.warning});
        }
    }
    ScopedLog log;
    ptz_driver_set_joystick_json(nullptr);
    EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{"ptz joystick json invalid"});
}

TEST_F(GimbalTest, WithoutAConfigurationRowNoTaskStarts) {
    // Copies 401's model row under id 499 and code "0499", for which ptz_config_of has no row;
    // static so the row outlives the selection.
    static const model_t row = [] {
        model_t r = *model_by_id(401);
        r.id = 499;
        r.code = "0499";
        return r;
    }();
    ScopedLog log;
    const size_t from = select_row(row);
    // Exactly one ERROR and no INFO line show that no driver task started, and the step command
    // afterwards writes nothing.
    EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{"PTZ config not found for device 499"});
    EXPECT_TRUE(log.messages("INFO").empty()) << "no driver task";
    const drive_command_t step = drive(3, 1);
    device_walk_control(499, &step);
    EXPECT_TRUE(trace_after(from).empty());
}

}  // namespace

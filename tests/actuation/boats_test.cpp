// The boats: 301's mixing and speed grades on the two ESC channels, 302's
// direction rows on its H-bridge pins, its steering wheel and tick, and the
// stops of both. Expected counts are worked out from the step rows by hand.
#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

#include "actuation/drive_commands.h"
#include "actuation_fixture.h"
#include "core/json.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::drive;
using Ops = std::vector<std::string>;

// Empty subclass that only groups the boat tests under their own name.
class BoatsTest : public ActuationTest {};

// Each row resets, selects 301 afresh, applies its commands in order and checks only the final
// counts on pins 21 and 2. The third drive argument is the type, which picks the grade as the row
// names give it; rows without one behave as grade 40. Releasing both axes brings both channels
// back to 75.
TEST_F(BoatsTest, Boat301MixesLikeATankWithItsOwnSteps) {
    struct Case {
        const char* what;
        std::vector<drive_command_t> commands;
        int pin21;
        int pin2;
    };
    const std::vector<Case> cases = {
        {"type 0 is grade 40: forward 100 and left 80", {drive(1, 100, 0), drive(3, 80, 0)}, 85, 64},
        {"type 3 is grade 20: the inner motor gets 35, at rest", {drive(1, 100, 3), drive(3, 80, 3)}, 75, 66},
        {"forward 100 alone", {drive(1, 100)}, 89, 67},
        {"backward 100 alone", {drive(2, 100)}, 67, 84},
        {"left 80 alone (grade 40): right motor forward of 130", {drive(3, 80)}, 75, 64},
        {"right 80 alone: left motor forward of 130", {drive(4, 80)}, 92, 75},
        {"backward and right, type 5 (grade 50)", {drive(2, 100, 5), drive(4, 60, 5)}, 65, 81},
        {"both released", {drive(1, 100), drive(3, 80), drive(1, 0), drive(3, 0)}, 75, 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        select(301);
        for (const drive_command_t& command : c.commands) device_walk_control(301, &command);
        EXPECT_EQ(sim().pwm_value(21), c.pin21);
        EXPECT_EQ(sim().pwm_value(2), c.pin2);
    }
}

// The stop puts both channels back at 75 and drops the held forward. A later left 80 then gives 75
// and 64, exactly the left-80-alone row.
TEST_F(BoatsTest, Boat301StopLeavesNothingInForce) {
    select(301);
    const drive_command_t forward = drive(1, 100);
    device_walk_control(301, &forward);
    device_stop(301);
    EXPECT_EQ(sim().pwm_value(21), 75);
    EXPECT_EQ(sim().pwm_value(2), 75);
    const drive_command_t left = drive(3, 80);
    device_walk_control(301, &left);
    EXPECT_EQ(sim().pwm_value(21), 75) << "the forward of before is gone: turning alone";
    EXPECT_EQ(sim().pwm_value(2), 64);
}

// Both boats map alike: pin 27 at 1 writes 35 to pin 26, pin 5 at 1 writes 35 to pin 5, and pin 27
// at 0 zeroes 26 then 27. Value 2 and unlisted pin 12 write nothing.
TEST_F(BoatsTest, AuxiliaryOutputsOfBothBoats) {
    for (int model : {301, 302}) {
        SCOPED_TRACE(model);
        reset();
        const size_t from = select(model);
        device_gpio_control(model, 27, 1);
        device_gpio_control(model, 5, 1);
        device_gpio_control(model, 27, 0);
        device_gpio_control(model, 5, 2);
        device_gpio_control(model, 12, 1);
        EXPECT_EQ(trace_after(from), (Ops{"softPwmWrite 26 35", "softPwmWrite 5 35", "softPwmWrite 26 0",
                                          "softPwmWrite 27 0"}));
    }
}

// The nine rows of 302 as the state reaches them through message 3.
TEST_F(BoatsTest, Boat302DirectionRows) {
    struct Case {
        const char* what;
        std::vector<drive_command_t> commands;
        Ops last_writes;  // the row the last command applied
    };
    // Forward drives 12 and 20 at 29 with 14 and 11 at 1. Left keeps the 20/11 pair and zeroes 14
    // and 12; right keeps 12/14 and zeroes 20 and 11.
    const Ops forward = {"softPwmWrite 12 29", "softPwmWrite 14 1", "softPwmWrite 20 29", "softPwmWrite 11 1"};
    const Ops left = {"softPwmWrite 20 29", "softPwmWrite 11 1", "softPwmWrite 14 0", "softPwmWrite 12 0"};
    const Ops right = {"softPwmWrite 12 29", "softPwmWrite 14 1", "softPwmWrite 20 0", "softPwmWrite 11 0"};
    const std::vector<Case> cases = {
        {"1 forward", {drive(1, 100)}, forward},
        {"2 backward", {drive(2, 100)},
         {"softPwmWrite 12 0", "softPwmWrite 14 20", "softPwmWrite 20 0", "softPwmWrite 11 20"}},
        {"3 left only", {drive(3, 100)}, left},
        {"4 right only", {drive(4, 100)}, right},
        {"5 forward left", {drive(1, 100), drive(3, 100)}, left},
        {"6 forward right", {drive(1, 100), drive(4, 100)}, right},
        {"7 backward left", {drive(2, 100), drive(3, 100)},
         {"softPwmWrite 20 0", "softPwmWrite 11 20", "softPwmWrite 14 0", "softPwmWrite 12 0"}},
        {"8 backward right", {drive(2, 100), drive(4, 100)},
         {"softPwmWrite 12 0", "softPwmWrite 14 20", "softPwmWrite 20 0", "softPwmWrite 11 0"}},
        {"releasing right gives row 1 without touching pin 18", {drive(1, 100), drive(4, 100), drive(4, 0)}, forward},
        {"0 stop: the enable pin low first", {drive(1, 100), drive(1, 0)},
         {"digitalWrite 18 0", "softPwmWrite 14 0", "softPwmWrite 12 0", "softPwmWrite 20 0", "softPwmWrite 11 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        select(302);
        // All commands but the last run before the mark, so only the last command's writes are
        // compared.
        for (size_t i = 0; i + 1 < c.commands.size(); ++i) device_walk_control(302, &c.commands[i]);
        const size_t from = mark();
        device_walk_control(302, &c.commands.back());
        Ops expected = c.last_writes;
        // Every non-zero command raises enable pin 18 before its row. A val of 0 instead starts
        // the stop row with pin 18 low.
        if (c.commands.back().val != 0) expected.insert(expected.begin(), "digitalWrite 18 1");
        EXPECT_EQ(trace_after(from), expected);
    }
}

TEST_F(BoatsTest, Boat302SetupAndStopWriteZeroNotNeutral) {
    const size_t from = mark();
    select(302);
    const Ops setup = trace_after(from);
    // Presence is checked, not order, among the init calls.
    for (const char* op : {"softPwmCreate 11 29", "softPwmCreate 17 29", "pinMode 18 1", "digitalWrite 18 0"})
        EXPECT_NE(std::find(setup.begin(), setup.end(), op), setup.end()) << op;
    const drive_command_t forward = drive(1, 100);
    device_walk_control(302, &forward);
    const size_t stop_from = mark();
    device_stop(302);
    const Ops stop = trace_after(stop_from);
    ASSERT_GE(stop.size(), 7u);
    // Unlike 301, the stop writes 0 rather than 75 to pins 21 and 2, then zeroes the five soft-PWM
    // pins in ascending order.
    EXPECT_EQ(Ops(stop.begin(), stop.begin() + 7),
              (Ops{"pwmWrite 21 0", "pwmWrite 2 0", "softPwmWrite 11 0", "softPwmWrite 12 0", "softPwmWrite 14 0",
                   "softPwmWrite 17 0", "softPwmWrite 20 0"}));
}

// The wheel acts at once, the tick re-applies its row for 5 s after the
// last wheel message and then stops once.
TEST_F(BoatsTest, Boat302WheelHoldsFiveSecondsThenStopsOnce) {
    select(302);
    const JsonPtr body = json_parse(R"({"pwm_ctrl":{"type":0,"mode":1,"val":120},"pin_setctrl":{}})");
    steering_mqtt_recv(body.get());
    int stops = 0;
    int rows = 0;
    // Ticks count from 1, so tick 200 is the first one five seconds after the message, at 25 ms
    // per tick. Ticks 1 to 199 re-apply the forward row, and later ticks write nothing.
    for (int tick = 1; tick <= 260; ++tick) {
        const size_t from = mark();
        steering_control_process();
        const Ops ops = trace_after(from);
        if (ops.empty()) continue;
        if (ops.front() == "digitalWrite 18 0") {
            ++stops;
            EXPECT_EQ(tick, 200);
        } else {
            ++rows;
            EXPECT_EQ(ops.front(), "softPwmWrite 12 29");
        }
    }
    EXPECT_EQ(rows, 199);
    EXPECT_EQ(stops, 1);
}

// Each wheel message gives the wheel its 5 s again: a second message 150
// ticks after the first moves the stop to 200 ticks after the second.
TEST_F(BoatsTest, Boat302SecondWheelMessageRestartsTheFiveSeconds) {
    select(302);
    const JsonPtr body = json_parse(R"({"pwm_ctrl":{"type":0,"mode":1,"val":120},"pin_setctrl":{}})");
    steering_mqtt_recv(body.get());
    // 150 ticks pass before the second message, so the stop comes at tick 200 of the second run
    // rather than at tick 50.
    for (int tick = 0; tick < 150; ++tick) steering_control_process();
    steering_mqtt_recv(body.get());
    std::vector<int> stops;
    for (int tick = 1; tick <= 260; ++tick) {
        const size_t from = mark();
        steering_control_process();
        const Ops ops = trace_after(from);
        if (!ops.empty() && ops.front() == "digitalWrite 18 0") stops.push_back(tick);
    }
    EXPECT_EQ(stops, std::vector<int>{200});
}

TEST_F(BoatsTest, Boat302Message3TakesOverFromTheWheel) {
    select(302);
    const JsonPtr body = json_parse(R"({"pwm_ctrl":{"type":0,"mode":1,"val":120},"pin_setctrl":{}})");
    steering_mqtt_recv(body.get());
    const drive_command_t back = drive(2, 100);
    device_walk_control(302, &back);
    const size_t from = mark();
    // 250 ticks outlast the 200-tick hold, so neither a row nor a silence stop may appear.
    for (int tick = 0; tick < 250; ++tick) steering_control_process();
    EXPECT_TRUE(trace_after(from).empty()) << "the tick does nothing once message 3 drives";
}

// The silence stop forgets the wheel: the tick must not drive the boat on
// with the wheel's last row.
TEST_F(BoatsTest, Boat302StopEndsTheWheel) {
    select(302);
    const JsonPtr body = json_parse(R"({"pwm_ctrl":{"type":0,"mode":1,"val":120},"pin_setctrl":{}})");
    steering_mqtt_recv(body.get());
    steering_control_process();
    device_stop(302);
    const size_t from = mark();
    // After the stop, neither the wheel's row nor a second stop is written over 250 ticks.
    for (int tick = 0; tick < 250; ++tick) steering_control_process();
    EXPECT_TRUE(trace_after(from).empty());
}

}  // namespace

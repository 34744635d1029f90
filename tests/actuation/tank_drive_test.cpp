// Tank drive: the mixing of front and steering into the two hardware-PWM
// channels for each model, the speed grades by "type", values no message
// should be able to overflow, and the stop that leaves nothing in force.
// Expected counts are worked out from the step rows by hand.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "actuation_fixture.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::drive;

// A sequence of drive commands from rest and the two channels afterwards.
struct MixCase {
    const char* what;
    int model;
    std::vector<drive_command_t> commands;
    int pin21;
    int pin2;
};

// {type, mode, val}
drive_command_t cmd(int mode, int val, int type = 1) { return drive(mode, val, type); }

class TankDriveTest : public ActuationTest {
protected:
    void expect_mixes(const std::vector<MixCase>& cases) {
        for (const MixCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.model << ": " << c.what);
            reset();
            select(c.model);
            for (const drive_command_t& command : c.commands) device_walk_control(c.model, &command);
            EXPECT_EQ(sim().pwm_value(21), c.pin21);
            EXPECT_EQ(sim().pwm_value(2), c.pin2);
        }
    }
};

TEST_F(TankDriveTest, TurretTanksSteerWithThrottleAndTurnChannels) {
    expect_mixes({
        // 202: pin 2 throttle, pin 21 turn; grade 40 at type 1, 0 at type 0.
        {"type 0, left 80 alone: turn left (0 + 80 + 20)", 202, {cmd(3, 80, 0)}, 67, 75},
        {"forward 100: throttle (100 + 10)", 202, {cmd(1, 100)}, 75, 84},
        {"backward 100", 202, {cmd(2, 100)}, 75, 66},
        {"left 100 alone: turn left (40 + 100 + 20)", 202, {cmd(3, 100)}, 61, 75},
        {"right 100 alone", 202, {cmd(4, 100)}, 89, 75},
        {"forward and left: throttle (S + 20), turn (S + 10)", 202, {cmd(1, 100), cmd(3, 100)}, 66, 85},
        {"backward and right", 202, {cmd(2, 100), cmd(4, 100)}, 84, 65},
        {"front released: the steering alone", 202, {cmd(1, 100), cmd(3, 100), cmd(1, 0)}, 61, 75},
        {"both released", 202, {cmd(1, 100), cmd(3, 100), cmd(1, 0), cmd(3, 0)}, 75, 75},
        {"another mode writes the state again", 202, {cmd(1, 100), cmd(5, 10)}, 75, 84},
        // 204: the turn channel the other way round, a stronger turn while driving.
        {"left 100 alone: turn left (40 + 100)", 204, {cmd(3, 100)}, 87, 75},
        {"forward 100", 204, {cmd(1, 100)}, 75, 84},
        {"forward and right 60: turn (40 + 60 + 100)", 204, {cmd(1, 100), cmd(4, 60)}, 57, 81},
    });
}

TEST_F(TankDriveTest, TrackedTanksDriveOneChannelPerTrack) {
    expect_mixes({
        // 203: left track pin 21 rises forward, right track pin 2 falls forward; grade 30.
        {"forward 100: both tracks (100 + 10)", 203, {cmd(1, 100)}, 84, 66},
        {"left 100 alone spins: both (30 + 100 + 20)", 203, {cmd(3, 100)}, 62, 62},
        {"forward and left: right track only (S + 60)", 203, {cmd(1, 100), cmd(3, 100)}, 75, 61},
        {"backward and right: left track backward", 203, {cmd(2, 100), cmd(4, 100)}, 61, 75},
        // 206: both tracks rise forward; forward dips to 79 from 61 to 100; grade 30.
        {"forward 55", 206, {cmd(1, 55)}, 80, 80},
        {"forward 80 is slower than 55", 206, {cmd(1, 80)}, 79, 79},
        {"forward 150", 206, {cmd(1, 150)}, 88, 88},
        {"left 100 alone: left forward, right backward (30 + 100)", 206, {cmd(3, 100)}, 86, 65},
        {"forward and left 40: left track (30 + 40)", 206, {cmd(1, 100), cmd(3, 40)}, 79, 75},
        {"backward and right 40: right track (30 + 40)", 206, {cmd(2, 100), cmd(4, 40)}, 75, 71},
        // 207: grade 40; the left track backs off from 69 up to 100, from 71 above.
        {"forward 80", 207, {cmd(1, 80)}, 81, 81},
        {"backward 80", 207, {cmd(2, 80)}, 69, 71},
        {"backward 120", 207, {cmd(2, 120)}, 66, 66},
        {"left 100 alone: left backward, right forward (40 + 100)", 207, {cmd(3, 100)}, 64, 87},
        {"forward and left: right track at the front value", 207, {cmd(1, 100), cmd(3, 60)}, 75, 81},
        {"forward and right: left track", 207, {cmd(1, 100), cmd(4, 60)}, 81, 75},
    });
}

TEST_F(TankDriveTest, TypesOutsideTheGradeTableTakeTheDefault) {
    expect_mixes({
        {"type 0: grade 0", 202, {cmd(3, 80, 0)}, 67, 75},
        {"type 1: the default grade 40", 202, {cmd(3, 80, 1)}, 63, 75},
        {"type 2: grade 10", 202, {cmd(3, 80, 2)}, 66, 75},
        {"type 5: the last entry, 50", 202, {cmd(3, 80, 5)}, 62, 75},
        {"type 6: past the end", 202, {cmd(3, 80, 6)}, 63, 75},
        {"type -1", 202, {cmd(3, 80, -1)}, 63, 75},
        {"type INT_MIN", 202, {cmd(3, 80, INT_MIN)}, 63, 75},
        {"type INT_MAX", 202, {cmd(3, 80, INT_MAX)}, 63, 75},
        {"206 type 7: its last entry, 70", 206, {cmd(3, 100, 7)}, 90, 61},
        {"206 type 8: past the end", 206, {cmd(3, 100, 8)}, 86, 65},
    });
}

TEST_F(TankDriveTest, HugeValuesEndAtTheRowLimits) {
    expect_mixes({
        {"left INT_MAX", 202, {cmd(3, INT_MAX)}, 55, 75},
        {"forward and right INT_MAX", 204, {cmd(1, 100), cmd(4, INT_MAX)}, 55, 95},
        {"forward INT_MIN drives nothing", 202, {cmd(1, INT_MIN)}, 75, 75},
        {"forward INT_MIN and left INT_MIN", 202, {cmd(1, INT_MIN), cmd(3, INT_MIN)}, 75, 75},
        {"left INT_MAX at type INT_MAX", 206, {cmd(3, INT_MAX, INT_MAX)}, 95, 55},
        {"forward and left INT_MAX", 203, {cmd(1, INT_MAX), cmd(3, INT_MAX)}, 75, 55},
    });
}

// After a stop (the silence rule's), a steering command alone must turn the
// tank where it stands, not drive it on with the front of before the stop.
TEST_F(TankDriveTest, StopLeavesNothingInForce) {
    for (const int model : {202, 203, 204, 206, 207}) {
        SCOPED_TRACE(model);
        reset();
        select(model);
        const drive_command_t forward = cmd(1, 100);
        device_walk_control(model, &forward);
        device_stop(model);
        EXPECT_EQ(sim().pwm_value(21), 75);
        EXPECT_EQ(sim().pwm_value(2), 75);

        const drive_command_t left = cmd(3, 100);
        device_walk_control(model, &left);
        const int pin21 = sim().pwm_value(21);
        const int pin2 = sim().pwm_value(2);
        reset();
        select(model);
        device_walk_control(model, &left);
        EXPECT_EQ(sim().pwm_value(21), pin21) << "as from rest";
        EXPECT_EQ(sim().pwm_value(2), pin2) << "as from rest";
    }
}

}  // namespace

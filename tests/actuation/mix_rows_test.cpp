// Every row of the two-channel drives' tables, for the tanks and boat 301:
// the mixing of each model in every situation (front forward or backward,
// steering left or right, each alone or together), each stepped-throttle row
// on both sides of each of its limits, and each model's speed grade for
// every type. A wrong entry in any one row changes one line here. Expected
// counts are worked out by hand from the rows noted beside them.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "actuation_fixture.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::drive;

// {type, mode, val}; type 1 is every model's default grade.
drive_command_t cmd(int mode, int val, int type = 1) { return drive(mode, val, type); }

// Commands from rest and both channels afterwards.
struct SituationCase {
    int model;
    const char* what;
    std::vector<drive_command_t> commands;
    int pin21;
    int pin2;
};

// One stepped-throttle row, reached through its model: a command of `mode`
// alone (at `type`) puts a value in force, the mixing adds `offset` to it,
// and the row drives `pin`. Each pair is (the value the row is applied to,
// the counts it gives).
struct StepRowCase {
    const char* row;
    int model;
    int mode;
    int type;
    int offset;
    int pin;
    std::vector<std::pair<int, int>> counts_at;
};

// Steering left alone at `steering`, for the types -1, 0, 1, ... and one
// past the end of the grade table: the counts on `pin`.
struct GradeCase {
    int model;
    int steering;
    int pin;
    std::vector<int> counts;
};

class MixRowsTest : public ActuationTest {
protected:
    void drive_from_rest(int model, const std::vector<drive_command_t>& commands) {
        reset();
        select(model);
        for (const drive_command_t& c : commands) device_walk_control(model, &c);
    }
    void expect_situations(const std::vector<SituationCase>& cases) {
        for (const SituationCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.model << ": " << c.what);
            drive_from_rest(c.model, c.commands);
            EXPECT_EQ(sim().pwm_value(21), c.pin21);
            EXPECT_EQ(sim().pwm_value(2), c.pin2);
        }
    }
    void expect_step_rows(const std::vector<StepRowCase>& cases) {
        for (const StepRowCase& c : cases) {
            for (const auto& [value, counts] : c.counts_at) {
                SCOPED_TRACE(testing::Message() << c.row << " at " << value);
                drive_from_rest(c.model, {cmd(c.mode, value - c.offset, c.type)});
                EXPECT_EQ(sim().pwm_value(c.pin), counts);
            }
        }
    }
    void expect_grades(const std::vector<GradeCase>& cases) {
        for (const GradeCase& c : cases) {
            for (size_t i = 0; i < c.counts.size(); ++i) {
                const int type = static_cast<int>(i) - 1;
                SCOPED_TRACE(testing::Message() << c.model << " type " << type);
                drive_from_rest(c.model, {cmd(3, c.steering, type)});
                EXPECT_EQ(sim().pwm_value(c.pin), c.counts[i]);
            }
        }
    }
};

class TankMixRows : public MixRowsTest {};
class BoatMixRows : public MixRowsTest {};

// Front value 120 and steering value 60 everywhere, at the default grade
// (202, 204, 207: 40; 203, 206: 30), so that a value taken from the wrong
// command, a wrong sum or a row of the other direction shows.
TEST_F(TankMixRows, EverySituationOfEveryTank) {
    expect_situations({
        // 202: turn on pin 21 (left falling, b + S + 20 alone, S + 10 with a
        // front), throttle on pin 2 (F + 10 alone, S + 20 with a steering).
        {202, "left alone", {cmd(3, 60)}, 65, 75},
        {202, "right alone", {cmd(4, 60)}, 85, 75},
        {202, "forward alone", {cmd(1, 120)}, 75, 86},
        {202, "backward alone", {cmd(2, 120)}, 75, 64},
        {202, "forward and left", {cmd(1, 120), cmd(3, 60)}, 70, 81},
        {202, "forward and right", {cmd(1, 120), cmd(4, 60)}, 80, 81},
        {202, "backward and left", {cmd(2, 120), cmd(3, 60)}, 70, 69},
        {202, "backward and right", {cmd(2, 120), cmd(4, 60)}, 80, 69},

        // 204: as 202 with the turn the other way round (left rising), b + S
        // alone and b + S + 100 with a front.
        {204, "left alone", {cmd(3, 60)}, 83, 75},
        {204, "right alone", {cmd(4, 60)}, 67, 75},
        {204, "forward alone", {cmd(1, 120)}, 75, 86},
        {204, "backward alone", {cmd(2, 120)}, 75, 64},
        {204, "forward and left", {cmd(1, 120), cmd(3, 60)}, 93, 81},
        {204, "forward and right", {cmd(1, 120), cmd(4, 60)}, 57, 81},
        {204, "backward and left", {cmd(2, 120), cmd(3, 60)}, 93, 69},
        {204, "backward and right", {cmd(2, 120), cmd(4, 60)}, 57, 69},

        // 203: left track on pin 21 (forward rising), right track on pin 2
        // (forward falling); b + S + 20 spins, S + 60 with a front drives
        // the outer track only.
        {203, "left alone", {cmd(3, 60)}, 66, 66},
        {203, "right alone", {cmd(4, 60)}, 84, 84},
        {203, "forward alone", {cmd(1, 120)}, 86, 64},
        {203, "backward alone", {cmd(2, 120)}, 64, 86},
        {203, "forward and left", {cmd(1, 120), cmd(3, 60)}, 75, 65},
        {203, "forward and right", {cmd(1, 120), cmd(4, 60)}, 85, 75},
        {203, "backward and left", {cmd(2, 120), cmd(3, 60)}, 75, 85},
        {203, "backward and right", {cmd(2, 120), cmd(4, 60)}, 65, 75},

        // 206: both tracks rise forward (79 from 61 to 100); b + S alone and
        // with a front (on the outer track), F alone.
        {206, "left alone", {cmd(3, 60)}, 79, 71},
        {206, "right alone", {cmd(4, 60)}, 71, 79},
        {206, "forward alone", {cmd(1, 120)}, 85, 85},
        {206, "backward alone", {cmd(2, 120)}, 66, 66},
        {206, "forward and left", {cmd(1, 120), cmd(3, 60)}, 79, 75},
        {206, "forward and right", {cmd(1, 120), cmd(4, 60)}, 75, 79},
        {206, "backward and left", {cmd(2, 120), cmd(3, 60)}, 71, 75},
        {206, "backward and right", {cmd(2, 120), cmd(4, 60)}, 75, 71},

        // 207: both tracks rise forward, the left one backs off from 69; b + S
        // alone, F on the outer track with a front.
        {207, "left alone", {cmd(3, 60)}, 69, 81},
        {207, "right alone", {cmd(4, 60)}, 81, 71},
        {207, "forward alone", {cmd(1, 120)}, 85, 85},
        {207, "backward alone", {cmd(2, 120)}, 66, 66},
        {207, "forward and left", {cmd(1, 120), cmd(3, 60)}, 75, 85},
        {207, "forward and right", {cmd(1, 120), cmd(4, 60)}, 85, 75},
        {207, "backward and left", {cmd(2, 120), cmd(3, 60)}, 75, 66},
        {207, "backward and right", {cmd(2, 120), cmd(4, 60)}, 66, 75},
    });
}

TEST_F(TankMixRows, EveryStepRowOnBothSidesOfItsLimits) {
    expect_step_rows({
        // N1 79, N2 80, T 70, B 80, d +1, E 95
        {"202 throttle forward", 202, 1, 1, 10, 2,
         {{49, 75}, {50, 79}, {60, 79}, {61, 80}, {70, 80}, {71, 80}, {80, 81}, {219, 94}, {220, 95}, {320, 95}}},
        // N1 71, N2 70, T 70, B 70, d -1, E 55
        {"202 throttle backward", 202, 2, 1, 10, 2,
         {{49, 75}, {50, 71}, {60, 71}, {61, 70}, {70, 70}, {71, 70}, {80, 69}, {219, 56}, {220, 55}, {320, 55}}},
        // N1 71, N2 70, T 70, B 70, d -1, E 55
        {"202 turn left", 202, 3, 0, 20, 21,
         {{49, 75}, {50, 71}, {60, 71}, {61, 70}, {70, 70}, {71, 70}, {80, 69}, {219, 56}, {220, 55}, {320, 55}}},
        // N1 79, N2 80, T 70, B 80, d +1, E 95
        {"202 turn right", 202, 4, 0, 20, 21,
         {{49, 75}, {50, 79}, {60, 79}, {61, 80}, {70, 80}, {71, 80}, {80, 81}, {219, 94}, {220, 95}, {320, 95}}},
        // N1 79, N2 80, T 70, B 80, d +1, E 95
        {"204 throttle forward", 204, 1, 1, 10, 2,
         {{49, 75}, {50, 79}, {60, 79}, {61, 80}, {70, 80}, {71, 80}, {80, 81}, {219, 94}, {220, 95}, {320, 95}}},
        // N1 71, N2 70, T 70, B 70, d -1, E 55
        {"204 throttle backward", 204, 2, 1, 10, 2,
         {{49, 75}, {50, 71}, {60, 71}, {61, 70}, {70, 70}, {71, 70}, {80, 69}, {219, 56}, {220, 55}, {320, 55}}},
        // N1 79, N2 80, T 70, B 80, d +1, E 95
        {"204 turn left", 204, 3, 0, 0, 21,
         {{49, 75}, {50, 79}, {60, 79}, {61, 80}, {70, 80}, {71, 80}, {80, 81}, {219, 94}, {220, 95}, {320, 95}}},
        // N1 71, N2 70, T 70, B 70, d -1, E 55
        {"204 turn right", 204, 4, 0, 0, 21,
         {{49, 75}, {50, 71}, {60, 71}, {61, 70}, {70, 70}, {71, 70}, {80, 69}, {219, 56}, {220, 55}, {320, 55}}},
        // N1 79, N2 80, T 70, B 80, d +1, E 95
        {"203 left forward", 203, 1, 1, 10, 21,
         {{49, 75}, {50, 79}, {60, 79}, {61, 80}, {70, 80}, {71, 80}, {80, 81}, {219, 94}, {220, 95}, {320, 95}}},
        // N1 71, N2 70, T 70, B 70, d -1, E 55
        {"203 right forward", 203, 1, 1, 10, 2,
         {{49, 75}, {50, 71}, {60, 71}, {61, 70}, {70, 70}, {71, 70}, {80, 69}, {219, 56}, {220, 55}, {320, 55}}},
        // N1 71, N2 70, T 70, B 70, d -1, E 55
        {"203 left backward", 203, 2, 1, 10, 21,
         {{49, 75}, {50, 71}, {60, 71}, {61, 70}, {70, 70}, {71, 70}, {80, 69}, {219, 56}, {220, 55}, {320, 55}}},
        // N1 79, N2 80, T 70, B 80, d +1, E 95
        {"203 right backward", 203, 2, 1, 10, 2,
         {{49, 75}, {50, 79}, {60, 79}, {61, 80}, {70, 80}, {71, 80}, {80, 81}, {219, 94}, {220, 95}, {320, 95}}},
        // N1 80, N2 79, T 100, B 80, d +1, E 95
        {"206 left forward", 206, 1, 1, 0, 21,
         {{49, 75}, {50, 80}, {60, 80}, {61, 79}, {100, 79}, {101, 83}, {219, 94}, {220, 95}, {320, 95}}},
        // N1 80, N2 79, T 100, B 80, d +1, E 95
        {"206 right forward", 206, 1, 1, 0, 2,
         {{49, 75}, {50, 80}, {60, 80}, {61, 79}, {100, 79}, {101, 83}, {219, 94}, {220, 95}, {320, 95}}},
        // N1 70, N2 71, T 100, B 71, d -1, E 55
        {"206 left backward", 206, 2, 1, 0, 21,
         {{49, 75}, {50, 70}, {60, 70}, {61, 71}, {100, 71}, {101, 68}, {229, 56}, {230, 55}, {330, 55}}},
        // N1 70, N2 71, T 100, B 71, d -1, E 55
        {"206 right backward", 206, 2, 1, 0, 2,
         {{49, 75}, {50, 70}, {60, 70}, {61, 71}, {100, 71}, {101, 68}, {229, 56}, {230, 55}, {330, 55}}},
        // N1 80, N2 81, T 100, B 80, d +1, E 95
        {"207 left forward", 207, 1, 1, 0, 21,
         {{49, 75}, {50, 80}, {60, 80}, {61, 81}, {100, 81}, {101, 83}, {219, 94}, {220, 95}, {320, 95}}},
        // N1 80, N2 81, T 100, B 80, d +1, E 95
        {"207 right forward", 207, 1, 1, 0, 2,
         {{49, 75}, {50, 80}, {60, 80}, {61, 81}, {100, 81}, {101, 83}, {219, 94}, {220, 95}, {320, 95}}},
        // N1 70, N2 69, T 100, B 71, d -1, E 55
        {"207 left backward", 207, 2, 1, 0, 21,
         {{49, 75}, {50, 70}, {60, 70}, {61, 69}, {100, 69}, {101, 68}, {229, 56}, {230, 55}, {330, 55}}},
        // N1 70, N2 71, T 100, B 71, d -1, E 55
        {"207 right backward", 207, 2, 1, 0, 2,
         {{49, 75}, {50, 70}, {60, 70}, {61, 71}, {100, 71}, {101, 68}, {229, 56}, {230, 55}, {330, 55}}},
    });
}

// Grades by type: 202 and 204 0, 40, 10, 20, 30, 50; 203 0, 30, 10, 20, 40,
// 50; 206 0, 30, 10, 20, 40, 50, 60, 70; 207 0, 40, 10, 20, 30, 50, 60, 70.
// Type 1 and every type outside the table take entry 1.
TEST_F(TankMixRows, EveryGradeOfEveryTank) {
    expect_grades({
        // turn left of b + 80 + 20 (falling)
        {202, 80, 21, {63, 67, 63, 66, 65, 64, 62, 63}},
        // left track backward of b + 80 + 20 (falling)
        {203, 80, 21, {64, 67, 64, 66, 65, 63, 62, 64}},
        // turn left of b + 80 (rising)
        {204, 80, 21, {85, 81, 85, 82, 83, 84, 86, 85}},
        // left track forward of b + 100 (79 up to 100)
        {206, 100, 21, {86, 79, 86, 84, 85, 87, 88, 89, 90, 86}},
        // left track backward of b + 100 (69 up to 100)
        {207, 100, 21, {64, 69, 64, 67, 66, 65, 63, 62, 61, 64}},
    });
}

// 301: left motor on pin 21, right motor on pin 2; grade 40 at type 1.
TEST_F(BoatMixRows, EverySituationOfBoat301) {
    expect_situations({
        {301, "left alone", {cmd(3, 60)}, 75, 66},
        {301, "right alone", {cmd(4, 60)}, 90, 75},
        {301, "forward alone", {cmd(1, 120)}, 91, 65},
        {301, "backward alone", {cmd(2, 120)}, 65, 86},
        {301, "forward and left", {cmd(1, 120), cmd(3, 60)}, 85, 66},
        {301, "forward and right", {cmd(1, 120), cmd(4, 60)}, 90, 71},
        {301, "backward and left", {cmd(2, 120), cmd(3, 60)}, 71, 85},
        {301, "backward and right", {cmd(2, 120), cmd(4, 60)}, 66, 80},
    });
}

TEST_F(BoatMixRows, EveryStepRowOfBoat301OnBothSidesOfItsLimits) {
    expect_step_rows({
        // N1 85, N2 86, T 70, B 86, d +1, E 95
        {"301 left forward", 301, 1, 1, 0, 21,
         {{49, 75}, {50, 85}, {60, 85}, {61, 86}, {70, 86}, {71, 86}, {80, 87}, {159, 94}, {160, 95}, {260, 95}}},
        // N1 71, N2 70, T 70, B 70, d -1, E 55
        {"301 left backward", 301, 2, 1, 0, 21,
         {{49, 75}, {50, 71}, {60, 71}, {61, 70}, {70, 70}, {71, 70}, {80, 69}, {219, 56}, {220, 55}, {320, 55}}},
        // N1 71, N2 70, T 70, B 70, d -1, E 55
        {"301 right forward", 301, 1, 1, 0, 2,
         {{49, 75}, {50, 71}, {60, 71}, {61, 70}, {70, 70}, {71, 70}, {80, 69}, {219, 56}, {220, 55}, {320, 55}}},
        // N1 80, N2 81, T 70, B 81, d +1, E 95
        {"301 right backward", 301, 2, 1, 0, 2,
         {{49, 75}, {50, 80}, {60, 80}, {61, 81}, {70, 81}, {71, 81}, {80, 82}, {209, 94}, {210, 95}, {310, 95}}},
    });
}

// Types 2, 3, 4 and 5 give 10, 20, 30 and 50; every other type 40.
TEST_F(BoatMixRows, EveryGradeOfBoat301) {
    expect_grades({
        // right motor forward of b + 80 + 10 (falling)
        {301, 80, 2, {64, 64, 64, 67, 66, 65, 63, 64}},
    });
}

}  // namespace

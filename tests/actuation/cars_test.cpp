// Drive and pin operations of the wheeled models 101, 103, 104 and 106,
// checked through the entry points against the simulated board.
#include "actuation/models/cars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "actuation_fixture.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::drive;
using testing::ElementsAre;
using testing::IsEmpty;
using Ops = std::vector<std::string>;

// One drive command and the writes it must cause (nothing for an empty list).
struct DriveCase {
    // Drive mode passed to drive(); which pin it moves depends on the model: mode 1 writes pin 21
    // on 101 but pin 2 on 103.
    int mode;
    int val;
    // Exact trace lines the command must produce, in order; an empty list asserts that the command
    // writes nothing at all.
    Ops ops;
};

class CarTest : public ActuationTest {
protected:
    // Selects the model once and then runs the cases in sequence on the same board, so state left
    // by one case (such as 103's reverse travel) carries into the next and the order of the rows
    // matters.
    void expect_drives(int id, const std::vector<DriveCase>& cases) {
        select(id);
        for (const DriveCase& c : cases) {
            // The mark is taken before each command so that trace_after compares only the writes
            // caused by this one command.
            const size_t from = mark();
            const drive_command_t command = drive(c.mode, c.val);
            device_walk_control(id, &command);
            EXPECT_EQ(trace_after(from), c.ops) << "model " << id << " mode " << c.mode << " val " << c.val;
        }
    }
};

// Throttle on pin 21 and steering on pin 2: forward 49 stays at the rest count 75 and 50 drops to
// 70, backward 55 rises to 78, steering 44 stays at 75 and 45 jumps to 86, and mode 5 writes
// nothing.
TEST_F(CarTest, Model101ThrottleAndSteering) {
    expect_drives(101, {
                           {1, 49, {"pwmWrite 21 75"}},
                           {1, 50, {"pwmWrite 21 70"}},
                           {1, 70, {"pwmWrite 21 69"}},
                           {1, 80, {"pwmWrite 21 68"}},
                           {1, 210, {"pwmWrite 21 55"}},
                           {2, 55, {"pwmWrite 21 78"}},
                           {2, 100, {"pwmWrite 21 82"}},
                           {3, 44, {"pwmWrite 2 75"}},
                           {3, 45, {"pwmWrite 2 86"}},   // servo at 110 degrees
                           {3, 69, {"pwmWrite 2 99"}},   // 134 degrees
                           {3, 70, {"pwmWrite 2 100"}},  // the stop
                           {4, 45, {"pwmWrite 2 66"}},   // 75 degrees
                           {4, 69, {"pwmWrite 2 53"}},   // 51 degrees
                           {4, 70, {"pwmWrite 2 44"}},
                           {5, 100, {}},
                       });
}

// Every stepped-throttle row of the cars on both sides of each of its
// limits, reached through its model from rest: the pair is (the value the
// row is applied to, the counts on the row's pin). 104 applies its rows to
// val + 10.
TEST_F(CarTest, EveryStepRowOnBothSidesOfItsLimits) {
    struct Case {
        const char* row;
        int model;
        int mode;
        int offset;
        int pin;
        std::vector<std::pair<int, int>> counts_at;
    };
    // Taking 101 forward: 49 gives the rest count 75, 50 to 60 give 70, 61 to 71 give 69, 80 gives
    // 68, 209 gives 56, and 210 and 310 both give 55, so the output stops changing at 55; backward
    // mirrors this upward, ending at 95.
    const Case cases[] = {
        // N1 70, N2 69, T 70, B 69, d -1, E 55
        {"101 forward", 101, 1, 0, 21,
         {{49, 75}, {50, 70}, {60, 70}, {61, 69}, {70, 69}, {71, 69}, {80, 68}, {209, 56}, {210, 55}, {310, 55}}},
        // N1 78, N2 79, T 70, B 79, d +1, E 95
        {"101 backward", 101, 2, 0, 21,
         {{49, 75}, {50, 78}, {60, 78}, {61, 79}, {70, 79}, {71, 79}, {80, 80}, {229, 94}, {230, 95}, {330, 95}}},
        // N1 80, N2 81, T 70, B 81, d +1, E 95
        {"103 forward", 103, 1, 0, 2,
         {{49, 75}, {50, 80}, {60, 80}, {61, 81}, {70, 81}, {71, 81}, {80, 82}, {209, 94}, {210, 95}, {310, 95}}},
        // N1 70, N2 69, T 70, B 69, d -1, E 55
        {"103 backward", 103, 2, 0, 2,
         {{49, 75}, {50, 70}, {60, 70}, {61, 69}, {70, 69}, {71, 69}, {80, 68}, {209, 56}, {210, 55}, {310, 55}}},
        // N1 80, N2 81, T 70, B 81, d +1, E 95
        {"103 turn rising (right, travelling forward)", 103, 4, 0, 21,
         {{49, 75}, {50, 80}, {60, 80}, {61, 81}, {70, 81}, {71, 81}, {80, 82}, {209, 94}, {210, 95}, {310, 95}}},
        // N1 70, N2 69, T 70, B 69, d -1, E 55
        {"103 turn falling (left, travelling forward)", 103, 3, 0, 21,
         {{49, 75}, {50, 70}, {60, 70}, {61, 69}, {70, 69}, {71, 69}, {80, 68}, {209, 56}, {210, 55}, {310, 55}}},
        // N1 65, N2 63, T 70, B 63, d -1, E 55
        {"104 forward", 104, 1, 10, 21,
         {{49, 75}, {50, 65}, {60, 65}, {61, 63}, {70, 63}, {71, 63}, {80, 62}, {149, 56}, {150, 55}, {250, 55}}},
        // N1 85, N2 87, T 70, B 87, d +1, E 95
        {"104 backward", 104, 2, 10, 21,
         {{49, 75}, {50, 85}, {60, 85}, {61, 87}, {70, 87}, {71, 87}, {80, 88}, {149, 94}, {150, 95}, {250, 95}}},
    };
    // Each pair is checked from a fresh board, so no row depends on what an earlier pair left
    // behind.
    for (const Case& c : cases) {
        for (const auto& [value, counts] : c.counts_at) {
            SCOPED_TRACE(testing::Message() << c.row << " at " << value);
            // reset() clears model state such as 103's reverse travel, which would otherwise swap
            // the turn rows for the pairs after a backward case.
            reset();
            select(c.model);
            // For 104 the offset is 10, so to land on the row value 50 the test sends 40, which
            // writes 65, matching the mode 1, val 40 row of the 104 drive test.
            const drive_command_t command = drive(c.mode, value - c.offset);
            device_walk_control(c.model, &command);
            // Reads the pin's final PWM level rather than the trace, so the check holds however
            // many writes the command makes.
            EXPECT_EQ(sim().pwm_value(c.pin), counts);
        }
    }
}

TEST_F(CarTest, Model103BackwardTravelSwapsTheTurnDirection) {
    // Facing forward, mode 3 at 80 writes 68 on pin 21; after backward travel (mode 2, 100 writes
    // 66 on pin 2) the same command writes 82. A mode 2 stop at val 0 (75) or a forward command
    // restores the forward meaning, and mode 7 writes nothing.
    expect_drives(103, {
                           {3, 80, {"pwmWrite 21 68"}},  // forward-facing left: falling row
                           {4, 80, {"pwmWrite 21 82"}},
                           {2, 100, {"pwmWrite 2 66"}},
                           {3, 80, {"pwmWrite 21 82"}},  // reversing: left uses the rising row
                           {4, 80, {"pwmWrite 21 68"}},
                           {2, 0, {"pwmWrite 2 75"}},  // a stop restores the normal meaning
                           {3, 80, {"pwmWrite 21 68"}},
                           {2, 55, {"pwmWrite 2 70"}},
                           {1, 100, {"pwmWrite 2 84"}},  // forward clears it too
                           {3, 55, {"pwmWrite 21 70"}},
                           {7, 55, {}},
                       });
    // The sequence ended on forward travel, so the flag reads 0; one backward command at 60 is
    // enough to set it to 1.
    EXPECT_EQ(car0103_reverse_flag(), 0);
    const drive_command_t back = drive(2, 60);
    device_walk_control(103, &back);
    EXPECT_EQ(car0103_reverse_flag(), 1);
}

// Each input pin guards one output: with that input low, a request to set the output to 1 comes
// out as a write of 0, and for pin 26 its paired pin 27 is written 0 as well.
TEST_F(CarTest, Model103EndStopCutsTheGuardedOutput) {
    struct Case {
        int input;
        int pin;
        Ops cut;
    };
    const Case cases[] = {
        {20, 24, {"digitalWrite 24 0"}},
        {11, 26, {"digitalWrite 26 0", "digitalWrite 27 0"}},
        {12, 9, {"digitalWrite 9 0"}},
        {14, 10, {"digitalWrite 10 0"}},
        {17, 5, {"digitalWrite 5 0"}},
        {18, 7, {"digitalWrite 7 0"}},
    };
    select(103);
    for (const Case& c : cases) {
        set_inputs(std::to_string(c.input) + " 0\n");
        const size_t from = mark();
        // Asks for level 1; the expected trace holds only the cut, never a write of 1.
        device_gpio_control(103, c.pin, 1);
        EXPECT_EQ(trace_after(from), c.cut) << "input " << c.input << " pin " << c.pin;
    }
}

// Inputs not set low read 1 on the simulated board, so here input 20 reads high and the search
// goes on to input 11, whose low level triggers the cut of 26 and 27.
TEST_F(CarTest, Model103ReadsEndStopsInOrderUntilOneMatches) {
    select(103);
    set_inputs("11 0\n");
    size_t from = mark();
    device_gpio_control(103, 26, 1);
    // The second argument true keeps digitalRead lines in the trace, which is what shows the order
    // in which the inputs are read.
    EXPECT_THAT(trace_after(from, true), ElementsAre("digitalRead 20 1", "digitalRead 11 0", "digitalWrite 26 0",
                                                     "digitalWrite 27 0"));

    // An end stop guards only its own output: pin 24 still moves.
    from = mark();
    // Input 11 is still low here, yet pin 24 is written 1, as only input 20 guards it.
    device_gpio_control(103, 24, 1);
    EXPECT_THAT(trace_after(from), ElementsAre("digitalWrite 24 1"));
}

TEST_F(CarTest, Model103PairedAndVirtualPins) {
    struct Case {
        int pin;
        int value;
        Ops ops;
    };
    // Pin 26 writes its pair 27 first with the same value. Pin 253 at 1 writes 27 low, 26 high and
    // 24 high; 254 at 1 writes 27 high, 26 low and 24 low; either at 0 writes all three low. Value
    // 2 writes nothing on 254 or 26.
    const Case cases[] = {
        {26, 1, {"digitalWrite 27 1", "digitalWrite 26 1"}},
        {26, 0, {"digitalWrite 27 0", "digitalWrite 26 0"}},
        {253, 1, {"digitalWrite 27 0", "digitalWrite 26 1", "digitalWrite 24 1"}},
        {254, 1, {"digitalWrite 27 1", "digitalWrite 26 0", "digitalWrite 24 0"}},
        {253, 0, {"digitalWrite 27 0", "digitalWrite 26 0", "digitalWrite 24 0"}},
        {254, 0, {"digitalWrite 27 0", "digitalWrite 26 0", "digitalWrite 24 0"}},
        {254, 2, {}},
        {26, 2, {}},
        {9, 1, {"digitalWrite 9 1"}},
        {11, 1, {}},  // an input, not an output
    };
    select(103);
    for (const Case& c : cases) {
        const size_t from = mark();
        device_gpio_control(103, c.pin, c.value);
        EXPECT_EQ(trace_after(from), c.ops) << "pin " << c.pin << " value " << c.value;
    }
}

TEST_F(CarTest, FastCheckCutsPin7OnlyForModel103AtItsEndStop) {
    select(103);
    // Pin 7 is raised first so that a later cut is visible in the trace and the level.
    device_gpio_control(103, 7, 1);
    size_t from = mark();
    // Input 18 reads its default high, so the check reads it once and leaves pin 7 at 1.
    device_fast_read();
    EXPECT_THAT(trace_after(from, true), ElementsAre("digitalRead 18 1"));
    EXPECT_EQ(sim().level(7), 1);

    set_inputs("18 0\n");
    from = mark();
    device_fast_read();
    EXPECT_THAT(trace_after(from, true), ElementsAre("digitalRead 18 0", "digitalWrite 7 0"));

    reset();
    // select returns a mark taken after its start-up writes; on model 101 the fast check neither
    // reads nor writes anything.
    from = select(101);
    device_fast_read();
    EXPECT_THAT(trace_after(from, true), IsEmpty());
}

// Throttle rows apply to val + 10, so 39 stays at rest (75) and 40 already gives 65. Steering
// ignores the size of val: any nonzero mode 3 value, negative included, writes 60, any nonzero
// mode 4 value writes 90, and 0 centres at 75.
TEST_F(CarTest, Model104ThrottleOffsetAndFixedSteering) {
    expect_drives(104, {
                           {1, 39, {"pwmWrite 21 75"}},
                           {1, 40, {"pwmWrite 21 65"}},
                           {1, 60, {"pwmWrite 21 63"}},
                           {1, 90, {"pwmWrite 21 60"}},
                           {2, 40, {"pwmWrite 21 85"}},
                           {2, 250, {"pwmWrite 21 95"}},
                           {3, 1, {"pwmWrite 2 60"}},
                           {3, 200, {"pwmWrite 2 60"}},
                           {3, -5, {"pwmWrite 2 60"}},
                           {3, 0, {"pwmWrite 2 75"}},
                           {4, 7, {"pwmWrite 2 90"}},
                           {4, 0, {"pwmWrite 2 75"}},
                       });
}

TEST_F(CarTest, Model104SwapsPins24And26) {
    const size_t from = select(104);
    device_gpio_control(104, 24, 1);
    device_gpio_control(104, 26, 0);
    device_gpio_control(104, 25, 1);
    // A request for 24 is written to 26 and one for 26 to 24; pin 25 passes unchanged.
    EXPECT_THAT(trace_after(from), ElementsAre("digitalWrite 26 1", "digitalWrite 24 0", "digitalWrite 25 1"));
}

TEST_F(CarTest, Model106MotorDutyAndSteering) {
    // Switching a motor pin off writes its software PWM to 0 before the level; switching one on
    // raises the level before setting the duty.
    const Ops drive_off{"softPwmWrite 7 0", "digitalWrite 7 0", "softPwmWrite 5 0", "digitalWrite 5 0"};
    const Ops steer_off{"softPwmWrite 24 0", "digitalWrite 24 0", "softPwmWrite 26 0", "digitalWrite 26 0",
                        "pwmWrite 2 75"};
    // Forward val 50 or below, negatives included, stops both motors; 51 gives duty 20, 199 gives
    // 59 and 200 gives 60 on pin 7. Steering val 41 or below switches both steering outputs off
    // and centres the servo at 75; from 42 up one output runs at duty 60 while the servo moves to
    // 97 on the right or 52 on the left, reached at 62.
    expect_drives(106, {
                           {1, 50, drive_off},
                           {1, -3, drive_off},
                           {1, 51, {"digitalWrite 7 1", "softPwmWrite 7 20", "softPwmWrite 5 0", "digitalWrite 5 0"}},
                           {1, 199, {"digitalWrite 7 1", "softPwmWrite 7 59", "softPwmWrite 5 0", "digitalWrite 5 0"}},
                           {1, 200, {"digitalWrite 7 1", "softPwmWrite 7 60", "softPwmWrite 5 0", "digitalWrite 5 0"}},
                           {2, 100, {"softPwmWrite 7 0", "digitalWrite 7 0", "digitalWrite 5 1", "softPwmWrite 5 33"}},
                           {2, 50, drive_off},
                           {3, 41, steer_off},
                           {3, 42, {"digitalWrite 24 1", "softPwmWrite 24 60", "softPwmWrite 26 0", "digitalWrite 26 0",
                                    "pwmWrite 2 75"}},
                           {3, 62, {"digitalWrite 24 1", "softPwmWrite 24 60", "softPwmWrite 26 0", "digitalWrite 26 0",
                                    "pwmWrite 2 97"}},
                           {3, 150, {"digitalWrite 24 1", "softPwmWrite 24 60", "softPwmWrite 26 0", "digitalWrite 26 0",
                                     "pwmWrite 2 97"}},
                           // The turn stops growing at 62: 61 is one angle short of it, 63 the same as 62.
                           {3, 61, {"digitalWrite 24 1", "softPwmWrite 24 60", "softPwmWrite 26 0", "digitalWrite 26 0",
                                    "pwmWrite 2 96"}},
                           {3, 63, {"digitalWrite 24 1", "softPwmWrite 24 60", "softPwmWrite 26 0", "digitalWrite 26 0",
                                    "pwmWrite 2 97"}},
                           {4, 61, {"softPwmWrite 24 0", "digitalWrite 24 0", "digitalWrite 26 1", "softPwmWrite 26 60",
                                    "pwmWrite 2 53"}},
                           {4, 62, {"softPwmWrite 24 0", "digitalWrite 24 0", "digitalWrite 26 1", "softPwmWrite 26 60",
                                    "pwmWrite 2 52"}},
                           {4, 41, steer_off},
                           {4, 42, {"softPwmWrite 24 0", "digitalWrite 24 0", "digitalWrite 26 1", "softPwmWrite 26 60",
                                    "pwmWrite 2 75"}},
                           {4, 80, {"softPwmWrite 24 0", "digitalWrite 24 0", "digitalWrite 26 1", "softPwmWrite 26 60",
                                    "pwmWrite 2 52"}},
                           {6, 100, {}},
                       });
    const size_t from = mark();
    // A null command is ignored, with no write on any pin.
    device_walk_control(106, nullptr);
    EXPECT_THAT(trace_after(from), IsEmpty());
}

}  // namespace

// The actuation framework against the simulated board: model selection, the
// pin-command rules of the generic value operations, the stop sequence, the
// not-found paths of each entry point, and what actuation_deselect forgets.
#include "actuation/actuation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actuation/drive_commands.h"
#include "actuation/model_registry.h"
#include "actuation/models/cars.h"
#include "actuation_fixture.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::drive;
using actuation_test::ScopedLog;
using testing::ElementsAre;
using testing::IsEmpty;

using DeviceInitTest = ActuationTest;

// Model 101's init is compared call by call: each plain output gets mode 1 and is driven low
// before the next pin, then pins 21 and 2 each get mode 2, a clock and a range. Only after both
// are configured are both written 75. Afterwards pin 27 counts as an output but not as PWM, and
// pin 21 is not an output.
TEST_F(DeviceInitTest, Model101ConfiguresOutputsThenHardwarePwmThenRests) {
    device_init(101);

    std::vector<std::string> expected;
    // Pins are listed in the order the trace must show them, with pinMode and digitalWrite
    // alternating per pin.
    for (int pin : {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}) {
        expected.push_back("pinMode " + std::to_string(pin) + " 1");
        expected.push_back("digitalWrite " + std::to_string(pin) + " 0");
    }
    for (int pin : {21, 2}) {
        expected.push_back("pinMode " + std::to_string(pin) + " 2");
        expected.push_back("pwmSetClock " + std::to_string(pin) + " 480");
        expected.push_back("pwmSetRange " + std::to_string(pin) + " 1000");
    }
    expected.push_back("pwmWrite 21 75");
    expected.push_back("pwmWrite 2 75");
    // The whole vector is compared, so an extra, missing or reordered board call fails the test.
    EXPECT_EQ(trace(), expected);
    EXPECT_EQ(g_device_type.load(), 101);
    EXPECT_TRUE(actuation_is_output_pin(27));
    EXPECT_FALSE(actuation_is_output_pin(21));
    EXPECT_FALSE(actuation_is_pwm_pin(27));
}

// Each row names a model, the pins that must become soft PWM with range 100 at duty 0, and the
// pins that must become pulled-up inputs. Every row also expects pins 21 and 2 at 75 after init.
TEST_F(DeviceInitTest, RegistriesAndPinConfigurationFollowTheRow) {
    struct Case {
        int id;
        std::vector<int> soft_pwm;
        std::vector<int> inputs;
    };
    const Case cases[] = {
        {103, {}, {11, 12, 14, 17, 18, 20}},
        {104, {}, {11, 12, 14, 20}},
        {105, {27}, {}},
        {501, {5, 7, 24, 26, 27}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("model " + std::to_string(c.id));
        // State and board are renewed per row, so pins configured by one model cannot satisfy the
        // checks of the next.
        reset();
        board_install(std::make_unique<BoardIoSim>("", ""));
        device_init(c.id);
        EXPECT_EQ(g_device_type.load(), c.id);
        for (int pin : c.soft_pwm) {
            const BoardIoSim::PinState s = sim().pin_state(pin);
            EXPECT_TRUE(s.soft_pwm) << pin;
            EXPECT_EQ(s.soft_range, 100) << pin;
            EXPECT_EQ(s.soft_duty, 0) << pin;
            EXPECT_TRUE(actuation_is_pwm_pin(pin)) << pin;
        }
        for (int pin : c.inputs) {
            EXPECT_EQ(sim().mode(pin), PIN_MODE_INPUT) << pin;
            EXPECT_EQ(sim().pin_state(pin).pud, PIN_PUD_UP) << pin;
            EXPECT_TRUE(actuation_is_input_pin(pin)) << pin;
        }
        EXPECT_EQ(sim().pwm_value(21), 75);
        EXPECT_EQ(sim().pwm_value(2), 75);
    }
}

// For 106 the init creates four soft-PWM pins and configures only pin 2 in hardware, then runs the
// stop. The trace therefore ends with each motor pin zeroed on both duty and level, followed by
// pin 2 back at 75. Pin 21 keeps the simulator's -1 mode and divisor, so nothing touched it. Pin 5
// is not registered as a plain output.
TEST_F(DeviceInitTest, Model106LeavesPin21AndPlainOutputsAlone) {
    device_init(106);

    EXPECT_THAT(trace(), ElementsAre("softPwmCreate 5 100", "softPwmCreate 7 100", "softPwmCreate 24 100",
                                     "softPwmCreate 26 100", "pinMode 2 2", "pwmSetClock 2 480", "pwmSetRange 2 1000",
                                     "pwmWrite 2 75",
                                     // car0106_stop: each motor pin off, then the servo centred
                                     "softPwmWrite 7 0", "digitalWrite 7 0", "softPwmWrite 5 0", "digitalWrite 5 0",
                                     "softPwmWrite 24 0", "digitalWrite 24 0", "softPwmWrite 26 0",
                                     "digitalWrite 26 0", "pwmWrite 2 75"));
    const BoardIoSim::PinState pin21 = sim().pin_state(21);
    EXPECT_EQ(pin21.mode, -1);
    EXPECT_EQ(pin21.clock_divisor, -1);
    EXPECT_FALSE(actuation_is_output_pin(5));
    EXPECT_EQ(g_device_type.load(), 106);
}

// An unknown id logs one error, makes no board call and leaves g_device_type at 0.
TEST_F(DeviceInitTest, UnknownModelIsReportedAndSelectsNothing) {
    ScopedLog log;
    device_init(999);
    EXPECT_THAT(log.messages("ERROR"), ElementsAre("Error: Device ID 999 not found!"));
    EXPECT_THAT(trace(), IsEmpty());
    EXPECT_EQ(g_device_type.load(), 0);
}

using PinCommandTest = ActuationTest;

TEST_F(PinCommandTest, Model101DrivesOnlyListedOutputsWithLevels0And1) {
    ScopedLog log;
    // select returns the trace position after the init, so trace_after(from) holds only what the
    // commands themselves write.
    const size_t from = select(101);
    struct Case {
        int pin;
        int value;
    };
    // Outside the lists (0, the hardware-PWM pins, an unused pin), or a value that is not a level.
    for (const Case c : {Case{0, 1}, Case{21, 1}, Case{2, 1}, Case{8, 1}, Case{26, 2}, Case{26, -1}}) {
        // Each rejected case writes nothing: pin 0, hardware-PWM pins 21 and 2, unlisted pin 8,
        // and the non-levels 2 and -1 on listed output 26. None of them logs an error either.
        device_gpio_control(101, c.pin, c.value);
    }
    EXPECT_THAT(trace_after(from), IsEmpty());

    device_gpio_control(101, 26, 1);
    device_gpio_control(101, 23, 1);
    device_gpio_control(101, 23, 0);
    EXPECT_THAT(trace_after(from), ElementsAre("digitalWrite 26 1", "digitalWrite 23 1", "digitalWrite 23 0"));
    EXPECT_THAT(log.messages("ERROR"), IsEmpty());
}

// On 105's soft-PWM pin 27, value 1 writes a duty taken from g_shot_speed_value and value 0 writes
// 0. Values 2 and -1 write nothing and keep the previous duty. With the default of 0.5 the duty is
// 50.
TEST_F(PinCommandTest, SoftPwmPinOfModel105TakesTheShotSpeedDuty) {
    const size_t from = select(105);
    device_gpio_control(105, 27, 1);
    EXPECT_EQ(sim().soft_duty(27), 50);
    device_gpio_control(105, 27, 2);
    device_gpio_control(105, 27, -1);
    EXPECT_EQ(sim().soft_duty(27), 50);
    device_gpio_control(105, 27, 0);
    EXPECT_EQ(sim().soft_duty(27), 0);

    // 0.377 times 100 is 37.7, which appears as 37, so the fraction is dropped rather than rounded
    // up to 38.
    g_shot_speed_value = 0.377;  // truncated, not rounded
    device_gpio_control(105, 27, 1);
    EXPECT_THAT(trace_after(from), ElementsAre("softPwmWrite 27 50", "softPwmWrite 27 0", "softPwmWrite 27 37"));
}

// On 501, value 1 writes duty 35 to pin 24. On pin 27 it writes 40 there and 100 to pin 7; value 0
// zeroes the same pins in the same order.
TEST_F(PinCommandTest, DogDrivesItsPwmPinsAndPairsPin27WithPin7) {
    const size_t from = select(501);
    device_gpio_control(501, 24, 1);
    device_gpio_control(501, 24, 0);
    device_gpio_control(501, 27, 1);
    device_gpio_control(501, 27, 0);
    device_gpio_control(501, 6, 1);  // a plain output: level only
    device_gpio_control(501, 27, 2);
    device_gpio_control(501, 9, 1);  // in no list
    EXPECT_THAT(trace_after(from),
                ElementsAre("softPwmWrite 24 35", "softPwmWrite 24 0", "softPwmWrite 27 40", "softPwmWrite 7 100",
                            "softPwmWrite 27 0", "softPwmWrite 7 0", "digitalWrite 6 1"));
}

// The registry stays the one selected for 105, yet the command carrying id 501 follows 501's rule.
// The id argument, not the selection, picks the row.
TEST_F(PinCommandTest, EachCommandUsesTheRowOfItsOwnModel) {
    const size_t from = select(105);
    device_gpio_control(105, 27, 1);
    device_gpio_control(501, 27, 1);  // the dog's rule, on the same registry
    device_gpio_control(105, 27, 1);
    EXPECT_THAT(trace_after(from),
                ElementsAre("softPwmWrite 27 50", "softPwmWrite 27 40", "softPwmWrite 7 100", "softPwmWrite 27 50"));
}

// 403 is selectable but has no pin row: the command logs its id and writes nothing.
TEST_F(PinCommandTest, ModelWithoutPinRowIsReported) {
    ScopedLog log;
    const size_t from = select(403);
    device_gpio_control(403, 26, 1);
    EXPECT_THAT(log.messages("ERROR"), ElementsAre("Error: Device gpio control ID 403 not found!"));
    EXPECT_THAT(trace_after(from), IsEmpty());
}

using StopTest = ActuationTest;

// After pins 6, 16, 20, 22 and 25 are set high, 501's stop first writes 75 to pins 21 and 2. It
// then drives the registered outputs low, skipping 16, 20 and 22, which stay high, and zeroes each
// soft-PWM pin. The model stays selected.
TEST_F(StopTest, StopOperationThenPinDefaultsThenPwmDefaults) {
    select(501);
    for (int pin : {6, 16, 20, 22, 25}) device_gpio_control(501, pin, 1);
    // The mark is taken after the setup writes, so only the stop's own calls are compared.
    const size_t from = mark();

    device_stop(501);

    EXPECT_THAT(trace_after(from),
                ElementsAre("pwmWrite 21 75", "pwmWrite 2 75",
                            // outputs except 16, 20 and 22, in registry order
                            "digitalWrite 6 0", "digitalWrite 10 0", "digitalWrite 23 0", "digitalWrite 25 0",
                            "softPwmWrite 5 0", "softPwmWrite 7 0", "softPwmWrite 24 0", "softPwmWrite 26 0",
                            "softPwmWrite 27 0"));
    for (int pin : {16, 20, 22}) EXPECT_EQ(sim().level(pin), 1) << pin;
    EXPECT_EQ(g_device_type.load(), 501);
}

TEST_F(StopTest, ModelsWithoutRowsAreReportedAndLeftAlone) {
    ScopedLog log;
    const size_t from = select(403);
    device_stop(403);
    const drive_command_t forward = drive(1, 120);
    device_walk_control(501, &forward);
    device_end_close(999);
    // Includes the doubled space in the close message, which is part of the expected text.
    device_end_close(101);  // has a row but nothing to close: silent
    EXPECT_THAT(log.messages("ERROR"), ElementsAre("Error: Device gpio stop is low ID 403 not found!",
                                                   "Error: Device walk control ID 501 not found!",
                                                   "Error: Device pthread close  ID 999 not found!"));
    // No INFO line may mention device_close, which covers 101's close as well.
    EXPECT_THAT(log.messages("INFO"), testing::Not(testing::Contains(testing::HasSubstr("device_close"))));
    EXPECT_THAT(trace_after(from), IsEmpty());
}

// A stop leaves 101 selected and answering: forward 100 then writes 66 to pin 21, and the pin
// command raises pin 26.
TEST_F(StopTest, CommandsActAgainAfterAStop) {
    const size_t from = select(101);
    device_stop(101);
    const drive_command_t forward = drive(1, 100);
    device_walk_control(101, &forward);
    device_gpio_control(101, 26, 1);
    const std::vector<std::string> ops = trace_after(from);
    // Guards the two-element tail slice against a shorter trace; the stop's own writes come before
    // it.
    ASSERT_GE(ops.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(ops.end() - 2, ops.end()), ElementsAre("pwmWrite 21 66", "digitalWrite 26 1"));
}

// Which entry points each selectable model answers; the others log their
// "not found" line and write nothing. Pin 0 and drive mode 99 are ignored by
// every operation, so only the stop writes.
TEST_F(StopTest, EntryPointsEachModelAnswers) {
    struct Case {
        int id;
        bool drive;
        bool pin;
        bool stop;  // the close is found through the stop row
    };
    const Case cases[] = {
        {101, true, true, true},  {103, true, true, true},   {104, true, true, true},
        {106, true, true, true},  {403, false, false, false},
        {501, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("model " + std::to_string(c.id));
        reset();
        select(c.id);
        ScopedLog log;
        // Drive mode 99 and pin 0 make every found operation write nothing, so only the logged
        // errors tell found from not found.
        const drive_command_t nothing = drive(99, 0);
        device_walk_control(c.id, &nothing);
        device_gpio_control(c.id, 0, 0);
        device_stop(c.id);
        device_end_close(c.id);
        std::vector<std::string> expected;
        const std::string id = std::to_string(c.id);
        // Expected lines are built in call order, and stop and close share one flag.
        if (!c.drive) expected.push_back("Error: Device walk control ID " + id + " not found!");
        if (!c.pin) expected.push_back("Error: Device gpio control ID " + id + " not found!");
        if (!c.stop) expected.push_back("Error: Device gpio stop is low ID " + id + " not found!");
        if (!c.stop) expected.push_back("Error: Device pthread close  ID " + id + " not found!");
        // Whole-vector comparison: a found entry point that logs anything at ERROR also fails.
        EXPECT_EQ(log.messages("ERROR"), expected);
    }
}

using DeselectTest = ActuationTest;

// What one selection and its commands leave behind is gone after
// actuation_deselect, so the next selection starts as the first did.
TEST_F(DeselectTest, ForgetsSelectionCachesVerdictAndModelState) {
    // The first string is accepted, and 103's backward command then sets its reverse flag. The
    // second string is refused and sets the failed verdict, so every item checked below starts out
    // non-default.
    ASSERT_TRUE(device_model_select("12010300001234"));
    const drive_command_t back = drive(2, 60);
    device_walk_control(103, &back);
    ASSERT_EQ(car0103_reverse_flag(), 1);
    g_shot_speed_value = 0.9;
    EXPECT_FALSE(device_model_select("12999900001234"));
    ASSERT_TRUE(device_name_exists_failed());

    // Must reset the model id, both pin registries, 103's reverse flag, the shot speed (back to
    // 0.5) and the failed verdict.
    actuation_deselect();

    EXPECT_EQ(g_device_type.load(), 0);
    EXPECT_FALSE(actuation_is_output_pin(26));
    EXPECT_FALSE(actuation_is_input_pin(18));
    EXPECT_EQ(car0103_reverse_flag(), 0);
    EXPECT_EQ(g_shot_speed_value.load(), 0.5);
    EXPECT_FALSE(device_name_exists_failed());

    // A pin command before any selection writes nothing; after selecting 105
    // its soft-PWM pin answers at the default duty.
    const size_t from = mark();
    // With nothing selected the registries are empty, so even 105's soft-PWM pin is not written.
    // After select(105) the restored 0.5 gives duty 50 again.
    device_gpio_control(105, 27, 1);
    EXPECT_THAT(trace_after(from), IsEmpty());
    select(105);
    device_gpio_control(105, 27, 1);
    EXPECT_EQ(sim().soft_duty(27), 50);
}

TEST_F(DeselectTest, SteeringTickLooksTheModelUpAgain) {
    // With 102 stored, the tick finds a steering row and returns 1.
    g_device_type.store(102);  // set directly: selecting 102 would also start its pin-27 task
    ASSERT_EQ(steering_control_process(), 1);
    actuation_deselect();

    ScopedLog log;
    select(101);
    // 101 has no steering row, so the tick returns 0 and logs the exit line. A row kept from 102
    // would make it return 1 here.
    EXPECT_EQ(steering_control_process(), 0) << "the steering row of 102 was kept";
    EXPECT_THAT(log.messages("INFO"), testing::Contains("当前设备无方向盘控制，线程退出").Times(1));
    actuation_deselect();
    // With nothing selected the tick returns 0 again and logs a second exit line, one per
    // selection.
    EXPECT_EQ(steering_control_process(), 0);
    EXPECT_THAT(log.messages("INFO"), testing::Contains("当前设备无方向盘控制，线程退出").Times(2))
        << "each selection's tick reports its exit once";
}

}  // namespace

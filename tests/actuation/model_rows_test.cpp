// The model rows: every row of the list is consistent with itself and with
// the registry, and the row columns that no built model uses yet (the
// silence rule, first use) work through the framework on a row selected
// directly.
#include "actuation/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "actuation/hardware_pwm.h"
#include "actuation/model_registry.h"
#include "actuation/pin_ops.h"
#include "actuation_fixture.h"
#include "core/control_watchdog.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::ScopedLog;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr int kHighestBoardPin = 40;  // wiringPi numbers on this board stay below
constexpr size_t kDisplayNameMaxBytes = 63;
constexpr size_t kDisplaySuffixBytes = std::char_traits<char>::length("AB-1234");  // "-" and the short code

bool selectable(const model_t& row) { return row.setup != nullptr; }

// Pins inside the board's range, no repeats, within the registry's capacity.
void expect_pin_list(pin_list_t pins, size_t capacity, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_LE(pins.size(), capacity);
    std::set<int> seen;
    for (int pin : pins) {
        EXPECT_GT(pin, 0) << "pin 0 is ignored by every pin command";
        EXPECT_LE(pin, kHighestBoardPin);
        EXPECT_TRUE(seen.insert(pin).second) << "pin " << pin << " listed twice";
    }
}

TEST(ModelRows, IdentifiersAreUniqueAndTheCodeIsTheIdInFourDigits) {
    std::set<int> ids;
    std::set<std::string> codes;
    std::set<int> indexes;
    for (const model_t* row : model_list()) {
        ASSERT_NE(row, nullptr);
        ASSERT_NE(row->code, nullptr);
        SCOPED_TRACE(row->code);
        EXPECT_EQ(std::strlen(row->code), 4u);
        EXPECT_TRUE(codes.insert(row->code).second) << "code listed twice";
        EXPECT_GT(row->registry_index, 0);
        EXPECT_TRUE(indexes.insert(row->registry_index).second) << "registry index used twice";
        if (row->id == 0) continue;  // recognised code without a model: checked below
        EXPECT_TRUE(ids.insert(row->id).second) << "id listed twice";
        char expected_code[16];
        std::snprintf(expected_code, sizeof expected_code, "%04d", row->id);
        EXPECT_STREQ(row->code, expected_code);
        ASSERT_NE(row->name, nullptr);
        EXPECT_TRUE(std::string(row->name).ends_with(row->code)) << row->name;
        ASSERT_NE(row->selection_log, nullptr);
        EXPECT_STRNE(row->selection_log, "");
    }
    EXPECT_EQ(codes.size(), 22u) << "every code of the product line has a row";
}

TEST(ModelRows, DisplayNamesFitWithTheShortCodeSuffix) {
    for (const model_t* row : model_list()) {
        SCOPED_TRACE(row->code);
        if (row->display_name == nullptr) {
            EXPECT_EQ(row->id, 0) << "only a code without a model shows the board's name";
            continue;
        }
        EXPECT_STRNE(row->display_name, "");
        EXPECT_LE(std::strlen(row->display_name) + kDisplaySuffixBytes, kDisplayNameMaxBytes);
    }
}

TEST(ModelRows, PinListsAreBoundedAndOnlySelectableRowsHaveThem) {
    for (const model_t* row : model_list()) {
        SCOPED_TRACE(row->code);
        expect_pin_list(row->output_pins, kMaxOutputPins, "outputs");
        expect_pin_list(row->pwm_pins, kMaxPwmPins, "software PWM");
        expect_pin_list(row->input_pins, kMaxInputPins, "inputs");
        if (!selectable(*row)) {
            EXPECT_TRUE(row->output_pins.empty() && row->pwm_pins.empty() && row->input_pins.empty());
        }
    }
}

// The columns that only make sense together. Model 403 is the one known
// exception to "pins mean pin commands": the locator has pins but takes no
// pin command (its pin command logs "not found").
TEST(ModelRows, OperationsComeInTheirGroups) {
    const std::set<int> pins_without_pin_commands = {403};
    for (const model_t* row : model_list()) {
        SCOPED_TRACE(row->code);
        EXPECT_EQ(row->setup != nullptr, row->start != nullptr) << "setup and start";
        EXPECT_TRUE(row->after_select == nullptr || selectable(*row)) << "after-select without selection";
        EXPECT_EQ(row->pin_value != nullptr, row->pwm_value != nullptr) << "pin and PWM value";
        const bool has_pins = !row->output_pins.empty() || !row->pwm_pins.empty();
        if (has_pins && !pins_without_pin_commands.contains(row->id)) {
            EXPECT_NE(row->pin_value, nullptr) << "pins without a pin-value operation";
        }
        EXPECT_EQ(row->stop != nullptr, row->pin_default != nullptr) << "stop and pin default";
        EXPECT_EQ(row->stop != nullptr, row->pwm_default != nullptr) << "stop and PWM default";
        // A model without a stop closes only the thread serving its line.
        EXPECT_TRUE(row->close == nullptr || row->stop != nullptr || row->serial_loop != nullptr)
            << "the close is found through the stop";
        EXPECT_EQ(row->steering_change != nullptr, row->steering_tick != nullptr) << "steering wheel and tick";
        if (row->id == 0) {
            EXPECT_EQ(row->selection_log, nullptr);
            EXPECT_FALSE(selectable(*row) || row->drive || row->pin_value || row->stop || row->silence_rule);
        }
    }
}

// Each model's pins, one line per model, in the order selection configures
// them: plain outputs (set to output and written 0), software-PWM pins and
// inputs with pull-up.
TEST(ModelRows, EveryModelsPinLists) {
    using Pins = std::vector<int>;
    const Pins car = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
    const Pins machine = {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27};
    const Pins turret = {5, 7, 24, 26, 27};
    struct Case {
        int id;
        Pins outputs;
        Pins pwm;
        Pins inputs;
    };
    const Case cases[] = {
        {101, car, {}, {}},
        {102, car, {5, 7}, {}},
        {103, machine, {}, {11, 12, 14, 17, 18, 20}},
        {104, machine, {}, {11, 12, 14, 20}},
        {105, {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, {}},
        {106, {}, {5, 7, 24, 26}, {}},
        {107, car, {}, {}},
        {202, {6, 16, 20, 22}, turret, {12}},
        {203, {6, 16, 20, 22}, turret, {12}},
        {204, {6, 16, 20, 22}, turret, {12}},
        {206, {6, 16, 20, 22, 23}, turret, {}},
        {207, {6, 16, 20, 22, 23}, turret, {}},
        {301, {6, 16, 20, 22, 23}, turret, {}},
        {302, {6, 16, 20, 22, 23}, turret, {}},
        {401, car, {}, {}},
        {404, car, {}, {}},
        {405, {5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {}},
        {406, {5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {}},
        {403, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, {}},
        {501, {6, 10, 16, 20, 22, 23, 25}, turret, {}},
        {502, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const model_t* row = model_by_id(c.id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(Pins(row->output_pins.begin(), row->output_pins.end()), c.outputs);
        EXPECT_EQ(Pins(row->pwm_pins.begin(), row->pwm_pins.end()), c.pwm);
        EXPECT_EQ(Pins(row->input_pins.begin(), row->input_pins.end()), c.inputs);
    }
}

TEST(ModelRows, EveryLookupFindsTheRowItWasGiven) {
    for (const model_t* row : model_list()) {
        SCOPED_TRACE(row->code);
        EXPECT_EQ(registry_index_of(row->code), row->registry_index);
        EXPECT_EQ(model_by_code(row->code), row);
        EXPECT_EQ(model_by_registry_index(row->registry_index), row);
        if (row->id != 0) {
            EXPECT_EQ(model_by_id(row->id), row);
        }
    }
    EXPECT_EQ(model_by_id(0), nullptr) << "id 0 is the unselected state, never the code without a model";
    EXPECT_EQ(model_by_code("0205"), nullptr);
    EXPECT_EQ(model_by_code(nullptr), nullptr);
}

// ------------------------------------------------------------ rows selected directly

constexpr int kActivityPin = 6;  // model 204's pin-6 rule
const int kTankOutputs[] = {kActivityPin, 16};

// A row of `base` (a registry row) made selectable: outputs, generic pin
// commands and the neutral pulse as its stop, so the rule's pin writes and the
// stop show in the trace.
model_t selectable_copy(const model_t& base) {
    model_t row = base;
    row.output_pins = kTankOutputs;
    row.setup = physics_pwm_init;
    row.start = hardware_pwm_neutral;
    row.pin_value = public_pin_value;
    row.pwm_value = public_pwm_value;
    row.stop = hardware_pwm_neutral;
    return row;
}

using RowHookTest = ActuationTest;

TEST_F(RowHookTest, SilenceRuleOf204DrivesPin6AndTheStopComesOncePerSilence) {
    select(204);
    ASSERT_EQ(g_device_type.load(), 204);
    // Neutral, outputs low but 6 and 16, software PWM off but the gun motor's 27.
    const std::vector<std::string> stop = {"pwmWrite 21 75",      "pwmWrite 2 75",       "digitalWrite 20 0",
                                           "digitalWrite 22 0",   "softPwmWrite 5 0",    "softPwmWrite 7 0",
                                           "softPwmWrite 24 0",   "softPwmWrite 26 0"};

    // The next `count` ticks as the watchdog thread runs them, and the writes they caused.
    const auto ticks = [this](int count) {
        const size_t from = mark();
        for (int i = 0; i < count; ++i) control_watchdog_tick(actuation_silence_tick);
        return trace_after(from);
    };

    control_watchdog_reset();  // a message
    EXPECT_THAT(ticks(1), ElementsAre("digitalWrite 6 1")) << "first tick after a message";
    EXPECT_THAT(ticks(3), IsEmpty());
    EXPECT_EQ(ticks(1), stop) << "fifth tick: the stop";
    EXPECT_THAT(ticks(195), IsEmpty()) << "ticks 6..200: no second stop, pin 6 still held";
    EXPECT_THAT(ticks(1), ElementsAre("digitalWrite 6 0")) << "tick 201";
    EXPECT_THAT(ticks(2), ElementsAre("digitalWrite 6 0", "digitalWrite 6 0")) << "written on every later tick";

    control_watchdog_reset();  // the next message starts both over
    EXPECT_THAT(ticks(1), ElementsAre("digitalWrite 6 1"));
    EXPECT_THAT(ticks(3), IsEmpty());
    EXPECT_EQ(ticks(1), stop);
    EXPECT_THAT(ticks(195), IsEmpty());
    EXPECT_THAT(ticks(1), ElementsAre("digitalWrite 6 0"));
}

TEST_F(RowHookTest, ModelsWithoutASilenceRuleOnlyStop) {
    const size_t from = select(101);
    control_watchdog_reset();
    for (int i = 0; i < 250; ++i) control_watchdog_tick(actuation_silence_tick);
    EXPECT_THAT(trace_after(from), ElementsAre("pwmWrite 21 75", "pwmWrite 2 75",
                                               // pin_all_default: outputs low except 16, 20 and 22
                                               "digitalWrite 5 0", "digitalWrite 6 0", "digitalWrite 7 0",
                                               "digitalWrite 10 0", "digitalWrite 23 0", "digitalWrite 24 0",
                                               "digitalWrite 25 0", "digitalWrite 26 0", "digitalWrite 27 0"));
}

int s_first_uses = 0;
void count_first_use() { ++s_first_uses; }

TEST_F(RowHookTest, FirstPinCommandLogsAndRunsFirstUseOnce) {
    const model_t* tank = model_by_id(202);
    ASSERT_NE(tank, nullptr);
    ASSERT_TRUE(tank->first_pin_command_runs_first_use);
    static model_t row;
    row = selectable_copy(*tank);
    row.first_use = count_first_use;
    s_first_uses = 0;
    ScopedLog log;
    const size_t from = select_row(row);

    device_gpio_control(202, 16, 1);
    device_gpio_control(202, 16, 0);
    EXPECT_EQ(s_first_uses, 1);
    EXPECT_THAT(log.messages("INFO"), testing::Contains("线程函数:202").Times(1));
    EXPECT_THAT(trace_after(from), ElementsAre("digitalWrite 16 1", "digitalWrite 16 0"));

    // The same row without the flag: the task is not the pin command's to start.
    reset();
    row.first_pin_command_runs_first_use = false;
    select_row(row);
    device_gpio_control(202, 16, 1);
    EXPECT_EQ(s_first_uses, 1);
}

}  // namespace

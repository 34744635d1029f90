// The rest written at start-up, before any wait: every model writes what its
// own rest writes at the end of a stop, starts nothing, and leaves no
// selection behind; and the stop's two halves in their order.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "actuation/model.h"
#include "actuation_fixture.h"

namespace {

using actuation_test::ActuationTest;

class RestTest : public ActuationTest {
protected:
    // The last value each pin was set to in trace lines "op pin value", by
    // operation and pin ("pwmWrite 21" -> 75).
    static std::map<std::string, std::string> last_values(const std::vector<std::string>& ops) {
        std::map<std::string, std::string> last;
        for (const std::string& op : ops) {
            const size_t value_at = op.rfind(' ');
            last[op.substr(0, value_at)] = op.substr(value_at + 1);
        }
        return last;
    }

    static std::string number_of(const model_t& row) { return std::string("01") + row.code + "00000001"; }
};

// For every model: what a stop's rest writes last (selected normally, tasks
// ended, rest written) is what start-up's rest leaves on those outputs; and
// start-up's rest runs no task and forgets the selection.
TEST_F(RestTest, EveryModelRestsOnStartAsItsStopLeavesIt) {
    for (const model_t* row : model_list()) {
        if (row->setup == nullptr) continue;
        SCOPED_TRACE(row->code);

        device_init(row->id);
        actuation_end_tasks();
        const size_t before_rest = mark();
        actuation_write_rest();
        const std::map<std::string, std::string> stop_rest = last_values(trace_after(before_rest));
        actuation_deselect();
        ASSERT_EQ(g_device_type.load(), 0);

        const size_t before_start = mark();
        ASSERT_TRUE(actuation_rest_on_start(number_of(*row).c_str()));
        EXPECT_EQ(g_device_type.load(), 0) << "no selection is left behind";
        EXPECT_EQ(model_selected(), nullptr);
        const std::map<std::string, std::string> start_rest = last_values(trace_after(before_start));
        for (const auto& [output, value] : stop_rest) {
            const auto found = start_rest.find(output);
            ASSERT_NE(found, start_rest.end()) << output << " is not written at start";
            EXPECT_EQ(found->second, value) << output;
        }
        const size_t settled = mark();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(trace_after(settled), std::vector<std::string>{}) << "a task was started";
        actuation_deselect();
    }
}

TEST_F(RestTest, NumbersWithoutAModelWriteNothing) {
    for (const char* number : {"01020100000001", "01099900000001", "0101", "", "01"}) {
        SCOPED_TRACE(number);
        const size_t before = mark();
        EXPECT_FALSE(actuation_rest_on_start(number));
        EXPECT_EQ(trace_after(before), std::vector<std::string>{});
    }
}

// The stop's first half joins a task in the middle of its work: once
// actuation_end_tasks returns, a recoil in progress writes nothing more, so
// the rest written after it stays.
TEST_F(RestTest, EndingTheTasksJoinsARecoilInProgress) {
    select(204);
    device_gpio_control(204, 27, 1);  // a shot (still cooling: it only starts the turret task)
    tank_shot_stop_control(204, 27, 1);
    set_inputs("12 0");               // a hit: the task backs the tank off 100 ms later
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sim().pwm_value(2) != 67 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sim().pwm_value(2), 67) << "recoiling";
    actuation_end_tasks();
    const size_t ended = mark();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // longer than the recoil
    EXPECT_EQ(trace_after(ended), std::vector<std::string>{}) << "the task still writes";
    actuation_write_rest();
    EXPECT_EQ(sim().pwm_value(2), 75);
    EXPECT_EQ(sim().pwm_value(21), 75);
}

}  // namespace

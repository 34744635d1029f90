// Autonomous routines: the pass decision over the routine timeline, the
// replies and the request, and bodies no message should be able to break.
// The routine running on the real binary is a scenario test.
#include "actuation/routines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "actuation/report_topics.h"
#include "actuation_fixture.h"
#include "core/json.h"
#include "support/publish_capture.h"

namespace {

using actuation_test::ActuationTest;
using actuation_test::ScopedLog;

TEST(RoutineDecide, TimelineOfOneStep) {
    routine_steps_t r;
    r.action_ids[0] = 3;
    r.wait_ms[0] = 1000;
    r.run_ms[0] = 2000;
    r.interval_ms = 5000;
    const std::pair<int64_t, routine_pass_t> cases[] = {
        {0, routine_pass_t::kIdle},     {1000, routine_pass_t::kIdle},    {1020, routine_pass_t::kApply},
        {3000, routine_pass_t::kApply}, {3020, routine_pass_t::kStepEnd},
    };
    for (const auto& [t, pass] : cases) EXPECT_EQ(routine_decide(r, 0, t), pass) << t;
    EXPECT_EQ(routine_decide(r, 1, 4980), routine_pass_t::kIdle) << "past the last step: the interval";
    EXPECT_EQ(routine_decide(r, 1, 5000), routine_pass_t::kRestart);
}

TEST(RoutineDecide, LongWaitsDoNotOverflow) {
    routine_steps_t r;
    r.wait_ms[0] = INT32_MAX;
    r.run_ms[0] = INT32_MAX;
    EXPECT_EQ(routine_decide(r, 0, int64_t{INT32_MAX} + 1), routine_pass_t::kApply);
    EXPECT_EQ(routine_decide(r, 0, int64_t{INT32_MAX} * 2 + 1), routine_pass_t::kStepEnd);
    EXPECT_EQ(routine_decide(r, -1, 0), routine_pass_t::kRestart) << "a step out of range starts over";
}

class RoutineMessagesTest : public ActuationTest {
protected:
    RoutineMessagesTest() { actuation_set_device_number("12010100001234"); }
    ~RoutineMessagesTest() override {
        routines_close();
        actuation_set_device_number("");
        settings_replace(Settings{});
    }
    static void send_2025(const char* body) {
        const JsonPtr json = json_parse(body);
        receive_self_contorl_mqtt(json.get());
    }
    static void send_2026(const char* body) {
        const JsonPtr json = json_parse(body);
        receive_self_contorl_date_mqtt(json.get());
    }
    // Ticks of the routine clock, 20 ms each, as the watchdog gives them.
    static void ticks(int n) {
        for (int i = 0; i < n; ++i) set_self_control_time_countfuntion();
    }
    // The board operations since `from` up to and including the first `op`,
    // once the routine task has written it (empty after 5 s without it).
    std::vector<std::string> until(size_t from, const std::string& op) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            const std::vector<std::string> ops = trace_after(from);
            const auto at = std::find(ops.begin(), ops.end(), op);
            if (at != ops.end()) return std::vector<std::string>(ops.begin(), at + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        ADD_FAILURE() << "the routine never wrote " << op;
        return {};
    }
    testsupport::PublishCapture capture_;
};

TEST_F(RoutineMessagesTest, SwitchRepliesAndStatusTwoKeepsTheSwitch) {
    select(101);
    send_2025(R"({"switch_status":1,"interval":5000,"id_run":[3],"run_cool":[1000],"timed_run":[2000]})");
    EXPECT_EQ(get_self_control_index(), 1);
    send_2025(R"({"switch_status":2,"interval":6000,"id_run":[4],"run_cool":[0],"timed_run":[100]})");
    EXPECT_EQ(get_self_control_index(), 1);
    send_2025(R"({"switch_status":0})");
    EXPECT_EQ(get_self_control_index(), 0);
    const auto sent = capture_.messages();
    ASSERT_EQ(sent.size(), 2u) << "switching off sends no reply";
    EXPECT_EQ(sent[0].topic, "12010100001234");
    EXPECT_EQ(sent[0].payload, R"({"body":{"cmd":"device_mycontrol","switch_reply_status":1},"head":{"message_type":3018}})");
    EXPECT_EQ(sent[1].payload, sent[0].payload);
    send_2025(R"({"switch_status":2})");
    EXPECT_EQ(capture_.messages().back().payload,
              R"({"body":{"cmd":"device_mycontrol","switch_reply_status":0},"head":{"message_type":3018}})");
}

TEST_F(RoutineMessagesTest, ConfigurationRequestOnce) {
    EXPECT_EQ(get_device_self_control_configuration_initialization(), 0);
    EXPECT_EQ(get_device_self_control_configuration_initialization(), -1);
    const auto sent = capture_.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload,
              R"({"body":{"cmd":"device_control_demand_date","status":1},"head":{"message_type":3019}})");
}

TEST_F(RoutineMessagesTest, DisabledRoutinesAreRefused) {
    ScopedLog log;  // first, as opening the log puts the default settings back
    Settings s;
    s.routines_enabled = false;
    settings_replace(s);
    send_2025(R"({"switch_status":1,"interval":5000,"id_run":[3]})");
    EXPECT_EQ(get_self_control_index(), 0);
    EXPECT_EQ(get_device_self_control_configuration_initialization(), -1);
    EXPECT_TRUE(capture_.messages().empty());
    EXPECT_EQ(log.messages("WARN").size(), 1u);
}

TEST_F(RoutineMessagesTest, BadSwitchStatusIsReported) {
    ScopedLog log;
    send_2025(R"({"switch_status":"1"})");
    send_2025(R"({"interval":5})");
    receive_self_contorl_mqtt(nullptr);
    EXPECT_EQ(log.messages("ERROR"),
              (std::vector<std::string>{"Invalid switch_status!", "Invalid switch_status!", "JSON error!"}));
    EXPECT_EQ(get_self_control_index(), 0);
}

// Bodies of the wrong shape change nothing they should not and crash
// nothing: missing members, wrong types, arrays far too long, ids out of
// range. The routine that runs afterwards is still the configured one.
TEST_F(RoutineMessagesTest, MalformedBodiesLeaveTheTablesIntact) {
    select(101);
    std::string thousand = "[";
    for (int i = 0; i < 1000; ++i) thousand += (i ? "," : "") + std::to_string(i);
    thousand += "]";
    std::string many_actions = "[";
    for (int i = 0; i < 1000; ++i)
        many_actions += std::string(i ? "," : "") + R"({"combination":1,"speed":)" + std::to_string(i) + "}";
    many_actions += "]";
    const std::string bodies_2025[] = {
        R"({"switch_status":2})",
        R"({"switch_status":2,"interval":"x","id_run":{"a":1},"run_cool":"1","timed_run":null})",
        R"({"switch_status":2,"id_run":[true,null,"3",{}],"run_cool":[-5],"timed_run":[1e30]})",
        R"({"switch_status":2,"id_run":)" + thousand + R"(,"run_cool":)" + thousand + R"(,"timed_run":)" + thousand + "}",
        R"({"switch_status":2,"id_run":[-1,100,5000]})",
    };
    for (const std::string& b : bodies_2025) send_2025(b.c_str());
    const std::string bodies_2026[] = {
        R"({"config":[]})",
        R"({"switch_status":1,"config":{"action_id":3}})",
        R"({"switch_status":1,"config":[{"action_id":100,"action":[{"combination":1,"speed":9}]}]})",
        R"({"switch_status":1,"config":[{"action_id":-1,"action":[{"combination":1,"speed":9}]}]})",
        R"({"switch_status":1,"config":[{"action_id":"3","action":[{"combination":1,"speed":9}]}]})",
        R"({"switch_status":1,"config":[{"action_id":7,"action":[{"combination":"1","speed":9},7,null]}]})",
        R"({"switch_status":1,"config":[{"action_id":8,"action":)" + many_actions + "}]}",
        R"({"switch_status":1,"config":)" + thousand + "}",
        R"({"switch_status":0,"config":"x"})",
    };
    for (const std::string& b : bodies_2026) send_2026(b.c_str());
    EXPECT_EQ(get_self_control_index(), 0);
    EXPECT_EQ(capture_.messages().size(), std::size(bodies_2025)) << "every 2025 with a status replied";
}

// A routine switched off and on again starts over: its clock from 0 and its
// first step, not where the previous run was (in its second step, here).
TEST_F(RoutineMessagesTest, SwitchedOffAndOnAgainTheRoutineStartsOver) {
    select(101);
    send_2026(R"({"switch_status":1,"config":[{"action_id":1,"action":[{"combination":24,"speed":1}]},)"
              R"({"action_id":2,"action":[{"combination":25,"speed":1}]}]})");
    // Step 1: action 1 after 100 ms for 10 s; step 2: action 2 at once for 10 s.
    const char* const routine =
        R"({"switch_status":1,"interval":100000,"id_run":[1,2],"run_cool":[100,0],"timed_run":[10000,10000]})";
    send_2025(routine);
    size_t from = mark();
    ticks(6);  // 120 ms
    EXPECT_EQ(until(from, "digitalWrite 24 1"), std::vector<std::string>{"digitalWrite 24 1"});
    from = mark();
    ticks(500);  // 10.12 s: step 1 is over, the vehicle stops
    until(from, "pwmWrite 21 75");
    from = mark();
    ticks(1);
    EXPECT_EQ(until(from, "digitalWrite 25 1").size(), 1u) << "step 2 runs";

    send_2025(R"({"switch_status":0})");
    // The task stops the vehicle once: the motor first, then every pin, the
    // last of them 27; what comes after that is the new run's.
    const std::vector<std::string> stop = until(from, "digitalWrite 27 0");
    EXPECT_NE(std::find(stop.begin(), stop.end(), "pwmWrite 21 75"), stop.end());
    from = mark();
    send_2025(routine);
    ticks(6);
    EXPECT_EQ(until(from, "digitalWrite 24 1"), std::vector<std::string>{"digitalWrite 24 1"})
        << "step 1 again, after its wait";
}

// An entry with a speed above 2 is a drive command {type 0, mode =
// combination, val = speed}; one of 2 or less a pin command.
TEST_F(RoutineMessagesTest, EntriesAboveSpeedTwoDrive) {
    select(104);
    // 104: left at any val puts the steering at 60; pin 24 acts on pin 26.
    send_2026(R"({"switch_status":1,"config":[{"action_id":5,"action":[{"combination":3,"speed":3},)"
              R"({"combination":24,"speed":2},{"combination":25,"speed":1}]}]})");
    send_2025(R"({"switch_status":1,"interval":100000,"id_run":[5],"run_cool":[0],"timed_run":[10000]})");
    const size_t from = mark();
    ticks(1);
    EXPECT_EQ(until(from, "digitalWrite 25 1"), (std::vector<std::string>{"pwmWrite 2 60", "digitalWrite 25 1"}))
        << "speed 3 drives left at 3; pin 24 with 2 is no level";
}

}  // namespace

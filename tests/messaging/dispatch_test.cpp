// Envelope checks of the dispatcher: what is ignored, what resets the
// control-loss watchdog, and that accepted commands reach the vehicle.
#include "messaging/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "actuation/actuation.h"
#include "core/json.h"
#include "core/worker_threads.h"
#include "platform/board_io_sim.h"

namespace {

int watchdog_count() {
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    return g_devcontrol_exit_count;
}

void set_watchdog_count(int n) {
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    g_devcontrol_exit_count = n;
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_install(std::make_unique<BoardIoSim>("", ""));
        actuation_reset_for_tests();
        device_init(101);
    }
    void TearDown() override { actuation_reset_for_tests(); }
    BoardIoSim& sim() { return static_cast<BoardIoSim&>(board()); }
};

}  // namespace

// Each envelope gives its documented result, and only well-formed heads reset the watchdog.
TEST_F(DispatchTest, EnvelopeResultsAndWatchdogReset) {
    struct Case {
        const char* text;
        int result;
        bool resets_watchdog;
    };
    const Case cases[] = {
        {R"({"body":{}})", 3, false},
        {R"({"head":{},"body":{}})", 3, false},
        {R"({"head":{"message_type":"3"},"body":{}})", 3, false},
        {R"({"head":[1],"body":{}})", 3, false},
        {R"({"head":{"message_type":99},"body":{}})", 0, true},
        {R"({"head":{"message_type":3}})", 1, true},
        {R"({"head":{"message_type":3},"body":"text"})", 1, true},
        {R"({"head":{"message_type":3},"body":[]})", 1, true},
        {R"({"head":{"message_type":3},"body":{}})", 0, true},
    };
    for (const Case& c : cases) {
        set_watchdog_count(4);
        JsonPtr doc = json_parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        EXPECT_EQ(device_message_receive(doc.get()), c.result) << c.text;
        EXPECT_EQ(watchdog_count(), c.resets_watchdog ? 0 : 4) << c.text;
    }
}

// The typical drive command reaches the model: 101 forward at 100 writes 66 to the throttle.
TEST_F(DispatchTest, DriveCommandReachesTheModel) {
    JsonPtr doc = json_parse(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})");
    EXPECT_EQ(device_message_receive(doc.get()), 0);
    EXPECT_EQ(sim().pwm_value(21), 66);
    EXPECT_EQ(dispatch_last_message_type(), 3);
}

// A type-4 pin command switches an output of the model; members in any order.
TEST_F(DispatchTest, PinCommandSwitchesAnOutput) {
    JsonPtr doc = json_parse(R"({"body":{"pin_setctrl":{"val":1,"pin":23},"pwm_ctrl":{}},"head":{"message_type":4}})");
    EXPECT_EQ(device_message_receive(doc.get()), 0);
    EXPECT_EQ(sim().level(23), 1);
}

// MQTT payloads arrive without a terminating NUL; a non-JSON payload is dropped.
TEST_F(DispatchTest, OnMessageParsesByLengthAndDropsGarbage) {
    int slot = 0;
    std::string payload = R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":23,"val":1}}})";
    payload += "GARBAGE-BEYOND-LENGTH";
    mosquitto_message msg{};
    char topic[] = "app2dev/01010000000001";
    msg.topic = topic;
    msg.payload = payload.data();
    msg.payloadlen = static_cast<int>(payload.size() - std::strlen("GARBAGE-BEYOND-LENGTH"));
    on_message(nullptr, &slot, &msg);
    EXPECT_EQ(sim().level(23), 1);

    set_watchdog_count(4);
    std::string junk = "not json {";
    msg.payload = junk.data();
    msg.payloadlen = static_cast<int>(junk.size());
    on_message(nullptr, &slot, &msg);
    EXPECT_EQ(watchdog_count(), 4);
}

// Envelope checks of the dispatcher with the agent's message table: what is
// ignored, what resets the control-loss watchdog, and that accepted commands
// reach the vehicle.
#include "messaging/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "actuation/actuation.h"
#include "app/message_table.h"
#include "core/control_watchdog.h"
#include "core/json.h"
#include "platform/board_io_sim.h"
#include "support/test_support.h"

namespace {

int watchdog_count() { return control_watchdog_count(); }

void set_watchdog_count(int n) {
    control_watchdog_reset();
    for (int i = 0; i < n; ++i) control_watchdog_tick(nullptr);
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_install(std::make_unique<BoardIoSim>("", ""));
        actuation_deselect();
        device_init(101);
        dispatch_install(message_table(), message_table_size());
    }
    void TearDown() override { actuation_deselect(); }
    BoardIoSim& sim() { return static_cast<BoardIoSim&>(board()); }
    void deliver(const std::string& text) { dispatch_envelope_text(text.data(), text.size()); }
    int reboots() const {
        int n = 0;
        for (const auto& call : fakes_.calls()) n += call == std::vector<std::string>{"sudo", "reboot"} ? 1 : 0;
        return n;
    }

    // Handlers that run programs (2011 reboots) reach the fakes, never the machine.
    testsupport::TempDir scratch_;
    testsupport::FakePrograms fakes_{scratch_ / "calls.log"};
    testsupport::ScopedEnv sudo_status_{"FAKE_SUDO_STATUS", "0"};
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

// Payloads arrive without a terminating NUL: parsed by length; a non-JSON
// payload is dropped without touching the watchdog.
TEST_F(DispatchTest, EnvelopeTextIsParsedByLengthAndGarbageDropped) {
    std::string payload = R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":23,"val":1}}})";
    const size_t length = payload.size();
    payload += "GARBAGE-BEYOND-LENGTH";
    dispatch_envelope_text(payload.data(), length);
    EXPECT_EQ(sim().level(23), 1);

    set_watchdog_count(4);
    const std::string junk = "not json {";
    dispatch_envelope_text(junk.data(), junk.size());
    EXPECT_EQ(watchdog_count(), 4);
}

// Every type of the table keeps the vehicle alive, whatever its body holds:
// a stream of any accepted type must never let the silence stop fire.
TEST_F(DispatchTest, EveryTypeOfTheTableResetsTheWatchdog) {
    for (size_t i = 0; i < message_table_size(); ++i) {
        const dispatch_row_t& row = message_table()[i];
        // 2002 and 2011 act on their bodies (rename, reboot): an empty body
        // reaches them and is refused by them.
        const std::string text = R"({"head":{"message_type":)" + std::to_string(row.type) + R"(},"body":{}})";
        set_watchdog_count(4);
        deliver(text);
        EXPECT_EQ(watchdog_count(), 0) << "type " << row.type;
    }
}

// 2011 reboots the board through sudo; without a body nothing runs.
TEST_F(DispatchTest, RebootNeedsABody) {
    deliver(R"({"head":{"message_type":2011}})");
    EXPECT_EQ(reboots(), 0);
    deliver(R"({"head":{"message_type":2011},"body":{}})");
    EXPECT_EQ(reboots(), 1);
}

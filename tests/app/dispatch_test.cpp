// Envelope checks of the dispatcher with the agent's message table: what is
// ignored, what resets the control-loss watchdog, and that accepted commands
// reach the vehicle.
#include "messaging/dispatch.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cstring>
#include <string>

#include "actuation/actuation.h"
#include "actuation/routines.h"
#include "app/message_table.h"
#include "core/control_watchdog.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "messaging/authorization.h"
#include "platform/board_io_sim.h"
#include "support/publish_capture.h"
#include "support/test_support.h"
#include "support/verify_cipher.h"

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
        verify_reset();
    }
    void TearDown() override {
        actuation_deselect();
        verify_reset();
    }
    BoardIoSim& sim() { return static_cast<BoardIoSim&>(board_backend()); }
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

namespace {

// Dispatch with the verification messages: the encrypted switch and the
// token check of gated commands, with the log open and reports captured.
class GatedDispatchTest : public DispatchTest {
protected:
    void SetUp() override {
        ASSERT_EQ(board_root_.open(), 0);
        DispatchTest::SetUp();
        verify_set_topic("01010000000001");
    }
    // The type-4 command that raises output 23, with the given extra members.
    int pin_command(const std::string& token_members) {
        std::string body = R"({"pin_setctrl":{"pin":23,"val":1},"pwm_ctrl":{})";
        if (!token_members.empty()) body += "," + token_members;
        return receive(R"({"head":{"message_type":4},"body":)" + body + "}}");
    }
    int receive(const std::string& text) {
        JsonPtr doc = json_parse(text);
        EXPECT_TRUE(doc) << text;
        return device_message_receive(doc.get());
    }
    int switch_to(int status) {
        return receive(R"({"head":{"message_type":2013},"body":")" + testsupport::switch_body(status) + R"("})");
    }
    std::string log_text() const { return testsupport::read_file(mylog_file_path()); }

    ManualClock clock_;  // wall time 1700000000 s
    ScopedClock scoped_clock_{clock_};
    testsupport::LoggedBoardRoot board_root_;
    testsupport::PublishCapture published_;
};

}  // namespace

// Gated commands run without a token while the switch is off (and say so);
// with it on they run only on an unexpired token the cloud has not refused.
TEST_F(GatedDispatchTest, GatingTable) {
    struct Case {
        bool verification;
        const char* before;  // a 2006 reply delivered first ("" none)
        const char* token_members;
        bool runs;
        const char* line;
    };
    const char* fresh = R"("token":"gated-token-1","token_time":"1700003600")";
    const Case cases[] = {
        {false, "", "", true, "不使用验证"},
        {false, "", R"("token":"gated-token-1","token_time":"1")", true, "不使用验证"},
        {true, "", "", false, "验证不通过"},
        {true, "", R"("token":"gated-token-1","token_time":"1699999999")", false, "验证不通过"},
        {true, "", fresh, true, "首次token"},
        {true, R"({"status":"1","only_id":"not-the-id"})", fresh, false, "验证不通过"},
    };
    for (const Case& c : cases) {
        log_limit_flush_all();  // each case its own window: its line is written, not counted
        verify_reset();
        verify_set_topic("01010000000001");
        ASSERT_EQ(switch_to(c.verification ? 1 : 0), 0);
        if (c.before[0] != '\0') {
            EXPECT_EQ(pin_command(fresh), 0);  // makes a request for the reply to miss
            EXPECT_EQ(receive(std::string(R"({"head":{"message_type":2006},"body":)") + c.before + "}"), 0);
        }
        sim().digitalWrite(23, 0);
        const size_t log_before = log_text().size();
        EXPECT_EQ(pin_command(c.token_members), 0) << c.token_members;
        EXPECT_EQ(sim().level(23), c.runs ? 1 : 0) << c.verification << " " << c.token_members;
        const std::string lines = log_text().substr(log_before);
        EXPECT_THAT(lines, testing::HasSubstr(c.line)) << c.token_members;
        if (c.runs) {
            EXPECT_THAT(lines, testing::Not(testing::HasSubstr("验证不通过")));
        }
    }
}

// The switch arrives as a string body; dispatch gives 0 only when it was taken.
TEST_F(GatedDispatchTest, SwitchBodyOfAnyKindReachesItsHandler) {
    struct Case {
        std::string text;
        int result;
        bool on_after;
    };
    const Case cases[] = {
        {R"({"head":{"message_type":2013},"body":")" + testsupport::switch_body(1) + R"("})", 0, true},
        {R"({"head":{"message_type":2013},"body":{"verify_status":0}})", 1, true},
        {R"({"head":{"message_type":2013}})", 1, true},
        {R"({"head":{"message_type":2013},"body":")" + testsupport::switch_body(0) + R"("})", 0, false},
        {R"({"head":{"message_type":2013},"body":"garbage"})", 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(receive(c.text), c.result) << c.text;
        EXPECT_EQ(verify_mode_on(), c.on_after) << c.text;
    }
    EXPECT_THAT(log_text(), testing::HasSubstr("2013 必须加密下发，明文拒绝"));
    EXPECT_THAT(log_text(), testing::HasSubstr("2013 body为空"));
}

// 2016 through dispatch answers 3021 and makes the next gated command ask the cloud.
TEST_F(GatedDispatchTest, ClearThroughDispatchReverifies) {
    ASSERT_EQ(switch_to(1), 0);
    const char* fresh = R"("token":"gated-token-2","token_time":"1700003600")";
    ASSERT_EQ(pin_command(fresh), 0);
    ASSERT_EQ(published_.payloads_of_type(3006).size(), 1u);
    EXPECT_EQ(receive(R"({"head":{"message_type":2016},"body":{"verify_clear_item":"clear"}})"), 0);
    EXPECT_EQ(published_.payloads_of_type(3021).size(), 1u);
    ASSERT_EQ(pin_command(fresh), 0);
    EXPECT_EQ(published_.payloads_of_type(3006).size(), 2u);
}

// Message 7 without a "joystick_ctrl" object is refused before the token is
// asked for: with verification on, no 3006 request goes out for it.
TEST_F(GatedDispatchTest, JoystickWithoutItsObjectIsRefusedBeforeTheToken) {
    ASSERT_EQ(switch_to(1), 0);
    published_.clear();
    const size_t log_before = log_text().size();
    EXPECT_EQ(receive(R"({"head":{"message_type":7},"body":{"joystick":{"x":1,"y":0,"r":1}}})"), 0);
    EXPECT_THAT(log_text().substr(log_before), testing::HasSubstr("joystick_ctrl invalid"));
    EXPECT_THAT(log_text().substr(log_before), testing::Not(testing::HasSubstr("验证不通过")));
    EXPECT_TRUE(published_.payloads_of_type(3006).empty());
    EXPECT_EQ(receive(R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":1,"y":0,"r":1}}})"), 0);
    EXPECT_THAT(log_text().substr(log_before), testing::HasSubstr("验证不通过"));
}

// Manual driving ends a routine, also when the command itself is refused.
TEST_F(GatedDispatchTest, DriveAndPinCommandsEndTheRoutineEvenWhenRefused) {
    ASSERT_EQ(switch_to(1), 0);
    for (int type : {3, 4}) {
        set_self_control_index(1);
        const std::string body = R"({"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{"pin":23,"val":1}})";
        EXPECT_EQ(receive(R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body + "}"), 0);
        EXPECT_EQ(get_self_control_index(), 0) << type;
    }
    set_self_control_index(1);
    EXPECT_EQ(receive(R"({"head":{"message_type":6},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})"), 0);
    EXPECT_EQ(get_self_control_index(), 1) << "the steering wheel does not end it";
    set_self_control_index(0);
}

// Once the agent is stopping, no transport's command reaches the vehicle.
TEST_F(DispatchTest, NothingIsDispatchedOnceAStopIsRequested) {
    stop_request();
    deliver(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})");
    stop_rearm();
    EXPECT_EQ(sim().pwm_value(21), 75) << "still at the rest of selection";
    deliver(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})");
    EXPECT_EQ(sim().pwm_value(21), 66) << "taken again once the stop is over";
}

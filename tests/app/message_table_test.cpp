// The message-type table row by row: every incoming type reaches its own
// handler (seen by what only that handler does with the body given), and
// exactly the drive, pin, steering, joystick and refresh types need a token
// while the cloud requires one.
#include "app/message_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "actuation/actuation.h"
#include "actuation/routines.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "messaging/authorization.h"
#include "messaging/dispatch.h"
#include "network/wifi_store.h"
#include "platform/board_io_sim.h"
#include "streaming/browser.h"
#include "support/publish_capture.h"
#include "support/test_support.h"
#include "support/verify_cipher.h"

namespace {

class MessageTableTest : public testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(board_root_.open(), 0);
        browser_stop();  // no refresh cooldown left by an earlier test
        board_install(std::make_unique<BoardIoSim>("", ""));
        actuation_deselect();
        device_init(101);
        dispatch_install(message_table(), message_table_size());
        verify_reset();
        verify_set_topic("01010000000001");
    }
    void TearDown() override {
        wifi_store_stop();
        browser_stop();
        actuation_deselect();
        verify_reset();
    }
    BoardIoSim& sim() { return static_cast<BoardIoSim&>(board_backend()); }
    int receive(int type, const std::string& body) {
        JsonPtr doc = json_parse(R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body + "}");
        EXPECT_TRUE(doc) << body;
        return device_message_receive(doc.get());
    }
    std::string log() const { return testsupport::read_file(mylog_file_path()); }
    int lines(const std::string& text) const { return testsupport::count_of(log(), text); }
    int calls(const std::vector<std::string>& argv) const {
        int n = 0;
        for (const auto& call : board_root_.fake_calls()) n += call == argv ? 1 : 0;
        return n;
    }
    int published(int type) const { return static_cast<int>(published_.payloads_of_type(type).size()); }
    int replies_3010(int status) const {
        int n = 0;
        for (const std::string& text : published_.payloads_of_type(3010))
            n += text.find("\"wifi_status\":" + std::to_string(status) + "}") != std::string::npos ? 1 : 0;
        return n;
    }

    ManualClock clock_;  // wall time 1700000000 s
    ScopedClock scoped_clock_{clock_};
    testsupport::LoggedBoardRoot board_root_;
    testsupport::PublishCapture published_;
};

struct row_case_t {
    int type;
    const char* body;
    bool gated;
    // A count that grows only when this type's own handler ran.
    std::function<int(MessageTableTest&)> effect;
};

// Waits up to 5 s for a handler that answers from a worker thread.
int settled(MessageTableTest& t, const std::function<int(MessageTableTest&)>& effect, int before) {
    for (int i = 0; i < 500 && effect(t) == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return effect(t);
}

class MessageTableRows : public MessageTableTest {
public:
    // One row per incoming type, with a body only its own handler acts on.
    std::vector<row_case_t> rows() {
        const auto line = [](const char* text) {
            return [text](MessageTableTest& t) { return t.lines(text); };
        };
        const auto report = [](int type) {
            return [type](MessageTableTest& t) { return t.published(type); };
        };
        // clang-format off
        return {
            {2,    "{}", true, line("refresh_cam outcome=PENDING")},
            {3,    R"({"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}})", true,
                   [](MessageTableTest& t) { return t.sim().pwm_value(21) == 66 ? 1 : 0; }},
            {4,    R"({"pwm_ctrl":{},"pin_setctrl":{"pin":23,"val":1}})", true,
                   [](MessageTableTest& t) { return t.sim().level(23); }},
            {5,    "{}", false,
                   [](MessageTableTest& t) { return t.calls({"pactl", "list", "short", "sinks"}); }},
            {6,    R"({"pwm_ctrl":{},"pin_setctrl":{}})", true, line("不使用验证")},
            {7,    R"({"joystick_ctrl":{"x":1,"y":0,"r":1}})", true, line("不使用验证")},
            {2001, "{}", false, line("错误：无法解析音频链接字段")},
            {2002, "{}", false, line("设备号修改: id 或 date 缺失或不是字符串")},
            {2003, "{}", false, report(3003)},
            {2006, "{}", false, line("验证为空")},
            {2007, "{}", false, report(3012)},
            {2008, R"({"wifi_ssid":"a;b","wifi_password":"password1"})", false,
                   [](MessageTableTest& t) { return t.replies_3010(2); }},
            {2009, R"({"wifi_ssid":"morva"})", false,
                   [](MessageTableTest& t) { return t.replies_3010(3); }},
            {2011, "{}", false,
                   [](MessageTableTest& t) { return t.calls({"sudo", "reboot"}); }},
            {2012, "{}", false, line("refresh_cam outcome=PENDING")},
            {2013, "{}", false, line("2013 必须加密下发，明文拒绝")},
            {2016, "{}", false, report(3021)},
            {2017, "{}", false, line("2017 缺少 status")},
            {2025, "{}", false, line("Invalid switch_status!")},
            {2027, "{}", false, line("type is tts_audio error")},
            {2028, "{}", false, line("tailscale_control: authkey is missing or invalid")},
        };
        // clang-format on
    }

    // Delivers each row once with the switch as given; checks whether its
    // handler ran and which gating line it left.
    void deliver_all(bool verification) {
        for (const row_case_t& row : rows()) {
            SCOPED_TRACE("type " + std::to_string(row.type) + (verification ? ", verification on" : ", verification off"));
            sim().pwmWrite(21, 75);
            sim().digitalWrite(23, 0);
            clock_.advance_us(21'000'000);  // past the refresh cooldown
            const int before = row.effect(*this);
            log_limit_flush_all();  // each row its own window: its gating line is written, not counted
            const int unverified = lines("不使用验证");
            const int refused = lines("验证不通过");
            // A switch message it cannot take is the one envelope reported as refused.
            EXPECT_EQ(receive(row.type, row.body), row.type == 2013 ? 1 : 0);
            const bool runs = !(verification && row.gated);
            const int after = runs ? settled(*this, row.effect, before) : row.effect(*this);
            EXPECT_EQ(after > before, runs) << "handler effect";
            EXPECT_EQ(lines("不使用验证") - unverified, !verification && row.gated ? 1 : 0);
            EXPECT_EQ(lines("验证不通过") - refused, verification && row.gated ? 1 : 0);
        }
    }
};

TEST_F(MessageTableRows, EveryTypeReachesItsOwnHandler) {
    testsupport::ScopedEnv windows("FAKE_XDOTOOL_WINDOWS", "4194305");
    deliver_all(false);
    // 2026 (routine parameters) is in the table; it acts only on a routine's own data.
    bool found_2026 = false;
    for (size_t i = 0; i < message_table_size(); ++i) found_2026 = found_2026 || message_table()[i].type == 2026;
    EXPECT_TRUE(found_2026);
    EXPECT_EQ(message_table_size(), rows().size() + 1) << "one row per incoming type";
}

TEST_F(MessageTableRows, OnlyTheDriveAndRefreshTypesNeedAToken) {
    testsupport::ScopedEnv windows("FAKE_XDOTOOL_WINDOWS", "4194305");
    const std::string body = testsupport::switch_body(1);
    ASSERT_EQ(receive(2013, "\"" + body + "\""), 0);
    ASSERT_TRUE(verify_mode_on());
    deliver_all(true);
}

// Manual driving (types 3 and 4) ends a running routine whether or not the
// cloud requires tokens, and whether or not the command itself ran; the
// steering wheel (6) does not.
TEST_F(MessageTableTest, DriveAndPinTypesEndARoutineInBothModes) {
    struct Case {
        bool verification;
        int type;
        bool ends;
    };
    const Case cases[] = {
        {false, 3, true}, {false, 4, true}, {false, 6, false},
        {true, 3, true},  {true, 4, true},  {true, 6, false},
    };
    const std::string body = R"({"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{"pin":23,"val":1}})";
    for (const Case& c : cases) {
        verify_reset();
        verify_set_topic("01010000000001");
        ASSERT_EQ(receive(2013, "\"" + testsupport::switch_body(c.verification ? 1 : 0) + "\""), 0);
        set_self_control_index(1);
        EXPECT_EQ(receive(c.type, body), 0);
        EXPECT_EQ(get_self_control_index(), c.ends ? 0 : 1) << "type " << c.type << " verification " << c.verification;
    }
    set_self_control_index(0);
}

bool s_push_up = false;
int s_soft_refreshes = 0;
bool push_on() { return true; }
bool push_up() { return s_push_up; }
void push_soft_refresh() { ++s_soft_refreshes; }

// With the native push switched on: message 2 (the driver's phone opening
// the video) leaves a running push alone and says why, with the
// verification state; 2012 renews it; either reaches a push between runs
// only as a warning. No browser window is ever looked for.
TEST_F(MessageTableTest, WithTheNativePushOnlyTheCloudsRefreshRenewsARunningPush) {
    browser_native_push_t push;
    push.switched_on = push_on;
    push.running = push_up;
    push.soft_refresh = push_soft_refresh;
    browser_set_native_push(push);
    const std::string token = R"({"token":"abcdefghijkl","token_time":"1700003600"})";
    struct Case {
        bool verification;
        bool up;
        int type;
        std::string body;
        int soft;  // soft refreshes asked for
        const char* line;
    };
    const Case cases[] = {
        {false, true,  2,    "{}",  0, "refresh_cam skipped (webrtcpush): MQTT type2 verify off"},
        {true,  true,  2,    token, 0, "refresh_cam skipped (webrtcpush): MQTT type2 JWT verify ok"},
        {false, true,  2012, "{}",  1, "refresh_cam outcome=PENDING (webrtcpush soft refresh, cooldown=20s)"},
        {true,  true,  2012, "{}",  1, "refresh_cam outcome=PENDING (webrtcpush soft refresh, cooldown=20s)"},
        {false, false, 2,    "{}",  0, "refresh_cam webrtcpush: not running (wait thread_open_browser restart)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.verification ? " verification on" : " verification off") +
                     (c.up ? " push up" : " push down"));
        verify_reset();
        verify_set_topic("01010000000001");
        ASSERT_EQ(receive(2013, "\"" + testsupport::switch_body(c.verification ? 1 : 0) + "\""), 0);
        clock_.advance_us(21'000'000);  // past the refresh cooldown
        s_push_up = c.up;
        s_soft_refreshes = 0;
        const int before = lines(c.line);
        EXPECT_EQ(receive(c.type, c.body), 0);
        EXPECT_EQ(s_soft_refreshes, c.soft);
        EXPECT_EQ(lines(c.line) - before, 1);
    }
    browser_set_native_push(browser_native_push_t{});
    EXPECT_EQ(lines("async submitted"), 0);
}

}  // namespace

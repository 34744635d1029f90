// The native push as the app wires it: with the native_push setting on, the
// App's LAN stream commands (real UDP to the agent) see the C push and leave
// the browser alone, and refresh requests go to the push, which is not
// running here, instead of to browser windows.
#include "app/native_push_wiring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/network_wiring.h"
#include "core/mylog.h"
#include "network/config_agent.h"
#include "network/lan_access.h"
#include "network/lan_client.h"
#include "network/network_hooks.h"
#include "streaming/browser.h"
#include "support/test_support.h"

namespace {

class NativePushWiring : public testing::Test {
protected:
    void start(bool native) {
        Settings s = lan_port_settings();
        s.native_push = native;
        ASSERT_EQ(board_.open(s), 0);
        network_wiring_install_hooks();
        native_push_wire();
        lan_rate_reset();
        ASSERT_EQ(wifi_config_agent_start(), 0);
    }
    void TearDown() override {
        wifi_config_agent_stop();
        network_install_hooks(network_hooks_t{});
        browser_set_native_push(browser_native_push_t{});
        browser_stop();
    }
    std::string log() const { return testsupport::read_file(mylog_file_path()); }
    int fake_calls_of(const std::string& program) const {
        int n = 0;
        for (const auto& call : board_.fake_calls()) n += !call.empty() && call.front() == program ? 1 : 0;
        return n;
    }
    testsupport::LoggedBoardRoot board_;
};

class NativePushWiringTest : public NativePushWiring, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override { start(GetParam()); }
};

TEST_P(NativePushWiringTest, TheLanStreamCommandsSeeTheNativePush) {
    const bool native = GetParam() && VA_NATIVE_PUSH;  // a build without the push never reports it
    struct Case {
        const char* request;
        const char* native_reply;  // with the setting off only the mode is checked
    };
    // clang-format off
    const Case cases[] = {
        {R"({"cmd":"stream_mode_query"})", R"({"cmd":"stream_mode_response","mode":"c_lang"})"},
        {R"({"cmd":"stream_url_query"})",
         R"({"cmd":"stream_url_response","success":false,"running":false,"message":"当前为 C 语言推流，不支持查询推流网址"})"},
        {R"({"cmd":"stream_url_update","url":"https://web.example/?dev="})",
         R"({"cmd":"stream_url_result","success":false,"message":"当前为 C 语言推流，不支持切换网址，请修改设备配置"})"},
        {R"({"cmd":"browser_refresh"})",
         R"({"cmd":"browser_refresh_result","success":false,"message":"刷新失败，C 语言推流未运行"})"},
    };
    // clang-format on
    LanClient app(settings().lan_agent_udp_port);
    for (const Case& c : cases) {
        ASSERT_TRUE(app.ask(c.request)) << c.request;
        if (native) {
            EXPECT_EQ(app.last_text(), c.native_reply) << c.request;
        }
    }
    ASSERT_TRUE(app.ask(R"({"cmd":"stream_mode_query"})"));
    EXPECT_EQ(app.last_text(), native ? R"({"cmd":"stream_mode_response","mode":"c_lang"})"
                                      : R"({"cmd":"stream_mode_response","mode":"webrtc"})");
    if (native) {
        const std::string text = log();
        EXPECT_NE(text.find("推流调试: stream_url_update 拒绝（c_lang 模式）"), std::string::npos);
        EXPECT_NE(text.find("推流调试: stream_url_query 拒绝（c_lang 模式）"), std::string::npos);
        EXPECT_EQ(fake_calls_of("su") + fake_calls_of("chromium-browser") + fake_calls_of("pkill"), 0)
            << "no browser started or stopped beside the push";
    }
}

// A refresh with the setting on reaches the push (between runs here, so
// only its warning) and never the window tool.
TEST_F(NativePushWiring, TheRefreshGoesToThePushWhenItIsOn) {
    if (!VA_NATIVE_PUSH) GTEST_SKIP() << "built without the native push";
    start(true);
    refresh_cam();
    browser_stop();
    EXPECT_NE(log().find("refresh_cam webrtcpush: not running (wait thread_open_browser restart)"), std::string::npos);
    EXPECT_EQ(log().find("refresh_cam outcome=PENDING"), std::string::npos);
    EXPECT_EQ(fake_calls_of("xdotool"), 0);
}

INSTANTIATE_TEST_SUITE_P(NativeSetting, NativePushWiringTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace

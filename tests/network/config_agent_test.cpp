// The LAN agent over real UDP on loopback, with a test App: the command
// table, who gets answers, the flood limit, and a re-created socket that
// keeps what was queued.
#include "network/config_agent.h"

#include <gmock/gmock.h>

#include <mutex>

#include "core/clock.h"
#include "core/mylog.h"
#include "network/lan_access.h"
#include "network/log_transfer.h"
#include "network/lan_client.h"
#include "network/network_fixture.h"
#include "network/network_hooks.h"

namespace {

using testing::HasSubstr;

// The agent reads the board's topic and number through topic_hook and number_hook, so each test
// sets these two before asking and can predict the deviceId and name in the reply.
std::string s_topic;
std::string s_number;
// s_switch_mutex serializes every append to s_switched made inside switch_hook; the tests read the
// vector only after the replies they waited for have arrived.
std::mutex s_switch_mutex;
std::vector<std::string> s_switched;  // addresses the browser was asked to open

std::string topic_hook() { return s_topic; }
std::string number_hook() { return s_number; }
// Code "0101" gets one display name and every other code, "0000" and "0999" included, gets the
// second one; the discover cases use both to check which model prefix ends up in the name.
std::string model_hook(const std::string& code) { return code == "0101" ? "越野车" : "香橙派"; }
bool running_hook() { return true; }
// Always reports the same page and a running browser; the running flag is optional, so it is
// written only when a pointer is given.
int url_info_hook(std::string& url, bool* running) {
    url = "https://web.example/?dev=AB0101XXXX1234";
    if (running != nullptr) *running = true;
    return 0;
}
int switch_hook(const std::string& url, std::string* opened) {
    std::lock_guard<std::mutex> lock(s_switch_mutex);
    s_switched.push_back(url);
    if (opened != nullptr) *opened = url.back() == '=' ? url + "AB0101XXXX1234" : url;
    return 0;
}
std::string page_host_hook() { return "web.example"; }

std::vector<ipv4_subnet_t> ten_only() {
    ipv4_subnet_t s;
    parse_subnet("10.0.0.0/8", s);
    return {s};
}

class ConfigAgentTest : public NetworkTest {
protected:
    // Board settings and hooks are in place and the rate limiter is reset before the agent starts,
    // so the agent answers with this test's hooks and no per-source limit is carried over from an
    // earlier flood.
    void SetUp() override {
        open_board(lan_port_settings());
        s_topic = "AB0101XXXX1234";
        s_number = "AB0101XXXX1234";
        s_switched.clear();
        network_hooks_t h;
        h.number_topic = topic_hook;
        h.device_number = number_hook;
        h.model_display_name = model_hook;
        h.browser_running = running_hook;
        h.browser_url_info = url_info_hook;
        h.browser_switch = switch_hook;
        h.stream_page_host = page_host_hook;
        network_install_hooks(h);
        lan_rate_reset();
        ASSERT_EQ(wifi_config_agent_start(), 0);
    }
    // Stops the agent first, then clears the subnet source and installs an empty hook set, so no
    // later test sees this test's functions.
    void TearDown() override {
        wifi_config_agent_stop();
        lan_set_subnet_source(nullptr);
        network_install_hooks(network_hooks_t{});
    }
    int port() const { return settings().lan_agent_udp_port; }

    // Gives "<missing>" for a null reply or an absent field, so a failed EXPECT shows a readable
    // value instead of dereferencing null.
    static std::string str(const JsonPtr& j, const char* name) {
        const char* v = j ? json_get_string(j.get(), name) : nullptr;
        return v != nullptr ? v : "<missing>";
    }
    // True only when the member exists and is JSON true; a missing member or any other type counts
    // as false.
    static bool flag(const JsonPtr& j, const char* name) { return cJSON_IsTrue(cJSON_GetObjectItem(j.get(), name)); }
};

// In the cases: a topic that is empty or all zeros falls back to the number; the name is the model
// for the code in characters 3 to 6, plus the first two characters, a dash and the last four. An
// all-zero id or one too short gets only the model name.
TEST_F(ConfigAgentTest, DiscoverNamesTheBoardOrFallsBackToTheAllZeroNumber) {
    struct Case {
        std::string topic, number, id, name;
    } cases[] = {
        {"AB0101XXXX1234", "", "AB0101XXXX1234", "越野车AB-1234"},
        {"00000000000000", "CD0101XXXX5678", "CD0101XXXX5678", "越野车CD-5678"},
        {"", "EF0999XXXX0001", "EF0999XXXX0001", "香橙派EF-0001"},
        {"00000000000000", "", "00000000000000", "香橙派"},
        {"", "short", "short", "香橙派"},
    };
    // One client serves all cases; only the hook values change between requests, so each reply
    // reflects the values current at the time of the request.
    LanClient app(port());
    for (const Case& c : cases) {
        s_topic = c.topic;
        s_number = c.number;
        JsonPtr r = app.ask(R"({"cmd":"discover"})");
        ASSERT_TRUE(r) << c.topic;
        // The whole reply text is compared, so field order and the absence of any extra field are
        // checked too.
        EXPECT_EQ(app.last_text(), R"({"cmd":"discover_response","deviceId":")" + c.id + R"(","name":")" + c.name + "\"}");
    }
}

TEST_F(ConfigAgentTest, ConfigSavesConnectsAndAcknowledges) {
    visible = {{"home", 70, "home-secret"}};
    save_state();
    LanClient app(port());
    // A config without an ssid is refused at once with a config_result and no acknowledgement
    // comes first.
    JsonPtr r = app.ask(R"({"cmd":"config","password":"x"})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"config_result","success":false,"message":"缺少有效的 ssid 字段"})");

    // A save is acknowledged before it is done; the outcome arrives later as a second datagram,
    // read by receive below.
    r = app.ask(R"({"cmd":"config","ssid":"office","password":"office-pass","action":"save"})");
    EXPECT_EQ(app.last_text(),
              R"({"cmd":"config_ack","accepted":true,"action":"save","message":"已收到配置，即将保存"})");
    r = app.receive();
    EXPECT_EQ(app.last_text(), R"({"cmd":"config_result","success":true,"message":"WiFi 配置已保存"})");
    EXPECT_EQ(psk_of("office"), "office-pass");

    // The acknowledgement is sent before the outcome is known, so a save that fails is still acked
    // and only the later result reports the failure.
    r = app.ask(R"({"cmd":"config","ssid":"ghost","action":"save"})");
    EXPECT_EQ(str(r, "cmd"), "config_ack");
    r = app.receive();
    EXPECT_EQ(app.last_text(), R"({"cmd":"config_result","success":false,"message":"WiFi 保存失败"})");

    // No action: connect, acknowledged and never followed by a result.
    r = app.ask(R"({"cmd":"config","ssid":"home","password":"home-secret"})");
    EXPECT_EQ(app.last_text(),
              R"({"cmd":"config_ack","accepted":true,"action":"connect","message":"已收到配置，即将切换 WiFi"})");
    // An action the agent does not name is echoed in the ack with the save message.
    r = app.ask(R"({"cmd":"config","ssid":"home","password":"home-secret","action":"other"})");
    EXPECT_EQ(app.last_text(),
              R"({"cmd":"config_ack","accepted":true,"action":"other","message":"已收到配置，即将保存"})");
    // Within half a second neither the connect nor the other action sends a config_result.
    EXPECT_FALSE(app.receive(500)) << app.last_text();
    EXPECT_EQ(active_now(), "home");
}

TEST_F(ConfigAgentTest, ListSwitchAndDelete) {
    // The profile fields after name and password are left empty; the list reply below marks one of
    // the two as protected and the other not.
    profiles = {{"morva", "50937261", 0, "", ""}, {"home", "home-secret", 0, "", ""}};
    visible = {{"home", 70, "home-secret"}};
    save_state();
    LanClient app(port());
    JsonPtr r = app.ask(R"({"cmd":"wifi_list_query"})");
    ASSERT_EQ(str(r, "cmd"), "wifi_list_response");
    EXPECT_THAT(app.last_text(), HasSubstr(R"({"ssid":"home","password":"home-secret","active":false,"protected":false})"));
    EXPECT_THAT(app.last_text(), HasSubstr(R"({"ssid":"morva","password":"50937261","active":false,"protected":true})"));

    // Switching to a name not among the saved profiles fails and names the missing ssid in the
    // message.
    r = app.ask(R"({"cmd":"wifi_switch","ssid":"nowhere"})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"wifi_switch_result","success":false,"message":"未找到已保存的 WiFi：nowhere"})");
    r = app.ask(R"({"cmd":"wifi_switch","ssid":"home"})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"wifi_switch_result","success":true,"message":"WiFi 切换成功，正在连接 home"})");
    r = app.ask(R"({"cmd":"wifi_switch"})");
    EXPECT_EQ(str(r, "message"), "缺少有效的 ssid 字段");

    // A protected profile refuses deletion before any check of whether it is in use.
    r = app.ask(R"({"cmd":"wifi_delete","ssid":"morva"})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"wifi_delete_result","success":false,"message":"受保护的 WiFi 不可删除：morva"})");
    r = app.ask(R"({"cmd":"wifi_delete","ssid":"home"})");  // in use since the switch
    EXPECT_EQ(str(r, "message"), "未找到或正在使用的 WiFi：home");
    // A third profile that is neither protected nor active, saved so the agent sees it, is one
    // that can be deleted.
    profiles.push_back({"old", "old-secret", 0, "", ""});
    save_state();
    r = app.ask(R"({"cmd":"wifi_delete","ssid":"old"})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"wifi_delete_result","success":true,"message":"已删除 WiFi：old"})");
    // Deleting keeps the remaining profiles in their saved order.
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"morva", "home"}));
}

TEST_F(ConfigAgentTest, StreamCommandsOnlyOpenPagesOfTheAllowedHosts) {
    LanClient app(port());
    JsonPtr r = app.ask(R"({"cmd":"stream_mode_query"})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"stream_mode_response","mode":"webrtc"})");
    r = app.ask(R"({"cmd":"stream_url_query"})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"stream_url_response","success":true,"running":true,"url":"https://web.example/?dev=AB0101XXXX1234","message":"当前推流网址"})");

    // Refused: a plain http scheme, another host, the allowed host used as user info, the allowed
    // name as a prefix of another domain, and a file URL.
    const char* refused[] = {"http://web.example/?dev=", "https://evil.example/?dev=", "https://web.example@evil.example/",
                             "https://web.example.evil.example/", "file:///etc/passwd"};
    for (const char* url : refused) {
        r = app.ask(std::string(R"({"cmd":"stream_url_update","url":")") + url + "\"}");
        EXPECT_EQ(app.last_text(), R"({"cmd":"stream_url_result","success":false,"message":"推流网址切换失败"})") << url;
    }
    r = app.ask(R"({"cmd":"stream_url_update"})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"stream_url_result","success":false,"message":"缺少有效的 url 字段"})");
    // The host is matched ignoring case and with a port present; the reply carries the address the
    // switch hook reports as opened.
    r = app.ask(R"({"cmd":"stream_url_update","url":"https://WEB.example:8443/?dev="})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"stream_url_result","success":true,"message":"推流网址已切换","url":"https://WEB.example:8443/?dev=AB0101XXXX1234"})");
    // Only the accepted update reached switch_hook; none of the refused addresses or the
    // missing-url request called it.
    EXPECT_EQ(s_switched, std::vector<std::string>{"https://WEB.example:8443/?dev="});

    // A host list in the settings replaces the cloud page's host.
    Settings s = settings();
    // Once stream_url_hosts is set, the page host from page_host_hook is no longer accepted, and
    // the change applies without restarting the agent.
    s.stream_url_hosts = "cam.example";
    settings_replace(s);
    r = app.ask(R"({"cmd":"stream_url_update","url":"https://web.example/?dev="})");
    EXPECT_FALSE(flag(r, "success"));
    r = app.ask(R"({"cmd":"stream_url_update","url":"https://cam.example/x"})");
    EXPECT_TRUE(flag(r, "success"));
}

// Per-case switches for the native push mode and the browser state, read by the hooks below while
// the agent answers.
bool s_native = false;
bool s_browser_up = true;
bool native_hook() { return s_native; }
bool browser_up_hook() { return s_browser_up; }
int browser_state_hook(std::string& url, bool* running) {
    url = s_browser_up ? "https://web.example/?dev=AB0101XXXX1234" : "";
    if (running != nullptr) *running = s_browser_up;
    return 0;
}

// The three stream commands in both modes and with the browser up or not:
// one exact reply each; the native push neither reports nor changes a page.
TEST_F(ConfigAgentTest, StreamDebugRepliesForEachModeAndBrowserState) {
    // Starts from the hooks installed in SetUp and overrides only mode and browser state, so
    // switch_hook still records every switch.
    network_hooks_t h = network_hooks();
    h.native_push = native_hook;
    h.browser_running = browser_up_hook;
    h.browser_url_info = browser_state_hook;
    network_install_hooks(h);
    struct Case {
        bool native;
        bool browser_up;
        const char* request;
        const char* reply;
    };
    // clang-format off
    const Case cases[] = {
        {false, true,  R"({"cmd":"stream_mode_query"})", R"({"cmd":"stream_mode_response","mode":"webrtc"})"},
        {true,  true,  R"({"cmd":"stream_mode_query"})", R"({"cmd":"stream_mode_response","mode":"c_lang"})"},
        {false, true,  R"({"cmd":"stream_url_query"})",
         R"({"cmd":"stream_url_response","success":true,"running":true,"url":"https://web.example/?dev=AB0101XXXX1234","message":"当前推流网址"})"},
        {false, false, R"({"cmd":"stream_url_query"})",
         R"({"cmd":"stream_url_response","success":true,"running":false,"url":"","message":"浏览器未启动"})"},
        {true,  true,  R"({"cmd":"stream_url_query"})",
         R"({"cmd":"stream_url_response","success":false,"running":false,"message":"当前为 C 语言推流，不支持查询推流网址"})"},
        {true,  true,  R"({"cmd":"stream_url_update","url":"https://web.example/?dev="})",
         R"({"cmd":"stream_url_result","success":false,"message":"当前为 C 语言推流，不支持切换网址，请修改设备配置"})"},
        {false, true,  R"({"cmd":"stream_url_update","url":""})",
         R"({"cmd":"stream_url_result","success":false,"message":"缺少有效的 url 字段"})"},
        {false, false, R"({"cmd":"stream_url_update","url":"https://web.example/p"})",
         R"({"cmd":"stream_url_result","success":true,"message":"推流网址已切换","url":"https://web.example/p"})"},
    };
    // clang-format on
    LanClient app(port());
    for (const Case& c : cases) {
        s_native = c.native;
        s_browser_up = c.browser_up;
        ASSERT_TRUE(app.ask(c.request)) << c.request;
        EXPECT_EQ(app.last_text(), c.reply) << c.native << " " << c.request;
    }
    // Of all the cases only the last, in browser mode with a non-empty url, reached the switch
    // hook.
    EXPECT_EQ(s_switched, std::vector<std::string>{"https://web.example/p"}) << "only the browser mode switches";
    // These globals outlive the test, so they are put back to the values the other hooks assume.
    s_native = false;
    s_browser_up = true;
}

// s_browser_steps records, in call order, each refresh and the begin and end of each switch, so
// one vector checks both which calls happened and their order.
std::vector<std::string> s_browser_steps;  // refresh, begin and end of a switch, in order
void refresh_hook() { s_browser_steps.push_back("refresh"); }
void begin_switch_hook() { s_browser_steps.push_back("begin"); }
void end_switch_hook() { s_browser_steps.push_back("end"); }
// Records the switch with its address and reports that same address as opened.
int step_switch_hook(const std::string& url, std::string* opened) {
    s_browser_steps.push_back("switch " + url);
    if (opened != nullptr) *opened = url;
    return 0;
}

// With a browser showing its page: a refresh is asked for, and a reopen
// switches to the same page inside a switch that is ended afterwards, so
// the supervisor may relaunch again; a second reopen does the same.
TEST_F(ConfigAgentTest, BrowserRefreshAndReopenOfARunningBrowser) {
    network_hooks_t h = network_hooks();
    h.browser_refresh = refresh_hook;
    h.browser_begin_switch = begin_switch_hook;
    h.browser_end_switch = end_switch_hook;
    h.browser_switch = step_switch_hook;
    network_install_hooks(h);
    s_browser_steps.clear();
    LanClient app(port());
    app.ask(R"({"cmd":"browser_refresh"})");
    EXPECT_EQ(app.last_text(), R"({"cmd":"browser_refresh_result","success":true,"message":"浏览器已刷新"})");
    const std::string page = "switch https://web.example/?dev=AB0101XXXX1234";
    // Two rounds show that each reopen starts and ends its own switch rather than leaving one
    // open.
    for (int round = 0; round < 2; ++round) {
        // The reopen request gets a 5000 ms wait for its reply instead of the default.
        app.ask(R"({"cmd":"browser_reopen"})", 5000);
        EXPECT_EQ(app.last_text(), R"({"cmd":"browser_reopen_result","success":true,"message":"浏览器已重新打开"})");
    }
    // Each reopen switches to the page url_info_hook reports, between a begin and an end.
    EXPECT_EQ(s_browser_steps, (std::vector<std::string>{"refresh", "begin", page, "end", "begin", page, "end"}));
}

bool s_push_up = false;
bool push_up_hook() { return s_push_up; }

// With the native push switched on there is no browser beside it: the LAN
// refresh goes to the push (through the same refresh request) when its run
// is up, whatever a stray browser is doing, and fails when it is between runs.
TEST_F(ConfigAgentTest, BrowserRefreshReachesTheNativePush) {
    // Both the push and the browser state are hooked, so each case can set them apart from the
    // mode.
    network_hooks_t h = network_hooks();
    h.native_push = native_hook;
    h.native_push_running = push_up_hook;
    h.browser_running = browser_up_hook;
    h.browser_refresh = refresh_hook;
    network_install_hooks(h);
    struct Case {
        bool native, push_up, browser_up;
        const char* reply;
        int refreshes;  // refresh requests so far
    };
    // clang-format off
    const Case cases[] = {
        {true,  true,  false, R"({"cmd":"browser_refresh_result","success":true,"message":"推流已刷新"})", 1},
        {true,  true,  true,  R"({"cmd":"browser_refresh_result","success":true,"message":"推流已刷新"})", 2},
        {true,  false, true,  R"({"cmd":"browser_refresh_result","success":false,"message":"刷新失败，C 语言推流未运行"})", 2},
        {false, true,  false, R"({"cmd":"browser_refresh_result","success":false,"message":"刷新失败，浏览器未运行"})", 2},
        {false, false, true,  R"({"cmd":"browser_refresh_result","success":true,"message":"浏览器已刷新"})", 3},
    };
    // clang-format on
    s_browser_steps.clear();
    LanClient app(port());
    for (const Case& c : cases) {
        s_native = c.native;
        s_push_up = c.push_up;
        s_browser_up = c.browser_up;
        ASSERT_TRUE(app.ask(R"({"cmd":"browser_refresh"})"));
        EXPECT_EQ(app.last_text(), c.reply) << c.native << c.push_up << c.browser_up;
        EXPECT_EQ(s_browser_steps.size(), static_cast<size_t>(c.refreshes)) << c.native << c.push_up << c.browser_up;
    }
    // Restores the globals for the tests that follow, which rely on browser mode with a running
    // browser.
    s_native = false;
    s_push_up = false;
    s_browser_up = true;
}

TEST_F(ConfigAgentTest, SourcesOutsideTheAllowedSubnetsGetNothing) {
    lan_set_subnet_source(ten_only);
    LanClient app(port());
    // A source outside the allowed subnets gets no reply at all, not an error, so the ask times
    // out.
    EXPECT_FALSE(app.ask(R"({"cmd":"discover"})", 500));
    Settings s = settings();
    // Adding loopback in the settings lets the same client through without restarting the agent;
    // the space after the comma is accepted.
    s.lan_allowed_subnets = "192.168.7.0/24, 127.0.0.0/8";
    settings_replace(s);
    EXPECT_TRUE(app.ask(R"({"cmd":"discover"})"));
}

TEST_F(ConfigAgentTest, AFloodIsRateLimitedPerSource) {
    ManualClock clock;  // time stands still: no tokens come back during the flood
    ScopedClock use(clock);
    LanClient app(port());
    // Sends three times the burst without waiting, so every request arrives while the bucket is
    // being drained.
    for (int i = 0; i < 3 * kLanBurst; ++i) app.send_raw(R"({"cmd":"discover"})");
    int answers = 0;
    while (app.receive(500)) ++answers;
    // Exactly kLanBurst requests are answered; the rest are dropped without any reply.
    EXPECT_EQ(answers, kLanBurst);
    clock.advance_us(1000000);  // a second refills kLanRefillPerS requests
    // One answer is enough to show the source is served again after the clock moves on.
    EXPECT_TRUE(app.ask(R"({"cmd":"discover"})"));
}

// "JSON 解析失败" is for text that does not parse; valid JSON that is no
// request is an unknown command. The start-up lines name the model.
TEST_F(ConfigAgentTest, OnlyUnparsableTextIsLoggedAsAParseFailureAndTheTypeLineNamesTheModel) {
    // Reads the whole log file on each call, so it sees every line written so far.
    const auto log_has = [](const std::string& text) {
        return testsupport::count_of(testsupport::read_file(mylog_file_path()), text) > 0;
    };
    const char* parse_failure = "WiFi配置助手: JSON 解析失败";
    LanClient app(port());
    // Each of these is valid JSON but not a request: no cmd, a cmd that is not a string, an array,
    // a number and null.
    for (const char* text : {R"({"nocmd":1})", R"({"cmd":5})", R"(["cmd","discover"])", "17", "null"})
        app.send_raw(text);
    ASSERT_TRUE(app.ask(R"({"cmd":"discover"})"));  // everything before it was handled
    EXPECT_FALSE(log_has(parse_failure));
    // Text cut off inside the object does not parse, so only this one logs the parse failure.
    app.send_raw("{\"cmd\":");
    ASSERT_TRUE(app.ask(R"({"cmd":"discover"})"));
    EXPECT_TRUE(log_has(parse_failure));
    // The model line comes from model_hook with the code in the board number.
    EXPECT_TRUE(log_has("  类型:     越野车 (编码 0101)"));
}

// A CR/LF inside a name from the App is logged escaped: it never starts a
// line of its own, so no log line can be forged.
TEST_F(ConfigAgentTest, ALineBreakInAnSsidNeverStartsALogLine) {
    LanClient app(port());
    for (const char* cmd : {"wifi_delete", "wifi_switch", "config"}) {
        // The ssid carries a CR/LF followed by text shaped like a log line, sent with each command
        // that takes an ssid.
        const std::string request = std::string(R"({"cmd":")") + cmd +
                                    R"(","ssid":"cafe\r\n2026-01-01 00:00:00 [ERROR] forged","action":"save"})";
        ASSERT_TRUE(app.ask(request)) << cmd;
    }
    // A reply to a later discover shows the three requests before it were handled, so their log
    // lines are written.
    ASSERT_TRUE(app.ask(R"({"cmd":"discover"})"));
    const std::string log = testsupport::read_file(mylog_file_path());
    EXPECT_EQ(testsupport::count_of(log, "\n2026-01-01 00:00:00 [ERROR] forged"), 0);
    EXPECT_EQ(testsupport::count_of(log, "cafe\r"), 0);
    // The name shows up with its CR and LF written as backslash escapes at least twice, so a raw
    // break is never written.
    EXPECT_GE(testsupport::count_of(log, "SSID=cafe\\r\\n2026-01-01 00:00:00 [ERROR] forged"), 2);
}

TEST_F(ConfigAgentTest, UnparsableAndUnknownRequestsAreDropped) {
    LanClient app(port());
    app.send_raw("not json");
    app.send_raw(R"({"nocmd":1})");
    app.send_raw(R"({"cmd":5})");
    app.send_raw(R"(["cmd","discover"])");
    app.send_raw(R"({"cmd":"Discover"})");
    // The padding pushes the text past the cut, so the remaining text is no longer valid JSON and
    // gets no reply.
    app.send_raw(R"({"cmd":"discover","pad":")" + std::string(3000, 'x') + "\"}");  // cut at 2047 bytes
    JsonPtr r = app.ask(R"({"cmd":"discover"})");
    EXPECT_EQ(str(r, "cmd"), "discover_response");
    // The only reply was the one to the last discover; none of the dropped requests got one.
    EXPECT_FALSE(app.receive(300));
}

TEST_F(ConfigAgentTest, ARecreatedSocketKeepsWhatWasQueued) {
    LanClient app(port());
    for (int round = 0; round < 3; ++round) {
        // Five requests are queued before the socket is rebound, and must all be answered after
        // it.
        for (int i = 0; i < 5; ++i) app.send_raw(R"({"cmd":"stream_mode_query"})");
        ASSERT_EQ(wifi_config_agent_rebind_socket(), 0);
        int answers = 0;
        while (app.receive(500)) ++answers;
        // Three rounds show that the answers per rebind stay at five and no request is lost or
        // answered twice.
        EXPECT_EQ(answers, 5) << round;
    }
}

TEST_F(ConfigAgentTest, AnActiveFirewallIsOpenedOnlyForTheAllowedSubnetsAndTheLogRequester) {
    // The agent from SetUp is stopped so it can be started again with the firewall reported
    // active.
    wifi_config_agent_stop();
    // ScopedEnv sets the variable only for this test and removes it afterwards.
    testsupport::ScopedEnv active("FAKE_UFW_ACTIVE", "1");
    lan_set_subnet_source(ten_only);
    Settings s = settings();
    s.lan_allowed_subnets = "127.0.0.0/8";  // the test App's own subnet: needs no rule
    settings_replace(s);
    // The firewall calls are recorded in this file, one rule per line, so the rules can be
    // compared as text.
    const std::string rules = scratch("calls.log.ufw");
    ASSERT_EQ(wifi_config_agent_start(), 0);
    const std::string udp = std::to_string(port()) + "/udp ALLOW 10.0.0.0/8\n";
    EXPECT_EQ(testsupport::read_file(rules), udp);
    wifi_config_agent_stop();
    ASSERT_EQ(wifi_config_agent_start(), 0);  // already open: not added twice
    EXPECT_EQ(testsupport::read_file(rules), udp);

    // A log file is written into the log directory so the fetch below has something to send.
    testsupport::write_file(mylog_directory() + "/log_2020-01-01.log", "x");
    LanClient app(port());
    JsonPtr r = app.ask(R"({"cmd":"log_fetch","password":"wolk482"})");
    ASSERT_EQ(str(r, "cmd"), "log_fetch_ready");
    // The TCP rule opens the transfer port only to the address of the App that asked, not to a
    // subnet.
    const std::string tcp = std::to_string(settings().log_transfer_tcp_port) + "/tcp ALLOW 127.0.0.1\n";
    EXPECT_EQ(testsupport::read_file(rules), udp + tcp);
    log_transfer_stop();  // nobody connects: the rule goes with the transfer
    EXPECT_EQ(testsupport::read_file(rules), udp);
}

TEST(LanRequest, ParsedOnlyAsAnObjectWithAStringCmd) {
    // The length is passed explicitly, so the parse reads only the given bytes of the buffer.
    EXPECT_TRUE(lan_request_parse(R"({"cmd":"x"})", 11));
    EXPECT_FALSE(lan_request_parse(R"({"cmd":1})", 9));
    EXPECT_FALSE(lan_request_parse("[]", 2));
    // A null buffer with length zero is simply not a request.
    EXPECT_FALSE(lan_request_parse(nullptr, 0));
    const std::string longer = R"({"cmd":"x","p":")" + std::string(2100, 'a') + "\"}";
    EXPECT_FALSE(lan_request_parse(longer.data(), longer.size()));  // cut at 2047 bytes: no longer JSON
}

TEST(LanSubnets, ParsingAndMembership) {
    ipv4_subnet_t s;
    ASSERT_TRUE(parse_subnet("192.168.1.77/24", s));
    EXPECT_EQ(s.text(), "192.168.1.0/24");
    EXPECT_TRUE(s.contains(0xC0A801FE));
    EXPECT_FALSE(s.contains(0xC0A802FE));
    // A bare address without a prefix gets /32.
    ASSERT_TRUE(parse_subnet("10.1.2.3", s));
    EXPECT_EQ(s.text(), "10.1.2.3/32");
    // A /0 subnet contains every address.
    ASSERT_TRUE(parse_subnet("0.0.0.0/0", s));
    EXPECT_TRUE(s.contains(0x01020304));
    // Rejected: empty text, a prefix above 32, three octets, a name, an empty or negative prefix,
    // and an IPv6 address.
    for (const char* bad : {"", "10.0.0.0/33", "10.0.0/8", "host/8", "10.0.0.0/", "10.0.0.0/-1", "::1/128"})
        EXPECT_FALSE(parse_subnet(bad, s)) << bad;
    std::vector<std::string> bad;
    // The list keeps its valid entries, skips the empty one between two commas, and reports each
    // invalid entry exactly as written, spaces included.
    EXPECT_EQ(parse_subnet_list("10.0.0.0/8, junk ,,172.16.0.0/12", &bad).size(), 2u);
    EXPECT_EQ(bad, std::vector<std::string>{" junk "});
}

}  // namespace

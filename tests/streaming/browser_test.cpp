// The browser page's rules that need no real browser: which addresses may be
// opened, how the browser is recognised in /proc, the refresh through the
// window tool (a fake xdotool) with its 20 s cooldown, and the launch
// failures with their back-off (no browser program on PATH). The real
// browser on a virtual display is exercised in tests/scenario.
#include "streaming/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "streaming/browser_internal.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Call = std::vector<std::string>;

// A manual clock whose sleeps can be held: a thread that sleeps while the
// gate is closed stays in that sleep until release(), so a test can look at
// what others see while that thread is in the middle of its work.
class GateClock final : public Clock {
public:
    int64_t monotonic_us() override { return inner_.monotonic_us(); }
    int64_t wall_ms() override { return inner_.wall_ms(); }
    void sleep_us(int64_t duration_us) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++sleepers_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !held_; });
        }
        inner_.sleep_us(duration_us);
    }
    void advance_us(int64_t us) { inner_.advance_us(us); }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    bool wait_for_sleeper() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return sleepers_ > 0; });
    }

private:
    ManualClock inner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    int sleepers_ = 0;
};

TEST(BrowserUrl, OnlyPlainHttpAddressesAreOpened) {
    struct Case {
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"https://web.example/?dev=", true},
        {"http://10.0.0.2:8080/p?a=1&b=2;c", true},  // & and ; reach the browser unchanged
        {"-", false},
        {"--renderer-cmd-prefix=/bin/sh", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://upper.example/", false},
        {"https://a.example/ --gpu-launcher=x", false},
        {"https://a.example/\n", false},
        {"", false},
        {"https://a.example/" + std::string(493, 'x'), true},  // 511 bytes
        {"https://a.example/" + std::string(494, 'x'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(browser_url_acceptable(c.url), c.ok) << c.url;
}

TEST(BrowserUrl, HostListRestrictsWhenSet) {
    Settings s;
    s.stream_url_hosts = "web.example, cam.example";
    settings_replace(s);
    EXPECT_TRUE(browser_url_acceptable("https://cam.example/?dev="));
    EXPECT_TRUE(browser_url_acceptable("https://web.example:8443/x"));
    EXPECT_FALSE(browser_url_acceptable("https://evil.example/?dev="));
    EXPECT_FALSE(browser_url_acceptable("https://web.example@evil.example/"));
    EXPECT_FALSE(browser_url_acceptable("https://web.example.evil.example/"));
    settings_replace(Settings{});
}

TEST(BrowserRecognition, MainProcessWithPageCounts) {
    struct Case {
        const char* cmdline;
        bool main;
        const char* url;
    };
    const Case cases[] = {
        {"chromium-browser --use-fake-ui-for-media-stream -- https://p.example/?dev=1 ", true, "https://p.example/?dev=1"},
        {"chromium-browser --type=renderer --use-fake-ui-for-media-stream", false, ""},
        {"chromium-browser http://p.example/x", true, "http://p.example/x"},
        {"chromium-browser --no-sandbox", false, ""},
        {"chromium-browser --use-fake-ui-for-media-stream", true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(browser_cmdline_is_main(c.cmdline), c.main) << c.cmdline;
        EXPECT_EQ(browser_cmdline_url(c.cmdline), c.url) << c.cmdline;
    }
}

TEST(BrowserRecognition, ScansNumericEntriesOfProc) {
    testsupport::TempDir proc;
    const std::string nul(1, '\0');
    testsupport::write_file(proc / "42/cmdline", "chromium-browser" + nul + "--use-fake-ui-for-media-stream" + nul);
    testsupport::write_file(proc / "43/cmdline", "bash" + nul + "other" + nul);
    testsupport::write_file(proc / "44/cmdline", "");  // a zombie
    testsupport::write_file(proc / "0/cmdline", "chromium-browser" + nul);
    testsupport::write_file(proc / "self/cmdline", "chromium-browser" + nul);
    EXPECT_THAT(browser_chromium_cmdlines(proc.path()),
                ElementsAre("chromium-browser --use-fake-ui-for-media-stream "));
}

class BrowserRefreshTest : public testing::Test {
protected:
    void SetUp() override {
        Settings s;
        s.display = ":77";
        s.xauthority = "/home/desk/.Xauthority";
        ASSERT_EQ(board_.open(s), 0);
        offset_ = testsupport::read_file(mylog_file_path()).size();
        calls_before_ = board_.fake_calls().size();
    }
    void TearDown() override { browser_stop(); }
    std::vector<Call> xdotool_calls() const {
        const std::vector<Call> all = board_.fake_calls();
        std::vector<Call> out;
        for (size_t i = calls_before_; i < all.size(); ++i)
            if (all[i].front() == "xdotool") out.push_back(all[i]);
        return out;
    }
    std::string log() const { return testsupport::read_file(mylog_file_path()).substr(offset_); }
    testsupport::LoggedBoardRoot board_;
    size_t offset_ = 0;
    size_t calls_before_ = 0;
};

TEST_F(BrowserRefreshTest, OneRefreshPerTwentySeconds) {
    testsupport::ScopedEnv windows("FAKE_XDOTOOL_WINDOWS", "4194305");
    ManualClock clock;
    ScopedClock use(clock);
    refresh_cam();
    clock.advance_us(5'000'000);
    refresh_cam();  // dropped silently
    clock.advance_us(16'000'000);
    refresh_cam();  // 21 s after the first
    browser_stop();  // runs what was queued
    EXPECT_EQ(testsupport::count_of(log(), "refresh_cam outcome=PENDING (async submitted, mqtt thread not blocked, "
                                           "cooldown=20s)"),
              2);
    EXPECT_EQ(testsupport::count_of(log(), "refresh_cam outcome=OK windows=1"), 2);
    EXPECT_THAT(xdotool_calls(), ElementsAre(ElementsAre("xdotool", "search", "--class", "chromium-browser"),
                                             ElementsAre("xdotool", "windowactivate", "4194305", "key", "Ctrl+r"),
                                             ElementsAre("xdotool", "search", "--class", "chromium-browser"),
                                             ElementsAre("xdotool", "windowactivate", "4194305", "key", "Ctrl+r")));
    // The window tool got the desktop; the agent's own environment is untouched.
    EXPECT_THAT(testsupport::read_lines(board_.scratch() / "calls.log.env"), testing::Each(":77 /home/desk/.Xauthority"));
    EXPECT_EQ(std::getenv("XAUTHORITY"), nullptr);
}

TEST_F(BrowserRefreshTest, OutcomesAndWindowIdsThatAreNotNumbers) {
    struct Case {
        const char* windows;
        const char* fail_ids;
        const char* line;
    };
    const Case cases[] = {
        {"", "", "refresh_cam outcome=FAIL reason=no_chromium_window total_fail=1 enter=1"},
        {"11\n12", "12", "refresh_cam outcome=FAIL reason=partial success=1 fail=1 total_fail=2 enter=2"},
        {"11\n$(reboot)\n-h\n13", "", "refresh_cam outcome=OK windows=2 enter=3"},
        {"12", "12", "refresh_cam outcome=FAIL reason=no_chromium_window total_fail=3 enter=4"},
    };
    ManualClock clock;
    ScopedClock use(clock);
    for (const Case& c : cases) {
        testsupport::ScopedEnv windows("FAKE_XDOTOOL_WINDOWS", c.windows);
        testsupport::ScopedEnv fail("FAKE_XDOTOOL_FAIL_IDS", c.fail_ids);
        refresh_cam();
        clock.advance_us(21'000'000);
        // Wait for the task: a refresh is one at a time, queued behind the last.
        for (int i = 0; i < 500 && log().find(c.line) == std::string::npos; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_THAT(log(), HasSubstr(c.line)) << c.windows;
    }
    EXPECT_THAT(log(), HasSubstr("refresh_cam window command fail, window id:12"));
    for (const Call& call : xdotool_calls())
        if (call[1] == "windowactivate") {
            EXPECT_THAT(call[2], testing::MatchesRegex("[0-9]+"));
        }
}

// No browser program: every automatic launch fails, sets the 5 s back-off
// and logs the streak, at error level on every tenth; the warnings between
// are counted within their minute (core/log_limit.h) and summed up after it.
TEST_F(BrowserRefreshTest, FailedLaunchesBackOffAndReportTheStreak) {
    testsupport::TempDir empty;
    testsupport::ScopedEnv path("PATH", empty.path().c_str());
    ManualClock clock;
    ScopedClock use(clock);
    browser_configure("https://page.example/?dev=", "12010100000001");
    for (int attempt = 1; attempt <= 11; ++attempt) {
        ASSERT_TRUE(browser_auto_restart_allowed()) << attempt;
        EXPECT_EQ(opencamsh(), -1);
        EXPECT_FALSE(browser_auto_restart_allowed());
        clock.advance_us(4'900'000);
        EXPECT_FALSE(browser_auto_restart_allowed());
        clock.advance_us(100'000);
    }
    EXPECT_THAT(log(), HasSubstr("browser_launch_chromium: https://page.example/?dev=12010100000001"));
    EXPECT_THAT(log(), HasSubstr("browser_launch_chromium failed ret=-1"));
    EXPECT_THAT(log(), HasSubstr("[WARN] chromium start fail, continuous fail:1, enter count:1\n"));
    EXPECT_THAT(log(), HasSubstr("[ERROR] chromium start fail, continuous fail:10, enter count:10\n"));
    EXPECT_THAT(log(), Not(HasSubstr("continuous fail:9, enter count:9\n")));
    log_limit_flush_all();  // what the log's close writes
    EXPECT_THAT(log(), HasSubstr("[WARN] chromium start fail, continuous fail:11, enter count:11 (repeated 9 times with "
                                 "other values in the last 55 s)\n"));
    // A switch in progress suppresses automatic launches altogether.
    browser_begin_external_switch();
    EXPECT_FALSE(browser_auto_restart_allowed());
    EXPECT_EQ(opencamsh(), -1);
    browser_end_external_switch();
    EXPECT_TRUE(browser_auto_restart_allowed());
}

bool s_native_on = false;
bool s_native_up = false;
int s_soft_refreshes = 0;
bool native_on_hook() { return s_native_on; }
bool native_up_hook() { return s_native_up; }
void soft_refresh_hook() { ++s_soft_refreshes; }

// With the native push switched on a refresh renews the push and never
// looks for windows. A push between runs is only warned about and takes no
// cooldown, so the request right after its restart is taken; the taken one
// holds off the next for 20 s like a page refresh; with the switch off
// again the windows are refreshed.
TEST_F(BrowserRefreshTest, WithTheNativePushOnTheRefreshRenewsThePush) {
    testsupport::ScopedEnv windows("FAKE_XDOTOOL_WINDOWS", "4194305");
    ManualClock clock;
    ScopedClock use(clock);
    browser_native_push_t push;
    push.switched_on = native_on_hook;
    push.running = native_up_hook;
    push.soft_refresh = soft_refresh_hook;
    browser_set_native_push(push);
    s_soft_refreshes = 0;
    const struct {
        bool on, up;
        int64_t after_us;  // since the step before
        int soft;          // soft refreshes so far
        int warnings;      // "not running" lines so far
        int push_pending;  // "webrtcpush soft refresh" outcomes so far
        int page_pending;  // page refreshes queued so far
    } steps[] = {
        {true,  false, 0,          0, 1, 0, 0},
        {true,  true,  0,          1, 1, 1, 0},
        {true,  true,  5'000'000,  1, 1, 1, 0},
        {true,  true,  16'000'000, 2, 1, 2, 0},
        {false, true,  21'000'000, 2, 1, 2, 1},
    };
    for (const auto& step : steps) {
        s_native_on = step.on;
        s_native_up = step.up;
        clock.advance_us(step.after_us);
        EXPECT_EQ(browser_native_push_running(), step.on && step.up);
        refresh_cam();
        const std::string text = log();
        EXPECT_EQ(s_soft_refreshes, step.soft) << step.after_us;
        EXPECT_EQ(testsupport::count_of(text, "[WARN] refresh_cam webrtcpush: not running (wait thread_open_browser restart)"),
                  step.warnings);
        EXPECT_EQ(testsupport::count_of(text, "refresh_cam outcome=PENDING (webrtcpush soft refresh, cooldown=20s)"),
                  step.push_pending);
        EXPECT_EQ(testsupport::count_of(text, "refresh_cam outcome=PENDING (async submitted"), step.page_pending);
    }
    browser_set_native_push(browser_native_push_t{});
    browser_stop();  // runs what was queued
    EXPECT_THAT(xdotool_calls(), ElementsAre(ElementsAre("xdotool", "search", "--class", "chromium-browser"),
                                             ElementsAre("xdotool", "windowactivate", "4194305", "key", "Ctrl+r")));
    EXPECT_FALSE(browser_native_push_running()) << "no push installed";
}

// The cooldown is 20 s to the microsecond: a request just before its end is
// dropped, one at its end is taken, and the next cooldown runs from that one.
TEST_F(BrowserRefreshTest, TheCooldownEndsTwentySecondsAfterTheTakenRequest) {
    testsupport::ScopedEnv windows("FAKE_XDOTOOL_WINDOWS", "4194305");
    ManualClock clock;
    ScopedClock use(clock);
    const struct {
        int64_t after_us;  // since the request before
        int taken;         // requests taken so far
    } steps[] = {{0, 1}, {19'999'999, 1}, {1, 2}, {19'999'999, 2}, {1, 3}};
    for (const auto& step : steps) {
        clock.advance_us(step.after_us);
        refresh_cam();
        EXPECT_EQ(testsupport::count_of(log(), "refresh_cam outcome=PENDING"), step.taken) << step.after_us;
    }
    browser_stop();
}

// While a page switch stops the old browser and waits for it to go, the
// supervisor must not start a browser of its own; once the switch is over
// (here it fails: there is no browser program) the usual back-off applies
// and the next automatic launch opens the switched page.
TEST_F(BrowserRefreshTest, ASwitchInProgressHoldsTheSupervisorBack) {
    testsupport::TempDir empty;
    testsupport::ScopedEnv path("PATH", empty.path().c_str());
    GateClock clock;
    ScopedClock use(clock);
    browser_configure("https://page.example/?dev=", "12010100000001");
    clock.hold();
    int rc = 0;
    std::thread switcher([&rc] { rc = browser_switch_stream_url("https://other.example/?dev="); });
    ASSERT_TRUE(clock.wait_for_sleeper()) << "the switch waits before its launch";
    EXPECT_FALSE(browser_auto_restart_allowed());
    EXPECT_EQ(opencamsh(), -1);
    EXPECT_EQ(testsupport::count_of(log(), "browser_launch_chromium: https://"), 0) << "the supervisor launched nothing";
    clock.release();
    switcher.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(testsupport::count_of(log(), "browser_launch_chromium: https://other.example/?dev=12010100000001"), 1);
    EXPECT_FALSE(browser_auto_restart_allowed()) << "a failed switch backs off";
    clock.advance_us(5'000'000);
    ASSERT_TRUE(browser_auto_restart_allowed()) << "the switch is over";
    EXPECT_EQ(opencamsh(), -1);
    EXPECT_EQ(testsupport::count_of(log(), "browser_launch_chromium: https://other.example/?dev=12010100000001"), 2);
}

// An old browser that will not go: three polite stops, then nine forced
// ones, each with both patterns, before the switch gives up waiting and
// launches anyway. (The fake pkill signals nothing.)
TEST_F(BrowserRefreshTest, AnOldBrowserGetsThreePoliteStopsThenNineForcedOnes) {
    Settings s = settings();
    s.desktop_user = "";  // the agent's own browsers only: no second user to reach
    settings_replace(s);
    // The stand-in's name is set in a script: a bash -c line holding it
    // would itself look like a browser until the exec.
    const auto script = board_.scratch() / "stand-in.sh";
    testsupport::write_file(script, "exec -a 'chromium-browser --use-fake-ui-for-media-stream https://old.example/' sleep 60\n");
    testsupport::BackgroundProcess old({"bash", script}, board_.scratch() / "old-browser.log");
    // A real process: up to 5 s of real time (a count of sleeps can end early under emulation).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!is_browser_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(is_browser_running());
    ManualClock clock;
    ScopedClock use(clock);
    EXPECT_EQ(browser_switch_stream_url("https://new.example/p"), -1) << "no browser program to launch";
    std::vector<Call> expected;
    for (int attempt = 1; attempt <= 12; ++attempt) {
        const std::string signal = attempt <= 3 ? "-TERM" : "-9";
        expected.push_back({"pkill", signal, "-f", "chromium-browser --use-fake-ui"});
        expected.push_back({"pkill", signal, "-f", "chromium-browser.*http"});
    }
    std::vector<Call> stops;
    const std::vector<Call> all = board_.fake_calls();
    for (size_t i = calls_before_; i < all.size(); ++i)
        if (all[i].front() == "pkill") stops.push_back(all[i]);
    EXPECT_EQ(stops, expected);
    EXPECT_THAT(log(), HasSubstr("browser_switch_stream_url: old chromium may still be exiting, continue launch"));
    EXPECT_THAT(log(), HasSubstr("browser_launch_chromium: https://new.example/p"));
}

TEST_F(BrowserRefreshTest, SwitchRefusesAddressesThatAreNotPages) {
    for (const char* url : {"-", "--no-sandbox", "file:///etc/shadow", "chrome://settings", ""}) {
        EXPECT_EQ(browser_switch_stream_url(url), -1) << url;
    }
    EXPECT_EQ(testsupport::count_of(log(), "browser_switch_stream_url: invalid url"), 5);
    EXPECT_EQ(testsupport::count_of(log(), "kill old chromium"), 0);
    EXPECT_TRUE(browser_auto_restart_allowed());
}

}  // namespace

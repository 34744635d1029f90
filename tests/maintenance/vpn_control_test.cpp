// Message 2028: the VPN client (fake tailscale, systemctl and apt-get that
// record their argv) is brought up with the key in a private file and taken
// down with "stop"; the key is never on a command line or in the log.
#include "maintenance/vpn_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using Call = std::vector<std::string>;

// A key with a space and a quote: it must reach the client unchanged.
constexpr const char* kKey = "tskey-auth-kT3st 'CNTRL";

class VpnControlTest : public testing::Test {
protected:
    // Offsets are taken after the board opens, so log() and calls() cover only this test's own
    // lines and programs.
    void SetUp() override {
        ASSERT_EQ(board_.open(), 0);
        offset_ = testsupport::read_file(mylog_file_path()).size();
        calls_before_ = board_.fake_calls().size();
    }
    // Uses the default timeouts unless a test passes shorter ones, as the time-out case does.
    int send(const std::string& body_json, const vpn_timeouts_t& timeouts = {}) {
        JsonPtr body = json_parse(body_json);
        return tailscale_control(body.get(), timeouts);
    }
    int send_key(const vpn_timeouts_t& timeouts = {}) {
        // Builds the body with cJSON rather than from JSON text, so the space and quote in kKey
        // need no escaping.
        JsonPtr body(cJSON_CreateObject());
        cJSON_AddStringToObject(body.get(), "authkey", kKey);
        return tailscale_control(body.get(), timeouts);
    }
    std::vector<Call> calls() const {
        const std::vector<Call> all = board_.fake_calls();
        return std::vector<Call>(all.begin() + static_cast<long>(calls_before_), all.end());
    }
    std::string log() const { return testsupport::read_file(mylog_file_path()).substr(offset_); }
    // Checks a distinctive part of the key against the log and against every argument of every
    // recorded program; the first argument names the program in a failure message.
    void expect_key_hidden() const {
        EXPECT_THAT(log(), Not(HasSubstr("kT3st")));
        for (const Call& c : calls())
            for (const std::string& arg : c) EXPECT_THAT(arg, Not(HasSubstr("kT3st"))) << c.front();
    }
    testsupport::LoggedBoardRoot board_;
    size_t offset_ = 0;
    size_t calls_before_ = 0;
};

TEST_F(VpnControlTest, UpPassesTheKeyThroughAPrivateFile) {
    EXPECT_EQ(send_key(), 0);
    const std::vector<Call> c = calls();
    // Two programs run: the service is started first, then the client is brought up with five
    // arguments.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_THAT(c[0], ElementsAre("systemctl", "start", "tailscaled"));
    ASSERT_EQ(c[1].size(), 5u);
    EXPECT_EQ(c[1][1], "up");
    EXPECT_THAT(c[1][2], StartsWith("--auth-key=file:"));
    EXPECT_EQ(c[1][3], "--hostname");
    EXPECT_EQ(c[1][4], "orangepi-01");
    // The client saw a 0600 file holding the key and its line end; it is gone now.
    EXPECT_THAT(log(), HasSubstr("tailscale up output: key-file-mode 600 key-bytes " +
                                 std::to_string(std::string(kKey).size() + 1)));
    // The path after the "file:" prefix no longer exists once the call returns.
    EXPECT_NE(::access(c[1][2].substr(std::string("--auth-key=file:").size()).c_str(), F_OK), 0);
    // The fake client echoes the key back in an error line; that output reaches the log with the
    // key masked.
    EXPECT_THAT(log(), HasSubstr("tailscale up output: backend error: invalid key \"[redacted]\" not valid"));
    EXPECT_THAT(log(), HasSubstr("tailscale_control: Tailscale started successfully"));
    expect_key_hidden();
}

// Two ways to get -5: a nonzero exit of "tailscale up" and a client that outlives the up timeout.
TEST_F(VpnControlTest, UpFailureAndTimeOutGiveMinusFive) {
    {
        // Scoped to the block, so the exit status is cleared before the time-out case.
        testsupport::ScopedEnv status("FAKE_TAILSCALE_STATUS", "1");
        EXPECT_EQ(send_key(), -5);
        EXPECT_THAT(log(), HasSubstr("[WARN] tailscale_control: Failed to start Tailscale, ret=1"));
    }
    // The fake sleeps 20 s against a 300 ms timeout; returning within 10 s shows the client was
    // stopped rather than waited for.
    testsupport::ScopedEnv sleep("FAKE_TAILSCALE_SLEEP", "20");
    vpn_timeouts_t short_wait;
    short_wait.up = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_key(short_wait), -5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_THAT(log(), HasSubstr("tailscale_control: tailscale up timed out, stopped"));
    expect_key_hidden();
}

TEST_F(VpnControlTest, StopRunsDownAndReportsItsStatus) {
    // The key "stop" takes the client down: "tailscale down" runs and the service is not started.
    EXPECT_EQ(send(R"({"authkey":"stop"})"), 0);
    EXPECT_THAT(calls(), ElementsAre(ElementsAre("tailscale", "down")));
    EXPECT_THAT(log(), HasSubstr("tailscale_control: Tailscale stopped successfully"));
    testsupport::ScopedEnv status("FAKE_TAILSCALE_STATUS", "2");
    // A nonzero exit from "tailscale down" gives -3 and a warning with that status.
    EXPECT_EQ(send(R"({"authkey":"stop"})"), -3);
    EXPECT_THAT(log(), HasSubstr("[WARN] tailscale_control: Failed to stop Tailscale, ret=2"));
}

TEST_F(VpnControlTest, MissingClientIsInstalledThenTheServiceDisabled) {
    // The test needs the client to be absent; a real one on this machine would make it present.
    if (::access("/usr/bin/tailscale", F_OK) == 0) GTEST_SKIP() << "this machine has a real client";
    // A PATH with the fakes but without the client.
    testsupport::TempDir bin;
    // Only these fakes are linked, with no tailscale fake among them, so the client cannot be
    // found on PATH.
    for (const char* fake : {"apt-get", "systemctl", "sudo", "fake_common.sh"})
        ASSERT_EQ(::symlink((std::string(VA_FAKES_DIR) + "/" + fake).c_str(), (bin / fake).c_str()), 0);
    testsupport::ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
    // The fake apt reports success but leaves no client, so the install, disable and start steps
    // all run and the start then fails with -5.
    EXPECT_EQ(send_key(), -5);  // installed by the fake apt, which leaves no client behind
    EXPECT_THAT(calls(), ElementsAre(ElementsAre("apt-get", "update"), ElementsAre("apt-get", "install", "-y", "tailscale"),
                                     ElementsAre("systemctl", "disable", "tailscaled"),
                                     ElementsAre("systemctl", "start", "tailscaled")));
    EXPECT_THAT(log(), HasSubstr("tailscale_control: Tailscale not found. Installing..."));
    EXPECT_THAT(log(), HasSubstr("[ERROR] tailscale_control: Failed to execute start command"));

    // A failed install gives -4; ret=100 is the fake apt's exit status, and nothing after the
    // install runs.
    testsupport::ScopedEnv fail("FAKE_APT_FAIL", "tailscale");
    EXPECT_EQ(send_key(), -4);
    EXPECT_THAT(log(), HasSubstr("[WARN] tailscale_control: Failed to install Tailscale, ret=100"));
    expect_key_hidden();
}

TEST_F(VpnControlTest, MalformedOrRefusedRequestsRunNothing) {
    struct Case {
        const char* body;  // null = no body
        int result;
        const char* line;
    };
    // A null body gives -1, and a missing, non-string or empty authkey gives -2.
    const Case cases[] = {
        {nullptr, -1, "tailscale_control: body is NULL"},
        {R"({})", -2, "tailscale_control: authkey is missing or invalid"},
        {R"({"authkey":7})", -2, "tailscale_control: authkey is missing or invalid"},
        {R"({"authkey":""})", -2, "tailscale_control: authkey is missing or invalid"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.body != nullptr ? send(c.body) : tailscale_control(nullptr), c.result) << c.body;
        EXPECT_THAT(log(), HasSubstr(c.line));
    }
    // With remote control switched off, even "stop" is refused with -6, and this test runs no
    // program at all.
    Settings s = settings();
    s.vpn_control_enabled = false;
    settings_replace(s);
    EXPECT_EQ(send(R"({"authkey":"stop"})"), -6);
    EXPECT_THAT(log(), HasSubstr("tailscale_control: refused, remote VPN control is off"));
    EXPECT_TRUE(calls().empty());
}

// The handler of the message table: the brokers' copies of one request run
// once, on the worker thread, and the same request after the window runs again.
TEST_F(VpnControlTest, TheSameRequestWithinTenSecondsRunsOnce) {
    // The clock moves only through advance_us, so the 10 s window is tested without waiting.
    ManualClock clock;
    ScopedClock use(clock);
    JsonPtr body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "authkey", kKey);
    // Counts the "tailscale up" runs among the recorded programs.
    const auto ups = [this] {
        size_t n = 0;
        for (const Call& c : calls()) n += c.size() > 1 && c[0] == "tailscale" && c[1] == "up";
        return n;
    };
    const char* const kSkipped = "tailscale_control: same request again within 10 s";
    struct Step {
        int64_t at_s;  // since the first request
        size_t ups;    // "tailscale up" runs so far
        bool skipped;  // this one is logged as a copy
    };
    // At 0 s the request runs; at 9 s it is inside the 10 s window and skipped; at 11 s it runs
    // again, for 2 runs in all.
    const Step steps[] = {{0, 1, false}, {9, 1, true}, {11, 2, false}};
    int64_t now_s = 0;
    for (const Step& step : steps) {
        // Advances by the gap in microseconds, e.g. from 9 s to 11 s by 2,000,000.
        clock.advance_us((step.at_s - now_s) * 1000000);
        now_s = step.at_s;
        // The log only grows, so a skip is detected as a rise in the count of skip lines.
        const int skips = testsupport::count_of(log(), kSkipped);
        message_2028_vpn(body.get());
        EXPECT_EQ(testsupport::count_of(log(), kSkipped) > skips, step.skipped) << "at " << step.at_s << " s";
        // The handler hands the work to the worker thread, so the run is awaited for up to 10 s.
        EXPECT_TRUE(testsupport::wait_until([&] { return ups() >= step.ups; }, std::chrono::seconds(10)))
            << "at " << step.at_s << " s";
    }
    // Stops the worker before the final count is taken.
    vpn_control_stop();
    EXPECT_EQ(ups(), 2u);
    expect_key_hidden();
}

// A broker's thread hands the request over and returns while the client runs.
TEST_F(VpnControlTest, TheHandlerDoesNotWaitForTheClient) {
    // The fake client sleeps 3 s, yet the handler must return within 1 s.
    testsupport::ScopedEnv sleep("FAKE_TAILSCALE_SLEEP", "3");
    const auto start = std::chrono::steady_clock::now();
    JsonPtr body = json_parse(R"({"authkey":"stop"})");
    message_2028_vpn(body.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    vpn_control_stop();
}

TEST(VpnRedact, MasksKeysAndTheSecret) {
    // With an empty secret only the text after each "tskey-" is masked; here both keys are masked.
    EXPECT_EQ(vpn_redact("a tskey-abc123 b tskey-x", ""), "a tskey-[redacted] b tskey-[redacted]");
    // Each occurrence of the secret is masked.
    EXPECT_EQ(vpn_redact("got s3cr3t twice s3cr3t", "s3cr3t"), "got [redacted] twice [redacted]");
    // A line with no key and no occurrence of the secret comes back unchanged.
    EXPECT_EQ(vpn_redact("plain line", "k"), "plain line");
}

}  // namespace

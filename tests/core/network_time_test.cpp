// The synchronisation query and the bounded wait for network time, run in
// simulated time against the fake timedatectl and chronyc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/mylog.h"
#include "support/test_support.h"

namespace {

using Argv = std::vector<std::string>;

// Each check of network time issues this query, so counting it counts checks: one before any wait
// and one after each one-second sleep.
const Argv kShow{"timedatectl", "show", "-p", "NTPSynchronized", "--value"};
// Forces chrony to step the clock; the tests expect it at most once per wait, and none when the
// wait ends before it falls due.
const Argv kMakestep{"chronyc", "-a", "makestep"};
constexpr int64_t kSecondUs = 1000000;

// A wait that does not end at once writes this line first and then exactly one of the three lines
// below, so each test compares standard error with the two joined.
const char* const kWaitLine = "[INFO] 日志初始化前等待网络时间同步，最多15秒...\n";
const char* const kSyncedLine = "[INFO] 网络时间已同步，开始创建日志文件。\n";
const char* const kJumpLine = "[INFO] 检测到系统时间已由网络校正，开始创建日志文件。\n";
const char* const kTimeoutLine = "[WARN] 网络时间同步等待超时，将使用当前系统时间创建日志。\n";

// Simulated time that runs a scripted event right after the n-th sleep, the
// way the time daemon acts while the agent waits.
class ScriptedClock final : public Clock {
public:
    // at_sleep counts sleeps from 1; the event gets the inner ManualClock so it can move wall
    // time, and an empty event is skipped.
    ScriptedClock(int at_sleep, std::function<void(ManualClock&)> event)
        : at_sleep_(at_sleep), event_(std::move(event)) {}
    int64_t monotonic_us() override { return inner_.monotonic_us(); }
    int64_t wall_ms() override { return inner_.wall_ms(); }
    void sleep_us(int64_t duration_us) override {
        inner_.sleep_us(duration_us);
        // The event runs after the sleep has already advanced time, so the check that follows that
        // sleep is the first to see it; at_sleep 5 means five seconds slept before the change.
        if (++sleeps_ == at_sleep_ && event_) event_(inner_);
    }
    int64_t slept_us() { return inner_.slept_us(); }

private:
    ManualClock inner_;
    int sleeps_ = 0;
    int at_sleep_;
    std::function<void(ManualClock&)> event_;
};

class NetworkTimeTest : public testing::Test {
protected:
    // Counts only calls whose whole argument list equals argv, as recorded by the fake programs.
    long count_calls(const Argv& argv) const {
        const auto calls = fakes_.calls();
        return std::count(calls.begin(), calls.end(), argv);
    }

    testsupport::TempDir tmp_;
    testsupport::FakePrograms fakes_{tmp_ / "calls.log"};
    // By default the fake timedatectl answers "no", so every test goes through the wait unless it
    // overrides this.
    testsupport::ScopedEnv ntp_{"FAKE_NTP_SYNC", "no"};
};

TEST_F(NetworkTimeTest, SynchronisedOnlyWhenTheFirstLineIsExactlyYes) {
    const struct {
        const char* answer;
        int expected;
    } cases[] = {{"yes", 1}, {"yes\r", 1}, {"no", 0}, {"", 0}, {"yes ", 0}, {"Yes", 0}, {"yesyes", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        testsupport::ScopedEnv answer("FAKE_NTP_SYNC", c.answer);
        EXPECT_EQ(network_time_is_synchronized(), c.expected);
    }
    EXPECT_EQ(count_calls(kShow), 7);
}

TEST_F(NetworkTimeTest, MissingTimedatectlMeansNotSynchronised) {
    testsupport::TempDir empty;
    // With PATH naming an empty folder, timedatectl cannot be run at all, and that reads as 0.
    testsupport::ScopedEnv path("PATH", empty.path().c_str());
    EXPECT_EQ(network_time_is_synchronized(), 0);
}

TEST_F(NetworkTimeTest, AlreadySynchronisedDoesNotWait) {
    testsupport::ScopedEnv answer("FAKE_NTP_SYNC", "yes");
    ManualClock clock;
    ScopedClock scoped(clock);
    testing::internal::CaptureStderr();
    mylog_wait_for_network_time();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Synchronised at the first query means no sleep, no line on standard error and exactly one
    // call.
    EXPECT_EQ(clock.slept_us(), 0);
    EXPECT_EQ(fakes_.calls(), std::vector<Argv>{kShow});
}

TEST_F(NetworkTimeTest, AsksForNetworkTimeThenGivesUpAfterFifteenChecks) {
    ManualClock clock;
    ScopedClock scoped(clock);
    testing::internal::CaptureStderr();
    mylog_wait_for_network_time();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, std::string(kWaitLine) + kTimeoutLine);
    EXPECT_EQ(clock.slept_us(), 15 * kSecondUs);
    // Fifteen one-second sleeps with a check after each, plus the check before the first sleep,
    // gives 16 queries.
    EXPECT_EQ(count_calls(kShow), 1 + 15);
    EXPECT_EQ(count_calls(kMakestep), 1);
    const auto calls = fakes_.calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[1], (Argv{"timedatectl", "set-ntp", "true"}));
    EXPECT_EQ(calls[2], (Argv{"chronyc", "-a", "online"}));
    EXPECT_EQ(calls[3], (Argv{"chronyc", "-a", "burst 4/4"}));
    // The step is forced after the second failed check, before the third.
    const auto makestep = std::find(calls.begin(), calls.end(), kMakestep) - calls.begin();
    // The three queries are the one before waiting and the ones after the first two sleeps.
    EXPECT_EQ(std::count(calls.begin(), calls.begin() + makestep, kShow), 3);
}

TEST_F(NetworkTimeTest, EndsEarlyWhenTheClockIsSetOrSynchronised) {
    const struct {
        const char* name;
        int at_sleep;
        std::function<void(ManualClock&)> event;
        const char* end_line;
        int64_t slept_s;
        long makesteps;
    } cases[] = {
        {"clock set forward", 1, [](ManualClock& c) { c.jump_wall_ms(3600 * 1000); }, kJumpLine, 1, 0},
        {"clock set back", 1, [](ManualClock& c) { c.jump_wall_ms(-3600 * 1000); }, kJumpLine, 1, 0},
        {"clock set later", 5, [](ManualClock& c) { c.jump_wall_ms(6000); }, kJumpLine, 5, 1},
        {"synchronised later", 4, [](ManualClock&) { setenv("FAKE_NTP_SYNC", "yes", 1); }, kSyncedLine, 4, 1},
        // Within 5 s of the time slept is ordinary drift, not a setting.
        {"small drift", 1, [](ManualClock& c) { c.jump_wall_ms(4000); }, kTimeoutLine, 15, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedEnv answer("FAKE_NTP_SYNC", "no");
        // Clearing the call log lets each case count its own calls from zero.
        std::remove(fakes_.log_path().c_str());
        ScriptedClock clock(c.at_sleep, c.event);
        ScopedClock scoped(clock);
        testing::internal::CaptureStderr();
        mylog_wait_for_network_time();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(err, std::string(kWaitLine) + c.end_line);
        EXPECT_EQ(clock.slept_us(), c.slept_s * kSecondUs);
        // One query before waiting plus one per second slept; for example, a change seen after the
        // fourth sleep gives 5 queries.
        EXPECT_EQ(count_calls(kShow), 1 + c.slept_s);
        EXPECT_EQ(count_calls(kMakestep), c.makesteps);
    }
}

}  // namespace

// What start-up's waits tell the service manager: a line at once when the
// wait changes or needs more time, otherwise only as often as the time
// granted requires, and never so late that the time granted has run out.
#include "core/service_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"

namespace {

struct Sent {
    int64_t at_ms;
    std::string text;
    int64_t extend_ms;
};

std::vector<Sent> g_sent;
ManualClock* g_clock = nullptr;

void record(const char* text, int64_t extend_ms) {
    g_sent.push_back({g_clock->monotonic_us() / 1000, text, extend_ms});
}

class ServiceStatusTest : public testing::Test {
protected:
    void SetUp() override {
        g_sent.clear();
        g_clock = &clock_;
        service_status_install(record);
    }
    void TearDown() override { service_status_install(nullptr); }
    void advance_ms(int64_t ms) { clock_.advance_us(ms * 1000); }
    int64_t now_ms() { return clock_.monotonic_us() / 1000; }

    ManualClock clock_;
    ScopedClock scoped_{clock_};
};

TEST_F(ServiceStatusTest, AOneSecondLoopSendsSeldomAndTheTimeGrantedNeverRunsOut) {
    const int64_t start_ms = now_ms();
    constexpr int kTurns = 600;  // ten minutes of a wait that turns every second
    for (int i = 0; i < kTurns; ++i) {
        service_status_waiting("waiting for the device number file /x", 1000);
        advance_ms(1000);
    }
    ASSERT_EQ(g_sent.size(), 60u) << "one line every 10 s, not one a second";
    for (size_t i = 0; i < g_sent.size(); ++i) {
        EXPECT_EQ(g_sent[i].extend_ms, kServiceStatusMinExtend_ms);
        if (i > 0) {
            EXPECT_LT(g_sent[i].at_ms - g_sent[i - 1].at_ms, g_sent[i - 1].extend_ms) << "line " << i;
        }
    }
    EXPECT_EQ(g_sent.front().at_ms, start_ms);
    EXPECT_GT(g_sent.back().at_ms + g_sent.back().extend_ms, now_ms() + 1000) << "covers the next turn";
}

TEST_F(ServiceStatusTest, ANewWaitALongerPromiseOrAStepIsSentAtOnce) {
    const int64_t t0 = now_ms();
    struct Call {
        int64_t at_ms;        // since t0
        const char* step;     // a start-up step (nullptr: a wait)
        const char* text;
        int64_t promise_ms;   // of a wait; a step's budget
        int64_t sent_extend;  // -1: nothing sent
    };
    const Call calls[] = {
        {0, nullptr, "a", 1000, 30000},
        {5000, nullptr, "a", 1000, -1},                    // a third of 30 s not yet used
        {6000, nullptr, "b", 1000, 30000},                 // another wait
        {7000, nullptr, "b", 600000, 1800000},             // an install: three times its limit
        {8000, nullptr, "b", 1000, -1},                    // within the longer grant
        {7000 + 599999, nullptr, "b", 1000, -1},
        {7000 + 600000, nullptr, "b", 1000, 30000},        // the long grant a third used up
        {7000 + 600001, "start-up: mqtt_video", "", 120000, 120000},
        {7000 + 600002, nullptr, "b", 1000, 30000},        // after a step, a wait speaks again
    };
    for (const Call& c : calls) {
        advance_ms(t0 + c.at_ms - now_ms());
        const size_t before = g_sent.size();
        if (c.step != nullptr) {
            service_status_step(c.step, c.promise_ms);
        } else {
            service_status_waiting(c.text, c.promise_ms);
        }
        SCOPED_TRACE(testing::Message() << "call at +" << c.at_ms << " ms");
        if (c.sent_extend < 0) {
            EXPECT_EQ(g_sent.size(), before);
            continue;
        }
        ASSERT_EQ(g_sent.size(), before + 1);
        EXPECT_EQ(g_sent.back().text, c.step != nullptr ? c.step : c.text);
        EXPECT_EQ(g_sent.back().extend_ms, c.sent_extend);
    }
}

}  // namespace

// The 5 ms counters, read against a manual clock.
#include "core/time_base.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace {

class TimeBase : public ::testing::Test {
protected:
    void SetUp() override { time_base_start(); }
    void advance_ms(int64_t ms) { clock_.advance_us(ms * 1000); }
    ManualClock clock_;
    ScopedClock scoped_{clock_};
};

}  // namespace

// Each counter moves one per whole 5 ms from where it was last set.
TEST_F(TimeBase, CountsWholeTicksFromTheLastSet) {
    EXPECT_EQ(time_base_verify_count(), kVerifyCountStart);
    EXPECT_EQ(time_base_delay_back_count(), 0);
    advance_ms(4);
    EXPECT_EQ(time_base_delay_back_count(), 0);
    advance_ms(1);
    EXPECT_EQ(time_base_delay_back_count(), 1);
    EXPECT_EQ(time_base_verify_count(), kVerifyCountStart + 1);
    advance_ms(96);  // 101 ms in all
    EXPECT_EQ(time_base_delay_back_count(), 20);
    time_base_verify_set(0);
    advance_ms(50);
    EXPECT_EQ(time_base_verify_count(), 10);
    EXPECT_EQ(time_base_delay_back_count(), 30);
}

// The counters are held at their ceilings however long nothing resets them.
TEST_F(TimeBase, CountersAreHeldAtTheirCeilings) {
    struct Case {
        int64_t after_ms;
        int verify;
        int delay;
    };
    const Case cases[] = {
        {24'995, 10'999, 4'999},
        {25'000, 11'000, 5'000},
        {70'000, 20'000, 5'000},
        {3'600'000, 20'000, 5'000},
    };
    int64_t elapsed_ms = 0;
    for (const Case& c : cases) {
        advance_ms(c.after_ms - elapsed_ms);
        elapsed_ms = c.after_ms;
        EXPECT_EQ(time_base_verify_count(), c.verify) << c.after_ms;
        EXPECT_EQ(time_base_delay_back_count(), c.delay) << c.after_ms;
    }
    time_base_verify_set(12'001);
    EXPECT_EQ(time_base_verify_count(), 12'001);
}

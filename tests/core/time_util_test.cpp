// Time helpers: the delays go through the clock seam and ignore non-positive
// durations; the wall-clock reading matches the system clock.
#include "core/time_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "core/clock.h"

namespace {

// One delay call per case; expected_us is what the manual clock must record as slept and as
// monotonic advance, so every zero or negative amount expects 0.
struct DelayCase {
    const char* label;
    void (*delay)(int64_t);
    int64_t amount;
    int64_t expected_us;
};

class DelayTest : public ::testing::TestWithParam<DelayCase> {};

}  // namespace

// Both the slept total and the monotonic reading are checked, so a delay that sleeps through the
// seam without moving the monotonic clock, or the reverse, fails.
TEST_P(DelayTest, AdvancesTheClockByTheDuration) {
    const DelayCase& c = GetParam();
    ManualClock clock;
    ScopedClock scoped(clock);
    const int64_t mono_before = clock.monotonic_us();
    c.delay(c.amount);
    EXPECT_EQ(clock.slept_us(), c.expected_us);
    EXPECT_EQ(clock.monotonic_us() - mono_before, c.expected_us);
}

// The lambda names each instance after its label; s_large asks for 5000 s, 5,000,000,000 µs,
// beyond a 32-bit int, so the conversion must stay in 64 bits.
INSTANTIATE_TEST_SUITE_P(Units, DelayTest,
                         ::testing::Values(DelayCase{"ms", &delay_ms, 250, 250000},
                                           DelayCase{"s", &delay_s, 3, 3000000},
                                           DelayCase{"us", &delay_us, 7, 7},
                                           DelayCase{"s_large", &delay_s, 5000, 5000000000LL},
                                           DelayCase{"ms_zero", &delay_ms, 0, 0},
                                           DelayCase{"ms_negative", &delay_ms, -5, 0},
                                           DelayCase{"s_negative", &delay_s, -1, 0},
                                           DelayCase{"us_negative", &delay_us, -100, 0}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) { return info.param.label; });

// The manual clock starts its wall reading at the given milliseconds; jumping 5000 ms takes
// 1234567890123 to 1234567895123.
TEST(CurrentTimeMillis, ReadsTheInstalledClock) {
    ManualClock clock(1234567890123);
    ScopedClock scoped(clock);
    EXPECT_EQ(get_current_time_millis(), 1234567890123);
    clock.jump_wall_ms(5000);
    EXPECT_EQ(get_current_time_millis(), 1234567895123);
}

// No clock is installed here, so the default seam is read and compared by absolute difference
// against the system clock.
TEST(CurrentTimeMillis, AgreesWithTheSystemClockWithinASecond) {
    const int64_t system_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    const int64_t ours_ms = get_current_time_millis();
    EXPECT_LT(ours_ms - system_ms >= 0 ? ours_ms - system_ms : system_ms - ours_ms, 1000);
}

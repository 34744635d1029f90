// The MJPEG path's latency ring and perf line, and the rate limit of the
// slow-decode warning on a manual clock.
#if VA_NATIVE_PUSH
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/mylog.h"
#include "streaming/push/mjpeg_timing.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;

class MjpegTimingTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(board_.open(), 0); }
    std::string log() const { return testsupport::read_file(mylog_file_path()); }
    int perf_lines() const { return testsupport::count_of(log(), "mpp_h264_source: perf avg/max"); }

    // One frame through the ring: captured at t, decoded for decode_us,
    // converted in 1 ms, pushed, entering the encoder 1 ms later (unless
    // `entered` is false) and out `out_after_us` after capture.
    bool frame(uint64_t pts, int64_t t, uint32_t decode_us, int64_t out_after_us, bool entered = true) {
        const int64_t push = t + decode_us + 1000;
        timing_.frame_pushed(pts, t, push, decode_us, 1000);
        if (entered) timing_.encoder_entered(pts, push + 1000);
        return timing_.frame_encoded(pts, t + out_after_us);
    }

    testsupport::LoggedBoardRoot board_;
    MjpegTiming timing_;
};

TEST_F(MjpegTimingTest, PerfLineAfterExactly120FramesThenCountersStartAgain) {
    const int64_t t0 = 10000000;
    for (uint64_t n = 0; n < 119; ++n) {
        // Frame 50 is the slow one: decode 12 ms, out 45 ms after capture.
        const bool slow = n == 50;
        ASSERT_TRUE(frame(n, t0 + int64_t(n) * 41666, slow ? 12000 : 8000, slow ? 45000 : 30000));
    }
    EXPECT_EQ(perf_lines(), 0) << "not at 119";
    ASSERT_TRUE(frame(119, t0 + 119 * 41666, 8000, 30000));
    EXPECT_EQ(perf_lines(), 1);
    // Encode = out - encoder entry: 20 ms, 31 ms for the slow frame; averages round down.
    EXPECT_THAT(log(), HasSubstr("mpp_h264_source: perf avg/max jpeg_decode=8/12 ms i420_nv12=1/1 ms "
                                 "mpp_encode=20/31 ms total=30/45 ms"));

    // The next 120 start from zero. Without an encoder-entry time the
    // encode time is counted from the push: 30 - 9 = 21 ms.
    for (uint64_t n = 120; n < 240; ++n) ASSERT_TRUE(frame(n, t0 + int64_t(n) * 41666, 8000, 30000, false));
    EXPECT_EQ(perf_lines(), 2);
    EXPECT_THAT(log(), HasSubstr("jpeg_decode=8/8 ms i420_nv12=1/1 ms mpp_encode=21/21 ms total=30/30 ms"));
}

TEST_F(MjpegTimingTest, TimestampsNotInTheRingAreSkipped) {
    for (uint64_t n = 0; n < 119; ++n) ASSERT_TRUE(frame(n, 1000000, 8000, 30000));
    // An encoded unit whose frame the ring never saw, and one already closed.
    EXPECT_FALSE(timing_.frame_encoded(999999, 2000000));
    EXPECT_FALSE(timing_.frame_encoded(5, 2000000));
    EXPECT_EQ(perf_lines(), 0) << "misses are not counted as frames";

    // The ring keeps the last 32 pushes: the 33rd back is overwritten.
    for (uint64_t n = 1000; n < 1033; ++n) timing_.frame_pushed(n, 1000000, 1001000, 8000, 1000);
    EXPECT_FALSE(timing_.frame_encoded(1000, 2000000));
    EXPECT_EQ(perf_lines(), 0);
    EXPECT_TRUE(timing_.frame_encoded(1001, 1030000));
    EXPECT_EQ(perf_lines(), 1);
}

TEST_F(MjpegTimingTest, TimesNotInThePastCountAsZero) {
    // Out "before" capture (a clock the entries do not share) counts 0, not a wrapped value.
    for (uint64_t n = 0; n < 120; ++n) {
        timing_.frame_pushed(n, 5000000, 5000000, 8000, 1000);
        ASSERT_TRUE(timing_.frame_encoded(n, 4000000));
    }
    EXPECT_THAT(log(), HasSubstr("mpp_encode=0/0 ms total=0/0 ms"));
}

TEST_F(MjpegTimingTest, SlowDecodeWarningAtMostEveryFiveSeconds) {
    ManualClock clock;
    ScopedClock scoped(clock);
    SlowDecodeReport slow;
    struct Step {
        int64_t at_us;  // since the start
        uint32_t decode_us;
        const char* warning;  // nullptr: none
    };
    const Step steps[] = {
        {0, 20000, "count=1 last=20000 us max=20000 us"},
        {1000000, 40000, nullptr},         // 1 s later: counted, not reported
        {2000000, 10000, nullptr},         // fast: not counted
        {3000000, 15000, nullptr},         // exactly 15 ms is not slow
        {5000000, 18000, nullptr},         // exactly 5 s after the report: still limited
        {5000001, 17000, "count=3 last=17000 us max=40000 us"},
        {6000000, 16000, nullptr},         // counters were reset by the report
        {10000002, 16500, "count=2 last=16500 us max=16500 us"},
    };
    const int64_t start = clock.monotonic_us();
    int warnings = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_us);
        clock.advance_us(start + s.at_us - clock.monotonic_us());
        const size_t before = log().size();
        EXPECT_EQ(slow.note(s.decode_us), s.warning != nullptr);
        const std::string added = log().substr(before);
        if (s.warning != nullptr) {
            ++warnings;
            EXPECT_THAT(added, HasSubstr(std::string("mpp_h264_source: JPEG decode slow ") + s.warning +
                                         " (>15ms, rate-limited 5s)"));
        } else {
            EXPECT_THAT(added, Not(HasSubstr("JPEG decode slow")));
        }
    }
    EXPECT_EQ(testsupport::count_of(log(), "JPEG decode slow"), warnings);
}

}  // namespace
#endif

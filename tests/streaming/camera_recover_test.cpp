// The camera source when its camera is gone: a sink at end-of-stream
// answers a pull at once, so the pull must wait between tries (else it spins
// a core), and failed recoveries back off instead of running on every pull.
#if VA_NATIVE_PUSH
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/clock.h"
#include "core/mylog.h"
#include "streaming/push/camera_source.h"
#include "streaming/push/recover_backoff.h"
#include "support/test_support.h"

namespace {

// Simulated time in which every clock read costs 10 us, as a turn of a busy
// loop costs real time: a loop that waits lets time pass through its waits
// and reads the clock a few times per wait; a loop that spins reads it on
// every turn, so its reads per simulated second are its turns.
class CostlyReadClock final : public Clock {
public:
    int64_t monotonic_us() override {
        ++reads;
        return now_us += kReadCostUs;
    }
    int64_t wall_ms() override { return 1700000000000 + now_us / 1000; }
    void sleep_us(int64_t duration_us) override { now_us += duration_us; }

    static constexpr int64_t kReadCostUs = 10;
    std::atomic<int64_t> now_us{1000000};
    std::atomic<int64_t> reads{0};
};

TEST(CameraRecover, PullsOfAnEndedCameraWaitInsteadOfSpinning) {
    testsupport::LoggedBoardRoot board;
    ASSERT_EQ(board.open(), 0);
    std::string error;
    std::unique_ptr<CameraSource> source = CameraSource::start("ended-test", error);
    ASSERT_NE(source, nullptr) << error << "\n" << testsupport::read_file(mylog_file_path());
    // Real time: take the frames there are until the stream has ended.
    h264_frame_t frame;
    const int64_t give_up = clock_get().monotonic_us() + 60000000;
    while (source->pull(false, frame, 500) == 1) ASSERT_LT(clock_get().monotonic_us(), give_up);

    CostlyReadClock clock;
    {
        ScopedClock scoped(clock);
        const int64_t start = clock.now_us;
        const int64_t reads_before = clock.reads;
        while (clock.now_us - start < 3000000) EXPECT_EQ(source->pull(false, frame, 141), 0);
        const double seconds = static_cast<double>(clock.now_us - start) / 1e6;
        // Waiting 20 ms at a time takes a few hundred reads a second; a
        // spinning pull takes one read per turn, 100000 a second.
        EXPECT_LT(static_cast<double>(clock.reads - reads_before) / seconds, 2000.0)
            << "clock reads (pull turns) per simulated second";
    }
    source.reset();
}

TEST(CameraRecover, FailuresDoubleThePauseUpToTheCapAndASuccessClearsIt) {
    RecoverBackoff backoff(1000, 8000);
    EXPECT_TRUE(backoff.due(0)) << "the first attempt runs at once";
    struct Step {
        int64_t now;
        bool succeeded;
        int64_t pause;      // after the step
        int64_t not_before; // the next attempt's time
    } steps[] = {
        {100, false, 1000, 1100},  {1100, false, 2000, 3100},   {3100, false, 4000, 7100},
        {7100, false, 8000, 15100}, {15100, false, 8000, 23100}, {23100, true, 0, 23100},
        {23100, false, 1000, 24100},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        ASSERT_TRUE(backoff.due(s.now));
        if (s.succeeded) {
            backoff.succeeded();
        } else {
            backoff.failed(s.now);
        }
        EXPECT_EQ(backoff.pause_us(), s.pause);
        EXPECT_EQ(backoff.due(s.not_before - 1), s.succeeded);
        EXPECT_TRUE(backoff.due(s.not_before));
    }
}

}  // namespace
#endif

// A pool task: one start out of many callers, a close that wakes and joins
// the job and lets it start again, a start from the job itself during the
// close that does not wait, wake-ups that end a wait early, and deadlines
// waited through the clock seam.
#include "core/pool_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace {

constexpr int64_t kFarUs = 3600LL * 1000000;

std::atomic<int> s_runs{0};
std::atomic<int> s_passes{0};

// Waits far deadlines until closed, counting each time it was let go early.
void waiting_job(PoolTask& task) {
    s_runs.fetch_add(1);
    while (task.wait_until_us(clock_get().monotonic_us() + kFarUs)) s_passes.fetch_add(1);
}

void idle_job(PoolTask& task) {
    s_runs.fetch_add(1);
    task.wait_for_stop();
}

template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class PoolTaskTest : public testing::Test {
protected:
    PoolTaskTest() {
        s_runs = 0;
        s_passes = 0;
    }
    PoolTask task_;
};

TEST_F(PoolTaskTest, OfManyCallersOneStartsTheJob) {
    constexpr int kCallers = 8;
    std::latch go(kCallers);
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            go.arrive_and_wait();
            const PoolTask::Start result = task_.start(idle_job, "test_job");
            (result == PoolTask::Start::kStarted ? started : running).fetch_add(1);
            EXPECT_NE(result, PoolTask::Start::kFailed);
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(running, kCallers - 1);
    ASSERT_TRUE(eventually([] { return s_runs == 1; }));
    task_.close();
    EXPECT_EQ(s_runs, 1);
}

TEST_F(PoolTaskTest, CloseWakesAndJoinsTheJobWhichCanStartAgain) {
    ASSERT_EQ(task_.start(waiting_job, "test_job"), PoolTask::Start::kStarted);
    ASSERT_TRUE(eventually([] { return s_runs == 1; }));
    task_.close();  // the job waits an hour unless woken
    EXPECT_FALSE(task_.running());
    EXPECT_EQ(s_passes, 0);

    ASSERT_EQ(task_.start(waiting_job, "test_job"), PoolTask::Start::kStarted);
    EXPECT_TRUE(task_.running());
    ASSERT_TRUE(eventually([] { return s_runs == 2; }));
    task_.close();
    task_.close();  // nothing left to close
}

TEST_F(PoolTaskTest, WakeEndsTheWaitAndOneBeforeTheStartIsForgotten) {
    task_.wake();  // before the start: forgotten
    ASSERT_EQ(task_.start(waiting_job, "test_job"), PoolTask::Start::kStarted);
    ASSERT_TRUE(eventually([] { return s_runs == 1; }));
    EXPECT_EQ(s_passes, 0);
    task_.wake();
    EXPECT_TRUE(eventually([] { return s_passes == 1; }));
    task_.wake();
    EXPECT_TRUE(eventually([] { return s_passes == 2; }));
    task_.close();
}

PoolTask* s_self = nullptr;
std::atomic<int> s_start_during_close{-1};

// Asks for its own start once it is told to stop, as a task does whose last
// command reaches the code that starts it.
void restarting_job(PoolTask& task) {
    task.wait_for_stop();
    s_start_during_close = static_cast<int>(s_self->start(restarting_job, "test_job"));
}

TEST_F(PoolTaskTest, StartFromTheJobDuringItsCloseReturnsAtOnce) {
    s_self = &task_;
    ASSERT_EQ(task_.start(restarting_job, "test_job"), PoolTask::Start::kStarted);
    task_.close();
    EXPECT_EQ(s_start_during_close, static_cast<int>(PoolTask::Start::kClosing));
    EXPECT_FALSE(task_.running());
}

TEST_F(PoolTaskTest, DeadlinesAreWaitedThroughTheClock) {
    ManualClock clock;
    ScopedClock scoped(clock);
    const int64_t start_us = clock.monotonic_us();
    EXPECT_TRUE(task_.wait_until_us(start_us + 2500));
    EXPECT_GE(clock.monotonic_us(), start_us + 2500);
    EXPECT_LT(clock.monotonic_us(), start_us + 3000);
    EXPECT_TRUE(task_.wait_until_us(start_us));  // already past: no wait
    EXPECT_LT(clock.monotonic_us(), start_us + 3000);
}

}  // namespace

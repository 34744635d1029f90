// The thread pool: argument checks, arrival order, the growth rule, and a
// shutdown that runs every queued task, joins every worker and refuses new
// work, also from tasks of the pool itself. Order is set with gates and
// latches, never with sleeps.
#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Closed until opened; tasks wait on it to stay busy as long as a test needs.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts threads that have run a task and then exited: the thread_local's
// destructor runs as the thread ends, before join() returns.
std::atomic<int> g_worker_exits{0};
struct ExitSentinel {
    ~ExitSentinel() { ++g_worker_exits; }
};
void note_worker_thread() {
    thread_local ExitSentinel sentinel;
    (void)sentinel;
}

// Records tasks in the order they ran.
struct Recorder {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    Gate* gate = nullptr;  // optional: every task waits for it
};

struct RecordTask {
    Recorder* recorder;
    int index;
};

void record_task(void* arg) {
    auto* t = static_cast<RecordTask*>(arg);
    note_worker_thread();
    const int now = ++t->recorder->running;
    int seen = t->recorder->most_running.load();
    while (now > seen && !t->recorder->most_running.compare_exchange_weak(seen, now)) {
    }
    if (t->recorder->gate != nullptr) t->recorder->gate->wait();
    {
        std::lock_guard<std::mutex> lock(t->recorder->mutex);
        t->recorder->order.push_back(t->index);
    }
    --t->recorder->running;
}

void noop_task(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }

// Spins (yielding) until the condition holds; the bound only turns a broken
// pool into a failure instead of a hang.
template <typename Pred>
bool eventually(Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<int> iota(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

struct SizeCase {
    int minimum;
    int maximum;
};

class ThreadPoolInvalidSize : public ::testing::TestWithParam<SizeCase> {};

}  // namespace

TEST_P(ThreadPoolInvalidSize, ReturnsNullWithEinval) {
    errno = 0;
    EXPECT_EQ(thread_pool_init(GetParam().minimum, GetParam().maximum), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolInvalidSize,
                         ::testing::Values(SizeCase{0, 1}, SizeCase{2, 1}, SizeCase{-1, 1}, SizeCase{1, 0},
                                           SizeCase{0, 0}));

TEST(ThreadPool, RejectsNullPoolOrFunction) {
    thread_pool_t* pool = thread_pool_init(1, 1);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> ran{0};
    EXPECT_EQ(thread_pool_add_task(nullptr, noop_task, &ran), -1);
    EXPECT_EQ(thread_pool_add_task(pool, nullptr, &ran), -1);
    EXPECT_EQ(thread_pool_live_threads(nullptr), -1);
    thread_pool_destroy(nullptr);
    thread_pool_destroy(pool);
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPool, SingleThreadRunsTasksOneAfterAnotherInOrder) {
    constexpr int kTasks = 40;
    thread_pool_t* pool = thread_pool_init(1, 1);
    ASSERT_NE(pool, nullptr);
    Recorder recorder;
    std::vector<RecordTask> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back({&recorder, i});
    for (RecordTask& t : tasks) ASSERT_EQ(thread_pool_add_task(pool, record_task, &t), 0);
    EXPECT_EQ(thread_pool_live_threads(pool), 1);
    thread_pool_destroy(pool);
    EXPECT_EQ(recorder.order, iota(kTasks));
    EXPECT_EQ(recorder.most_running.load(), 1);
}

TEST(ThreadPool, GrowsOneThreadPerAddWhileTasksWaitUpToTheMaximum) {
    g_worker_exits = 0;
    thread_pool_t* pool = thread_pool_init(1, 3);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_live_threads(pool), 1);
    Gate gate;
    Recorder recorder;
    recorder.gate = &gate;
    std::vector<RecordTask> tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back({&recorder, i});

    EXPECT_EQ(thread_pool_add_task(pool, record_task, &tasks[0]), 0);
    EXPECT_TRUE(eventually([&] { return recorder.running.load() == 1; }));  // the long task has been taken
    EXPECT_EQ(thread_pool_add_task(pool, record_task, &tasks[1]), 0);
    EXPECT_EQ(thread_pool_live_threads(pool), 1) << "nothing was waiting yet";
    EXPECT_EQ(thread_pool_add_task(pool, record_task, &tasks[2]), 0);
    EXPECT_EQ(thread_pool_live_threads(pool), 2);
    for (int i = 3; i < 6; ++i) EXPECT_EQ(thread_pool_add_task(pool, record_task, &tasks[i]), 0);
    EXPECT_EQ(thread_pool_live_threads(pool), 3);
    EXPECT_TRUE(eventually([&] { return recorder.running.load() == 3; })) << "three tasks at once";

    gate.open();
    thread_pool_destroy(pool);
    EXPECT_EQ(recorder.order.size(), 6u);
    EXPECT_EQ(g_worker_exits.load(), 3) << "destroy must join every thread it started";
}

namespace {

struct ChainTask {
    thread_pool_t* pool;
    int remaining;
    std::latch* done;
    std::atomic<int> add_failures{0};
};

void chain_task(void* arg) {
    auto* c = static_cast<ChainTask*>(arg);
    if (--c->remaining > 0 && thread_pool_add_task(c->pool, chain_task, c) != 0) ++c->add_failures;
    c->done->count_down();
}

}  // namespace

TEST(ThreadPool, TaskCanQueueMoreWorkOnItsOwnPool) {
    thread_pool_t* pool = thread_pool_init(1, 1);
    ASSERT_NE(pool, nullptr);
    std::latch done(5);
    ChainTask chain{pool, 5, &done};
    ASSERT_EQ(thread_pool_add_task(pool, chain_task, &chain), 0);
    done.wait();
    thread_pool_destroy(pool);
    EXPECT_EQ(chain.remaining, 0);
    EXPECT_EQ(chain.add_failures.load(), 0);
}

namespace {

// The first task of the shutdown test: holds the only worker until the gate
// opens, then tries to queue more work on its (shutting down) pool.
struct BlockerTask {
    thread_pool_t* pool;
    Gate* gate;
    std::atomic<bool> started{false};
    std::atomic<int> add_result{0};
    std::atomic<int> late_runs{0};
};

void blocker_task(void* arg) {
    auto* b = static_cast<BlockerTask*>(arg);
    note_worker_thread();
    b->started = true;
    b->gate->wait();
    b->add_result = thread_pool_add_task(b->pool, noop_task, &b->late_runs);
}

}  // namespace

TEST(ThreadPool, DestroyRunsQueuedTasksRefusesNewOnesAndJoinsWorkers) {
    g_worker_exits = 0;
    thread_pool_t* pool = thread_pool_init(1, 1);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    BlockerTask blocker{pool, &gate};
    EXPECT_EQ(thread_pool_add_task(pool, blocker_task, &blocker), 0);
    Recorder recorder;
    std::vector<RecordTask> queued;
    for (int i = 0; i < 5; ++i) queued.push_back({&recorder, i});
    for (RecordTask& t : queued) EXPECT_EQ(thread_pool_add_task(pool, record_task, &t), 0);

    std::atomic<bool> destroy_returned{false};
    std::atomic<int> exits_when_destroy_returned{-1};
    std::thread destroyer([&] {
        thread_pool_destroy(pool);
        exits_when_destroy_returned = g_worker_exits.load();
        destroy_returned = true;
    });
    // Probes are accepted until shutdown begins; each accepted one must still run.
    std::atomic<int> probes_ran{0};
    int probes_accepted = 0;
    EXPECT_TRUE(eventually([&] {
        if (thread_pool_add_task(pool, noop_task, &probes_ran) != 0) return true;
        ++probes_accepted;
        return false;
    })) << "add_task kept accepting after destroy began";
    thread_pool_destroy(pool);  // a second destroy while the first runs returns at once
    EXPECT_FALSE(destroy_returned.load()) << "destroy returned with tasks still queued";

    gate.open();
    destroyer.join();
    EXPECT_EQ(recorder.order, iota(5));
    EXPECT_EQ(probes_ran.load(), probes_accepted);
    EXPECT_EQ(blocker.add_result.load(), -1) << "a task adding during destroy must be refused";
    EXPECT_EQ(blocker.late_runs.load(), 0);
    EXPECT_EQ(exits_when_destroy_returned.load(), 1);
}

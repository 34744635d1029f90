#include "core/pool_task.h"

#include <pthread.h>

#include <algorithm>

#include "core/clock.h"

namespace {

// A far deadline is waited in pieces of at most this, so the clock is never
// asked for a wait it cannot represent.
constexpr int64_t kLongestWaitUs = 1000000;

}  // namespace

void PoolTask::run(void* self) {
    PoolTask& task = *static_cast<PoolTask*>(self);
    // The pool's thread exists for this job alone, so it may take its name.
    pthread_setname_np(pthread_self(), task.name_);
    task.job_(task);
}

PoolTask::Start PoolTask::start(job_fn job, const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return Start::kClosing;
    if (pool_) return Start::kAlreadyRunning;
    ThreadPoolPtr pool(thread_pool_init(1, 1));
    if (!pool) return Start::kFailed;
    stop_ = false;
    woken_ = false;
    job_ = job;
    name_ = name;
    // The job may start before this returns; it takes mutex_ before its
    // first wait, so it sees the pool in place.
    if (thread_pool_add_task(pool.get(), &PoolTask::run, this) != 0) return Start::kFailed;
    pool_ = std::move(pool);
    return Start::kStarted;
}

void PoolTask::close() {
    ThreadPoolPtr pool;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !closing_; });
        if (!pool_) return;
        stop_ = true;
        closing_ = true;
        pool = std::move(pool_);
    }
    cv_.notify_all();
    // Joined without the lock: the job takes it to wait.
    pool.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
        closing_ = false;
    }
    cv_.notify_all();
}

bool PoolTask::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pool_ != nullptr;
}

bool PoolTask::wait_until_us(int64_t deadline_us) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && !woken_) {
        const int64_t left_us = deadline_us - clock_get().monotonic_us();
        if (left_us <= 0) break;
        clock_get().wait_us(lock, cv_, std::min(left_us, kLongestWaitUs));
    }
    woken_ = false;
    return !stop_;
}

void PoolTask::wait_for_stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return stop_.load(); });
}

void PoolTask::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

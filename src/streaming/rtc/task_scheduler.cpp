#include "streaming/rtc/task_scheduler.h"

#include <atomic>

#include "core/clock.h"

namespace {

// Upper bound of one wait, so a task posted for sooner is never slept past
// by more than this even if a notify were missed.
constexpr int64_t kMaxWaitUs = 100000;

std::atomic<TaskScheduler*> s_override{nullptr};

}  // namespace

ThreadTaskScheduler::ThreadTaskScheduler() : thread_([this] { loop(); }) {}

ThreadTaskScheduler::~ThreadTaskScheduler() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        tasks_.clear();
    }
    cv_.notify_all();
    thread_.join();
}

void ThreadTaskScheduler::post_at_us(int64_t when_us, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.emplace(when_us, std::move(task));
    }
    cv_.notify_all();
}

void ThreadTaskScheduler::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (tasks_.empty()) {
            clock_get().wait_us(lock, cv_, kMaxWaitUs);
            continue;
        }
        const int64_t now = clock_get().monotonic_us();
        auto first = tasks_.begin();
        if (first->first > now) {
            clock_get().wait_us(lock, cv_, std::min(first->first - now, kMaxWaitUs));
            continue;
        }
        std::function<void()> task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        task();
        lock.lock();
    }
}

TaskScheduler& rtc_task_scheduler() {
    if (TaskScheduler* s = s_override.load()) return *s;
    // Built on first use and kept for the life of the process: handlers of
    // any run may still have pending tasks when a run ends (they hold only
    // weak references, so those tasks then do nothing).
    static ThreadTaskScheduler shared;
    return shared;
}

void rtc_set_task_scheduler(TaskScheduler* scheduler) { s_override.store(scheduler); }

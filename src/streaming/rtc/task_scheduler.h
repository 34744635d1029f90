// Delayed tasks for the WebRTC layer's media handlers (the pacing release
// runs). One worker thread serves every handler; tests install a scheduler
// they drive by hand, as they install a ManualClock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    // Runs `task` once at or after the monotonic time `when_us` (clock seam).
    virtual void post_at_us(int64_t when_us, std::function<void()> task) = 0;
};

// The production scheduler: one thread, tasks in time order, waits through
// the clock seam. Destruction drops the tasks not yet run and joins.
class ThreadTaskScheduler final : public TaskScheduler {
public:
    ThreadTaskScheduler();
    ~ThreadTaskScheduler() override;
    ThreadTaskScheduler(const ThreadTaskScheduler&) = delete;
    ThreadTaskScheduler& operator=(const ThreadTaskScheduler&) = delete;
    void post_at_us(int64_t when_us, std::function<void()> task) override;

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<int64_t, std::function<void()>> tasks_;  // guarded by mutex_
    bool stop_ = false;                                     // guarded by mutex_
    std::thread thread_;
};

// The scheduler in use: a process-wide ThreadTaskScheduler unless a test
// installed another (nullptr restores it). The caller keeps ownership.
TaskScheduler& rtc_task_scheduler();
void rtc_set_task_scheduler(TaskScheduler* scheduler);

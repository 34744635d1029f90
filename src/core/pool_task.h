// One long-running job on its own one-thread pool, with the stop path every
// thread of the agent needs: the job waits only through this object, so
// close() wakes it at once, and close() joins it. The tank turret tasks run
// this way; a message callback that starts one returns at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/thread_pool.h"

class PoolTask {
public:
    using job_fn = void (*)(PoolTask& task);
    // kClosing: a close is joining the job; nothing is started (the job
    // itself may reach start() through a command it issues).
    enum class Start { kStarted, kAlreadyRunning, kClosing, kFailed };

    PoolTask() = default;
    PoolTask(const PoolTask&) = delete;
    PoolTask& operator=(const PoolTask&) = delete;
    ~PoolTask() { close(); }

    // Runs `job` on a new one-thread pool unless a job of this object runs.
    // Of two callers at once, one starts it and the other is told it runs.
    // The thread carries `name` (at most 15 characters) for top -H and /proc.
    Start start(job_fn job, const char* name);
    // Asks the job to stop, wakes its wait and joins it; afterwards the task
    // can be started again. Returns at once when nothing runs; a second
    // close during the first waits for the join. Not from the job itself.
    void close();
    bool running();

    // For the job itself.
    bool stopping() const { return stop_.load(); }
    // Waits until the monotonic time deadline_us, a wake() or close(); false
    // when the job is to stop. A wake() made while the job was busy ends the
    // next wait at once.
    bool wait_until_us(int64_t deadline_us);
    // Waits for close() alone (a job with nothing to do but exist).
    void wait_for_stop();

    // Ends the job's current or next wait early.
    void wake();

private:
    static void run(void* self);

    std::mutex mutex_;  // guards every field but stop_; the job waits under it
    std::condition_variable cv_;
    ThreadPoolPtr pool_;
    bool closing_ = false;  // a close is joining the job
    job_fn job_ = nullptr;      // set before the pool runs it
    const char* name_ = nullptr;
    bool woken_ = false;
    std::atomic<bool> stop_{false};
};

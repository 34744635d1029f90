// The thread pool behind thread_pool.h. Two locks, never held together: the
// pool lock guards the thread list, the live count and the shutdown flag; the
// queue lock guards the waiting tasks. Workers leave only when shutdown has
// been announced and the queue is empty, so every accepted task runs.
#include "core/thread_pool.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct Task {
    thread_pool_task_fn function;
    void* arg;
};

}  // namespace

struct thread_pool_t {
    int minimum = 0;
    int maximum = 0;

    std::mutex pool_lock;
    std::vector<std::thread> threads;  // in start order; never more than `maximum`
    int live_threads = 0;
    bool shutdown = false;
    // add_task calls past the shutdown check that have not queued yet;
    // destroy waits for them so a task that was accepted is never lost.
    int adders_in_flight = 0;
    std::condition_variable adders_done;

    std::mutex queue_lock;
    std::deque<Task> queue;
    int queued = 0;
    bool stopping = false;  // the workers' view of shutdown, under the queue lock
    std::condition_variable queue_signal;
};

namespace {

// Takes the next task, or nothing when the pool is stopping and the queue is empty.
bool next_task(thread_pool_t* pool, Task& task) {
    std::unique_lock<std::mutex> lock(pool->queue_lock);
    pool->queue_signal.wait(lock, [pool] { return !pool->queue.empty() || pool->stopping; });
    if (pool->queue.empty()) return false;
    task = pool->queue.front();
    pool->queue.pop_front();
    --pool->queued;
    return true;
}

void worker_thread(thread_pool_t* pool) {
    Task task{};
    while (next_task(pool, task)) task.function(task.arg);
    std::lock_guard<std::mutex> lock(pool->pool_lock);
    --pool->live_threads;
}

// Caller holds the pool lock. False when the system refuses another thread.
bool start_worker_locked(thread_pool_t* pool) {
    try {
        pool->threads.emplace_back(worker_thread, pool);
    } catch (const std::system_error&) {
        return false;
    }
    ++pool->live_threads;
    return true;
}

bool enqueue(thread_pool_t* pool, thread_pool_task_fn function, void* arg) {
    {
        std::lock_guard<std::mutex> lock(pool->queue_lock);
        try {
            pool->queue.push_back(Task{function, arg});
        } catch (const std::bad_alloc&) {
            return false;
        }
        ++pool->queued;
    }
    pool->queue_signal.notify_one();
    return true;
}

int queued_now(thread_pool_t* pool) {
    std::lock_guard<std::mutex> lock(pool->queue_lock);
    return pool->queued;
}

}  // namespace

thread_pool_t* thread_pool_init(int minimum, int maximum) {
    if (minimum <= 0 || maximum <= 0 || maximum < minimum) {
        errno = EINVAL;
        return nullptr;
    }
    thread_pool_t* pool = new (std::nothrow) thread_pool_t;
    if (pool == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pool->minimum = minimum;
    pool->maximum = maximum;
    try {
        // Reserved once so starting a worker later cannot fail on memory.
        pool->threads.reserve(static_cast<size_t>(maximum));
    } catch (const std::bad_alloc&) {
        delete pool;
        errno = ENOMEM;
        return nullptr;
    }
    bool started = true;
    {
        std::lock_guard<std::mutex> lock(pool->pool_lock);
        for (int i = 0; i < minimum && started; ++i) started = start_worker_locked(pool);
    }
    if (!started) {
        thread_pool_destroy(pool);  // stops and joins the workers already running
        errno = EAGAIN;
        return nullptr;
    }
    return pool;
}

int thread_pool_add_task(thread_pool_t* pool, thread_pool_task_fn function, void* arg) {
    if (pool == nullptr || function == nullptr) return -1;
    // Read before taking the pool lock: the two locks are never held together.
    const int waiting = queued_now(pool);
    {
        std::lock_guard<std::mutex> lock(pool->pool_lock);
        if (pool->shutdown) return -1;
        ++pool->adders_in_flight;
        // Tasks already waiting means every worker is busy: add one if allowed.
        if (waiting > 0 && pool->live_threads < pool->maximum) start_worker_locked(pool);
    }
    const bool queued = enqueue(pool, function, arg);
    {
        std::lock_guard<std::mutex> lock(pool->pool_lock);
        if (--pool->adders_in_flight == 0 && pool->shutdown) pool->adders_done.notify_all();
    }
    return queued ? 0 : -1;
}

void thread_pool_destroy(thread_pool_t* pool) {
    if (pool == nullptr) return;
    {
        std::unique_lock<std::mutex> lock(pool->pool_lock);
        if (pool->shutdown) return;
        pool->shutdown = true;
        // Nobody can start a worker or queue a task past this point.
        pool->adders_done.wait(lock, [pool] { return pool->adders_in_flight == 0; });
    }
    {
        std::lock_guard<std::mutex> lock(pool->queue_lock);
        pool->stopping = true;
    }
    pool->queue_signal.notify_all();
    // The list no longer changes, so it is read without the lock; joining
    // waits for the queue to drain, as workers leave only when it is empty.
    for (std::thread& t : pool->threads) t.join();
    delete pool;
}

int thread_pool_live_threads(thread_pool_t* pool) {
    if (pool == nullptr) return -1;
    std::lock_guard<std::mutex> lock(pool->pool_lock);
    return pool->live_threads;
}

// A small pool of threads running queued tasks (a function and one pointer) in
// arrival order. It grows from `minimum` towards `maximum` threads when tasks
// are waiting. Callers mostly make a pool of one thread to run one background
// job so that the message callback that asked for it returns at once.
#pragma once

#include <memory>

struct thread_pool_t;

using thread_pool_task_fn = void (*)(void* arg);

// Null with errno EINVAL when minimum <= 0, maximum <= 0 or maximum < minimum;
// null on any resource failure (everything started so far is shut down).
thread_pool_t* thread_pool_init(int minimum, int maximum);

// 0 queued; -1 when pool or function is null, the pool is shutting down, or
// no memory. The pool never frees `arg`.
int thread_pool_add_task(thread_pool_t* pool, thread_pool_task_fn function, void* arg);

// Runs every queued task, joins every thread and frees the pool. Null is
// ignored; a second call on a pool already shutting down returns at once.
void thread_pool_destroy(thread_pool_t* pool);

// Threads started and not yet exited (for checks on the growth rule).
int thread_pool_live_threads(thread_pool_t* pool);

// Owns a pool: destroying it runs what is queued and joins every thread.
struct ThreadPoolDeleter {
    void operator()(thread_pool_t* pool) const { thread_pool_destroy(pool); }
};
using ThreadPoolPtr = std::unique_ptr<thread_pool_t, ThreadPoolDeleter>;

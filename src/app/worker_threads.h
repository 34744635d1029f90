// The long-running worker threads started as the last start-up step, each a
// loop with its own period and a stop path: every wait is cut short by a
// stop request and the stop path joins them all.
#pragma once

#include <thread>

using worker_fn = void (*)();

// One row per thread: its number (the one named in logs and in the
// documentation of the threads), its loop, and whether the loop can write an
// output (the stop path joins those before it puts the vehicle at rest).
struct worker_row_t {
    int number;
    const char* name;
    worker_fn function;
    bool moves_vehicle;
};

// Starts a thread for `fn`; false when the system refused one. Replaceable
// so that a refusal can be tested.
using thread_spawn_fn = bool (*)(std::thread& out, worker_fn fn);

// Starts the rows in order. On the first refusal logs "创建线程 %d 失败" with
// that row's thread number and returns the number plus 1; the threads already
// started keep running until worker_threads_join. 0 when all run, and also
// when a stop was requested (then nothing more is started).
int worker_threads_start(const worker_row_t* rows, int count, thread_spawn_fn spawn);
// Joins the started threads whose loops can write an output (they end once
// a stop is requested); quick, they never wait on anything slow.
void worker_threads_join_vehicle();
// Joins every started thread (they end once a stop is requested).
void worker_threads_join();

// Start-up step: the agent's threads.
int init_worker_threads();

// 1 while no broker is usable (the heartbeat thread's view, every 100 ms).
int mqtt_unusable_flag();

// Loops, exposed for tests that run them under a manual clock.
void thread_exit_time();
void thread_mqtt_beat();
void thread_mqtt_reconnect();
void thread_time_calculation();
void thread_play_mp3();
void thread_steering_control();
void thread_open_browser();

// True once the heartbeat thread has started: the video path may be (re)started.
bool video_path_allowed();

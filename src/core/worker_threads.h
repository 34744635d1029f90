// The long-running worker threads started at the end of start-up, and the
// process-wide counters they share with the message handlers.
#pragma once

#include <atomic>
#include <mutex>

extern std::mutex g_exit_count_mutex;
extern int g_devcontrol_exit_count;  // guarded by g_exit_count_mutex
extern std::mutex g_verify_mutex;
extern int g_verify_count;  // guarded by g_verify_mutex
extern std::atomic<int> g_device_delay_back_count;
extern std::atomic<int> s_mqtt_grc;

int init_worker_threads();
int thread_start_init();
int thread_end_close();

// Resets the watchdog counter (called by the dispatcher for every valid envelope).
void watchdog_reset();
// One watchdog tick (100 ms of the control-loss watchdog); exposed for tests.
void watchdog_tick();
// One 5 ms time-base tick without the sleep; exposed for tests.
void time_base_tick();

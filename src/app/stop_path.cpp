#include "app/stop_path.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "actuation/actuation.h"
#include "app/network_wiring.h"
#include "app/service_notify.h"
#include "app/worker_threads.h"
#include "audio/remote_playback.h"
#include "audio/tts.h"
#include "core/clock.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "device/cloud_config.h"
#include "device/device_id.h"
#include "maintenance/companion_deploy.h"
#include "maintenance/vpn_control.h"
#include "messaging/authorization.h"
#include "messaging/ipc_socket.h"
#include "messaging/mqtt_pool.h"
#include "platform/board_io.h"
#include "sensors/board_readings.h"
#include "sensors/hardware_iic.h"
#include "sensors/heartbeat.h"
#include "streaming/browser.h"
#include "streaming/video_supervisor.h"

namespace {

// The README promises an exit within a second of the signal; what the
// teardown has not finished by this point is left to the process exit,
// which with a loaded board's scheduling needs the rest of the second.
constexpr int64_t kExitBudgetUs = 750000;

std::thread s_signal_thread;

// Steps 1 to 3 run once, on whichever thread gets there first.
std::mutex s_rest_mutex;
bool s_rest_done = false;           // guarded by s_rest_mutex
std::atomic<int64_t> s_request_us{0};  // monotonic time the rest began

std::atomic<bool> s_stopped{false};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Every thread has these signals blocked, so they wait here as pending
// signals and are taken synchronously: no async-signal-safety concerns. The
// vehicle is put at rest right here, whatever the main thread is busy with.
// The stop path itself wakes this thread with SIGTERM to end it; the rest is
// done by then and the call below returns at once.
void signal_loop() {
    const sigset_t set = stop_signals();
    int signal_number = 0;
    if (sigwait(&set, &signal_number) == 0) stop_path_rest();
}

int64_t ms_since_request() { return (clock_get().monotonic_us() - s_request_us.load()) / 1000; }

// Step 4: everything that is slow to end and cannot move the vehicle, in
// order. A step slower than kSlowStepMs is named in the log, so a stop that
// runs out of its budget says where.
constexpr int64_t kSlowStepMs = 100;

struct teardown_step_t {
    const char* name;
    void (*run)();
};

// clang-format off
const teardown_step_t kTeardown[] = {
    {"local socket",     ipc_stop_unix_server},
    {"brokers",          [] { mqtt_clean(); }},
    {"VPN requests",     vpn_control_stop},
    {"network services", network_stop},
    {"native push",      video_supervisor_stop_native},  // its main loop does not watch the stop flag
    {"worker threads",   worker_threads_join},
    {"browser",          browser_stop},
    {"companion",        companion_forget},
    {"model state",      actuation_deselect},
    {"heartbeat",        heartbeat_reset},
    {"playback",         audioplay_forget},
    {"speech",           tts_forget},
    {"verification",     verify_reset},
    {"I2C bus",          hardware_iic_close},
    {"board readings",   board_readings_reset},
    {"cloud config",     cloud_config_forget},
    {"device identity",  device_id_forget},
};
// clang-format on

void teardown() {
    Clock& clock = clock_get();
    for (const teardown_step_t& step : kTeardown) {
        const int64_t began_us = clock.monotonic_us();
        step.run();
        const int64_t took_ms = (clock.monotonic_us() - began_us) / 1000;
        if (took_ms >= kSlowStepMs)
            my_zlog_warn("agent stop: %s took %lld ms", step.name, static_cast<long long>(took_ms));
    }
}

// Runs the teardown on a thread of its own and waits for it until the exit
// budget is spent. False when it is still running then (it is left running).
bool teardown_within_budget() {
    struct shared_t {
        std::mutex mutex;
        std::condition_variable done_cond;
        bool done = false;  // guarded by mutex
    };
    auto shared = std::make_shared<shared_t>();
    std::thread worker;
    try {
        worker = std::thread([shared] {
            teardown();
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->done = true;
            shared->done_cond.notify_all();
        });
    } catch (const std::system_error&) {
        teardown();  // no thread to spare: wind down here, however long it takes
        return true;
    }
    Clock& clock = clock_get();
    const int64_t deadline_us = s_request_us.load() + kExitBudgetUs;
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->done) {
        const int64_t left_us = deadline_us - clock.monotonic_us();
        if (left_us <= 0) break;
        clock.wait_us(lock, shared->done_cond, left_us);
    }
    if (!shared->done) {
        lock.unlock();
        worker.detach();
        return false;
    }
    lock.unlock();
    worker.join();
    return true;
}

}  // namespace

int stop_path_install_signals() {
    const sigset_t set = stop_signals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    try {
        s_signal_thread = std::thread(signal_loop);
    } catch (const std::system_error&) {
        return -1;
    }
    return 0;
}

void stop_path_rest() {
    std::lock_guard<std::mutex> lock(s_rest_mutex);
    if (s_rest_done) return;
    s_request_us.store(clock_get().monotonic_us());
    // 1. Every transport's commands are dropped from here on (the dispatcher
    // and the loops watch the stop request).
    stop_request();
    service_notify_stopping();
    my_zlog_info("agent stopping");
    // 2. What can still write an output ends: the loops that drive, then the
    // routine and the model's own tasks.
    worker_threads_join_vehicle();
    actuation_end_tasks();
    // 3. Nothing else may write now; the rest values are the last writes.
    board_seal();
    actuation_write_rest();
    my_zlog_info("vehicle at rest %lld ms after the stop request", static_cast<long long>(ms_since_request()));
    s_rest_done = true;
}

bool stop_path_run() {
    if (s_stopped.exchange(true)) return true;
    stop_path_rest();
    if (!teardown_within_budget()) {
        my_zlog_warn("agent stop: teardown unfinished after %lld ms, left to the process exit",
                     static_cast<long long>(ms_since_request()));
        my_zlog_info("agent stopped");
        my_log_close();
        return false;
    }
    if (s_signal_thread.joinable()) {
        pthread_kill(s_signal_thread.native_handle(), SIGTERM);
        s_signal_thread.join();
    }
    my_zlog_info("agent stopped");
    my_log_close();
    return true;
}

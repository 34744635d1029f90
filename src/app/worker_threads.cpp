// The agent's worker threads: control-loss watchdog (100 ms), MQTT start-up
// and status (30 s), the fast input poll of the 5 ms time base and steering
// smoothing (25 ms). Each ends when a stop is requested.
#include "app/worker_threads.h"

#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include "actuation/actuation.h"
#include "actuation/drive_commands.h"
#include "core/control_watchdog.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "core/time_base.h"
#include "messaging/mqtt_pool.h"

namespace {

constexpr int64_t kWatchdogPeriodMs = 100;
constexpr int64_t kMqttRetryPauseMs = 300;
constexpr int kMqttStartRetries = 3;
constexpr int64_t kFastInputPeriodUs = kTimeBaseTickUs;
constexpr int64_t kSteeringPeriodMs = 25;

bool spawn_std_thread(std::thread& out, worker_fn fn) {
    try {
        out = std::thread(fn);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The threads of this run, joined by the stop path.
std::mutex s_threads_mutex;
std::vector<std::thread> s_threads;  // guarded by s_threads_mutex

// clang-format off
const worker_row_t s_worker_rows[] = {
    // number  name               loop
    {0,        "exit_time",       thread_exit_time},
    {3,        "mqtt_reconnect",  thread_mqtt_reconnect},
    {4,        "time_base",       thread_time_calculation},
    {6,        "steering",        thread_steering_control},
};
// clang-format on

}  // namespace

void thread_exit_time() {
    // Serial models serve their line here; the watchdog runs once that returns.
    device_serial_exit_run();
    while (stop_wait_ms(kWatchdogPeriodMs)) control_watchdog_tick(actuation_silence_tick);
}

void thread_mqtt_reconnect() {
    if (mqtt_init() != 0) {
        bool ok = false;
        for (int retry = 1; retry <= kMqttStartRetries && !ok; ++retry) {
            my_zlog_warn("wait... mqtt reconect,retry:%d/%d", retry, kMqttStartRetries);
            if (!stop_wait_ms(kMqttRetryPauseMs)) return;
            ok = mqtt_retry_failed_clients() == 0;
        }
        if (!ok) {
            my_zlog_error("mqtt init failed after %d retries", kMqttStartRetries);
            send_fail_mqtt_conect();
            mqtt_cycle();
            return;
        }
    }
    my_zlog_info("mqtt success");
    mqtt_cycle();
}

// The time-base counters follow the clock by themselves (core/time_base.h);
// what needs a real 5 ms loop is the input poll, so the thread runs only for
// models that have one.
void thread_time_calculation() {
    time_base_start();
    if (!device_has_fast_read()) return;
    do {
        device_fast_read();
    } while (stop_wait_us(kFastInputPeriodUs));
}

void thread_steering_control() {
    my_zlog_info("steering_pthread");
    while (steering_control_process() != 0 && stop_wait_ms(kSteeringPeriodMs)) {
    }
}

int worker_threads_start(const worker_row_t* rows, int count, thread_spawn_fn spawn) {
    std::lock_guard<std::mutex> lock(s_threads_mutex);
    for (int i = 0; i < count; ++i) {
        std::thread thread;
        if (!spawn(thread, rows[i].function)) {
            my_zlog_error("创建线程 %d 失败", rows[i].number);
            return rows[i].number + 1;
        }
        s_threads.push_back(std::move(thread));
    }
    return 0;
}

void worker_threads_join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(s_threads_mutex);
        threads.swap(s_threads);
    }
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
}

int init_worker_threads() {
    return worker_threads_start(s_worker_rows, static_cast<int>(std::size(s_worker_rows)), spawn_std_thread);
}

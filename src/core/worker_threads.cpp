// The long-running worker threads started as the last start-up step, each a
// loop with its own period: the control-loss watchdog (100 ms), MQTT start-up
// and status (30 s), the 5 ms time base and steering smoothing (25 ms).
#include "core/worker_threads.h"

#include <system_error>
#include <thread>
#include <vector>

#include "actuation/actuation.h"
#include "actuation/drive_commands.h"
#include "core/time_util.h"
#include "logger/mylog.h"
#include "messaging/mqtt_pool.h"

std::mutex g_exit_count_mutex;
int g_devcontrol_exit_count = 0;
std::mutex g_verify_mutex;
int g_verify_count = 6000;
std::atomic<int> g_device_delay_back_count{0};
std::atomic<int> s_mqtt_grc{1};

namespace {

constexpr int kStopAfterTicks = 5;           // 5 x 100 ms of silence stops the vehicle
constexpr int kPin6HoldTicks = 200;          // model 204: pin 6 low 20 s after the last message
constexpr int kMqttStartRetries = 3;
constexpr int kVerifyCountMax = 20000;
constexpr int kDelayBackCountMax = 5000;

int s_pin6_ticks = 0;  // model 204 only; touched by the watchdog thread under g_exit_count_mutex

void thread_exit_time() {
    // Serial models serve their line here; the watchdog runs once that returns.
    device_serial_exit_run();
    for (;;) {
        delay_ms(100);
        watchdog_tick();
    }
}

void thread_mqtt_reconnect() {
    if (mqtt_init() != 0) {
        bool ok = false;
        for (int retry = 1; retry <= kMqttStartRetries && !ok; ++retry) {
            my_zlog_warn("wait... mqtt reconect,retry:%d/%d", retry, kMqttStartRetries);
            delay_ms(300);
            ok = mqtt_retry_failed_clients() == 0;
        }
        if (!ok) {
            s_mqtt_grc = 1;
            my_zlog_error("mqtt init failed after %d retries", kMqttStartRetries);
            send_fail_mqtt_conect();
            mqtt_cycle();
        }
    }
    s_mqtt_grc = 0;
    my_zlog_info("mqtt success");
    mqtt_cycle();
}

void thread_time_calculation() {
    for (;;) {
        device_fast_read();
        delay_ms(5);
        time_base_tick();
    }
}

void thread_steering_control() {
    my_zlog_info("steering_pthread");
    while (steering_control_process() != 0) delay_ms(25);
}

using worker_fn = void (*)();

// In start order. The heartbeat, video, audio and offline-recovery loops join
// this table as their subsystems arrive.
const worker_fn s_worker_functions[] = {
    thread_exit_time,
    thread_mqtt_reconnect,
    thread_time_calculation,
    thread_steering_control,
};

std::vector<std::thread> s_threads;

}  // namespace

void watchdog_reset() {
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    g_devcontrol_exit_count = 0;
}

void watchdog_tick() {
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    ++g_devcontrol_exit_count;
    const int model = g_device_type.load();
    if (model == 204) {
        if (g_devcontrol_exit_count <= 1) {
            device_gpio_control(204, 6, 1);
            s_pin6_ticks = 0;
        }
        if (++s_pin6_ticks > kPin6HoldTicks) {
            s_pin6_ticks = kPin6HoldTicks + 1;
            device_gpio_control(204, 6, 0);
        }
    }
    if (g_devcontrol_exit_count == kStopAfterTicks) {
        device_stop(model);
    } else if (g_devcontrol_exit_count > kStopAfterTicks) {
        g_devcontrol_exit_count = kStopAfterTicks;
    }
}

void time_base_tick() {
    if (++g_device_delay_back_count > kDelayBackCountMax - 1) g_device_delay_back_count = kDelayBackCountMax;
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    ++g_verify_count;
    if (g_verify_count > kVerifyCountMax - 1) g_verify_count = kVerifyCountMax;
}

int thread_start_init() {
    int index = 0;
    for (worker_fn fn : s_worker_functions) {
        try {
            s_threads.emplace_back(fn);
        } catch (const std::system_error&) {
            my_zlog_error("创建线程 %d 失败", index);
            return index + 1;
        }
        ++index;
    }
    return 0;
}

int init_worker_threads() { return thread_start_init(); }

int thread_end_close() {
    for (std::thread& t : s_threads)
        if (t.joinable()) t.join();
    return 0;
}

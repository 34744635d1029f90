// The agent's worker threads: control-loss watchdog (100 ms), heartbeat and
// verification polling (100 ms), MQTT start-up and status (30 s), the fast
// input poll of the 5 ms time base, remote audio playback (100 ms) and steering
// smoothing (25 ms) and the offline recovery (40 s). Each ends when a stop is requested.
#include "app/worker_threads.h"

#include <unistd.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "actuation/actuation.h"
#include "actuation/drive_commands.h"
#include "actuation/model.h"
#include "actuation/model_registry.h"
#include "actuation/routines.h"
#include "app/service_notify.h"
#include "audio/language_packs.h"
#include "audio/remote_playback.h"
#include "core/clock.h"
#include "core/control_watchdog.h"
#include "core/settings.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "core/time_base.h"
#include "device/device_id.h"
#include "maintenance/companion_deploy.h"
#include "messaging/authorization.h"
#include "messaging/mqtt_pool.h"
#include "network/offline_recovery.h"
#include "sensors/board_readings.h"
#include "sensors/heartbeat.h"
#include "maintenance/runtime_deps.h"
#include "streaming/video_supervisor.h"

namespace {

constexpr int64_t kWatchdogPeriodMs = 100;
constexpr int64_t kHeartbeatPeriodMs = 100;
constexpr int64_t kHeartbeatSettleMs = 1000;
constexpr int kBrokerWaitChecks = 151;  // 15 s of 100 ms checks, both ends counted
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
struct started_thread_t {
    std::thread thread;
    const char* name;
    bool moves_vehicle;
};

// A join slower than this is named in the log, so a slow stop says where.
constexpr int64_t kSlowJoinMs = 100;
std::mutex s_threads_mutex;
std::vector<started_thread_t> s_threads;  // guarded by s_threads_mutex

// clang-format off
const worker_row_t s_worker_rows[] = {
    // number  name               loop                           moves the vehicle
    {0,        "exit_time",       thread_exit_time,              true},   // silence stop, routine steps, serial service
    {1,        "mqtt_beat",       thread_mqtt_beat,              false},
    {2,        "open_browser",    thread_open_browser,           false},
    {3,        "mqtt_reconnect",  thread_mqtt_reconnect,         false},
    {4,        "time_base",       thread_time_calculation,       true},   // the excavator's end stop
    {5,        "play_mp3",        thread_play_mp3,               false},
    {6,        "steering",        thread_steering_control,       true},   // steering smoothing
    {7,        "wifi_recovery",   thread_wifi_offline_recovery,  false},
};
// clang-format on

// Takes the threads that `pick` selects out of the list (under its lock),
// then joins them without it.
template <class Pick>
void join_threads(Pick pick) {
    std::vector<started_thread_t> picked;
    {
        std::lock_guard<std::mutex> lock(s_threads_mutex);
        for (auto it = s_threads.begin(); it != s_threads.end();) {
            if (!pick(*it)) {
                ++it;
                continue;
            }
            picked.push_back(std::move(*it));
            it = s_threads.erase(it);
        }
    }
    for (started_thread_t& t : picked) {
        if (!t.thread.joinable()) continue;
        const int64_t began_us = clock_get().monotonic_us();
        t.thread.join();
        const int64_t took_ms = (clock_get().monotonic_us() - began_us) / 1000;
        if (took_ms >= kSlowJoinMs) my_zlog_warn("thread %s took %lld ms to end", t.name, static_cast<long long>(took_ms));
    }
}

// 1 while no broker is usable; written by the heartbeat and MQTT start-up threads.
std::atomic<int> s_mqtt_grc{0};
// Set by the heartbeat thread at its start; the video supervisor starts the
// video path only once it is set.
std::atomic<bool> s_webrtc_index{false};

// The GPS locator has no camera.
constexpr const char* kModelWithoutCamera = "0403";

bool model_has_camera() {
    const char* number = device_id_function();
    return number == nullptr || std::string(number).substr(2, 4) != kModelWithoutCamera;
}

// Waits up to 15 s for a usable broker; false when none came or a stop was requested.
bool wait_for_broker() {
    for (int check = 0; check < kBrokerWaitChecks; ++check) {
        if (mqtt_has_connected()) return true;
        if (!stop_wait_ms(kHeartbeatPeriodMs)) return false;
    }
    return mqtt_has_connected();
}

// Fault injection for tests of the service manager's watchdog (see the
// setting): true while the named file exists. Never set on a vehicle.
bool watchdog_stall_injected() {
    const std::string& path = settings().fault_stall_watchdog_file;
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

}  // namespace

int mqtt_unusable_flag() { return s_mqtt_grc.load(); }
bool video_path_allowed() { return s_webrtc_index.load(); }

void thread_exit_time() {
    // Serial models get the thread that serves their line; it never holds up
    // this loop, so the silence stop covers them as every other model.
    device_serial_exit_run();
    // The manager's keep-alive pings come from this loop and nowhere else: if
    // the control path hangs here, the pings end and the manager restarts the
    // agent, whose start-up puts the vehicle at rest again.
    ServiceWatchdog manager_watchdog;
    // While a routine runs, the vehicle is not under the App's control: the
    // silence count rests and the loop ticks the routine clock instead.
    auto period_ms = [] { return get_self_control_index() != 0 ? int64_t{kRoutineTickMs} : kWatchdogPeriodMs; };
    while (stop_wait_ms(period_ms())) {
        mylog_tick();  // due repeat counts; the hourly log sweep runs on a thread of its own
        if (watchdog_stall_injected()) continue;  // behaves as a hung loop, but still stops
        if (get_self_control_index() != 0) {
            set_self_control_time_countfuntion();
        } else {
            control_watchdog_tick(actuation_silence_tick);
        }
        manager_watchdog.tick();
    }
}

void thread_mqtt_beat() {
    my_zlog_info("thread_mqtt_beat start");
    s_webrtc_index.store(true);
    if (!stop_wait_ms(kHeartbeatSettleMs)) return;
    if (!wait_for_broker()) {
        if (stop_requested()) return;
        my_zlog_warn("MQTT未就绪，跳过首次验证开关查询(3013)");
    } else if (verify_open_index_init() != 0) {
        my_zlog_warn("mqtt send verify is NULL");
    }
    const model_t* row = device_model_row(device_id_function());
    if (row != nullptr && row->heartbeat_off) {
        my_zlog_info("device am robot and no c/c++");
        return;
    }
    bool routine_config_requested = false;
    while (stop_wait_ms(kHeartbeatPeriodMs)) {
        s_mqtt_grc.store(mqtt_has_connected() ? 0 : 1);
        verify_open_query_poll();
        heartbeat_tick();
        set_tank_angle_count();
        if (s_mqtt_grc.load() != 0) continue;
        mqtt_beat_wirte();
        if (!routine_config_requested && get_device_self_control_configuration_initialization() == 0) {
            routine_config_requested = true;
            my_zlog_info("自控配置初始化成功");
        }
    }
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
            s_mqtt_grc.store(1);
            my_zlog_error("mqtt init failed after %d retries", kMqttStartRetries);
            send_fail_mqtt_conect();
            mqtt_cycle();
            return;
        }
    }
    s_mqtt_grc.store(0);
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

// Remote playback (the language packs are brought up to date by the start-up
// provisioning and by the offline recovery once the board is online).
void thread_play_mp3() { audioplay_cycle(); }

void thread_steering_control() {
    my_zlog_info("steering_pthread");
    while (steering_control_process() != 0 && stop_wait_ms(kSteeringPeriodMs)) {
    }
}

void thread_open_browser() {
    video_supervisor_config_t config;
    config.has_camera = model_has_camera();
    config.webrtc_mode = companion_webrtc_mode();
    config.companion_path = companion_executable_path();
    config.video_allowed = video_path_allowed;
    const char* number = mqtt_topic_pure_number();
    config.device_number = number != nullptr ? number : "";
    config.native_wanted = runtime_deps_use_webrtc_push;
    config.disable_native = runtime_deps_disable_webrtc_push;
    video_supervisor_run(config);
}

int worker_threads_start(const worker_row_t* rows, int count, thread_spawn_fn spawn) {
    std::lock_guard<std::mutex> lock(s_threads_mutex);
    for (int i = 0; i < count; ++i) {
        // The stop path may already have joined the threads that move the
        // vehicle: one started now would run on after the rest.
        if (stop_requested()) return 0;
        std::thread thread;
        if (!spawn(thread, rows[i].function)) {
            my_zlog_error("创建线程 %d 失败", rows[i].number);
            return rows[i].number + 1;
        }
        s_threads.push_back({std::move(thread), rows[i].name, rows[i].moves_vehicle});
    }
    return 0;
}

void worker_threads_join_vehicle() {
    join_threads([](const started_thread_t& t) { return t.moves_vehicle; });
}

void worker_threads_join() {
    join_threads([](const started_thread_t&) { return true; });
    s_webrtc_index.store(false);  // a later start waits for its own heartbeat thread again
}

int init_worker_threads() {
    return worker_threads_start(s_worker_rows, static_cast<int>(std::size(s_worker_rows)), spawn_std_thread);
}

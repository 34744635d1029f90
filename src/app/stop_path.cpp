#include "app/stop_path.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "actuation/actuation.h"
#include "app/network_wiring.h"
#include "app/service_notify.h"
#include "app/worker_threads.h"
#include "audio/remote_playback.h"
#include "audio/tts.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "device/cloud_config.h"
#include "device/device_id.h"
#include "messaging/authorization.h"
#include "messaging/ipc_socket.h"
#include "messaging/mqtt_pool.h"
#include "sensors/board_readings.h"
#include "sensors/hardware_iic.h"
#include "sensors/heartbeat.h"
#include "maintenance/companion_deploy.h"
#include "streaming/browser.h"
#include "streaming/video_supervisor.h"

namespace {

std::thread s_signal_thread;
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
// signals and are taken synchronously: no async-signal-safety concerns.
void signal_loop() {
    const sigset_t set = stop_signals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) == 0) {
        if (!stop_requested()) stop_request();
        // The stop path itself wakes this thread with SIGTERM to end it.
        return;
    }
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

void stop_path_run() {
    if (s_stopped.exchange(true)) return;
    stop_request();
    service_notify_stopping();
    my_zlog_info("agent stopping");
    // No new command may arrive once the vehicle is being put at rest: the
    // transports go first, then the loops that act on their own.
    ipc_stop_unix_server();
    mqtt_clean();
    network_stop();
    video_supervisor_stop_native();  // its main loop does not watch the stop flag
    worker_threads_join();
    browser_stop();
    companion_forget();
    actuation_shutdown();
    actuation_deselect();
    heartbeat_reset();
    audioplay_forget();
    tts_forget();
    verify_reset();
    hardware_iic_close();
    board_readings_reset();
    cloud_config_forget();
    device_id_forget();
    if (s_signal_thread.joinable()) {
        pthread_kill(s_signal_thread.native_handle(), SIGTERM);
        s_signal_thread.join();
    }
    my_zlog_info("agent stopped");
    my_log_close();
}

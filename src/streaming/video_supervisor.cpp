/*
 * Chooses one video path on the supervisor thread and keeps it up: the companion program, else the
 * native push, else the Chromium page loop. Each path is reached only when the one before it is
 * not chosen or has given up. Every wait goes through stop_wait_ms, and each function returns as
 * soon as that reports false, so a stop ends the thread within one wait.
 */
#include "streaming/video_supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "core/command_runner.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "streaming/browser.h"
#include "streaming/webrtcpush.h"

namespace {

constexpr int64_t kStartDelayMs = 5000;
constexpr int64_t kBrowserSettleMs = 5000;
constexpr int64_t kSupervisePeriodMs = 200;
constexpr int64_t kNativeSettleMs = 2000;
constexpr int64_t kNativeRestartMs = 5000;
constexpr int64_t kNativeRetryMs = 500;
constexpr std::chrono::seconds kToolTimeout{10};

CommandResult run_tool(const std::vector<std::string>& argv) {
    CommandOptions options;
    options.timeout = kToolTimeout;
    return run_command(argv, options);
}

// Stops a companion left over from an earlier run, then starts it detached
// as the desktop user. False when the old one could not be stopped.
void run_companion(const std::string& path) {
    my_zlog_info("检测到 relaycam 可执行文件");
    // Only the first pid that pidof prints is parsed; empty output parses to 0, so nothing is
    // killed.
    const long pid = std::strtol(run_tool({"pidof", "relaycam"}).first_line().c_str(), nullptr, 10);
    if (pid > 0) {
        my_zlog_info("检测到 relaycam 进程 %ld 已在运行，尝试终止", pid);
        // A failed SIGTERM returns without starting a second copy. After a successful one, the new
        // start does not wait for the old process to exit.
        if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
            my_zlog_warn("无法终止 relaycam 进程 %ld", pid);
            return;
        }
        my_zlog_info("已终止 relaycam 进程 %ld", pid);
    }
    my_zlog_info("启动 relaycam 程序并跳过浏览器");
    DetachedOptions options;
    const char* path_env = std::getenv("PATH");
    if (path_env != nullptr) options.environment.push_back(std::string("PATH=") + path_env);
    std::string error;
    if (spawn_detached(as_user_argv({path}, settings().desktop_user), options, error) < 0) {
        my_zlog_error("启动 relaycam 失败");
        my_zlog_error("%s", error.c_str());
    }
}

void run_chromium_cam_loop(const video_supervisor_config_t& config) {
    // A browser left by an earlier run of the agent is not ours to supervise.
    if (run_tool({"pkill", "chromium"}).status != 0) my_zlog_warn("system error,chromium is close");
    if (!stop_wait_ms(kBrowserSettleMs)) return;
    // Each 200 ms pass reaps exited detached children. It then relaunches the page when video is
    // allowed (a null video_allowed counts as allowed), restarts are allowed and no browser is
    // running.
    while (stop_wait_ms(kSupervisePeriodMs)) {
        reap_detached();
        const bool allowed = config.video_allowed == nullptr || config.video_allowed();
        if (allowed && browser_auto_restart_allowed() && !is_browser_running()) {
            my_zlog_info("open cam (Chromium fallback)");
            opencamsh();
        }
    }
}

bool native_wanted(const video_supervisor_config_t& config) {
    return config.native_wanted != nullptr && config.native_wanted();
}

// The native push: runs back to back (5 s apart) while it stays switched
// on; returns when it was switched off (a fatal failure) or on a stop.
// False when a stop was requested.
bool run_native_push(const video_supervisor_config_t& config) {
    webrtcpush_config_t push;
    push.device_number = config.device_number;
    push.use_native = config.native_wanted;
    push.disable_native = config.disable_native;
    while (native_wanted(config)) {
        my_zlog_info("WEBRTCPUSH: libdatachannel native push mode");
        if (run_tool({"pkill", "chromium"}).status == -1) my_zlog_warn("pkill chromium: system() failed");
        if (!stop_wait_ms(kNativeSettleMs)) return false;
        auto allowed = [&] { return config.video_allowed == nullptr || config.video_allowed(); };
        while (allowed() && native_wanted(config)) {
            if (webrtcpush_is_running()) {
                if (!stop_wait_ms(kSupervisePeriodMs)) return false;
                continue;
            }
            my_zlog_info("webrtcpush: starting native WebRTC push");
            webrtcpush_run_blocking(push);
            if (stop_requested()) return false;
            // The switch being off after a run marks a fatal failure; the break leads to a true
            // return and so to the Chromium fallback.
            if (!native_wanted(config)) {
                my_zlog_warn("webrtcpush failed, switching to Chromium");
                break;
            }
            if (!stop_wait_ms(kNativeRestartMs)) return false;
        }
        if (!native_wanted(config)) break;
        // Reached when video stopped being allowed: after 500 ms the outer loop kills chromium
        // again and settles 2 s before retrying.
        if (!stop_wait_ms(kNativeRetryMs)) return false;
    }
    return true;
}

}  // namespace

void video_supervisor_stop_native() { webrtcpush_request_stop(); }

void video_supervisor_run(const video_supervisor_config_t& config) {
    // No camera, or a stop during the five-second start delay, ends the thread with no path
    // chosen.
    if (!config.has_camera) return;
    if (!stop_wait_ms(kStartDelayMs)) return;
    my_zlog_info("开始检测relaycam可执行文件是否存在");
    // The companion is chosen only when the mode is relaycam and the path is executable. The
    // thread then returns without supervising it.
    if (config.webrtc_mode == "relaycam" && ::access(config.companion_path.c_str(), X_OK) == 0) {
        run_companion(config.companion_path);
        return;
    }
    // A false return means a stop was requested, so the page loop is skipped.
    if (native_wanted(config) && !run_native_push(config)) return;
    run_chromium_cam_loop(config);
}

// The offline recovery loop of the worker threads and its cycle.
#include "network/offline_recovery.h"

#include <algorithm>

#include "core/log_text.h"
#include "core/clock.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "network/network_hooks.h"
#include "network/wifi_store.h"

namespace {

// The remembered passwords of deleted profiles are swept this often, so
// none outlives its minute by much even when nothing else touches the table.
constexpr int64_t kSweepPeriodMs = 5000;

// Activates each candidate in order; true at the first that comes up.
bool activate_first(const std::vector<visible_wifi_t>& candidates) {
    for (const visible_wifi_t& n : candidates) {
        my_zlog_info("断网恢复: 尝试已保存 WiFi=%s, signal=%d", log_printable(n.ssid).c_str(), n.signal);
        if (wifi_activate_profile(n.ssid) == 0) {
            my_zlog_info("断网恢复: NetworkManager 已激活 WiFi=%s", log_printable(n.ssid).c_str());
            return true;
        }
        my_zlog_warn("断网恢复: 激活 WiFi 失败=%s", log_printable(n.ssid).c_str());
    }
    return false;
}

// Waits `ms` in short steps, sweeping expired passwords; false on a stop.
bool wait_sweeping(int64_t ms) {
    while (ms > 0) {
        const int64_t step = std::min(ms, kSweepPeriodMs);
        if (!stop_wait_ms(step)) return false;
        wifi_forget_expired_credentials();
        ms -= step;
    }
    return true;
}

}  // namespace

int device_wifi_connect_best_saved_visible() {
    const std::vector<saved_wifi_t> saved = collect_saved_wifi_entries();
    if (saved.empty()) {
        my_zlog_warn("断网恢复: 没有已保存的 WiFi 配置");
        return 0;
    }
    bool started = false;
    const std::vector<visible_wifi_t> visible = wifi_scan_fresh(started);
    if (!started) {
        my_zlog_error("无法执行周围 WiFi 扫描");
        return -1;
    }
    if (visible.empty()) {
        my_zlog_warn("断网恢复: 未扫描到周围 WiFi");
        return 0;
    }
    const std::string active = get_current_wifi();
    const auto is_saved = [&saved](const std::string& ssid) {
        return std::any_of(saved.begin(), saved.end(), [&](const saved_wifi_t& e) { return e.name == ssid; });
    };
    // The network the board is still associated with, but which gives no
    // internet, goes last.
    std::vector<visible_wifi_t> others;
    std::vector<visible_wifi_t> current;
    for (const visible_wifi_t& n : visible) {
        if (!is_saved(n.ssid)) continue;
        (!active.empty() && n.ssid == active ? current : others).push_back(n);
    }
    if (activate_first(others) || activate_first(current)) return 1;
    my_zlog_warn("断网恢复: 周围网络与已保存配置无可用连接");
    return 0;
}

int run_offline_recovery_cycle() {
    my_zlog_warn("断网恢复: 开始 40 秒周期播报和已保存 WiFi 检测");
    network_play_prompt("connectionFailed.mp3");
    for (int attempt = 0; attempt < kActivationsPerCycle; ++attempt) {
        if (device_wifi_connect_best_saved_visible() != 1) return 0;
        if (!stop_wait_ms(kActivationSettle_s * 1000)) return 0;
        if (network_internet_reachable()) {
            my_zlog_info("断网恢复: 已恢复互联网连接");
            network_prepare_audio();
            network_play_prompt("connectionSuccessful.mp3");
            return 1;
        }
        my_zlog_warn("断网恢复: WiFi 已连接但互联网仍不可用，继续尝试其它已保存网络");
    }
    return 0;
}

void thread_wifi_offline_recovery() {
    my_zlog_info("断网恢复线程已启动，检测间隔=%d秒", static_cast<int>(kRecoveryPeriod_s));
    while (!stop_requested()) {
        const int64_t start_us = clock_get().monotonic_us();
        if (!network_internet_reachable()) run_offline_recovery_cycle();
        const int64_t spent_s = (clock_get().monotonic_us() - start_us) / 1000000;
        const int64_t left_s = kRecoveryPeriod_s - spent_s;
        if (left_s > 0 && !wait_sweeping(left_s * 1000)) return;
        if (left_s <= 0) wifi_forget_expired_credentials();
    }
}

#include "app/service_notify.h"

#include <systemd/sd-daemon.h>

#include <mutex>

#include "core/clock.h"

namespace {

// Keep-alive pings belong between READY=1 and STOPPING=1: before READY the
// manager does not watch yet, and after STOPPING a ping would only confuse.
// The mutex orders a ping against STOPPING=1 so none can follow it.
std::mutex s_notify_mutex;  // guards s_pings_wanted and orders the datagrams
bool s_pings_wanted = false;
bool s_start_over = false;  // READY=1 or STOPPING=1 went out: no more start-up status

}  // namespace

void service_notify_ready() {
    std::lock_guard<std::mutex> lock(s_notify_mutex);
    s_pings_wanted = true;
    s_start_over = true;
    sd_notify(0, "READY=1\nSTATUS=running");
}

void service_notify_stopping() {
    std::lock_guard<std::mutex> lock(s_notify_mutex);
    s_pings_wanted = false;
    s_start_over = true;
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

void service_notify_start_status(const char* text, int64_t extend_ms) {
    std::lock_guard<std::mutex> lock(s_notify_mutex);
    // After READY=1 an extension would lengthen the runtime limit, after
    // STOPPING=1 the stop timeout: neither is asked for.
    if (s_start_over) return;
    sd_notifyf(0, "STATUS=%s\nEXTEND_TIMEOUT_USEC=%lld", text, static_cast<long long>(extend_ms) * 1000);
}

ServiceWatchdog::ServiceWatchdog() {
    uint64_t watchdog_us = 0;
    // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID (if set) is this process.
    if (sd_watchdog_enabled(0, &watchdog_us) > 0) ping_interval_us_ = static_cast<int64_t>(watchdog_us / 2);
}

void ServiceWatchdog::tick() {
    if (ping_interval_us_ <= 0) return;
    const int64_t now_us = clock_get().monotonic_us();
    if (last_ping_us_ >= 0 && now_us - last_ping_us_ < ping_interval_us_) return;
    std::lock_guard<std::mutex> lock(s_notify_mutex);
    if (!s_pings_wanted) return;
    last_ping_us_ = now_us;
    sd_notify(0, "WATCHDOG=1");
}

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

}  // namespace

void service_notify_ready() {
    std::lock_guard<std::mutex> lock(s_notify_mutex);
    s_pings_wanted = true;
    sd_notify(0, "READY=1");
}

void service_notify_stopping() {
    std::lock_guard<std::mutex> lock(s_notify_mutex);
    s_pings_wanted = false;
    sd_notify(0, "STOPPING=1");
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

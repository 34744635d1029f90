#include "app/service_notify.h"

#include <systemd/sd-daemon.h>

#include "core/clock.h"

void service_notify_ready() { sd_notify(0, "READY=1"); }

void service_notify_stopping() { sd_notify(0, "STOPPING=1"); }

ServiceWatchdog::ServiceWatchdog() {
    uint64_t watchdog_us = 0;
    // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID (if set) is this process.
    if (sd_watchdog_enabled(0, &watchdog_us) > 0) ping_interval_us_ = static_cast<int64_t>(watchdog_us / 2);
}

void ServiceWatchdog::tick() {
    if (ping_interval_us_ <= 0) return;
    const int64_t now_us = clock_get().monotonic_us();
    if (last_ping_us_ >= 0 && now_us - last_ping_us_ < ping_interval_us_) return;
    last_ping_us_ = now_us;
    sd_notify(0, "WATCHDOG=1");
}

// Telling the service manager how the agent is doing (systemd's Type=notify
// protocol through sd_notify): ready once the start-up table has completed,
// stopping when the stop path begins, and alive while the control-loss
// watchdog thread turns. Without NOTIFY_SOCKET in the environment every call
// does nothing, so the agent behaves the same outside systemd.
#pragma once

#include <cstdint>

// READY=1: the start-up table completed and the agent takes commands.
void service_notify_ready();

// STOPPING=1: the orderly stop has begun (SIGTERM, SIGINT or a fatal step).
void service_notify_stopping();

// During start-up only: STATUS=<text> and EXTEND_TIMEOUT_USEC for extend_ms,
// so a long wait of start-up is shown and not cut short by TimeoutStartSec.
// The sender of core/service_status.h.
void service_notify_start_status(const char* text, int64_t extend_ms);

// Keep-alive pings for the manager's watchdog (WatchdogSec=). Owned by the
// control-loss watchdog thread and ticked from its loop only, so the pings end
// when that loop hangs and the manager restarts the agent. Between READY=1
// and STOPPING=1 it sends WATCHDOG=1 on the first tick and then every half of
// the interval the manager asked for (WATCHDOG_USEC); nothing when it asked
// for none.
class ServiceWatchdog {
public:
    ServiceWatchdog();
    void tick();
    int64_t interval_us() const { return ping_interval_us_; }

private:
    int64_t ping_interval_us_ = 0;  // 0 = the manager watches nothing
    int64_t last_ping_us_ = -1;     // monotonic time of the last ping, -1 = none yet
};

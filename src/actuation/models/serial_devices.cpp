// Shared pieces of the serial-bus models.
#include "actuation/models/serial_devices.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"

std::string serial_port_setting() { return board_path(settings().serial_port); }

namespace {

// The service threads try to reopen a missing adapter every second: these
// lines, which have always gone to standard error (the journal), come once a
// minute with a count while it stays away.
LogLimit s_tcgetattr_failed(kLogRepeatWindowUs, LogLimit::Key::text, log_limit_to_stderr);
LogLimit s_tcsetattr_failed(kLogRepeatWindowUs, LogLimit::Key::text, log_limit_to_stderr);
LogLimit s_open_failed(kLogRepeatWindowUs, LogLimit::Key::text, log_limit_to_stderr);
LogLimit s_already_open(kLogRepeatWindowUs, LogLimit::Key::text, log_limit_to_stderr);

}  // namespace

// Returns 0 when the port opens or was already open, and -1 on failure. port.open reports the
// failing step through `step`, and that step picks which limiter logs the error.
int serial_open_reported(SerialPort& port, const std::string& path, int baud) {
    const char* step = "open";
    bool already = false;
    if (port.open(path, baud, &step, &already) != 0) {
        // errno is read at once, before any logging call can change it.
        const char* reason = std::strerror(errno);
        if (std::strcmp(step, "tcgetattr") == 0) {
            s_tcgetattr_failed.error("Error: tcgetattr failed - %s\n", reason);
        } else if (std::strcmp(step, "tcsetattr") == 0) {
            s_tcsetattr_failed.error("Error: tcsetattr failed - %s\n", reason);
        } else {
            s_open_failed.error("Error: Failed to open serial port %s - %s\n", path.c_str(), reason);
        }
        return -1;
    }
    // An already open port counts as success, so callers go on to use the line.
    if (already) {
        s_already_open.warn("Warning: Port %s is already open.\n", path.c_str());
        return 0;
    }
    LOG_LIMITED(info, "Serial port %s opened successfully.", path.c_str());  // again at every reconnect
    return 0;
}

void serial_close_reported(SerialPort& port) {
    if (!port.is_open()) return;
    // The path is copied before close(), because the log line after it still needs the path.
    const std::string path = port.path();
    port.close();
    my_zlog_info("Serial port %s closed.\n", path.c_str());
}

bool serial_service_start(PoolTask& task, PoolTask::job_fn loop, const char* name) {
    const PoolTask::Start start = task.start(loop, name);
    if (start == PoolTask::Start::kFailed) my_zlog_error("serial service %s could not be started", name);
    // An already running task counts as started, so a repeated start is not reported as a failure.
    return start == PoolTask::Start::kStarted || start == PoolTask::Start::kAlreadyRunning;
}

// Runs `pass` once per period until wait_until_us returns false.
void serial_service_every(PoolTask& task, int64_t period_us, const std::function<void()>& pass) {
    int64_t due_us = clock_get().monotonic_us();
    for (;;) {
        due_us += period_us;
        if (!task.wait_until_us(due_us)) return;
        const int64_t now = clock_get().monotonic_us();
        // A late pass moves the schedule forward instead of catching up. With a 10 ms period, due
        // at 100 ms and now at 150 ms, 100 < 140, so due becomes 150 and one pass runs, not five.
        if (due_us < now - period_us) due_us = now;
        pass();
    }
}

// Returns true at most once per second while the port is closed. A next_try_us of 0 makes the
// first check due at once.
bool serial_reopen_due(SerialPort& port, int64_t& next_try_us) {
    constexpr int64_t kReopenPeriodUs = 1000000;
    if (port.is_open()) return false;
    const int64_t now = clock_get().monotonic_us();
    if (now < next_try_us) return false;
    // The next try time is set before returning true, so a failed reopen also waits a full second.
    next_try_us = now + kReopenPeriodUs;
    return true;
}

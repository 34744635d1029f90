/*
 * Guards the control-loss tick count with one mutex, so reset, tick and the tick callback never
 * interleave.
 */
#include "core/control_watchdog.h"

#include <mutex>

namespace {

std::mutex g_exit_count_mutex;
int g_devcontrol_exit_count = 0;  // guarded by g_exit_count_mutex

}  // namespace

void control_watchdog_reset() {
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    g_devcontrol_exit_count = 0;
}

int control_watchdog_tick(control_tick_fn on_tick) {
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    const int count = ++g_devcontrol_exit_count;
    if (on_tick != nullptr) on_tick(count);
    // With kControlStopTicks at 5, each tick after the fifth hands on_tick 6 and returns 6, then
    // stores 5 again.
    if (g_devcontrol_exit_count > kControlStopTicks) g_devcontrol_exit_count = kControlStopTicks;
    return count;
}

int control_watchdog_count() {
    std::lock_guard<std::mutex> lock(g_exit_count_mutex);
    return g_devcontrol_exit_count;
}

// The turret angle limit of tanks 202-204: a task started by the first pin
// command reads the limit zone continuously and, while the turret is in a
// zone, switches off the output that would turn it further. The turret
// commands check the last reading too (tank_hold_angle_limit).
//
// One reading takes about 10 ms of the converter; the heartbeat reads the
// same converter, and its lock serves readers in turn, so reading back to
// back here still leaves the heartbeat its readings. Nothing else is held
// while reading.
#include <atomic>

#include "actuation/models/tanks.h"
#include "actuation/pin_ops.h"
#include "core/clock.h"
#include "core/mylog.h"
#include "core/pool_task.h"

namespace {

enum : int { kLimitFree = 0, kLimitZone1 = 1, kLimitZone2 = 2 };

// Pause between readings while the turret is free.
constexpr int64_t kFreePauseUs = 5000;

std::atomic<int> s_limit_status{kLimitFree};
PoolTask s_limit_task;

void angle_limit_job(PoolTask& task) {
    my_zlog_info("limit task started.");
    const int model = g_device_type.load();
    const angle_limit_reader_fn read_limit = actuation_angle_limit_source();
    if (read_limit == nullptr) {  // no reading installed: the turret has no limit
        task.wait_for_stop();
        return;
    }
    while (!task.stopping()) {
        const int limit = read_limit();
        s_limit_status.store(limit);
        if (limit == kLimitZone1) {
            device_gpio_control(model, kTurretPinA, kPinOff);
        } else if (limit == kLimitZone2) {
            device_gpio_control(model, kTurretPinB, kPinOff);
        } else if (!task.wait_until_us(clock_get().monotonic_us() + kFreePauseUs)) {
            return;
        }
    }
}

}  // namespace

void device_gpio_control_threadpoll_init() {
    my_zlog_info("device_gpio_control_threadpoll_init start");
    if (s_limit_task.start(angle_limit_job, "tank_limit") == PoolTask::Start::kFailed) {
        my_zlog_error("device_gpio_control_threadpoll_init failed");
    }
}

int tank_angle_limit_status() { return s_limit_status.load(); }

void tank_angle_limit_close() {
    s_limit_task.close();
    s_limit_status.store(kLimitFree);
}

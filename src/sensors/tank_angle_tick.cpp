// The tank angle tick: the heartbeat thread adds one every 100 ms and the
// angle report reads and clears it every third tick.
#include <atomic>
#include <mutex>

#include "sensors/board_readings.h"

namespace {
std::mutex s_tank_angle_mutex;              // serialises the add and the clear
std::atomic<int> s_tank_angle_count{0};     // read without the mutex
}  // namespace

void set_tank_angle_count() {
    std::lock_guard<std::mutex> lock(s_tank_angle_mutex);
    s_tank_angle_count.store(s_tank_angle_count.load() + 1);
}

void set_tank_angle_count_clear() {
    std::lock_guard<std::mutex> lock(s_tank_angle_mutex);
    s_tank_angle_count.store(0);
}

int get_tank_angle_count() { return s_tank_angle_count.load(); }

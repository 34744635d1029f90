/*
 * Keeps two tick counters that nothing increments. Each read computes the value from the monotonic
 * time since the counter's last set, capped at its maximum. Each counter has its own mutex. A
 * counter read before it was ever set is anchored at that moment with its starting value.
 */
#include "core/time_base.h"

#include <algorithm>
#include <mutex>

#include "core/clock.h"

namespace {

// A counter as of its last set: the value then and the monotonic time of it.
struct tick_counter_t {
    int64_t base_value = 0;
    int64_t base_us = 0;
    bool started = false;
};

std::mutex g_verify_mutex;  // guards s_verify
tick_counter_t s_verify{kVerifyCountStart, 0, false};
std::mutex s_delay_mutex;  // guards s_delay
tick_counter_t s_delay{0, 0, false};

int read_counter(tick_counter_t& counter, int initial, int maximum) {
    const int64_t now_us = clock_get().monotonic_us();
    // A first read before any set anchors the counter now, so it returns the starting value.
    if (!counter.started) counter = tick_counter_t{initial, now_us, true};
    // Negative elapsed time counts as zero. For example, 12,300 µs after a set to 6000 gives 2
    // whole ticks, so the read returns 6002.
    const int64_t ticks = std::max<int64_t>(0, now_us - counter.base_us) / kTimeBaseTickUs;
    return static_cast<int>(std::min<int64_t>(maximum, counter.base_value + ticks));
}

void set_counter(tick_counter_t& counter, int value) {
    counter = tick_counter_t{value, clock_get().monotonic_us(), true};
}

}  // namespace

int time_base_verify_count() {
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    return read_counter(s_verify, kVerifyCountStart, kVerifyCountMax);
}

void time_base_verify_set(int value) {
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    set_counter(s_verify, std::min(value, kVerifyCountMax));
}

bool time_base_verify_take_if_above(int threshold) {
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    // The read and the reset happen under one lock hold, so only one caller sees the count above
    // the threshold.
    if (read_counter(s_verify, kVerifyCountStart, kVerifyCountMax) <= threshold) return false;
    set_counter(s_verify, 0);
    return true;
}

int time_base_delay_back_count() {
    std::lock_guard<std::mutex> lock(s_delay_mutex);
    return read_counter(s_delay, 0, kDelayBackCountMax);
}

void time_base_delay_back_set(int value) {
    std::lock_guard<std::mutex> lock(s_delay_mutex);
    set_counter(s_delay, std::min(value, kDelayBackCountMax));
}

void time_base_start() {
    time_base_verify_set(kVerifyCountStart);
    time_base_delay_back_set(0);
}

/*
 * Sleeps through the clock seam, skipping the call for zero or negative durations, and reads wall
 * time in milliseconds.
 */
#include "core/time_util.h"

#include "core/clock.h"

void delay_us(int64_t us) {
    if (us > 0) clock_get().sleep_us(us);
}

void delay_ms(int64_t ms) {
    if (ms > 0) clock_get().sleep_us(ms * 1000);
}

void delay_s(int64_t s) {
    if (s > 0) clock_get().sleep_us(s * 1000000);
}

int64_t get_current_time_millis() { return clock_get().wall_ms(); }

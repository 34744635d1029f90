// Time helpers used across the agent. All go through the clock seam.
#pragma once

#include <cstdint>

// Block the caller for a non-negative duration (negative values do nothing).
void delay_ms(int64_t ms);
void delay_s(int64_t s);
void delay_us(int64_t us);

// Wall-clock milliseconds since the epoch; "gettimeofday error" on standard
// error and -1 when the clock cannot be read.
int64_t get_current_time_millis();

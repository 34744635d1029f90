// The 5 ms time base: two counters of 5 ms ticks that other modules read and
// reset. The verification counter (under g_verify_mutex) starts at 6000 and
// is held at 20000; the delay counter used for the turret's recoil timing is
// held at 5000. Both are derived from the monotonic clock at the moment they
// are read (value at the last reset plus whole 5 ms ticks since), which is
// what a thread adding one every 5 ms would show, without waking the board
// 200 times a second to count.
#pragma once

#include <cstdint>

constexpr int64_t kTimeBaseTickUs = 5000;
constexpr int kVerifyCountStart = 6000;
constexpr int kVerifyCountMax = 20000;
constexpr int kDelayBackCountMax = 5000;

int time_base_verify_count();
// Sets the verification counter to `value` now (0 after a request is sent).
void time_base_verify_set(int value);

// When the verification counter is above `threshold`, sets it to 0 and
// returns true, in one step: of two threads asking at once only one is told
// to send the re-verification.
bool time_base_verify_take_if_above(int threshold);

int time_base_delay_back_count();
void time_base_delay_back_set(int value);

// Starts both counters afresh from now: verification at 6000, delay at 0.
void time_base_start();

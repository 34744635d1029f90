// The process-wide stop request: set once when the agent is asked to end
// (SIGTERM, SIGINT or a fatal start-up failure) and read by every loop that
// must wind down. Long waits go through stop_wait_* so a stop cuts them short
// instead of holding the process for the rest of a sleep.
#pragma once

#include <cstdint>

// Sets the flag and wakes every stop_wait_* in progress. Safe from any thread
// (not from a signal handler: the app turns signals into this call).
void stop_request();
bool stop_requested();
// Clears the flag before a new run (the agent runs once per process; tests
// run start-up and stop several times in one process).
void stop_rearm();

// Waits the duration through the clock seam; true when it ran out, false as
// soon as a stop is requested (at once if one already was).
bool stop_wait_us(int64_t duration_us);
bool stop_wait_ms(int64_t duration_ms);

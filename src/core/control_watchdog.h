// The control-loss counter: 100 ms ticks since the last valid command
// envelope. The dispatcher (and drive operations that count as activity)
// reset it; the watchdog thread advances it and hands each new count to the
// actuation layer, which stops the vehicle when it reaches the stop tick.
#pragma once

// 5 x 100 ms of silence stop the vehicle; the count is held there so the
// stop happens once per silence.
constexpr int kControlStopTicks = 5;

// Called with the new count while the counter's lock is held, so a reset
// cannot slip between the count and what is done about it.
using control_tick_fn = void (*)(int count);

void control_watchdog_reset();
// Adds one tick, calls on_tick (if any) with the new count, then holds the
// count at kControlStopTicks once past it. Returns the count passed on.
int control_watchdog_tick(control_tick_fn on_tick);
int control_watchdog_count();

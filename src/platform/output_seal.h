// The seal on the vehicle's outputs. When the agent stops, it puts the
// vehicle at rest and then seals the outputs: from that moment only the
// thread that sealed them may still write a pin or a serial line. Whatever
// else is still winding down (a message handler that was already running, a
// task a late command started, a teardown that never finishes) can no longer
// move the vehicle, so the rest values stay the last writes to every output.
//
// Writers take an OutputWriteGuard around each write. Sealing waits for the
// writes in progress, so no write that began before the seal can land after
// the rest values that follow it.
#pragma once

#include <shared_mutex>

// Held around one write to an output; allowed() tells whether it may happen.
class OutputWriteGuard {
public:
    OutputWriteGuard();
    OutputWriteGuard(const OutputWriteGuard&) = delete;
    OutputWriteGuard& operator=(const OutputWriteGuard&) = delete;
    bool allowed() const { return allowed_; }

private:
    std::shared_lock<std::shared_mutex> lock_;
    bool allowed_;
};

// Seals the outputs for every thread but the caller; waits for writes in
// progress. Idempotent (a second seal keeps the first owner).
void output_seal_engage();
// True once sealed.
bool output_sealed();
// Opens the outputs again for a new run in the same process (tests run
// several start-ups in one process; the agent itself seals once and exits).
void output_seal_release();

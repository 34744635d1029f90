// What start-up is waiting for, told to the service manager. Start-up may
// wait without bound (for the device number file, for a network in QR
// provisioning) or for minutes (package installs), longer than the unit's
// start-up timeout, after which the manager would kill a board that is only
// waiting. So each such wait says what it waits for (a status line for
// `systemctl status`) and asks for more time (systemd's
// EXTEND_TIMEOUT_USEC). The app installs the sender; without one (tests, or
// the agent not under a service manager) nothing is sent.
#pragma once

#include <cstdint>

// Sends the status line and asks for `extend_ms` more before the manager's timeout.
using service_status_fn = void (*)(const char* text, int64_t extend_ms);

void service_status_install(service_status_fn fn);

// Start-up is about to run its step `text` (a new status line), and gets
// `budget_ms` from now, whatever earlier waits were granted.
void service_status_step(const char* text, int64_t budget_ms);

// Start-up waits for what `text` says; the caller promises to call again
// within `next_call_ms` (the longest it can block before its next turn) or
// to have finished waiting by then. Called every turn of a waiting loop: a
// line goes out only when the text changes, a longer promise needs a longer
// extension, or the last extension is a third used up, so a one-second loop
// does not send a datagram a second. Each extension is three times the
// promise (at least kServiceStatusMinExtend_ms), so the next line is always
// due well before the time granted runs out.
void service_status_waiting(const char* text, int64_t next_call_ms);

constexpr int64_t kServiceStatusMinExtend_ms = 30000;

// Remote-access VPN (message 2028): the cloud brings the board into its
// Tailscale network with an authentication key, or takes it out with "stop".
// The key never appears on a command line (every local user can read those)
// or in the log: it reaches the client through a 0600 file that is removed
// afterwards, and any "tskey-" text in the client's output is masked.
#pragma once

#include <cjson/cJSON.h>

#include <chrono>
#include <string>

// Results: 0 success, -1 no body, -2 key missing, -3 leaving failed,
// -4 installation failed, -5 joining failed, -6 refused by vpn_control_enabled.
struct vpn_timeouts_t {
    std::chrono::milliseconds up{std::chrono::seconds(90)};       // "tailscale up" (login round trip)
    std::chrono::milliseconds command{std::chrono::seconds(30)};  // down, systemctl
};

int tailscale_control(const cJSON* body, const vpn_timeouts_t& timeouts = {});

// The message-table handler: checks the request and queues it for the one
// VPN worker thread (the result is only logged there). The same request again
// within 10 s (each broker delivers its own copy) is skipped.
void message_2028_vpn(const cJSON* body);
// Drops what is queued and joins the worker (the stop path; tests).
void vpn_control_stop();

// Masks `secret` and every "tskey-..." word in a line of client output.
std::string vpn_redact(const std::string& line, const std::string& secret);

// The App's LAN configuration agent: one UDP socket on port 18888 (setting
// lan_agent_udp_port) and one thread answering one datagram at a time. Each
// datagram is a JSON object with a "cmd"; each answer one compact JSON object
// sent back to the sender. Only hosts of the board's own subnets (and of
// lan_allowed_subnets) are answered, each rate-limited.
#pragma once

#include <netinet/in.h>

#include <string>

#include "core/json.h"

constexpr size_t kLanDatagramMax = 2047;

// A request as received: null unless it is a JSON object (at most 2047 bytes
// read) with a string "cmd". `is_json`, when given, tells whether the text
// parsed at all (valid JSON that is no request is an unknown command, not a
// parse failure).
JsonPtr lan_request_parse(const char* data, size_t length, bool* is_json = nullptr);

// 0 when the agent runs (also when it already did), -1 otherwise.
int wifi_config_agent_start();
// Stops the thread and closes the socket (the stop path).
void wifi_config_agent_stop();
// Re-creates the socket on the same port; the old one stays when the new
// one cannot be bound, and datagrams already queued on it are still served. 0 or -1.
int wifi_config_agent_rebind_socket();

// Sends `reply` as one datagram to `to` through the agent's current socket.
void lan_send_json(const sockaddr_in& to, const cJSON* reply);

// The identity "discover" answers with.
std::string lan_device_id();
std::string lan_device_name();
// The vehicle model's name for a 4-digit model code ("香橙派", the board, when
// no model is known).
std::string lan_model_name(const std::string& code);

// The handlers of the command table, run on the agent thread.
void lan_handle_request(const sockaddr_in& from, const cJSON* request);

// Start-up step "wifi_config_agent".
int init_wifi_config_agent();

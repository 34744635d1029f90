// One log download over TCP: the port is opened for one connection from the
// host that asked; each requested name is answered with an 8-byte big-endian
// length and the file's bytes. Sends never raise SIGPIPE and time out, so a
// client that closes or stops reading cannot kill or block the agent.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "core/handles.h"

// The port takes connections for this long after it opened, whatever connects.
constexpr int64_t kLogAcceptWait_s = 30;
constexpr int64_t kLogIdle_s = 30;
constexpr int64_t kLogSendTimeout_s = 10;

// A listening socket on `port` (backlog 1), or none (the error logged).
UniqueFd log_transfer_listen(int port);
// Serves the listening socket on the transfer thread; 0 started, -1 not (socket closed).
int log_transfer_start(UniqueFd listener, int port, in_addr requester, const std::string& folder);
// Ends and joins a transfer in progress.
void log_transfer_stop();
// Serves one connected client until it closes, goes idle or a stop is asked (for tests).
void log_transfer_serve(int client_fd, const std::string& folder);

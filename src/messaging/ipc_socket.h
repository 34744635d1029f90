// Local command socket: programs on the board connect to a Unix stream
// socket, write one envelope and close; it runs exactly as an MQTT message.
#pragma once

#include <cstddef>

int init_ipc_unix_server();
// path null = the default board path "/tmp/device_msg.sock" (under root_dir).
int ipc_start_unix_server(const char* path);
void ipc_stop_unix_server();

// What the server does with the bytes one connection wrote: the first 4095 at
// most, read as text up to the first NUL, parsed and dispatched. -1 when they
// are empty or not JSON, else device_message_receive's result.
int ipc_handle_message(const char* data, size_t size);

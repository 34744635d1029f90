// Local command socket: programs on the board connect to a Unix stream
// socket, write one envelope and close; it runs exactly as an MQTT message.
#pragma once

int init_ipc_unix_server();
// path null = the default board path "/tmp/device_msg.sock" (under root_dir).
int ipc_start_unix_server(const char* path);
void ipc_stop_unix_server();

// Wires network management to the subsystems it needs (prompts and the
// reachability check, identity, the browser) and to the start-up table.
#pragma once

// The hooks network management calls (audio, identity, the browser and the
// native push).
void network_wiring_install_hooks();
// Start-up step "wifi_autoconfig": installs the hooks, then QR provisioning
// until the board is online; always 0.
int init_network_autoconfig();
// Start-up step "wifi_config_agent".
int init_network_config_agent();
// The stop path: the LAN agent, a log transfer and the WiFi worker.
void network_stop();

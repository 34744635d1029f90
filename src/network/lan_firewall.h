// Firewall openings for the LAN agent when ufw is active: the UDP port only
// for the allowed subnets (never for anybody), and the log-transfer port only
// for the one host that asked for logs, closed again after the transfer.
#pragma once

#include <string>

void lan_firewall_open_agent_port();
// True when a rule was added (and must be removed with the close call).
bool lan_firewall_open_log_port(const std::string& requester_ip);
void lan_firewall_close_log_port(const std::string& requester_ip);

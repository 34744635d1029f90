/*
 * Adds ufw rules for the LAN agent, but only when ufw is installed and reports itself active. Each
 * path first reads "ufw status" and searches its lines for an existing ALLOW rule, so a rule is
 * added only when it is missing. The UDP agent port is opened per allowed subnet. The TCP log port
 * is opened for a single requester and later deleted using the same argument list.
 */
#include "network/lan_firewall.h"

#include <chrono>
#include <vector>

#include "core/command_runner.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "network/lan_access.h"

namespace {

constexpr auto kUfwTimeout = std::chrono::seconds(20);

// Runs ufw through privileged_argv with a 20-second limit, so a hung ufw cannot stall the caller
// indefinitely.
CommandResult ufw(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ufw"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOptions options;
    options.timeout = kUfwTimeout;
    return run_command(privileged_argv(argv), options);
}

// The status listing when ufw exists and is active; false otherwise.
bool ufw_active(std::vector<std::string>& status) {
    if (!program_on_path("ufw")) return false;
    const CommandResult r = ufw({"status"});
    status = r.lines;
    for (const std::string& line : r.lines)
        if (line.find("Status: active") != std::string::npos) return true;
    return false;
}

// ufw lists a rule as "PORT/PROTO  ALLOW  SOURCE".
bool rule_listed(const std::vector<std::string>& status, const std::string& port_proto, const std::string& source) {
    // A match needs the line to start with PORT/PROTO and to contain both ALLOW and the source
    // text.
    for (const std::string& line : status)
        if (line.rfind(port_proto, 0) == 0 && line.find("ALLOW") != std::string::npos &&
            line.find(source) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> allow_args(const std::string& proto, const std::string& source, int port) {
    return {"allow", "proto", proto, "from", source, "to", "any", "port", std::to_string(port)};
}

}  // namespace

void lan_firewall_open_agent_port() {
    std::vector<std::string> status;
    if (!ufw_active(status)) return;
    const int port = settings().lan_agent_udp_port;
    const std::string port_proto = std::to_string(port) + "/udp";
    bool opened_all = true;
    bool any_missing = false;
    for (const ipv4_subnet_t& subnet : lan_allowed_subnets()) {
        const std::string source = subnet.text();
        if (subnet.mask == 0xFF000000u && (subnet.network >> 24) == 127) continue;  // loopback needs no rule
        if (rule_listed(status, port_proto, source)) continue;
        // The opening notice is logged once, on the first missing rule.
        if (!any_missing) my_zlog_info("WiFi配置助手: UDP %d 未放行，正在执行 ufw allow ...", port);
        any_missing = true;
        if (ufw(allow_args("udp", source, port)).status != 0) opened_all = false;
    }
    if (!any_missing) return;
    std::vector<std::string> after;
    ufw_active(after);
    if (opened_all) {
        my_zlog_info("WiFi配置助手: UDP %d 放行成功", port);
    } else {
        my_zlog_warn("WiFi配置助手: UDP %d 自动放行失败，App 可能无法发现设备", port);
    }
}

bool lan_firewall_open_log_port(const std::string& requester_ip) {
    std::vector<std::string> status;
    if (!ufw_active(status)) return false;
    const int port = settings().log_transfer_tcp_port;
    // An existing rule gives false, so the close call that follows a true result never deletes a
    // rule this code did not add.
    if (rule_listed(status, std::to_string(port) + "/tcp", requester_ip)) return false;
    return ufw(allow_args("tcp", requester_ip, port)).status == 0;
}

void lan_firewall_close_log_port(const std::string& requester_ip) {
    std::vector<std::string> args = allow_args("tcp", requester_ip, settings().log_transfer_tcp_port);
    // ufw removes a rule when its allow arguments are repeated after "delete".
    args.insert(args.begin(), "delete");
    ufw(args);
}

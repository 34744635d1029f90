// Who may talk to the LAN agent: hosts inside a subnet of the board's own
// interfaces (where the App sits next to the vehicle) or inside a subnet the
// lan_allowed_subnets setting names; each source is rate-limited, so a flood
// from one host cannot keep the agent (and NetworkManager) busy.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

struct ipv4_subnet_t {
    uint32_t network = 0;  // host byte order, already masked
    uint32_t mask = 0;
    bool contains(uint32_t addr) const { return (addr & mask) == network; }
    std::string text() const;  // "a.b.c.d/len"
};

// "a.b.c.d/len" (len 0..32; a bare address is /32). False for anything else.
bool parse_subnet(const std::string& text, ipv4_subnet_t& out);
// Comma-separated list; malformed entries are skipped (and reported in `bad`).
std::vector<ipv4_subnet_t> parse_subnet_list(const std::string& text, std::vector<std::string>* bad = nullptr);

// The subnets of the board's IPv4 interfaces (loopback included).
std::vector<ipv4_subnet_t> interface_subnets();
// Interface subnets plus the setting's; tests replace the interface part.
using subnet_source_fn = std::vector<ipv4_subnet_t> (*)();
void lan_set_subnet_source(subnet_source_fn fn);  // nullptr = interface_subnets
std::vector<ipv4_subnet_t> lan_allowed_subnets();
bool lan_source_allowed(uint32_t addr_host_order);

// Per-source token bucket: a burst of kLanBurst requests, refilled at
// kLanRefillPerS a second, through the clock seam. True when this request may be served.
constexpr int kLanBurst = 20;
constexpr int kLanRefillPerS = 10;
bool lan_rate_allow(uint32_t addr_host_order);
void lan_rate_reset();

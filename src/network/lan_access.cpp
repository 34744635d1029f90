/*
 * Decides whether the LAN agent serves a source: the address must fall inside an allowed subnet
 * and pass a per-address token bucket. The allowed subnets are rebuilt on each call from the
 * interface list, or from a source function installed for tests, plus the parsed
 * lan_allowed_subnets setting. The subnet source and the bucket map are process-wide state, each
 * behind its own mutex, so these checks can be called from any thread.
 */
#include "network/lan_access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/clock.h"
#include "core/settings.h"

namespace {

constexpr size_t kRateSourcesMax = 256;  // sources remembered; the longest idle one is forgotten

// Lets unique_ptr release the getifaddrs list on every return path of interface_subnets.
struct IfaddrsDeleter {
    void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

std::mutex s_source_mutex;
subnet_source_fn s_subnet_source = nullptr;  // guarded by s_source_mutex

// One source's bucket. Tokens may be fractional because the refill is proportional to elapsed
// microseconds. updated_us is the monotonic time of the last request, and it also decides which
// source is evicted first.
struct bucket_t {
    double tokens = kLanBurst;
    int64_t updated_us = 0;
};
std::mutex s_rate_mutex;
std::map<uint32_t, bucket_t> s_buckets;  // guarded by s_rate_mutex

// Turns a prefix length into a host-order mask, e.g. 24 gives 0xFFFFFF00. Length 0 is handled
// separately because shifting a 32-bit value by 32 is undefined in C++.
uint32_t mask_of(int length) { return length == 0 ? 0 : 0xFFFFFFFFu << (32 - length); }

}  // namespace

std::string ipv4_subnet_t::text() const {
    in_addr a{};
    a.s_addr = htonl(network);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    int length = 0;
    // Counts shifts until the mask is empty. For a contiguous mask this is its prefix length:
    // 0xFFFFFF00 takes 24 shifts and gives "/24".
    for (uint32_t m = mask; m != 0; m <<= 1) ++length;
    return std::string(buf) + "/" + std::to_string(length);
}

bool parse_subnet(const std::string& raw, ipv4_subnet_t& out) {
    std::string text = raw;
    // Trims spaces at both ends; an all-space input becomes empty and is refused below.
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    if (text.empty() || text.size() > 18) return false;
    const size_t slash = text.find('/');
    int length = 32;
    if (slash != std::string::npos) {
        const std::string len = text.substr(slash + 1);
        // The length must be one or two digits, so signs, spaces and a slash with nothing after it
        // are refused before atoi.
        if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos) return false;
        length = std::atoi(len.c_str());
        if (length > 32) return false;
    }
    in_addr a{};
    // With no slash, substr(0, npos) passes the whole text, which is then read as a bare address
    // of length 32.
    if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &a) != 1) return false;
    out.mask = mask_of(length);
    out.network = ntohl(a.s_addr) & out.mask;
    return true;
}

std::vector<ipv4_subnet_t> parse_subnet_list(const std::string& text, std::vector<std::string>* bad) {
    std::vector<ipv4_subnet_t> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // Blank items, as in "a,,b" or after a trailing comma, are skipped without being reported
        // as bad.
        if (item.find_first_not_of(' ') == std::string::npos) continue;
        ipv4_subnet_t s;
        if (parse_subnet(item, s)) {
            out.push_back(s);
        } else if (bad != nullptr) {
            bad->push_back(item);
        }
    }
    return out;
}

std::vector<ipv4_subnet_t> interface_subnets() {
    std::vector<ipv4_subnet_t> out;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return out;
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    for (const ifaddrs* i = raw; i != nullptr; i = i->ifa_next) {
        // Only IPv4 entries that have both an address and a netmask count; other families and
        // address-less entries are skipped.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        out.push_back({addr & mask, mask});
    }
    return out;
}

void lan_set_subnet_source(subnet_source_fn fn) {
    std::lock_guard<std::mutex> lock(s_source_mutex);
    s_subnet_source = fn;
}

std::vector<ipv4_subnet_t> lan_allowed_subnets() {
    subnet_source_fn source = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_source_mutex);
        source = s_subnet_source;
    }
    // The pointer is copied under the lock and called outside it, so a slow source does not hold
    // the mutex.
    std::vector<ipv4_subnet_t> out = source != nullptr ? source() : interface_subnets();
    // Malformed setting entries are dropped silently here.
    for (const ipv4_subnet_t& s : parse_subnet_list(settings().lan_allowed_subnets)) out.push_back(s);
    return out;
}

bool lan_source_allowed(uint32_t addr) {
    // Read at every request: the board's networks change as it switches WiFi.
    const std::vector<ipv4_subnet_t> subnets = lan_allowed_subnets();
    return std::any_of(subnets.begin(), subnets.end(), [addr](const ipv4_subnet_t& s) { return s.contains(addr); });
}

bool lan_rate_allow(uint32_t addr) {
    const int64_t now = clock_get().monotonic_us();
    std::lock_guard<std::mutex> lock(s_rate_mutex);
    auto it = s_buckets.find(addr);
    if (it == s_buckets.end()) {
        // With 256 sources remembered, the one with the oldest updated_us is evicted after a
        // linear scan, so memory stays bounded however many addresses send.
        if (s_buckets.size() >= kRateSourcesMax) {
            auto idle = std::min_element(s_buckets.begin(), s_buckets.end(), [](const auto& a, const auto& b) {
                return a.second.updated_us < b.second.updated_us;
            });
            s_buckets.erase(idle);
        }
        // A new source starts with a full bucket of kLanBurst tokens and no elapsed time.
        it = s_buckets.emplace(addr, bucket_t{static_cast<double>(kLanBurst), now}).first;
    }
    bucket_t& b = it->second;
    // The refill is elapsed microseconds times kLanRefillPerS divided by a million, capped at
    // kLanBurst. After 20 quick requests the bucket is empty; 250 ms later it holds 2.5 tokens,
    // enough for two more requests.
    b.tokens = std::min<double>(kLanBurst, b.tokens + (now - b.updated_us) * kLanRefillPerS / 1e6);
    // Refused requests also move updated_us forward; the fractional refill stays in tokens, so no
    // earned time is lost.
    b.updated_us = now;
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

void lan_rate_reset() {
    std::lock_guard<std::mutex> lock(s_rate_mutex);
    s_buckets.clear();
}

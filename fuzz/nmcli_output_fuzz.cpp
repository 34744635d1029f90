// The readers of nmcli's terse output and of keyfiles. The first byte picks
// the reader (0 the scans, 1 the active SSID, 2 the WiFi names, 3 the
// connection of the interface, 4 the in-use listing, 5 a keyfile); the rest
// is the output. Checks: the bounds of every result (names at most 63 bytes,
// the active SSID at most 127, at most 32 names or networks where capped),
// scans hold each SSID once, sorted strongest first, signals 0..100.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "network/nmcli_parse.h"

namespace {

void check_scan(const std::vector<std::string>& lines, size_t name_max, size_t cap) {
    const std::vector<visible_wifi_t> scan = nmcli_parse_scan(lines, name_max, cap);
    fuzzsupport::check(scan.size() <= cap, "scan cap", std::to_string(scan.size()));
    std::set<std::string> seen;
    for (size_t i = 0; i < scan.size(); ++i) {
        fuzzsupport::check(!scan[i].ssid.empty() && scan[i].ssid.size() <= name_max, "scan ssid", scan[i].ssid);
        fuzzsupport::check(scan[i].signal >= 0 && scan[i].signal <= 100, "signal range", std::to_string(scan[i].signal));
        fuzzsupport::check(seen.insert(scan[i].ssid).second, "one entry per ssid", scan[i].ssid);
        if (i > 0) fuzzsupport::check(scan[i - 1].signal >= scan[i].signal, "strongest first", "");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::string> lines = text_lines(text);
    for (const std::string& l : lines) fuzzsupport::check(l.size() <= kNmcliLineMax, "line bound", "");
    switch (data[0] % 6) {
        case 0:
            check_scan(lines, kActiveSsidMax, 100);
            check_scan(lines, kWifiNameMax, kWifiListMax);
            break;
        case 1:
            fuzzsupport::check(nmcli_parse_active_ssid(lines).size() <= kActiveSsidMax, "active ssid bound", "");
            break;
        case 2: {
            const std::vector<std::string> names = nmcli_parse_wifi_names(lines);
            fuzzsupport::check(names.size() <= kWifiListMax, "names cap", std::to_string(names.size()));
            std::set<std::string> seen;
            for (const std::string& n : names) {
                fuzzsupport::check(!n.empty() && n.size() <= kWifiNameMax, "name bound", n);
                fuzzsupport::check(seen.insert(n).second, "names distinct", n);
            }
            break;
        }
        case 3:
            fuzzsupport::check(nmcli_parse_device_connection(lines).size() <= kWifiNameMax, "connection bound", "");
            break;
        case 4: {
            const int r = nmcli_profile_active(lines, "home");
            fuzzsupport::check(r >= -1 && r <= 1, "in-use result", std::to_string(r));
            break;
        }
        default: {
            const keyfile_info_t k = keyfile_parse(text);
            fuzzsupport::check(k.id.size() <= kWifiNameMax && k.psk.size() <= kWifiNameMax, "keyfile bounds", "");
            fuzzsupport::check(k.has_psk || k.psk.empty(), "psk only from a psk line", "");
            break;
        }
    }
    return 0;
}

/*
 * Turns nmcli terse listings and keyfile text into the values the network code uses: scan results
 * with signal strengths, the active SSID, saved WiFi profile names, whether a profile has a
 * device, a device's connection, and a keyfile's id and password. Each listing line is first cut
 * at CR/LF and to kNmcliLineMax bytes. Most lines are then split into fields by nmcli_split_terse;
 * a scan line is instead split at its last unescaped colon. Every kept name passes through
 * cut_utf8, so a cut never leaves half a UTF-8 character. The functions keep no state and can be
 * called in any order.
 */
#include "network/nmcli_parse.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Upper bound for a signal: "100" passes, while "101" and "999" are rejected by parse_signal.
constexpr int kSignalMax = 100;

// NetworkManager may name the WiFi type by its setting name or by its short alias, and both count.
bool is_wifi_type(const std::string& type) { return type == "802-11-wireless" || type == "wifi"; }

// Keeps only the text before the first CR or LF, then cuts it to kNmcliLineMax; for example
// "a:b\r\nc" becomes "a:b".
std::string cut_line(const std::string& line) {
    const size_t end = line.find_first_of("\r\n");
    std::string s = end == std::string::npos ? line : line.substr(0, end);
    if (s.size() > kNmcliLineMax) s.resize(kNmcliLineMax);
    return s;
}

// Only one to three ASCII digits pass, so signs, spaces and "" fail before atoi runs: "85" gives
// 85, while "-5" and "1000" are rejected. `out` is left untouched on failure.
bool parse_signal(const std::string& text, int& out) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int v = std::atoi(text.c_str());
    if (v > kSignalMax) return false;
    out = v;
    return true;
}

}  // namespace

std::string cut_utf8(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    // Example: "ab" followed by the three-byte character E4 BD A0 is 5 bytes long. With max 4,
    // s[4] and s[3] are continuation bytes, so n backs off to 2 and the result is "ab".
    size_t n = max;
    // Back off continuation bytes so a multi-byte character is not split (at
    // most three: text that is not UTF-8 is cut where the limit says).
    for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i) --n;
    // If three steps back still land on a continuation byte, the text is not valid UTF-8 there, so
    // the cut falls back to exactly max bytes.
    if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n = max;
    return s.substr(0, n);
}

// Each CR or LF ends a line on its own, so "a\r\nb" yields "a", "" and "b". A trailing terminator
// adds no empty last line.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.size() > kNmcliLineMax) line.resize(kNmcliLineMax);
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Always returns at least one field: "" gives one empty field, "a:b" gives two, and "a\:b" gives
// the single field "a:b". A lone trailing backslash is kept as an ordinary character.
std::vector<std::string> nmcli_split_terse(const std::string& raw) {
    const std::string line = cut_line(raw);
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            fields.back() += line[++i];
        } else if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

bool nmcli_parse_ssid_signal(const std::string& raw, std::string& ssid, int& signal) {
    const std::string line = cut_line(raw);
    // The last colon not preceded by an escaping backslash.
    size_t split = std::string::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\') {
            // Skipping the byte after a backslash keeps an escaped colon from being taken as the
            // split point.
            ++i;
        } else if (line[i] == ':') {
            split = i;
        }
    }
    if (split == std::string::npos) return false;
    // On any failure `ssid` is left unchanged, and `signal` keeps its old value too, because
    // parse_signal does not write it.
    if (!parse_signal(line.substr(split + 1), signal)) return false;
    std::string name;
    const std::string part = line.substr(0, split);
    for (size_t i = 0; i < part.size(); ++i) {
        // Un-escapes by dropping each backslash and keeping the byte after it. Example:
        // "My\:Net:72" splits at the last colon into ssid "My:Net" and signal 72.
        if (part[i] == '\\' && i + 1 < part.size()) ++i;
        name += part[i];
    }
    // A line with nothing before the colon, such as ":40" for a network with no name, is rejected.
    if (name.empty()) return false;
    ssid = std::move(name);
    return true;
}

std::vector<visible_wifi_t> nmcli_parse_scan(const std::vector<std::string>& lines, size_t name_max, size_t cap) {
    std::vector<visible_wifi_t> seen;
    for (const std::string& line : lines) {
        std::string ssid;
        int signal = 0;
        if (!nmcli_parse_ssid_signal(line, ssid, signal)) continue;
        // Names are cut before they are compared, so two SSIDs that share their first name_max
        // bytes merge into one entry.
        ssid = cut_utf8(ssid, name_max);
        auto it = std::find_if(seen.begin(), seen.end(), [&](const visible_wifi_t& v) { return v.ssid == ssid; });
        if (it != seen.end()) {
            // A repeated SSID still raises the stored signal after `cap` is reached; only new
            // SSIDs are dropped.
            it->signal = std::max(it->signal, signal);
        } else if (seen.size() < cap) {
            seen.push_back({ssid, signal});
        }
    }
    std::stable_sort(seen.begin(), seen.end(),
                     [](const visible_wifi_t& a, const visible_wifi_t& b) { return a.signal > b.signal; });
    return seen;
}

std::string nmcli_parse_active_ssid(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        std::vector<std::string> f = nmcli_split_terse(line);
        if (f.size() < 2 || f[0] != "yes") continue;
        // An SSID printed without escaping may hold colons: rejoin the rest.
        std::string ssid = f[1];
        for (size_t i = 2; i < f.size(); ++i) ssid += ":" + f[i];
        if (!ssid.empty()) return cut_utf8(ssid, kActiveSsidMax);
    }
    return {};
}

std::vector<std::string> nmcli_parse_wifi_names(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const std::string& line : lines) {
        std::vector<std::string> f = nmcli_split_terse(line);
        // Exactly two fields are required, so a line whose name holds an unescaped colon is
        // skipped rather than misread.
        if (f.size() != 2 || !is_wifi_type(f[1]) || f[0].empty()) continue;
        std::string name = cut_utf8(f[0], kWifiNameMax);
        // The duplicate check runs after the cut, so names that are equal in their first
        // kWifiNameMax bytes keep only the first.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(std::move(name));
        if (names.size() >= kWifiListMax) break;
    }
    return names;
}

int nmcli_profile_active(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines) {
        std::vector<std::string> f = nmcli_split_terse(line);
        if (f.size() != 3 || !is_wifi_type(f[2]) || f[0] != name) continue;
        // The answer comes from the first matching line only. An empty device field means the
        // profile is saved but not active.
        return f[1].empty() ? 0 : 1;
    }
    return -1;
}

std::string nmcli_parse_device_connection(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        std::vector<std::string> f = nmcli_split_terse(line);
        if (f.size() < 2 || f[0] != "GENERAL.CONNECTION") continue;
        std::string name = f[1];
        for (size_t i = 2; i < f.size(); ++i) name += ":" + f[i];
        // nmcli prints "--" for a device with no connection.
        return name == "--" ? std::string() : cut_utf8(name, kWifiNameMax);
    }
    return {};
}

keyfile_info_t keyfile_parse(const std::string& text) {
    keyfile_info_t info;
    bool have_id = false;
    for (const std::string& line : text_lines(text)) {
        // A type line counts wherever it appears in the text, not only inside a particular
        // section.
        if (line == "type=wifi" || line == "type=802-11-wireless") info.wifi = true;
        // rfind with position 0 is a prefix test. Only the first id line is taken.
        if (!have_id && line.rfind("id=", 0) == 0) {
            info.id = cut_utf8(line.substr(3), kWifiNameMax);
            have_id = true;
        }
        // Only a line that starts with the key: "psk=" inside an SSID line
        // ("ssid=a-psk=b") is not the password.
        if (!info.has_psk && line.rfind("psk=", 0) == 0) {
            info.psk = cut_utf8(line.substr(4), kWifiNameMax);
            info.has_psk = true;
        }
    }
    return info;
}

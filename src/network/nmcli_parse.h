// Readers of nmcli's terse output and of NetworkManager keyfiles. nmcli -t
// separates fields with ':' and escapes ':' and '\' inside values with a
// backslash; every listing goes through the one splitter here, so a network
// called "My:Net" reads the same from every listing. All of them bound what
// they keep: a line is cut at kNmcliLineMax bytes, names at kWifiNameMax.
#pragma once

#include <string>
#include <vector>

constexpr size_t kNmcliLineMax = 1024;  // longer output lines are cut
constexpr size_t kWifiNameMax = 63;     // profile names and SSIDs kept
constexpr size_t kActiveSsidMax = 127;  // the active SSID kept
constexpr size_t kWifiListMax = 32;     // saved names and fresh-scan networks kept

struct visible_wifi_t {
    std::string ssid;
    int signal = 0;  // 0..100
};

// Fields of one terse line, un-escaped.
std::vector<std::string> nmcli_split_terse(const std::string& line);

// "SSID:SIGNAL" split at the last unescaped colon, the SSID un-escaped (a
// line printed without escaping still splits right, since the signal never
// holds a colon). False for an empty SSID or a signal that is not 0..100.
bool nmcli_parse_ssid_signal(const std::string& line, std::string& ssid, int& signal);

// Strongest signal per SSID, at most `cap` distinct SSIDs (later new ones
// ignored), sorted strongest first (equal signals keep first-seen order).
std::vector<visible_wifi_t> nmcli_parse_scan(const std::vector<std::string>& lines, size_t name_max, size_t cap);

// "ACTIVE:SSID" lines: the first with "yes" and a non-empty SSID, cut to 127 bytes; "" when none.
std::string nmcli_parse_active_ssid(const std::vector<std::string>& lines);

// "NAME:TYPE" lines: distinct WiFi profile names in order (at most kWifiListMax).
std::vector<std::string> nmcli_parse_wifi_names(const std::vector<std::string>& lines);

// "NAME:DEVICE:TYPE" lines: for the first WiFi line named `name`, 1 when it
// has a device, else 0; -1 when no WiFi line has that name.
int nmcli_profile_active(const std::vector<std::string>& lines, const std::string& name);

// "GENERAL.CONNECTION:NAME": the name, or "" for none ("--" or missing).
std::string nmcli_parse_device_connection(const std::vector<std::string>& lines);

// A keyfile's content: WiFi when a line is exactly "type=wifi" or
// "type=802-11-wireless"; name from the first line starting "id=", stored
// password from the first line starting "psk=" (both cut to 63 bytes).
struct keyfile_info_t {
    bool wifi = false;
    bool has_psk = false;
    std::string id;
    std::string psk;
};
keyfile_info_t keyfile_parse(const std::string& text);

// Lines of `text` cut at CR/LF, each at most kNmcliLineMax bytes.
std::vector<std::string> text_lines(const std::string& text);
// `s` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& s, size_t max);

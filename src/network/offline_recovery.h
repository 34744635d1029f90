// Getting back online. At start, with no internet, QR provisioning: the
// camera photographs what is in front of it every few seconds and joins the
// network a QR code names ({"s": SSID, "p": password}), and every 40 s the
// internet and the saved networks are tried. After start, a worker thread
// checks the internet every 40 s and, when it is gone, activates saved
// networks in range, strongest first, the one in use last.
#pragma once

#include <cstdint>
#include <string>

constexpr int64_t kRecoveryPeriod_s = 40;
constexpr int kActivationsPerCycle = 3;
constexpr int64_t kActivationSettle_s = 5;
constexpr size_t kQrLineMax = 1023;

// The start-up provisioning: returns once the internet is reachable (0), or
// -1 when a stop was requested first.
int check_and_autoconfig_wifi();
// Start-up step "wifi_autoconfig": the provisioning; always 0.
int init_wifi_autoconfig();

// Worker thread 7: runs until a stop is requested.
void thread_wifi_offline_recovery();
// 1 when the internet is back, else 0.
int run_offline_recovery_cycle();
// 1 a saved network was activated, 0 none was, -1 the scan could not start.
int device_wifi_connect_best_saved_visible();

// One decoded QR text line: true with the SSID and password when it is a JSON
// object whose "s" and "p" are strings (SSID 1..63 bytes, password at most 63).
bool qr_parse_payload(const std::string& line, std::string& ssid, std::string& password);

// The QR picture's path inside the private folder, creating the folder
// (0700) when needed; "" when the folder is unsafe (a link, not a folder,
// another owner, open to others) and cannot be made safe.
std::string qr_picture_path();

// Field diagnostics on the LAN agent: the peripheral self-check, browser
// refresh and reopen, and the download of the newest log files over a short
// TCP connection (too large for datagrams). The log download needs the
// diagnostics password, compared in constant time with guesses rate-limited;
// the TCP port accepts only the host that asked, for one connection.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

struct cJSON;

void device_diag_handle_check(const sockaddr_in& from);
void device_diag_handle_browser_ctrl(const sockaddr_in& from, const std::string& op);
void device_diag_handle_log_fetch(const sockaddr_in& from, const cJSON* request);

struct log_offer_t {
    std::string name;
    int64_t size = 0;
    int64_t mtime_s = 0;
};
constexpr size_t kLogOfferMax = 2;
// The newest log files of the folder, newest first (at most 2).
std::vector<log_offer_t> diag_find_recent_logs(const std::string& folder);

// A requested log name: 1..129 bytes of letters, digits, '.', '-', '_'.
bool diag_log_name_acceptable(const std::string& name);

// Wrong passwords allowed per source address and window before that
// address's log requests are refused unchecked.
constexpr int kLogGuessesMax = 5;
constexpr int64_t kLogGuessWindow_s = 60;
// True when `given` equals the setting; counts a wrong guess against `from`
// (and refuses everything from it while its guesses of the window are used up).
bool diag_password_accepted(in_addr from, const char* given);
void diag_password_reset();

// The first camera node of `dev_dir` that opens for reading and writing.
bool diag_find_camera(const std::string& dev_dir, std::string& path, bool& folder_opened);
// First line of a card listing matching one of `needles` (after "card"), cut to 127 bytes.
bool diag_find_card_line(const std::vector<std::string>& lines, const std::vector<const char*>& needles,
                         std::string& found);

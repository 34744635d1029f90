// What the browser's files share: recognition in /proc and the desktop
// environment given to the programs that touch the display.
#pragma once

#include <string>
#include <vector>

// Command lines (NULs turned into spaces) of the processes under proc_root
// whose command line contains "chromium-browser".
std::vector<std::string> browser_chromium_cmdlines(const std::string& proc_root);
// The recognition rule for the running check: a browser's main process
// (no "--type=") that carries a page or the media flag.
bool browser_cmdline_is_main(const std::string& cmdline);
// The page address in a command line: from "https://" (else "http://") to
// the next space; "" when none.
std::string browser_cmdline_url(const std::string& cmdline);

// DISPLAY and XAUTHORITY of the desktop, for a child's environment only.
std::vector<std::string> browser_display_environment();

// Forgets addresses, counters and back-off (part of browser_stop).
void browser_forget_state();

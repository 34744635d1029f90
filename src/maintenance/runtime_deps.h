// The start-up package check for the browser video path: Chromium with the
// board's hardware video support and the window tool xdotool are looked up in
// the package database and installed through apt when missing, preferring
// pinned versions. The step never fails start-up; it only says how complete
// the browser stack is.
#pragma once

#include <string>

// Start-up step; always 0.
int runtime_deps_ensure();

// What the package database says about one package.
struct dpkg_entry_t {
    bool found = false;      // a stanza names it
    bool installed = false;  // its status is "install ok installed"
    std::string version;     // its Version line ("" when none)
};

// Reads the stanza of `name` from the package database at `status_path`.
// 0 when a stanza was found (see entry), -1 when the file or the package is missing.
int dpkg_lookup(const std::string& status_path, const std::string& name, dpkg_entry_t& entry);

// The installed version of `name` in the configured database: 0 with the
// version when the package is installed, else -1. A removed package whose
// configuration files remain is not installed.
int dpkg_installed_version(const std::string& name, std::string& version);

// The native-push switch: on when the agent was built with the native push
// and the native_push setting is on, until the hook below gives it up after
// a fatal failure (for the rest of the process).
bool runtime_deps_use_webrtc_push();
void runtime_deps_disable_webrtc_push();

/*
 * Checks at start-up that the browser video path's packages are installed, and keeps the
 * native-push switch. Each row of s_packages is looked up in the dpkg status file. When any row is
 * missing, apt's index is refreshed once and the missing packages are installed, pinned version
 * first. After that, one of the Chromium executables must be runnable. Every outcome is only
 * logged, so start-up goes on. The switch needs the build flag, the native_push setting and a
 * one-way disable flag that lasts for the process.
 */
#include "maintenance/runtime_deps.h"

#include <atomic>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string_view>

#include "core/handles.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "maintenance/apt.h"

namespace {

struct package_row_t {
    const char* name;       // Debian package name
    const char* preferred;  // version installed when missing ("" = latest)
};

// clang-format off
const package_row_t s_packages[] = {
    // name                preferred version
    {"chromium-browser",   "1:110.0.5481.4-0ubuntu1~jammy~rkmpp20230130"},
    {"xdotool",            "1:3.20160805.1-4"},
};
// clang-format on

const char* const s_browser_executables[] = {"/usr/bin/chromium-browser", "/usr/bin/chromium"};

constexpr const char* kLogPrefix = "runtime_deps: ";
constexpr size_t kFieldMax = 127;  // longest name or version kept

// Log text: the pinned version, or "(any)" when the row takes the latest.
const char* pin_text(const package_row_t& row) { return row.preferred[0] != '\0' ? row.preferred : "(any)"; }

// Unlike package_check, this reads the database without logging; a package counts only when it is
// installed with a non-empty version.
bool package_present(const package_row_t& row) {
    std::string version;
    return dpkg_installed_version(row.name, version) == 0 && !version.empty();
}

// Logs why a package counts as missing; true when it is present.
bool package_check(const package_row_t& row) {
    dpkg_entry_t entry;
    // The return value is ignored: on a missing file or package the entry stays reset, so the
    // package reads as missing.
    dpkg_lookup(board_path(settings().dpkg_status), row.name, entry);
    if (entry.installed && !entry.version.empty()) return true;
    if (entry.installed) {
        my_zlog_warn("runtime_deps: %s installed=%s want=%s", row.name, entry.version.c_str(), pin_text(row));
    } else {
        my_zlog_warn("runtime_deps: missing package %s (pin %s)", row.name, pin_text(row));
    }
    return false;
}

int package_install(const package_row_t& row) {
    const std::vector<std::string> base{"install", "-y", "--no-install-recommends"};
    // Uses apt's name=version form, e.g. "xdotool=1:3.20160805.1-4". If that fails, the unpinned
    // install below is tried, and -1 comes only when that fails too.
    if (row.preferred[0] != '\0') {
        const std::string pinned = std::string(row.name) + "=" + row.preferred;
        std::vector<std::string> args = base;
        args.push_back(pinned);
        if (run_apt(args, kAptInstallTimeout, kLogPrefix) == 0) return 0;
        my_zlog_warn("runtime_deps: pinned install failed %s, trying latest", pinned.c_str());
    }
    std::vector<std::string> args = base;
    args.push_back(row.name);
    if (run_apt(args, kAptInstallTimeout, kLogPrefix) == 0) return 0;
    my_zlog_error("runtime_deps: failed to install %s", row.name);
    return -1;
}

int packages_ensure() {
    bool complete = true;
    // The check sits on the left so it runs for every row and each missing package is logged; with
    // complete first, && would stop checking after the first miss.
    for (const package_row_t& row : s_packages) complete = package_check(row) && complete;
    if (complete) {
        my_zlog_info("runtime_deps: deb packages OK");
        return 0;
    }
    // A failed refresh is only logged; the installs are still tried with the index as it stands.
    if (run_apt({"update"}, kAptUpdateTimeout, kLogPrefix) != 0) my_zlog_warn("runtime_deps: apt-get update failed");
    for (const package_row_t& row : s_packages) {
        // The database is read again for each row, so a package brought in by an earlier install
        // in this loop is not installed twice. The first failed install ends the loop.
        if (package_present(row)) continue;
        if (package_install(row) != 0) return -1;
    }
    return 0;
}

bool browser_executable_present() {
    for (const char* path : s_browser_executables)
        if (::access(board_path(path).c_str(), X_OK) == 0) return true;
    return false;
}

// The rest of a "Key: value" line, without its line end, at most kFieldMax characters.
std::string field_value(std::string_view line, std::string_view key) {
    // Callers have checked that the line starts with key. Example: "Version: 1:3.20160805.1-4\n"
    // gives "1:3.20160805.1-4".
    line.remove_prefix(key.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line.substr(0, kFieldMax));
}

}  // namespace

int dpkg_lookup(const std::string& status_path, const std::string& name, dpkg_entry_t& entry) {
    entry = {};
    FilePtr f(std::fopen(status_path.c_str(), "r"));
    if (!f) return -1;
    char buffer[512];
    // selected is true only inside the stanza whose Package line equals name.
    bool selected = false;
    bool have_version = false;
    while (std::fgets(buffer, sizeof buffer, f.get()) != nullptr) {
        const std::string_view line(buffer);
        if (line == "\n" || line == "\r\n") {
            if (selected) break;  // end of the package's stanza
            continue;
        }
        if (line.rfind("Package: ", 0) == 0) {
            // A new Package line right after the selected stanza also ends it.
            if (selected) break;
            selected = field_value(line, "Package: ") == name;
            entry.found = entry.found || selected;
        } else if (selected && line.rfind("Version: ", 0) == 0 && !have_version) {
            entry.version = field_value(line, "Version: ");
            have_version = true;
        } else if (selected && line.rfind("Status: ", 0) == 0) {
            // Any other status, e.g. "deinstall ok config-files", counts as not installed.
            entry.installed = field_value(line, "Status: ") == "install ok installed";
        }
    }
    return entry.found ? 0 : -1;
}

int dpkg_installed_version(const std::string& name, std::string& version) {
    dpkg_entry_t entry;
    version.clear();
    if (dpkg_lookup(board_path(settings().dpkg_status), name, entry) != 0 || !entry.installed) return -1;
    version = entry.version;
    return 0;
}

int runtime_deps_ensure() {
    // The browser stack is checked in both modes: it is the native push's fallback.
    if (runtime_deps_use_webrtc_push()) {
        my_zlog_info("runtime_deps: mode=native WebRTC push (WEBRTCPUSH_USE_MPP=1)");
    } else {
        my_zlog_info("runtime_deps: mode=Chromium browser (WEBRTCPUSH_USE_MPP=0)");
    }
    // Both failure paths fall through to the same warning and still return 0.
    if (packages_ensure() == 0) {
        if (browser_executable_present()) {
            my_zlog_info("runtime_deps: browser stack OK");
            return 0;
        }
        my_zlog_error("runtime_deps: chromium binary not found after apt");
    }
    my_zlog_warn("runtime_deps: browser stack incomplete");
    return 0;
}

namespace {
// Set once the native push failed fatally; the switch stays off for the
// rest of the process (the browser page takes over).
std::atomic<bool> s_webrtc_push_disabled{false};
}  // namespace

bool runtime_deps_use_webrtc_push() {
    return VA_NATIVE_PUSH && settings().native_push && !s_webrtc_push_disabled.load();
}

// Latches only when the switch could be on; once set, runtime_deps_use_webrtc_push stays false.
void runtime_deps_disable_webrtc_push() {
    if (VA_NATIVE_PUSH && settings().native_push) s_webrtc_push_disabled.store(true);
}

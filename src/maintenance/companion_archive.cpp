// The companion's support archive: encrypted 7z, unpacked into the companion
// directory. The password reaches 7z on its standard input (7z asks for it
// there when it is not given on the command line), so it never shows in the
// process list or the log. Entries are listed first and the archive refused
// when any would land outside the directory (absolute paths, "..", links).
// A marker file records the hash of the last complete extraction, so an
// extraction that failed is tried again at the next start.
#include <unistd.h>

#include <sstream>
#include <vector>

#include "core/command_runner.h"
#include "core/file_util.h"
#include "core/handles.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "maintenance/apt.h"
#include "maintenance/companion_deploy.h"
#include "maintenance/companion_internal.h"

namespace {

constexpr std::chrono::minutes kArchiveTimeout{5};
constexpr const char* kMarkerName = "/.video_proxy.extracted";

std::string marker_path() { return board_path(settings().companion_dir) + kMarkerName; }

CommandResult run_7z(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"7z"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOptions options;
    options.timeout = kArchiveTimeout;
    options.stdin_from_text = true;
    options.stdin_text = settings().archive_password + "\n";
    return run_command(argv, options);
}

bool ensure_7z() {
    if (program_on_path("7z")) return true;
    my_zlog_info("7z not found. Installing p7zip-full...");
    const int rc = apt_install_package("p7zip-full");
    if (rc != 0) {
        my_zlog_error("Failed to install p7zip-full, return code: %d", rc);
        return false;
    }
    my_zlog_info("p7zip-full installation completed successfully.");
    return true;
}

bool path_escapes(const std::string& path) {
    if (path.empty() || path[0] == '/' || path[0] == '\\') return true;
    std::string part;
    std::istringstream parts(path);
    while (std::getline(parts, part, '/'))
        if (part == "..") return true;
    return path.find('\\') != std::string::npos;  // another separator some tools honour
}

std::string marker_read() {
    FilePtr f(std::fopen(marker_path().c_str(), "r"));
    char line[80] = {};
    if (!f || std::fgets(line, sizeof line, f.get()) == nullptr) return {};
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void marker_write(const std::string& hash) { write_file_replacing(marker_path(), hash + "\n"); }

}  // namespace

bool companion_listing_safe(const std::string& listing, std::string& bad_entry) {
    std::istringstream lines(listing);
    std::string line;
    bool in_entries = false;  // the archive's own "Path =" comes before the separator
    while (std::getline(lines, line)) {
        if (line == "----------") {
            in_entries = true;
            continue;
        }
        if (!in_entries) continue;
        if (line.rfind("Path = ", 0) == 0) {
            bad_entry = line.substr(7);
            if (path_escapes(bad_entry)) return false;
        } else if (line.rfind("Attributes = ", 0) == 0 && line.find(" l") != std::string::npos) {
            return false;  // a symbolic link could point anywhere
        } else if (line.rfind("Symbolic Link = ", 0) == 0 || line.rfind("Hard Link = ", 0) == 0) {
            return false;
        }
    }
    bad_entry.clear();
    return true;
}

bool companion_extracted(const std::string& archive_hash) {
    return !archive_hash.empty() && marker_read() == archive_hash;
}

int companion_extract(const std::string& archive, const std::string& archive_hash) {
    ::unlink(marker_path().c_str());
    if (!ensure_7z()) return -1;
    const CommandResult listing = run_7z({"l", "-slt", "-ba", archive});
    std::string text;
    for (const std::string& line : listing.lines) text += line + "\n";
    std::string bad;
    if (listing.status != 0) {
        my_zlog_error("Extraction failed with code: %d", listing.status);
        return -1;
    }
    if (!companion_listing_safe("----------\n" + text, bad)) {
        my_zlog_error("Extraction refused: unsafe entry %s", bad.c_str());
        return -1;
    }
    const CommandResult r = run_7z({"x", archive, "-o" + board_path(settings().companion_dir), "-y"});
    if (r.status != 0) {
        my_zlog_error("Extraction failed with code: %d", r.status);
        return -1;
    }
    my_zlog_info("Extraction success.");
    marker_write(archive_hash);
    return 0;
}

// Recognising the browser among the running processes by its command line.
// The browser outlives the agent (it runs in its own session), so the agent
// cannot rely on having started it and looks at /proc instead.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/handles.h"
#include "core/settings.h"
#include "streaming/browser_internal.h"

namespace {

constexpr size_t kCmdlineMax = 2047;

// Accepts only entry names that are whole positive decimal numbers: the first-character check
// rejects ".", "..", "self" and leading zeros, and the end check rejects names with trailing
// non-digits.
bool proc_entry_pid(const char* name, long& pid) {
    if (name[0] < '1' || name[0] > '9') return false;
    char* end = nullptr;
    pid = std::strtol(name, &end, 10);
    return *end == '\0' && pid > 0;
}

std::string proc_read_cmdline(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string text(kCmdlineMax, '\0');
    size_t used = 0;
    // Reads until the buffer is full or the file ends; EINTR retries, and any other error or a
    // zero-byte read stops with what was read so far, so a command line longer than 2047 bytes is
    // cut and an address beyond that point is not seen.
    while (used < kCmdlineMax) {
        const ssize_t n = ::read(fd.get(), text.data() + used, kCmdlineMax - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    text.resize(used);
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

}  // namespace

std::vector<std::string> browser_chromium_cmdlines(const std::string& proc_root) {
    std::vector<std::string> out;
    DirPtr dir(::opendir(proc_root.c_str()));
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir.get())) {
        long pid = 0;
        if (!proc_entry_pid(entry->d_name, pid)) continue;
        const std::string cmdline = proc_read_cmdline(proc_root + "/" + entry->d_name + "/cmdline");
        if (!cmdline.empty() && cmdline.find("chromium-browser") != std::string::npos) out.push_back(cmdline);
    }
    return out;
}

bool browser_cmdline_is_main(const std::string& cmdline) {
    // Chromium starts its helper processes with a --type= switch, so such lines are excluded
    // before the page and flag checks.
    if (cmdline.find("--type=") != std::string::npos) return false;
    return cmdline.find("--use-fake-ui-for-media-stream") != std::string::npos ||
           cmdline.find("https://") != std::string::npos || cmdline.find("http://") != std::string::npos;
}

std::string browser_cmdline_url(const std::string& cmdline) {
    size_t at = cmdline.find("https://");
    if (at == std::string::npos) at = cmdline.find("http://");
    if (at == std::string::npos) return {};
    const size_t end = cmdline.find(' ', at);
    return cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<std::string> browser_display_environment() {
    return {"DISPLAY=" + settings().display, "XAUTHORITY=" + settings().xauthority};
}

/*
 * Implements the scoped test helpers (temporary directories, file I/O, environment variables
 * restored on destruction) and the fixtures built from them. LoggedBoardRoot stacks two TempDirs,
 * a FakePrograms pointing PATH and FAKE_LOG at its scratch directory, and variables telling the
 * fakes that time is synchronised and sudo succeeds; open then installs settings and starts the
 * logger.
 */
#include "support/test_support.h"

#include "core/mylog.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/va-test-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so the template becomes the created path.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last check after the deadline, so a condition that turned true during the final sleep
    // still counts; a zero limit makes this the only call.
    return done();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> read_complete_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && !in.eof()) out.push_back(line);
    return out;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    // Searching again from at + 1 counts overlaps: "aa" in "aaa" gives 2.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

void write_file(const std::string& path, const std::string& content, unsigned mode) {
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // chmod after closing sets the exact mode, which the umask could trim at creation.
    if (mode != 0) chmod(path.c_str(), mode);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_old_ = old != nullptr;
    // Copied at once, since the getenv pointer may be invalidated by the setenv below.
    if (had_old_) old_ = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_old_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

namespace {
std::string fakes_path() {
    const char* old = std::getenv("PATH");
    return std::string(VA_FAKES_DIR) + ":" + (old != nullptr ? old : "/usr/bin:/bin");
}
}  // namespace

FakePrograms::FakePrograms(const std::string& log_path)
    : log_(log_path), path_("PATH", fakes_path().c_str()), log_env_("FAKE_LOG", log_path.c_str()) {}

std::vector<std::vector<std::string>> FakePrograms::calls() const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : read_lines(log_)) {
        std::vector<std::string> argv;
        std::string cur;
        for (char c : line) {
            if (c == '\x1f') {
                argv.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // The last field has no separator after it; an empty line yields one empty argument.
        argv.push_back(cur);
        out.push_back(argv);
    }
    return out;
}

LoggedBoardRoot::LoggedBoardRoot()
    : fakes_(scratch_ / "calls.log"), ntp_("FAKE_NTP_SYNC", "yes"), sudo_status_("FAKE_SUDO_STATUS", "0") {}

LoggedBoardRoot::~LoggedBoardRoot() {
    // Runs before the members are destroyed, so the logger closes while the directories and fake
    // PATH are still in place.
    mylog_reset();
    settings_replace(Settings{});
}

int LoggedBoardRoot::open(Settings s) {
    s.root_dir = root_.path();
    settings_replace(s);
    return mylog_init();
}

ScopedUtc::ScopedUtc() {
    tz_.emplace("TZ", "UTC");
    tzset();
}

ScopedUtc::~ScopedUtc() {
    tz_.reset();  // the old zone back before tzset reads it
    tzset();
}

}  // namespace testsupport

// Launch, automatic restart with back-off, and page switch of the browser.
// One lock (s_browser_ops_mutex) orders launches between the supervisor
// thread and a switch and guards the addresses and counters; no other lock is
// taken while it is held. The address always reaches the browser as one
// argument after "--", so no address can become a browser switch.
#include "streaming/browser.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "core/log_text.h"
#include "core/clock.h"
#include "core/command_runner.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "streaming/browser_internal.h"

namespace {

constexpr int kLaunchChecks = 25;
constexpr int64_t kLaunchCheckPeriodMs = 200;
constexpr int64_t kRestartBackoffUs = 5'000'000;
constexpr int kPoliteStopAttempts = 3;
constexpr int kStopAttempts = 12;
constexpr int64_t kStopAttemptPauseMs = 250;
constexpr int64_t kSwitchSettleMs = 1000;
constexpr size_t kUrlMax = 511;
constexpr int kFailStreakErrorEvery = 10;
constexpr std::chrono::seconds kStopCommandTimeout{10};

std::mutex s_browser_ops_mutex;
std::string s_base_url;              // guarded by s_browser_ops_mutex
std::string s_device_number;         // guarded by s_browser_ops_mutex
std::string s_active_stream_url;     // guarded by s_browser_ops_mutex
bool s_browser_external_switch = false;  // guarded by s_browser_ops_mutex
int64_t s_browser_retry_after_us = 0;    // monotonic; guarded by s_browser_ops_mutex
int s_open_cam_fail_streak = 0;          // guarded by s_browser_ops_mutex
int s_open_cam_enter_count = 0;          // guarded by s_browser_ops_mutex

int64_t now_us() { return clock_get().monotonic_us(); }

// An address ending with "=" is completed by the device number; any other is
// opened as it is (so a relaunch opens exactly what a switch opened).
std::string complete_address(const std::string& base, const std::string& number) {
    return !base.empty() && base.back() == '=' ? base + number : base;
}

bool host_allowed(const std::string& url) {
    const std::string& hosts = settings().stream_url_hosts;
    if (hosts.empty()) return true;
    const size_t start = url.find("://") + 3;
    const size_t end = url.find_first_of(":/?#", start);
    std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (host.find('@') != std::string::npos) return false;  // user info hides the real host
    std::istringstream list(hosts);
    std::string entry;
    while (std::getline(list, entry, ',')) {
        entry.erase(0, entry.find_first_not_of(' '));
        entry.erase(entry.find_last_not_of(' ') + 1);
        if (!entry.empty() && entry == host) return true;
    }
    return false;
}

std::vector<std::string> browser_child_environment() {
    std::vector<std::string> env = browser_display_environment();
    for (const char* name : {"PATH", "HOME", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

// Starts the browser and waits until it is recognised. Caller holds s_browser_ops_mutex.
int launch_locked(const std::string& url) {
    if (url.empty()) return -1;
    if (!browser_url_acceptable(url)) {
        LOG_LIMITED(error, "browser_launch_chromium: refused address (not http/https or not allowed)");
        return -1;
    }
    const std::vector<std::string> argv =
        as_user_argv({"chromium-browser", "--use-fake-ui-for-media-stream", "--", url}, settings().desktop_user,
                     {"DISPLAY", "XAUTHORITY"});
    DetachedOptions options;
    options.environment = browser_child_environment();
    options.log_path = board_path(settings().browser_log);
    my_zlog_info("browser_launch_chromium: %s", log_printable(url).c_str());
    std::string error;
    if (spawn_detached(argv, options, error) < 0) {
        LOG_LIMITED(error, "browser_launch_chromium failed ret=%d", -1);
        LOG_LIMITED(error, "browser_launch_chromium: %s", error.c_str());
        return -1;
    }
    for (int check = 0; check < kLaunchChecks; ++check) {
        if (!stop_wait_ms(kLaunchCheckPeriodMs)) return -1;
        if (is_browser_running()) {
            s_active_stream_url = url;
            return 0;
        }
    }
    LOG_LIMITED(error, "browser_launch_chromium: chromium not running after launch");
    return -1;
}

void run_quietly(const std::vector<std::string>& argv) {
    CommandOptions options;
    options.timeout = kStopCommandTimeout;
    options.capture_stdout = false;
    run_command(argv, options);
}

// Polite stops first, then forced ones, while a browser is still recognised.
void stop_old_browser() {
    const std::string& user = settings().desktop_user;
    for (int attempt = 1; attempt <= kStopAttempts && is_browser_running(); ++attempt) {
        const std::string signal = attempt <= kPoliteStopAttempts ? "-TERM" : "-9";
        run_quietly({"pkill", signal, "-f", "chromium-browser --use-fake-ui"});
        run_quietly({"pkill", signal, "-f", "chromium-browser.*http"});
        const std::vector<std::string> own = {"pkill", signal, "-f", "chromium-browser --use-fake-ui"};
        const std::vector<std::string> as_user = as_user_argv(own, user);
        if (as_user != own) {  // the desktop user's own browsers, when the agent is someone else
            run_quietly(as_user);
            run_quietly(as_user_argv({"pkill", signal, "chromium"}, user));
        }
        if (!stop_wait_ms(kStopAttemptPauseMs)) return;
        reap_detached();
    }
    if (is_browser_running()) my_zlog_warn("browser_switch_stream_url: old chromium may still be exiting, continue launch");
}

}  // namespace

void browser_configure(const std::string& base_url, const std::string& device_number) {
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    s_base_url = base_url.substr(0, kUrlMax);
    s_device_number = device_number;
}

bool browser_url_acceptable(const std::string& url) {
    if (url.empty() || url.size() > kUrlMax) return false;
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f) return false;  // one word: the command-line address query splits at spaces
    return host_allowed(url);
}

bool is_browser_running() {
    for (const std::string& cmdline : browser_chromium_cmdlines("/proc"))
        if (browser_cmdline_is_main(cmdline)) return true;
    return false;
}

int browser_launch_chromium(const std::string& url) {
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    return launch_locked(url);
}

int opencamsh() {
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    ++s_open_cam_enter_count;
    my_zlog_info("opencamsh enter count:%d", s_open_cam_enter_count);
    if (s_browser_external_switch) return -1;
    if (launch_locked(complete_address(s_base_url, s_device_number)) == 0) {
        if (s_open_cam_fail_streak > 0)
            my_zlog_info("chromium start recovered, previous continuous fail:%d", s_open_cam_fail_streak);
        s_open_cam_fail_streak = 0;
        s_browser_retry_after_us = 0;
        return 0;
    }
    ++s_open_cam_fail_streak;
    s_browser_retry_after_us = now_us() + kRestartBackoffUs;
    if (s_open_cam_fail_streak % kFailStreakErrorEvery == 0) {
        LOG_LIMITED_SITE(error, "chromium start fail, continuous fail:%d, enter count:%d", s_open_cam_fail_streak,
                         s_open_cam_enter_count);
    } else {
        LOG_LIMITED_SITE(warn, "chromium start fail, continuous fail:%d, enter count:%d", s_open_cam_fail_streak,
                         s_open_cam_enter_count);
    }
    return -1;
}

bool browser_auto_restart_allowed() {
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    if (s_browser_external_switch) return false;
    return s_browser_retry_after_us == 0 || now_us() >= s_browser_retry_after_us;
}

void browser_begin_external_switch() {
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    s_browser_external_switch = true;
}

void browser_end_external_switch() {
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    s_browser_external_switch = false;
}

// The running browser's address: the last launched one, else the one in its
// command line, else the configured page; "" when it does not run.
int browser_get_stream_url_info(std::string& url, bool* running) {
    url.clear();
    const bool up = is_browser_running();
    if (running != nullptr) *running = up;
    if (!up) return 0;
    {
        std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
        if (!s_active_stream_url.empty()) {
            url = s_active_stream_url;
            return 0;
        }
    }
    for (const std::string& cmdline : browser_chromium_cmdlines("/proc")) {
        url = browser_cmdline_url(cmdline);
        if (!url.empty()) return 0;
    }
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    url = complete_address(s_base_url, s_device_number);
    return 0;
}

int browser_switch_stream_url(const std::string& url, std::string* opened) {
    std::string target;
    {
        std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
        target = complete_address(url, s_device_number);
    }
    if (!browser_url_acceptable(url) || !browser_url_acceptable(target)) {
        my_zlog_error("browser_switch_stream_url: invalid url");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
        s_base_url = url;  // relaunches open this page (completed the same way)
        s_browser_external_switch = true;
    }
    my_zlog_info("browser_switch_stream_url: kill old chromium, launch %s", target.c_str());
    stop_old_browser();
    const bool waited = stop_wait_ms(kSwitchSettleMs);
    int rc = -1;
    {
        std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
        if (waited) rc = launch_locked(target);
        s_browser_external_switch = false;
        if (rc != 0) s_browser_retry_after_us = now_us() + kRestartBackoffUs;
    }
    if (rc != 0) return -1;
    if (opened != nullptr) *opened = target;
    my_zlog_info("browser_switch_stream_url: ok %s", target.c_str());
    return 0;
}

void browser_forget_state() {
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    s_base_url.clear();
    s_device_number.clear();
    s_active_stream_url.clear();
    s_browser_external_switch = false;
    s_browser_retry_after_us = 0;
    s_open_cam_fail_streak = 0;
    s_open_cam_enter_count = 0;
}

#include "maintenance/vpn_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/handles.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "maintenance/apt.h"

namespace {

constexpr const char* kKeyPrefix = "tskey-";
constexpr const char* kMask = "[redacted]";
// Every broker of the pool delivers the same 2028: a request equal to the one
// accepted less than this ago is such a copy (or a double tap) and is skipped.
constexpr int64_t kDuplicateWindowUs = 10 * 1000000;
// Distinct requests waiting behind the one running; more are dropped.
constexpr size_t kPendingMax = 4;

// The requests run one at a time on one worker thread, never on a broker's
// network thread: installing and joining take minutes. s_vpn_mutex guards
// every field below; the worker waits on s_vpn_cond.
std::mutex s_vpn_mutex;
std::condition_variable s_vpn_cond;
std::deque<std::string> s_pending;  // authkey values ("stop" to leave)
std::string s_last_key;             // the last request accepted ...
int64_t s_last_us = 0;              // ... and when (monotonic)
bool s_have_last = false;
bool s_closing = false;  // the stop is joining the worker
std::thread s_worker;

// The key in a private file for the client to read, removed when this goes.
class KeyFile {
public:
    explicit KeyFile(const std::string& key) {
        std::string pattern = "/tmp/va-vpn-key-XXXXXX";
        UniqueFd fd(::mkstemp(pattern.data()));  // mode 0600, created exclusively
        if (!fd.valid()) return;
        path_ = pattern;
        const std::string text = key + "\n";
        if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ::unlink(path_.c_str());
            path_.clear();
        }
    }
    ~KeyFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

CommandResult vpn_run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    CommandOptions options;
    options.timeout = timeout;
    options.merge_stderr = true;
    options.end_on_stop = true;  // a login round trip must not hold the agent's stop
    return run_command(privileged_argv(argv), options);
}

void vpn_log_output(const CommandResult& r, const char* format, const std::string& secret) {
    for (const std::string& line : r.lines) my_zlog_info(format, vpn_redact(line.substr(0, 255), secret).c_str());
}

int vpn_stop(const vpn_timeouts_t& timeouts) {
    my_zlog_info("tailscale_control: Stopping Tailscale...");
    const CommandResult r = vpn_run({"tailscale", "down"}, timeouts.command);
    if (r.status == -1) {
        my_zlog_error("tailscale_control: Failed to execute stop command");
        return -3;
    }
    vpn_log_output(r, "tailscale output: %s", "");
    if (r.status == 0) {
        my_zlog_info("tailscale_control: Tailscale stopped successfully");
        return 0;
    }
    my_zlog_warn("tailscale_control: Failed to stop Tailscale, ret=%d", r.status);
    return -3;
}

// Installs the client from the package repository configured on the image;
// its service is not started at boot, so a reboot leaves the network.
int vpn_install(const vpn_timeouts_t& timeouts) {
    my_zlog_info("tailscale_control: Tailscale not found. Installing...");
    const int rc = apt_install_package("tailscale");
    if (rc != 0) {
        my_zlog_warn("tailscale_control: Failed to install Tailscale, ret=%d", rc);
        return -4;
    }
    const CommandResult disable = vpn_run({"systemctl", "disable", "tailscaled"}, timeouts.command);
    if (disable.status != 0) my_zlog_warn("tailscale_control: disable tailscaled failed, ret=%d", disable.status);
    my_zlog_info("tailscale_control: Tailscale installed successfully");
    return 0;
}

int vpn_start(const std::string& key, const vpn_timeouts_t& timeouts) {
    if (!program_on_path("tailscale") && vpn_install(timeouts) != 0) return -4;
    const CommandResult service = vpn_run({"systemctl", "start", "tailscaled"}, timeouts.command);
    if (service.status != 0) my_zlog_warn("tailscale_control: start tailscaled service failed, ret=%d", service.status);
    my_zlog_info("tailscale_control: Starting Tailscale...");
    KeyFile key_file(key);
    if (key_file.path().empty()) {
        my_zlog_error("tailscale_control: Failed to execute start command");
        return -5;
    }
    const CommandResult r = vpn_run(
        {"tailscale", "up", "--auth-key=file:" + key_file.path(), "--hostname", settings().vpn_node_name}, timeouts.up);
    if (r.status == -1) {
        my_zlog_error("tailscale_control: Failed to execute start command");
        return -5;
    }
    vpn_log_output(r, "tailscale up output: %s", key);
    if (r.timed_out) my_zlog_warn("tailscale_control: tailscale up timed out, stopped");
    if (r.status == 0) {
        my_zlog_info("tailscale_control: Tailscale started successfully");
        return 0;
    }
    my_zlog_warn("tailscale_control: Failed to start Tailscale, ret=%d", r.status);
    return -5;
}

// 0 with `key` set when the request may run, else its result (logged).
int vpn_request_key(const cJSON* body, const char*& key) {
    if (!settings().vpn_control_enabled) {
        my_zlog_warn("tailscale_control: refused, remote VPN control is off (vpn_control_enabled)");
        return -6;
    }
    if (body == nullptr) {
        my_zlog_error("tailscale_control: body is NULL");
        return -1;
    }
    key = json_get_string(body, "authkey");
    if (key == nullptr || key[0] == '\0') {
        my_zlog_error("tailscale_control: authkey is missing or invalid");
        return -2;
    }
    return 0;
}

int vpn_run_request(const std::string& key, const vpn_timeouts_t& timeouts) {
    if (key == "stop") return vpn_stop(timeouts);
    return vpn_start(key, timeouts);
}

// Runs the queued requests in order until the stop.
void vpn_worker() {
    for (;;) {
        std::string key;
        {
            std::unique_lock<std::mutex> lock(s_vpn_mutex);
            s_vpn_cond.wait(lock, [] { return s_closing || !s_pending.empty(); });
            if (s_closing) return;
            key = std::move(s_pending.front());
            s_pending.pop_front();
        }
        vpn_run_request(key, vpn_timeouts_t{});
    }
}

}  // namespace

std::string vpn_redact(const std::string& line, const std::string& secret) {
    std::string out = line;
    if (!secret.empty()) {
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + std::strlen(kMask)))
            out.replace(at, secret.size(), kMask);
    }
    const size_t prefix = std::strlen(kKeyPrefix);
    for (size_t at = out.find(kKeyPrefix); at != std::string::npos; at = out.find(kKeyPrefix, at + prefix)) {
        size_t end = at + prefix;
        while (end < out.size() && out[end] != ' ' && out[end] != '\t' && out[end] != '"' && out[end] != '\'') ++end;
        out.replace(at + prefix, end - at - prefix, kMask);
    }
    return out;
}

int tailscale_control(const cJSON* body, const vpn_timeouts_t& timeouts) {
    const char* key = nullptr;
    const int refused = vpn_request_key(body, key);
    if (refused != 0) return refused;
    return vpn_run_request(key, timeouts);
}

void message_2028_vpn(const cJSON* body) {
    const char* key = nullptr;
    if (vpn_request_key(body, key) != 0) return;
    const int64_t now = clock_get().monotonic_us();
    std::lock_guard<std::mutex> lock(s_vpn_mutex);
    if (s_closing) return;
    if (s_have_last && s_last_key == key && now - s_last_us < kDuplicateWindowUs) {
        LOG_LIMITED(info, "tailscale_control: same request again within 10 s (another broker's copy), skipped");
        return;
    }
    if (s_pending.size() >= kPendingMax) {
        LOG_LIMITED(warn, "tailscale_control: too many requests waiting, dropped");
        return;
    }
    if (!s_worker.joinable()) {
        try {
            s_worker = std::thread(vpn_worker);
        } catch (const std::system_error&) {
            my_zlog_error("tailscale_control: worker thread could not be started");
            return;
        }
    }
    s_last_key = key;
    s_last_us = now;
    s_have_last = true;
    s_pending.emplace_back(key);
    s_vpn_cond.notify_all();
}

void vpn_control_stop() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(s_vpn_mutex);
        s_closing = true;
        s_pending.clear();
        worker = std::move(s_worker);
    }
    s_vpn_cond.notify_all();
    // A running client program is ended by the agent's stop request.
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> lock(s_vpn_mutex);
    s_closing = false;
    s_have_last = false;
    s_last_key.clear();
}

// The self-check, browser control and log offer of the field diagnostics.
#include "network/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/handles.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "network/config_agent.h"
#include "network/log_transfer.h"
#include "network/network_hooks.h"
#include "network/nmcli_parse.h"

namespace {

constexpr size_t kCardLineMax = 127;
constexpr size_t kLogNameMax = 129;
// Entries are counted before the name is checked, so "." and non-log files use up the cap too.
constexpr size_t kLogFolderEntriesMax = 4096;  // read at most this many entries of the folder
constexpr int64_t kReopenPauseMs = 800;
constexpr auto kListingTimeout = std::chrono::seconds(5);

// Wrong guesses are counted per source address, so a stranger who uses up
// their own guesses does not lock out the technician on another host.
struct guess_window_t {
    int wrong = 0;
    int64_t start_us = 0;  // start of this address's current window
};
// Enough for every host of a /24 LAN; when full, the oldest window makes room.
constexpr size_t kGuessSourcesMax = 256;
std::mutex s_guess_mutex;
std::map<uint32_t, guess_window_t> s_guesses;  // by address; guarded by s_guess_mutex

// The window of `addr` (a new or expired one starts now); s_guess_mutex held.
guess_window_t& guess_window(uint32_t addr, int64_t now) {
    // A window expires kLogGuessWindow_s seconds after it started, whatever happened in it.
    const auto expired = [now](const guess_window_t& w) { return now - w.start_us >= kLogGuessWindow_s * 1000000; };
    auto found = s_guesses.find(addr);
    // Room is made only for an address not yet in the table: first every expired window goes,
    // then, if the table is still full, the one that started earliest.
    if (found == s_guesses.end() && s_guesses.size() >= kGuessSourcesMax) {
        for (auto i = s_guesses.begin(); i != s_guesses.end();) i = expired(i->second) ? s_guesses.erase(i) : std::next(i);
        if (s_guesses.size() >= kGuessSourcesMax) {
            s_guesses.erase(std::min_element(s_guesses.begin(), s_guesses.end(), [](const auto& a, const auto& b) {
                return a.second.start_us < b.second.start_us;
            }));
        }
    }
    // operator[] inserts an empty window for a new address. No erase above runs when the address
    // was found, so the window looked up earlier stays valid.
    guess_window_t& w = s_guesses[addr];
    // A new or expired window restarts with no wrong guesses, counted from now.
    if (found == s_guesses.end() || expired(w)) w = guess_window_t{0, now};
    return w;
}

// The caller owns the returned object; cJSON_AddItemToObject hands it to the reply.
cJSON* peripheral(bool detected, const std::string& name, const std::string& message) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "detected", detected);
    cJSON_AddStringToObject(o, "name", name.c_str());
    cJSON_AddStringToObject(o, "message", message.c_str());
    return o;
}

constexpr int kCouldNotExecute = 127;

// The card listing of aplay or arecord: its exit status (-1 when the
// program cannot run at all).
int card_listing(const char* program, std::vector<std::string>& lines) {
    // A listing is cut off after 5 seconds or 256 lines, so a hung sound tool cannot stall the
    // agent thread.
    CommandOptions options;
    options.timeout = kListingTimeout;
    options.max_lines = 256;
    const CommandResult r = run_command({program, "-l"}, options);
    lines = r.lines;
    return r.status;
}

// "不可用" only for a program that cannot run; one that runs and fails says
// so with its exit status, since the sound setup, not the program, is broken.
cJSON* audio_peripheral(const char* program, const char* found_name, const char* absent_message,
                        const char* unavailable, const std::vector<const char*>& needles, bool& detected) {
    std::vector<std::string> lines;
    detected = false;
    const int status = card_listing(program, lines);
    // 127 is how a spawned child reports a program it could not execute
    // where the failure cannot reach the parent (an emulator, a wrapper).
    if (status == -1 || status == kCouldNotExecute) return peripheral(false, "未知", unavailable);
    if (status != 0)
        return peripheral(false, "未知", std::string(program) + " 执行失败 (退出码 " + std::to_string(status) + ")");
    std::string line;
    // Only this path can set detected; every failed run leaves it false.
    detected = diag_find_card_line(lines, needles, line);
    return detected ? peripheral(true, found_name, line) : peripheral(false, "未检测到", absent_message);
}

void send_browser_result(const sockaddr_in& to, const char* cmd, bool success, const char* message) {
    JsonPtr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", cmd);
    cJSON_AddBoolToObject(r.get(), "success", success);
    cJSON_AddStringToObject(r.get(), "message", message);
    lan_send_json(to, r.get());
}

// It uses the same shape as a ready reply but carries tcpPort 0 and an empty file list.
void send_log_refusal(const sockaddr_in& to, const char* message) {
    JsonPtr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", "log_fetch_ready");
    cJSON_AddNumberToObject(r.get(), "tcpPort", 0);
    cJSON_AddArrayToObject(r.get(), "files");
    cJSON_AddStringToObject(r.get(), "message", message);
    lan_send_json(to, r.get());
}

// ".log" may appear anywhere after the prefix, so "log_a.log.1" passes and "log_a.txt" does not.
bool is_log_name(const char* name) { return std::strncmp(name, "log_", 4) == 0 && std::strstr(name, ".log") != nullptr; }

}  // namespace

bool diag_find_camera(const std::string& dev_dir, std::string& path, bool& folder_opened) {
    DirPtr d(opendir(dev_dir.c_str()));
    folder_opened = d != nullptr;
    if (!d) return false;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        // Together with the next check, this accepts "video" followed by digits only: "video0" and
        // "video12" pass, while "video" and "video0a" do not.
        if (name.rfind("video", 0) != 0 || name.size() < 6) continue;
        if (name.find_first_not_of("0123456789", 5) != std::string::npos) continue;
        const std::string full = dev_dir + "/" + name;
        // The first node that opens wins, in directory order rather than by number. O_NOFOLLOW
        // skips symlinked names, and a node another process holds busy is skipped.
        UniqueFd fd(::open(full.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.valid()) continue;
        path = full;
        return true;
    }
    return false;
}

// Lines are the outer loop, so the earliest matching line wins whichever needle it matches. The
// text kept starts at "card" and is cut to kCardLineMax bytes.
bool diag_find_card_line(const std::vector<std::string>& lines, const std::vector<const char*>& needles,
                         std::string& found) {
    for (const std::string& line : lines) {
        const size_t card = line.find("card");
        if (card == std::string::npos) continue;
        for (const char* needle : needles) {
            if (line.find(needle) == std::string::npos) continue;
            found = cut_utf8(line.substr(card), kCardLineMax);
            return true;
        }
    }
    return false;
}

void device_diag_handle_check(const sockaddr_in& from) {
    JsonPtr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", "device_check_response");
    std::string camera;
    bool dev_opened = false;
    const bool cam = diag_find_camera(board_path(settings().video_dev_dir), camera, dev_opened);
    // There are three outcomes: /dev cannot be read, no video node can be opened, or the path of
    // the first one that opens.
    if (!dev_opened) {
        cJSON_AddItemToObject(r.get(), "camera", peripheral(false, "未知", "无法打开 /dev"));
    } else {
        cJSON_AddItemToObject(r.get(), "camera", cam ? peripheral(true, "USB Camera", camera)
                                                     : peripheral(false, "未检测到", "无可用 /dev/video* 设备"));
    }
    bool mic = false;
    bool spk = false;
    cJSON_AddItemToObject(r.get(), "mic",
                          audio_peripheral("arecord", "USB Audio", "无 USB Audio 设备", "arecord 不可用", {"USB Audio"}, mic));
    cJSON_AddItemToObject(r.get(), "speaker",
                          audio_peripheral("aplay", "Audio Device", "无音频输出设备", "aplay 不可用",
                                           {"rk809", "analog", "hdmi", "USB Audio"}, spk));
    // Each hook may be null and is checked before use. A missing browser_running reports the
    // browser as not running.
    const network_hooks_t h = network_hooks();
    const bool browser = h.browser_running != nullptr && h.browser_running();
    cJSON_AddItemToObject(r.get(), "browser", browser ? peripheral(true, "Chromium", "running")
                                                      : peripheral(false, "未运行", "chromium 进程不存在"));
    // browserUrl is added only while the browser runs and the hook gives a non-empty URL.
    if (browser && h.browser_url_info != nullptr) {
        std::string url;
        h.browser_url_info(url, nullptr);
        if (!url.empty()) cJSON_AddStringToObject(r.get(), "browserUrl", url.c_str());
    }
    lan_send_json(from, r.get());
    my_zlog_info("设备调试: 自检完成 cam=%d mic=%d spk=%d brw=%d", cam ? 1 : 0, mic ? 1 : 0, spk ? 1 : 0,
                 browser ? 1 : 0);
}

void device_diag_handle_browser_ctrl(const sockaddr_in& from, const std::string& op) {
    const network_hooks_t h = network_hooks();
    bool success = false;
    // This branch applies only when the native_push hook exists and returns true. Success then
    // depends on the push running, not on the browser.
    if (op == "refresh" && h.native_push != nullptr && h.native_push()) {
        // No browser beside the native push: the refresh (the same request
        // with its cooldown) renews the push's peer session instead.
        success = h.native_push_running != nullptr && h.native_push_running();
        if (success && h.browser_refresh != nullptr) h.browser_refresh();
        send_browser_result(from, "browser_refresh_result", success, success ? "推流已刷新" : "刷新失败，C 语言推流未运行");
    } else if (op == "refresh") {
        success = h.browser_running != nullptr && h.browser_running();
        if (success && h.browser_refresh != nullptr) h.browser_refresh();
        send_browser_result(from, "browser_refresh_result", success, success ? "浏览器已刷新" : "刷新失败，浏览器未运行");
    } else if (op == "reopen") {
        std::string url;
        bool running = false;
        if (h.browser_url_info != nullptr) h.browser_url_info(url, &running);
        // A reopen needs a running browser, a known URL and a switch hook. Otherwise nothing is
        // touched.
        if (!running || url.empty() || h.browser_switch == nullptr) {
            send_browser_result(from, "browser_reopen_result", false, "重开失败，浏览器未运行或无 URL");
        } else {
            // The switch stops the running browser itself before it opens the
            // page again, so no broad "pkill" is needed.
            if (h.browser_begin_switch != nullptr) h.browser_begin_switch();
            stop_wait_ms(kReopenPauseMs);
            success = h.browser_switch(url, nullptr) == 0;
            if (h.browser_end_switch != nullptr) h.browser_end_switch();
            send_browser_result(from, "browser_reopen_result", success, success ? "浏览器已重新打开" : "重开失败，URL 无效");
        }
    } else {
        // An unknown op is answered under the refresh result command.
        send_browser_result(from, "browser_refresh_result", false, "未知操作");
    }
    my_zlog_info("设备调试: 浏览器控制 op=%s success=%d", op.c_str(), success ? 1 : 0);
}

std::vector<log_offer_t> diag_find_recent_logs(const std::string& folder) {
    std::vector<log_offer_t> logs;
    DirPtr d(opendir(folder.c_str()));
    if (!d) {
        my_zlog_error("设备调试: 无法打开日志目录 %s", folder.c_str());
        return logs;
    }
    size_t entries = 0;
    // Every log file first, then the newest: a cap applied in directory order
    // could leave out today's log.
    while (const dirent* e = readdir(d.get())) {
        if (++entries > kLogFolderEntriesMax) break;
        if (!is_log_name(e->d_name) || !diag_log_name_acceptable(e->d_name)) continue;
        struct stat st {};
        // The stat is taken relative to the open folder without following links, so only regular
        // files are offered and a symlink to another file is not.
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        logs.push_back({e->d_name, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
    }
    // Newest modification time first; on equal times the name sorts in descending order, so the
    // order does not depend on the directory.
    std::stable_sort(logs.begin(), logs.end(), [](const log_offer_t& a, const log_offer_t& b) {
        return a.mtime_s != b.mtime_s ? a.mtime_s > b.mtime_s : a.name > b.name;
    });
    // The cap applies after sorting, so it drops the oldest logs.
    if (logs.size() > kLogOfferMax) logs.resize(kLogOfferMax);
    return logs;
}

bool diag_log_name_acceptable(const std::string& name) {
    // At most kLogNameMax characters from [A-Za-z0-9._-]: "log_1.log" passes, while "../x" and "a
    // b" fail.
    if (name.empty() || name.size() > kLogNameMax) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

bool diag_password_accepted(in_addr from, const char* given) {
    const int64_t now = clock_get().monotonic_us();
    std::lock_guard<std::mutex> lock(s_guess_mutex);
    guess_window_t& window = guess_window(from.s_addr, now);
    // Once an address has used up kLogGuessesMax wrong guesses, even the right password is
    // refused, and not counted, until its window expires.
    if (window.wrong >= kLogGuessesMax) return false;
    const std::string& expected = settings().diag_log_password;
    // The length is compared first, and CRYPTO_memcmp then compares the bytes in time that does
    // not depend on where they differ. A null password counts as a wrong guess.
    const bool ok = given != nullptr && std::strlen(given) == expected.size() &&
                    CRYPTO_memcmp(given, expected.data(), expected.size()) == 0;
    if (!ok) ++window.wrong;
    return ok;
}

// This forgets every address's window, so any locked-out host may guess again at once.
void diag_password_reset() {
    std::lock_guard<std::mutex> lock(s_guess_mutex);
    s_guesses.clear();
}

void device_diag_handle_log_fetch(const sockaddr_in& from, const cJSON* request) {
    // The password is checked before the folder is read, so a refused request learns nothing about
    // the logs.
    if (!diag_password_accepted(from.sin_addr, json_get_string(request, "password"))) {
        send_log_refusal(from, "密码错误");
        LOG_LIMITED(warn, "设备调试: log_fetch 密码错误");  // every refused guess
        return;
    }
    const std::string folder = mylog_directory();
    std::vector<log_offer_t> offer = diag_find_recent_logs(folder);
    if (offer.empty()) {
        send_log_refusal(from, "设备无日志文件");
        my_zlog_warn("设备调试: 无日志文件可发送");
        return;
    }
    const int port = settings().log_transfer_tcp_port;
    UniqueFd listener = log_transfer_listen(port);
    // If the port cannot be listened on, the request gets no answer at all.
    if (!listener.valid()) return;
    my_zlog_info("设备调试: TCP 已 listen port=%d，准备回 log_fetch_ready", port);
    JsonPtr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", "log_fetch_ready");
    cJSON_AddNumberToObject(r.get(), "tcpPort", port);
    cJSON* files = cJSON_AddArrayToObject(r.get(), "files");
    for (const log_offer_t& f : offer) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "name", f.name.c_str());
        cJSON_AddNumberToObject(item, "size", static_cast<double>(f.size));
        cJSON_AddItemToArray(files, item);
    }
    // The transfer (and the firewall opening for the requester) is ready
    // before the App is told to connect.
    if (log_transfer_start(std::move(listener), port, from.sin_addr, folder) != 0) return;
    // The reply is sent only once the transfer has started; if it fails to start, the App is never
    // told a port to connect to.
    lan_send_json(from, r.get());
    my_zlog_info("设备调试: log_fetch 已启动 TCP %d，共 %d 个日志", port, static_cast<int>(offer.size()));
}

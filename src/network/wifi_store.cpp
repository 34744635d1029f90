// NetworkManager operations of the saved WiFi store: listings, the saved list
// with its keyfile stamps, save, the saved-network limit, delete and connect.
#include "network/wifi_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/log_text.h"
#include "core/file_util.h"
#include "core/handles.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "network/wifi_internal.h"

namespace {

// The timeout for every nmcli call that is not long-running: listings, add, modify and delete.
constexpr auto kListingTimeout = std::chrono::seconds(15);
// Used when long_running is true: "device wifi connect", "connection up" and the rescanning
// listing.
constexpr auto kActivationTimeout = std::chrono::seconds(90);  // nmcli's own --wait default
// Reading stops once the text reaches this size. Because a whole 4096-byte chunk is appended per
// read, the text can end up to 4095 bytes past it.
constexpr size_t kKeyfileReadMax = 64 * 1024;
// Each eviction pass deletes at most one profile, so one save can evict at most 32.
constexpr int kEvictionPassesMax = 32;
constexpr int kDeleteRepeatsMax = 8;  // several profiles may share a name
// Characters refused in names and passwords by has_forbidden.
constexpr const char* kForbiddenCharacters = "\"`$|;\\";

// Written only by get_current_wifi; read by wifi_current_ssid and, through it, the in-use test.
std::string s_current_ssid;  // guarded by wifi_change_mutex()

struct keyfile_entry_t {
    std::string file;  // full path
    keyfile_info_t info;
    int64_t mtime_s = 0;
};

// DT_UNKNOWN is let through because some filesystems leave d_type unset; read_keyfile later
// rejects anything that is not a regular file. The suffix test is a substring match, so
// "x.nmconnection.bak" also passes.
bool is_profile_file(const dirent* e) {
    return (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && std::strstr(e->d_name, ".nmconnection") != nullptr;
}

// Reads a keyfile without following a link planted in the folder.
bool read_keyfile(const std::string& path, std::string& text, int64_t& mtime_s) {
    // O_NOFOLLOW makes the open fail when the last path component is a symlink.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st {};
    // fstat checks the file actually opened, so a FIFO or directory under that name is refused.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    mtime_s = st.st_mtime;
    text.clear();
    char buf[4096];
    ssize_t n = 0;
    while (text.size() < kKeyfileReadMax && (n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, n);
    return true;
}

// Every WiFi profile file of the folder with a name, in directory order (at most `cap`).
std::vector<keyfile_entry_t> scan_keyfiles(size_t cap, bool& opened) {
    std::vector<keyfile_entry_t> out;
    const std::string dir = wifi_keyfile_dir();
    DirPtr d(opendir(dir.c_str()));
    opened = d != nullptr;
    if (!d) return out;
    while (const dirent* e = readdir(d.get())) {
        if (!is_profile_file(e)) continue;
        keyfile_entry_t entry;
        entry.file = dir + "/" + e->d_name;
        std::string text;
        if (!read_keyfile(entry.file, text, entry.mtime_s)) continue;
        entry.info = keyfile_parse(text);
        // Only the raw text is cleared here; the parsed psk stays in entry.info, and each caller
        // clears it.
        secure_clear(text);
        if (!entry.info.wifi || entry.info.id.empty()) continue;
        out.push_back(std::move(entry));
        if (out.size() >= cap) break;
    }
    return out;
}

// Smallest modification time of the name's own file and of the files
// NetworkManager writes for further profiles of that name ("NAME-1...").
int64_t wifi_profile_mtime_from_disk(const std::string& name) {
    int64_t best = 0;
    const auto consider = [&best](const std::string& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (best == 0 || st.st_mtime < best) best = st.st_mtime;
    };
    const std::string own = wifi_own_keyfile(name);
    if (!own.empty()) consider(own);
    const std::string dir = wifi_keyfile_dir();
    DirPtr d(opendir(dir.c_str()));
    if (!d) return best;
    while (const dirent* e = readdir(d.get())) {
        if (!is_profile_file(e)) continue;
        const std::string file = e->d_name;
        // The file name must be longer than the profile name and start with it; the character
        // after the prefix must be '-' or '.'.
        if (file.size() <= name.size() || file.compare(0, name.size(), name) != 0) continue;
        const char next = file[name.size()];
        if (next == '-' || next == '.') consider(dir + "/" + file);
    }
    return best;
}

// Deduplicates by name and keeps the earliest non-zero stamp. A stamp of 0 (a name known only from
// nmcli) is looked up on disk. Once `capacity` is reached, new names are dropped, but existing
// entries still have their stamps updated.
void merge_entry(std::vector<saved_wifi_t>& out, size_t capacity, const std::string& name, int64_t stamp) {
    auto it = std::find_if(out.begin(), out.end(), [&](const saved_wifi_t& e) { return e.name == name; });
    if (it != out.end()) {
        if (stamp == 0) stamp = wifi_profile_mtime_from_disk(name);
        if (stamp != 0 && (it->stamp_s == 0 || stamp < it->stamp_s)) it->stamp_s = stamp;
        return;
    }
    if (out.size() >= capacity) return;
    out.push_back({name, stamp != 0 ? stamp : wifi_profile_mtime_from_disk(name)});
}

bool has_forbidden(const std::string& s) { return s.find_first_of(kForbiddenCharacters) != std::string::npos; }

// nmcli reads some words starting with '-' as its own options wherever they
// stand ("--ask", "--show-secrets"), and "--help" after a command prints the
// usage and succeeds; it has no "--" to end its options. Such a name or
// password is refused rather than handed over.
bool option_like(const std::string& s) { return !s.empty() && s[0] == '-'; }

// The name rules only; passwords are checked by validate_wifi_credentials.
bool ssid_acceptable(const std::string& ssid) {
    return !ssid.empty() && ssid.size() <= kWifiNameMax && !has_forbidden(ssid) && !option_like(ssid);
}

// Profiles of `name` found by their id= line (NetworkManager may have
// written them under other file names).
std::vector<std::string> keyfiles_named(const std::string& name) {
    std::vector<std::string> files;
    bool opened = false;
    for (keyfile_entry_t& e : scan_keyfiles(SIZE_MAX, opened)) {
        if (e.info.id == name) files.push_back(e.file);
        secure_clear(e.info.psk);
    }
    return files;
}

// Only the WiFi keyfiles of `name` (found by their id= and type= lines): a
// wired or cellular profile may carry the same name or file name.
int remove_wifi_profile_files(const std::string& name) {
    int removed = 0;
    for (const std::string& file : keyfiles_named(name))
        if (::unlink(file.c_str()) == 0) ++removed;
    return removed > 0 ? 0 : -1;
}

// UUIDs of NetworkManager's WiFi profiles called `name`. A delete goes by
// UUID: "id NAME" would also hit a wired or cellular profile of that name
// (and a bare argument a profile whose UUID equals the name).
std::vector<std::string> wifi_uuids_named(const std::string& name) {
    std::vector<std::string> uuids;
    const CommandResult r = nmcli_run({"-t", "-f", "NAME,UUID,TYPE", "connection", "show"});
    if (r.status != 0) return uuids;
    for (const std::string& line : r.lines) {
        const std::vector<std::string> f = nmcli_split_terse(line);
        // A line must split into exactly three fields, with an exact name and type match and a
        // non-empty UUID.
        if (f.size() == 3 && f[0] == name && f[2] == "802-11-wireless" && !f[1].empty()) uuids.push_back(f[1]);
        if (uuids.size() >= static_cast<size_t>(kDeleteRepeatsMax)) break;
    }
    return uuids;
}

// What the in-use test reads, taken once for a whole pass over the list.
struct in_use_view_t {
    std::string device_connection;
    std::string current_ssid;
    std::vector<std::string> connection_lines;
};

// An nmcli call that fails leaves its field empty. current_ssid is the cached value from the last
// get_current_wifi, so callers that need it fresh refresh it first.
in_use_view_t read_in_use_view() {
    in_use_view_t v;
    const CommandResult dev =
        nmcli_run({"-t", "-f", "GENERAL.CONNECTION", "dev", "show", settings().wifi_interface});
    v.device_connection = nmcli_parse_device_connection(dev.lines);
    v.current_ssid = wifi_current_ssid();
    v.connection_lines = nmcli_run({"-t", "-f", "NAME,DEVICE,TYPE", "connection", "show"}).lines;
    return v;
}

// A name counts as in use if it is the device's connection, the cached current SSID, or a profile
// nmcli_profile_active reports as 1.
bool in_use(const in_use_view_t& v, const std::string& name) {
    if (name.empty()) return false;
    if (!v.device_connection.empty() && v.device_connection == name) return true;
    if (v.current_ssid == name) return true;
    return nmcli_profile_active(v.connection_lines, name) == 1;
}

bool in_list(const std::vector<saved_wifi_t>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const saved_wifi_t& e) { return e.name == name; });
}

// Profile write with the existence already known.
int write_profile(const std::string& ssid, const std::string& password, bool exists) {
    const std::string& ifname = settings().wifi_interface;
    if (!exists) {
        const int rc =
            nmcli_run({"connection", "add", "type", "wifi", "con-name", ssid, "ifname", ifname, "ssid", ssid}).status;
        if (rc != 0) {
            my_zlog_error("nmcli add 失败: %s (ret=%d)", log_printable(ssid).c_str(), rc);
            return -1;
        }
    }
    const int rc = nmcli_run({"connection", "modify", "id", ssid, "connection.autoconnect", "no", "wifi-sec.key-mgmt",
                              "wpa-psk", "wifi-sec.psk", password})
                       .status;
    if (rc != 0) {
        my_zlog_error("nmcli modify 失败: %s (ret=%d)", log_printable(ssid).c_str(), rc);
        return -1;
    }
    const std::string own = wifi_own_keyfile(ssid);
    if (!own.empty()) set_mode_no_follow(own, 0600);
    for (const std::string& f : keyfiles_named(ssid)) set_mode_no_follow(f, 0600);
    return 0;
}

// The limit for a name known to have no profile yet.
int make_room_for_new() {
    const Settings& s = settings();
    for (int pass = 0; pass < kEvictionPassesMax; ++pass) {
        // Makes the in-use test below see the network that is active now, not the one cached
        // earlier.
        get_current_wifi();
        const std::vector<saved_wifi_t> entries = collect_saved_wifi_entries();
        const int count = static_cast<int>(std::count_if(
            entries.begin(), entries.end(), [&](const saved_wifi_t& e) { return e.name != s.wifi_factory_ssid; }));
        if (count < s.wifi_saved_limit) return 0;
        const in_use_view_t view = read_in_use_view();
        const saved_wifi_t* oldest = nullptr;
        for (const saved_wifi_t& e : entries) {
            if (e.name == s.wifi_factory_ssid || in_use(view, e.name)) continue;
            if (oldest == nullptr || e.stamp_s < oldest->stamp_s) oldest = &e;
        }
        if (oldest == nullptr) {
            my_zlog_error("非默认WiFi已满%d个，且无未在用的配置可删(当前非默认%d个)", s.wifi_saved_limit, count);
            return -1;
        }
        const std::string victim = oldest->name;
        // Re-enters the recursive mutex already held by the caller.
        const int rc = device_wifi_delete_saved_profile(victim);
        // The profile became in use between the view and the delete; the next pass rereads both.
        if (rc == -3) {
            my_zlog_warn("最旧WiFi %s 正在使用，尝试删除下一旧配置", log_printable(victim).c_str());
            continue;
        }
        if (rc != 0) {
            my_zlog_error("删除最旧未使用WiFi失败: %s (rc=%d)", log_printable(victim).c_str(), rc);
            return -1;
        }
        my_zlog_info("非默认WiFi已满%d个，删除最旧未使用配置: %s", s.wifi_saved_limit, log_printable(victim).c_str());
    }
    my_zlog_error("非默认WiFi自动清理超过最大轮次");
    return -1;
}

// The caller holds the change mutex. The long timeout covers NetworkManager's whole activation.
// Without pass_password, nmcli uses any password it already has stored.
int connect_locked(const std::string& ssid, const std::string& password, bool pass_password) {
    std::vector<std::string> args = {"device", "wifi", "connect", ssid};
    if (pass_password) {
        args.push_back("password");
        args.push_back(password);
    }
    args.push_back("ifname");
    args.push_back(settings().wifi_interface);
    const int status = nmcli_run(args, true).status;
    if (status != 0) {
        my_zlog_error("nmcli connect 失败: %s (ret=%d)", log_printable(ssid).c_str(), status);
        return -1;
    }
    my_zlog_info("[SUCCESS] 已连接WiFi: %s", log_printable(ssid).c_str());
    return 0;
}

}  // namespace

// A function-local static, constructed on first use; C++11 makes that initialization thread-safe.
std::recursive_mutex& wifi_change_mutex() {
    static std::recursive_mutex m;
    return m;
}

// Prepends "nmcli" and runs the arguments directly. It picks the 90 s or 15 s timeout and passes
// 512 as the line limit.
CommandResult nmcli_run(const std::vector<std::string>& args, bool long_running) {
    std::vector<std::string> argv = {"nmcli"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOptions options;
    options.timeout = long_running ? std::chrono::duration_cast<std::chrono::milliseconds>(kActivationTimeout)
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(kListingTimeout);
    options.max_lines = 512;
    return run_command(argv, options);
}

std::string wifi_keyfile_dir() { return board_path(settings().wifi_keyfile_dir); }

// Returns "" for names that would leave the folder or name it, such as "..", "a/b" or "".
std::string wifi_own_keyfile(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
    return wifi_keyfile_dir() + "/" + name + ".nmconnection";
}

// The cache is cleared first, so a failed start leaves "" cached. Only status -1 (not started) is
// an error; other non-zero statuses are still parsed.
std::string get_current_wifi() {
    std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
    s_current_ssid.clear();
    const CommandResult r = nmcli_run({"-t", "-f", "ACTIVE,SSID", "dev", "wifi"});
    if (r.status == -1) {
        my_zlog_error("{\"error\": \"无法执行扫描命令\"}");
        return {};
    }
    s_current_ssid = nmcli_parse_active_ssid(r.lines);
    return s_current_ssid;
}

std::string wifi_current_ssid() {
    std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
    return s_current_ssid;
}

// Reads at most kWifiListMax keyfiles and folds duplicate ids to their earliest mtime. These disk
// names go first, then the WiFi names from nmcli, all through merge_entry and its capacity. When
// nmcli cannot start, only the disk names are returned.
std::vector<saved_wifi_t> collect_saved_wifi_entries(size_t capacity) {
    std::vector<saved_wifi_t> out;
    bool opened = false;
    std::vector<keyfile_entry_t> files = scan_keyfiles(kWifiListMax, opened);
    if (!opened) my_zlog_error("无法打开NetworkManager配置目录");
    std::vector<saved_wifi_t> disk;
    for (keyfile_entry_t& f : files) {
        secure_clear(f.info.psk);
        auto it = std::find_if(disk.begin(), disk.end(), [&](const saved_wifi_t& e) { return e.name == f.info.id; });
        if (it == disk.end()) {
            disk.push_back({f.info.id, f.mtime_s});
        } else {
            it->stamp_s = std::min(it->stamp_s, f.mtime_s);
        }
    }
    for (const saved_wifi_t& e : disk) merge_entry(out, capacity, e.name, e.stamp_s);
    const CommandResult r = nmcli_run({"-t", "-f", "NAME,TYPE", "connection", "show"});
    if (r.status == -1) return out;
    for (const std::string& name : nmcli_parse_wifi_names(r.lines)) merge_entry(out, capacity, name, 0);
    return out;
}

bool wifi_connection_exists(const std::string& name) {
    if (name.empty()) return false;
    // Holds no lock itself; the save and connect paths call it under the change mutex.
    const std::vector<saved_wifi_t> list = collect_saved_wifi_entries();
    if (in_list(list, name)) return true;
    // The list already merged NetworkManager's own listing unless it was full.
    if (list.size() < kWifiListMax) return false;
    const CommandResult r = nmcli_run({"-t", "-f", "NAME,TYPE", "connection", "show"});
    const std::vector<std::string> names = nmcli_parse_wifi_names(r.lines);
    return std::find(names.begin(), names.end(), name) != names.end();
}

int count_non_default_saved_wifi() {
    int count = 0;
    for (const saved_wifi_t& e : collect_saved_wifi_entries())
        if (e.name != settings().wifi_factory_ssid) ++count;
    return count;
}

// Tries the profile's own file first, then other files whose id matches, and returns the first PSK
// found. The caller owns `psk` and is expected to clear it.
int read_wifi_psk_from_profile(const std::string& name, std::string& psk) {
    std::vector<std::string> files;
    const std::string own = wifi_own_keyfile(name);
    if (!own.empty()) files.push_back(own);
    for (const std::string& f : keyfiles_named(name))
        if (f != own) files.push_back(f);
    for (const std::string& file : files) {
        std::string text;
        int64_t mtime = 0;
        if (!read_keyfile(file, text, mtime)) continue;
        keyfile_info_t info = keyfile_parse(text);
        secure_clear(text);
        // A file found by its path must still be this profile's.
        if (info.has_psk && (info.id.empty() || info.id == name)) {
            psk = info.psk;
            secure_clear(info.psk);
            return 0;
        }
        secure_clear(info.psk);
    }
    return -1;
}

bool wifi_profile_is_in_use(const std::string& name) { return !name.empty() && in_use(read_in_use_view(), name); }

int validate_wifi_ssid(const std::string& ssid) { return ssid_acceptable(ssid) ? 0 : -1; }

// Checked in order: empty, longer than kWifiNameMax bytes, then forbidden characters or a leading
// '-'. Each check applies to both strings.
int validate_wifi_credentials(const std::string& ssid, const std::string& password) {
    if (ssid.empty() || password.empty()) {
        my_zlog_error("WiFi名称或密码为空");
        return -1;
    }
    if (ssid.size() > kWifiNameMax || password.size() > kWifiNameMax) {
        my_zlog_error("WiFi名称或密码过长");
        return -1;
    }
    if (has_forbidden(ssid) || has_forbidden(password) || option_like(ssid) || option_like(password)) {
        my_zlog_error("WiFi名称或密码包含非法字符");
        return -1;
    }
    return 0;
}

// Skips the credential rules and the saved-network limit; it only picks between add-then-modify
// and modify.
int save_wifi_via_nmcli(const std::string& ssid, const std::string& password) {
    std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
    return write_profile(ssid, password, wifi_connection_exists(ssid));
}

// An empty password keeps an existing profile untouched. For a new name it falls back to the
// password remembered from a recent cloud delete, and fails if there is none.
int orange_pi_save_wifi(const std::string& ssid, const std::string& password) {
    if (!ssid_acceptable(ssid)) {
        my_zlog_error("SSID无效");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
    const bool exists = wifi_connection_exists(ssid);
    std::string pw = password;
    if (!pw.empty()) {
        if (validate_wifi_credentials(ssid, pw) != 0) return -1;
    } else if (exists) {
        // The network still exists, so any remembered password for it is no longer needed.
        clear_recent_deleted_password(ssid);
        my_zlog_info("[SUCCESS] 同名WiFi密码为空，保留原密码: %s", log_printable(ssid).c_str());
        return 0;
    } else {
        if (!wifi_recent_deleted_password(ssid, pw)) {
            my_zlog_error("新WiFi密码为空，无法创建配置: %s", log_printable(ssid).c_str());
            return -1;
        }
        my_zlog_info("同名WiFi已被后台提前删除，使用短期缓存的原密码恢复: %s", log_printable(ssid).c_str());
        if (validate_wifi_credentials(ssid, pw) != 0) {
            secure_clear(pw);
            return -1;
        }
    }
    int rc = 0;
    // Only a new, non-factory name is counted against the limit. The mutex stays held through
    // eviction and the write, so no second save can slip in between them.
    if (!exists && ssid != settings().wifi_factory_ssid) rc = make_room_for_new();
    if (rc == 0 && write_profile(ssid, pw, exists) != 0) {
        my_zlog_error("[ERROR] 保存配置失败: %s", log_printable(ssid).c_str());
        rc = -1;
    }
    // Clears the local copy on every path past this point, whether or not it succeeded.
    secure_clear(pw);
    if (rc != 0) return -1;
    // A successful save also drops any remembered password for this name.
    clear_recent_deleted_password(ssid);
    my_zlog_info("[SUCCESS] 已保存WiFi配置: %s", log_printable(ssid).c_str());
    return 0;
}

// Returns 0 without evicting for the factory network or a name that already exists.
int enforce_saved_wifi_limit(const std::string& ssid) {
    std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
    if (ssid == settings().wifi_factory_ssid || wifi_connection_exists(ssid)) return 0;
    return make_room_for_new();
}

// The factory network and profiles in use are refused before anything is removed. UUIDs are
// collected before the files are unlinked. The delete counts as done if either a file was removed
// or at least one UUID delete succeeded.
int device_wifi_delete_saved_profile(const std::string& name) {
    if (name.empty()) return -1;
    std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
    if (name == settings().wifi_factory_ssid) {
        my_zlog_warn("默认WiFi %s 不允许删除", settings().wifi_factory_ssid.c_str());
        return -2;
    }
    if (wifi_profile_is_in_use(name)) {
        my_zlog_warn("WiFi %s 正在使用，跳过删除", log_printable(name).c_str());
        return -3;
    }
    const std::vector<std::string> uuids = wifi_uuids_named(name);
    const int file_rc = remove_wifi_profile_files(name);
    int deleted = 0;
    for (const std::string& uuid : uuids)
        if (nmcli_run({"connection", "delete", "uuid", uuid}).status == 0) ++deleted;
    const int nmcli_rc = deleted > 0 ? 0 : -1;
    if (file_rc != 0 && nmcli_rc != 0) {
        my_zlog_error("删除WiFi失败(文件rc=%d, nmcli rc=%d): %s", file_rc, nmcli_rc, log_printable(name).c_str());
        return -1;
    }
    return 0;
}

// With an empty password, only the name rules apply; validate_wifi_credentials logs its own
// errors. The limit is enforced only when no profile of this name exists yet.
int orange_pi_connect_wifi(const std::string& ssid, const std::string& password) {
    if (ssid.empty()) return -1;
    if (password.empty() ? !ssid_acceptable(ssid) : validate_wifi_credentials(ssid, password) != 0) {
        if (password.empty()) my_zlog_error("SSID无效");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
    if (!wifi_connection_exists(ssid) && enforce_saved_wifi_limit(ssid) != 0) return -1;
    return connect_locked(ssid, password, !password.empty());
}

// Takes the mutex but neither checks existence nor enforces the limit.
int wifi_connect_unchecked(const std::string& ssid, const std::string& password) {
    if (ssid.empty()) return -1;
    if (option_like(ssid) || option_like(password)) {
        my_zlog_error("WiFi名称或密码包含非法字符");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
    return connect_locked(ssid, password, true);
}

// nmcli's exit status is returned unchanged; -1 also covers a name that starts with '-'.
int wifi_activate_profile(const std::string& name) {
    if (option_like(name)) return -1;
    std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
    const CommandResult r = nmcli_run({"connection", "up", "id", name, "ifname", settings().wifi_interface}, true);
    if (r.status == -1) my_zlog_error("启动 nmcli 失败: %s", r.error.c_str());
    return r.status;
}

// Uses NetworkManager's cached scan, with no rescan, and the short timeout. The parse is bounded
// by kActiveSsidMax and 100 entries.
std::vector<visible_wifi_t> wifi_scan_listing(bool& started) {
    constexpr size_t kCloudScanMax = 100;
    const CommandResult r = nmcli_run({"-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"});
    started = r.status != -1;
    return nmcli_parse_scan(r.lines, kActiveSsidMax, kCloudScanMax);
}

// A forced rescan under the long timeout; "--escape yes" escapes separators inside SSIDs in the
// terse output. The parse is bounded by kWifiNameMax and kWifiListMax.
std::vector<visible_wifi_t> wifi_scan_fresh(bool& started) {
    const CommandResult r =
        nmcli_run({"-t", "--escape", "yes", "-f", "SSID,SIGNAL", "device", "wifi", "list", "--rescan", "yes"}, true);
    started = r.status != -1;
    return nmcli_parse_scan(r.lines, kWifiNameMax, kWifiListMax);
}

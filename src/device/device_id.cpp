// Device identity: the 14-character device number names the vehicle towards
// the cloud. It is read once at start-up (waiting for the factory file, or
// falling back to the newest backup), the MQTT topics are formed from it, and
// it stays fixed for the life of the process: a change of number (message
// 2002) rewrites the file and reboots the board.
#include "device/device_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/command_runner.h"
#include "core/file_util.h"
#include "core/handles.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/service_status.h"

namespace {

constexpr const char* kDeviceIdPath = "/home/orangepi/car/master/Deviceld.txt";
constexpr const char* kBackupDir = "/home/orangepi/car/master/deviceback";
constexpr const char* kVersionPath = "/home/orangepi/car/master/version.conf";
constexpr const char* kZeroNumber = "00000000000000";
constexpr size_t kNumberLen = 14;
constexpr int64_t kModelSettleS = 10;
constexpr int64_t kDeviceRetryMs = 1000;  // start-up looks for the number file this often


// Written once during start-up, before any thread that reads them starts.
char s_device_buf[30] = "";
char s_backup_buf[40] = "";
char* s_device_id = s_device_buf;
char s_topic_pure[15] = "";
char s_topic_app2dev[23] = "";
char s_topic_dev2app[23] = "";
char s_topic_ser2dev[23] = "";

// The version is re-read at every heartbeat; callers get a per-thread copy so
// a concurrent re-read never changes a string they are still formatting.
std::mutex s_version_mutex;
char s_version[30] = "unknown";

// First line of a file (fgets semantics: at most size-1 characters); false
// when it cannot be opened or holds nothing.
bool read_first_line(const std::string& path, char* buf, size_t size) {
    FilePtr f(std::fopen(path.c_str(), "r"));
    return f && std::fgets(buf, static_cast<int>(size), f.get()) != nullptr;
}

// The newest backup's first line into the backup buffer, line feed kept.
bool read_newest_backup() {
    const std::string dir = device_backup_dir();
    const std::string name = find_latest_file(dir);
    if (name.empty()) return false;
    s_backup_buf[0] = '\0';
    return read_first_line(dir + "/" + name, s_backup_buf, sizeof s_backup_buf);
}

void strip_line_feed(char* s) {
    const size_t len = std::strlen(s);
    if (len > 0 && s[len - 1] == '\n') s[len - 1] = '\0';
}

// One look at the device file; true once a number is chosen.
bool try_device_file(const std::string& path, bool have_backup) {
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f) {
        if (have_backup) {
            s_device_id = s_backup_buf;
            return true;
        }
        LOG_LIMITED(info, "文件 %s 打开失败，等待中...", path.c_str());  // checked every second
        return false;
    }
    if (std::fgets(s_device_buf, sizeof s_device_buf, f.get()) == nullptr) {
        if (have_backup) {
            f.reset();
            read_newest_backup();
            s_device_id = s_backup_buf;
            return true;
        }
        LOG_LIMITED(info, "文件为空，等待中...");
        return false;
    }
    strip_line_feed(s_device_buf);
    f.reset();
    my_zlog_info("读取到文件内容: %s", s_device_buf);
    s_device_id = s_device_buf;
    return true;
}

// Blocks until a device number is known. A board without the file and
// without a backup cannot name itself to the cloud, so it waits for ever.
void device_inspect() {
    const bool have_backup = read_newest_backup();
    const std::string path = device_id_path();
    const std::string status = "waiting for the device number file " + path;
    while (!try_device_file(path, have_backup)) {
        service_status_waiting(status.c_str(), kDeviceRetryMs);
        if (!stop_wait_ms(kDeviceRetryMs)) return;
    }
}

void form_topics(const char* number) {
    std::snprintf(s_topic_app2dev, sizeof s_topic_app2dev, "app2dev/%s", number);
    std::snprintf(s_topic_dev2app, sizeof s_topic_dev2app, "dev2app/%s", number);
    std::snprintf(s_topic_ser2dev, sizeof s_topic_ser2dev, "ser2dev/%s", number);
    std::snprintf(s_topic_pure, sizeof s_topic_pure, "%s", number);
}

// The date becomes part of a file name in the backup directory.
bool is_safe_date(const std::string& date) {
    return date.find('/') == std::string::npos && date != "." && date != "..";
}

// A power cut leaves either the old file or the whole new one.
bool write_device_id(const std::string& path, const char* number) { return write_file_replacing(path, number); }

// Every broker delivers the same 2002: the first one does the work, the
// others find the new number already in place.
std::mutex s_change_mutex;

// A backup name not yet taken in dir: "Deviceld.txt.<date>", else
// "Deviceld.txt.<n>.<date>" with the first free n from 1, so an earlier backup
// of the same date is never replaced and the date stays the name's last part
// (the fallback at start recognises backups by it).
std::string free_backup_name(const std::string& dir, const std::string& date) {
    std::string name = "Deviceld.txt." + date;
    for (int n = 1; file_exists(dir + "/" + name); ++n) name = "Deviceld.txt." + std::to_string(n) + "." + date;
    return name;
}

// True when the device file's first line (without its line feed) is `number`.
bool device_file_holds(const std::string& path, const char* number) {
    char line[sizeof s_device_buf] = "";
    if (!read_first_line(path, line, sizeof line)) return false;
    strip_line_feed(line);
    return std::strcmp(line, number) == 0;
}

// Old file moved to the backup directory, new number in place; false (and
// logged) when the board keeps its old number.
bool replace_device_file(const char* number, const std::string& date) {
    const std::string path = device_id_path();
    if (!file_exists(path)) {
        my_zlog_warn("设备文件不存在: %s", path.c_str());
        return false;
    }
    if (device_file_holds(path, number)) {
        my_zlog_info("设备号已是 %s，无需修改", number);
        return false;
    }
    const std::string dir = device_backup_dir();
    if (create_directory_if_not_exists(dir) != 0) {
        my_zlog_error("创建备份目录失败");
        return false;
    }
    const std::string backup_name = free_backup_name(dir, date);
    if (rename_and_move_file(path, backup_name, dir) != 0) {
        my_zlog_warn("设备文件备份失败");
        return false;
    }
    if (!write_device_id(path, number)) {
        my_zlog_error("无法写入文件: %s", path.c_str());
        // The board must never start without a readable number: put the old one back.
        copy_file(dir + "/" + backup_name, path);
        return false;
    }
    return true;
}

void reboot_board() {
    CommandOptions options;
    options.capture_stdout = false;
    if (run_command({"sudo", "reboot"}, options).status != 0) my_zlog_error("reboot fail");
}

}  // namespace

std::string device_id_path() { return board_path(kDeviceIdPath); }
std::string device_backup_dir() { return board_path(kBackupDir); }
std::string device_version_path() { return board_path(kVersionPath); }

std::string device_id_read_now() {
    char line[sizeof s_device_buf] = "";
    if (!read_first_line(device_id_path(), line, sizeof line)) return "";
    strip_line_feed(line);
    return line;
}

int device_id_file_init() {
    device_inspect();
    return 0;
}

int device_mqtt_topic_init(model_select_fn select_model) {
    // A backup's line keeps its line feed; the number itself is 14 characters.
    if (std::strlen(s_device_id) > kNumberLen && s_device_id[kNumberLen] == '\n') s_device_id[kNumberLen] = '\0';
    const bool recognised = select_model != nullptr && select_model(s_device_id);
    // Lets the model's drivers settle before the topics go live.
    if (!settings().skip_startup_waits) stop_wait_ms(kModelSettleS * 1000);
    form_topics(recognised ? s_device_id : kZeroNumber);
    my_zlog_info("1:%s,2:%s,3:%s,4:%s", s_topic_app2dev, s_topic_dev2app, s_topic_pure, s_topic_ser2dev);
    return 0;
}

const char* device_id_function() { return s_device_id; }
const char* mqtt_topic_pure_number() { return s_topic_pure; }
const char* mqtt_topic_app2dev_number() { return s_topic_app2dev; }
const char* mqtt_topic_dev2app_number() { return s_topic_dev2app; }
const char* mqtt_topic_ser2dev_number() { return s_topic_ser2dev; }

const char* program_version() {
    thread_local char copy[sizeof s_version];
    std::lock_guard<std::mutex> lock(s_version_mutex);
    char line[sizeof s_version];
    if (read_first_line(device_version_path(), line, sizeof line)) {
        strip_line_feed(line);
        std::snprintf(s_version, sizeof s_version, "%s", line);
    }
    std::snprintf(copy, sizeof copy, "%s", s_version);
    return copy;
}

void device_id_forget() {
    s_device_buf[0] = '\0';
    s_backup_buf[0] = '\0';
    s_device_id = s_device_buf;
    s_topic_pure[0] = s_topic_app2dev[0] = s_topic_dev2app[0] = s_topic_ser2dev[0] = '\0';
    std::lock_guard<std::mutex> lock(s_version_mutex);
    std::snprintf(s_version, sizeof s_version, "%s", "unknown");
}

void device_mqttchange_name(const cJSON* body) {
    const char* id = json_get_string(body, "id");
    const char* date = json_get_string(body, "date");
    if (id == nullptr || date == nullptr) {
        my_zlog_warn("设备号修改: id 或 date 缺失或不是字符串");
        return;
    }
    if (!is_safe_date(date)) {
        my_zlog_warn("设备号修改: 日期不能用作文件名: %s", date);
        return;
    }
    // The number and date are logged whatever happened to the file.
    std::unique_lock<std::mutex> lock(s_change_mutex);
    const bool replaced = replace_device_file(id, date);
    lock.unlock();
    if (replaced) reboot_board();
    my_zlog_info("设备ID: %s", id);
    my_zlog_info("日期: %s", date);
}

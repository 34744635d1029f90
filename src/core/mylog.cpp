// The agent's log: one file per start date under the board's log directory,
// written through zlog with a configuration generated at every start (so the
// file name in it is always this run's). Until the library is open, and when
// opening it fails, log_early writes to standard error and appends to the file
// directly, so start-up problems are still recorded.
//
// The agent runs as root and the board's desktop user can write the log
// folder, so no file here is ever opened through a link planted at its name:
// zlog.conf is written beside itself and renamed into place (zlog itself is
// given the text through a private memory file, not the file on disk), and
// the day's file is written only through DayLog below, never by zlog opening
// the path (zlog's own file output re-opens the path by name, following
// links, when it finds another file there). Logs are 0644: readable by the
// desktop user's tools, writable by root only.
#include "core/mylog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/file_util.h"
#include "core/handles.h"
#include "core/log_limit.h"
#include "core/settings.h"

namespace {

constexpr const char* kLogDir = "/home/orangepi/car/master/log";
constexpr const char* kConfigPath = "/home/orangepi/car/master/zlog.conf";
constexpr const char* kCategoryName = "my_log";
// zlog hands every formatted record to this output (see DayLog).
constexpr const char* kRecordName = "day_log";
constexpr mode_t kLogMode = 0644;
constexpr size_t kPathBytes = 256;
constexpr size_t kConfigBytes = 1024;
constexpr size_t kMessageBytes = 512;
constexpr size_t kStampBytes = 64;

// The open day's file. Before each write it checks with lstat (which does not
// follow links) that the path still names the open file: when the file was
// removed (the size sweep of log_retention does that) or something else was
// put at the name, it opens the path again through open_append_no_follow,
// which replaces a planted link with a new file instead of following it.
class DayLog {
public:
    // Opens the file at `path` unless it is open already; false when it cannot be.
    bool open(const char* path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return current(path) || reopen(path);
    }
    // Appends `size` bytes to the file at `path`; false when it cannot be opened.
    bool append(const char* path, const char* data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(path) && !reopen(path)) return false;
        return write_fully(fd_.get(), data, size);
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_.reset();
        path_.clear();
        last_error_ = 0;
    }

private:
    bool current(const char* path) const {
        struct stat st{};
        return fd_.valid() && path_ == path && ::lstat(path, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    }
    bool reopen(const char* path) {
        fd_.reset();
        bool replaced = false;
        UniqueFd fd = open_append_no_follow(path, kLogMode, &replaced);
        struct stat st{};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            // Every record tries again: a cause that stays is said once.
            const int err = errno;
            if (err != last_error_) {
                report("ERROR", std::string("无法安全打开日志文件: ") + path + " (" + std::strerror(err) + ")");
            }
            last_error_ = err;
            return false;
        }
        last_error_ = 0;
        // Said on standard error only: the file is what this is opening.
        if (replaced) report("WARN", std::string("日志路径是符号链接，已删除并新建文件: ") + path);
        fd_ = std::move(fd);
        path_ = path;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        return true;
    }
    static void report(const char* level, const std::string& message);

    std::mutex mutex_;
    UniqueFd fd_;       // guarded by mutex_
    std::string path_;  // guarded by mutex_
    dev_t dev_ = 0;     // guarded by mutex_
    ino_t ino_ = 0;     // guarded by mutex_
    int last_error_ = 0;  // guarded by mutex_; errno of the last failed open, 0 after a success
};
DayLog s_day_log;

// zlog's output for the agent's category ("$day_log" in the rules).
int write_day_log_record(zlog_msg_t* msg) { return s_day_log.append(msg->path, msg->buf, msg->len) ? 0 : -1; }

// zlog is one process-wide library: this owns its init/fini pair and the
// category the agent writes to.
class ZlogLibrary {
public:
    static std::unique_ptr<ZlogLibrary> open(const std::string& config) {
        // zlog reads its configuration from a file by name. It is given one
        // no other process can reach: an anonymous memory file, named through
        // this process's descriptor table. (zlog's own in-memory start-up
        // loses its first configuration, about 120 KB, on every start.)
        UniqueFd memory(::memfd_create("zlog.conf", MFD_CLOEXEC));
        if (!memory.valid() || !write_fully(memory.get(), config.data(), config.size())) {
            log_early("ERROR", "zlog configuration could not be staged: %s", std::strerror(errno));
            return nullptr;
        }
        const std::string named = "/proc/self/fd/" + std::to_string(memory.get());
        if (zlog_init(named.c_str()) != 0) {
            log_early("ERROR", "zlog_init failed");
            return nullptr;
        }
        std::unique_ptr<ZlogLibrary> library(new ZlogLibrary());
        if (zlog_set_record(kRecordName, &write_day_log_record) != 0) {
            log_early("ERROR", "zlog_set_record failed");
            return nullptr;
        }
        library->category_ = zlog_get_category(kCategoryName);
        if (library->category_ == nullptr) {
            log_early("ERROR", "zlog_get_category failed");
            return nullptr;  // the destructor closes the library again
        }
        return library;
    }
    ~ZlogLibrary() { zlog_fini(); }
    ZlogLibrary(const ZlogLibrary&) = delete;
    ZlogLibrary& operator=(const ZlogLibrary&) = delete;
    zlog_category_t* category() const { return category_; }

private:
    ZlogLibrary() = default;
    zlog_category_t* category_ = nullptr;
};

// Writers on every thread hold it shared while they log; open and close hold
// it exclusively, so a line is never written through a closed library.
std::shared_mutex s_library_mutex;
std::unique_ptr<ZlogLibrary> s_library;  // guarded by s_library_mutex

// The file of this run. log_early may run on any thread, so it reads the path
// under the mutex; the path itself changes only during init and reset.
std::mutex s_path_mutex;
char s_log_path[kPathBytes] = "";


std::tm local_now() {
    const time_t now = static_cast<time_t>(clock_get().wall_ms() / 1000);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void format_stamp(char* out, size_t size) {
    const std::tm t = local_now();
    const int n = std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                t.tm_hour, t.tm_min, t.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= size) std::snprintf(out, size, "%s", "0000-00-00 00:00:00");
}

void set_log_path_from_date() {
    const std::tm t = local_now();
    const std::string dir = mylog_directory();
    std::lock_guard<std::mutex> lock(s_path_mutex);
    std::snprintf(s_log_path, sizeof s_log_path, "%s/log_%04d-%02d-%02d.log", dir.c_str(), t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday);
}

// Creates the missing directories of the path, prefix by prefix; the first
// failure is reported and ends the attempt (the file writes then fail).
void create_parent_directories(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        struct stat st{};
        if (stat(prefix.c_str(), &st) == 0) continue;
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "Failed to create directory: %s\n", prefix.c_str());
            return;
        }
    }
}

// The configuration is also kept on disk for whoever looks at the board, but
// zlog reads it from a private memory file: the desktop user can replace
// files in its folder, and one of theirs read by root could send records
// into any file.
int write_config(const std::string& log_path, std::string& config) {
    char text[kConfigBytes];
    // "file perms" is unused while records go through $day_log; it stays
    // 644 so a file rule added later makes logs no one else can write.
    std::snprintf(text, sizeof text,
                  "[global]\nstrict init = true\nbuffer min = 1024\nbuffer max = 2MB\n"
                  "default format = \"%%d(%%Y-%%m-%%d %%H:%%M:%%S).%%ms %%-6V (%%c:%%F:%%L) - %%m%%n\"\n"
                  "file perms = 644\n\n[formats]\n"
                  "millisecond = \"%%d(%%Y-%%m-%%d %%H:%%M:%%S).%%ms [%%V] %%m%%n\"\n\n"
                  "[rules]\nmy_log.*    $%s, \"%s\"; millisecond\n",
                  kRecordName, log_path.c_str());
    // Written beside itself and renamed into place: a link planted at the
    // name is replaced, not followed.
    config = text;
    if (!write_file_replacing(board_path(kConfigPath), config, kLogMode)) {
        log_early("ERROR", "Failed to create zlog.conf");
        return -1;
    }
    log_early("INFO", "zlog.conf created");
    return 0;
}

int open_library(const std::string& log_path, const std::string& config) {
    // The file must open safely now: records written later find it open.
    if (!s_day_log.open(log_path.c_str())) return -1;
    std::unique_ptr<ZlogLibrary> library = ZlogLibrary::open(config);
    if (!library) return -1;
    std::unique_lock<std::shared_mutex> lock(s_library_mutex);
    s_library = std::move(library);
    return 0;
}

// Records at or above the journal_level setting also go to standard error:
// under systemd that is the journal, where `journalctl -p warning` is how an
// operator looks for trouble, while the dated file stays the full record.
struct JournalLevel {
    const char* name;  // zlog's name of the level, also the setting's value
    int zlog_level;
    int priority;  // syslog priority, the "<N>" prefix journald reads
};
constexpr int kInfoPriority = 6;
const JournalLevel s_journal_levels[] = {
    {"DEBUG", ZLOG_LEVEL_DEBUG, 7}, {"INFO", ZLOG_LEVEL_INFO, 6},   {"NOTICE", ZLOG_LEVEL_NOTICE, 5},
    {"WARN", ZLOG_LEVEL_WARN, 4},   {"ERROR", ZLOG_LEVEL_ERROR, 3}, {"FATAL", ZLOG_LEVEL_FATAL, 2},
};

const JournalLevel* journal_level_named(std::string_view name) {
    for (const JournalLevel& l : s_journal_levels) {
        if (name.size() != std::strlen(l.name)) continue;
        bool same = true;
        for (size_t i = 0; i < name.size(); ++i) same = same && std::toupper(static_cast<unsigned char>(name[i])) == l.name[i];
        if (same) return &l;
    }
    return nullptr;
}

const JournalLevel* journal_level_of(int zlog_level) {
    for (const JournalLevel& l : s_journal_levels)
        if (l.zlog_level == zlog_level) return &l;
    return nullptr;
}

// True when standard error is the journal's stream: systemd names that
// stream's device and inode in JOURNAL_STREAM.
bool stderr_is_journal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat st{};
    if (named == nullptr || fstat(STDERR_FILENO, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    return std::sscanf(named, "%llu:%llu", &dev, &ino) == 2 && dev == st.st_dev && ino == st.st_ino;
}

// One line on standard error in one write, so lines of several threads never
// mix: "<N>message" for the journal (which stamps it), else stamped like the
// early logger's lines.
void write_stderr_line(const char* level_name, int priority, const char* message) {
    char line[kMessageBytes + kStampBytes + 16];
    int n = 0;
    if (stderr_is_journal()) {
        n = std::snprintf(line, sizeof line, "<%d>%s\n", priority, message);
    } else {
        char stamp[kStampBytes];
        format_stamp(stamp, sizeof stamp);
        n = std::snprintf(line, sizeof line, "%s [%s] %s\n", stamp, level_name, message);
    }
    if (n <= 0) return;
    const size_t size = std::min(static_cast<size_t>(n), sizeof line - 1);
    line[size - 1] = '\n';  // a cut line still ends its line
    ssize_t written = ::write(STDERR_FILENO, line, size);
    (void)written;  // nowhere left to report a failed write of the error stream
}

void write_journal(int zlog_level, const char* format, va_list args) {
    const JournalLevel* level = journal_level_of(zlog_level);
    const std::string& setting = settings().journal_level;
    const JournalLevel* threshold = journal_level_named(setting);
    if (level == nullptr || threshold == nullptr || level->zlog_level < threshold->zlog_level) return;
    char message[kMessageBytes];
    std::vsnprintf(message, sizeof message, format, args);
    write_stderr_line(level->name, level->priority, message);
}

// The source position handed to zlog is this function's; the record format
// does not print it.
void write_record(int level, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    write_journal(level, format, copy);
    va_end(copy);
    std::shared_lock<std::shared_mutex> lock(s_library_mutex);
    if (!s_library) return;
    vzlog(s_library->category(), __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, level, format, args);
}

int zlog_level_of(LogLevel level) {
    switch (level) {
        case LogLevel::info: return ZLOG_LEVEL_INFO;
        case LogLevel::notice: return ZLOG_LEVEL_NOTICE;
        case LogLevel::warn: return ZLOG_LEVEL_WARN;
        case LogLevel::error: return ZLOG_LEVEL_ERROR;
        case LogLevel::fatal: return ZLOG_LEVEL_FATAL;
    }
    return ZLOG_LEVEL_INFO;
}

// vzlog takes a va_list only; this passes the text through "%s".
void write_text(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void write_text(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_record(level, format, args);
    va_end(args);
}

}  // namespace

int mylog_init() {
    // A second start-up (tests) begins from a closed library; zlog refuses to
    // initialise twice.
    my_log_close();
    mylog_wait_for_network_time();
    set_log_path_from_date();
    const std::string log_path = mylog_file_path();
    create_parent_directories(log_path);
    log_early("INFO", "===== 系统启动 =====");
    log_early("INFO", "日志文件: %s", log_path.c_str());
    std::string config;
    if (write_config(log_path, config) != 0) {
        log_early("FATAL", "日志配置创建失败");
        return 1;
    }
    check_and_delete_log();
    if (open_library(log_path, config) != 0) {
        log_early("FATAL", "zlog初始化失败");
        return 2;
    }
    my_zlog_info("日志初始化成功: %s", log_path.c_str());
    return 0;
}

int my_log_close() {
    // A sweep in progress and the counts of repeated lines end up in this file.
    log_retention_join();
    log_limit_flush_all();
    std::unique_ptr<ZlogLibrary> library;
    {
        std::unique_lock<std::shared_mutex> lock(s_library_mutex);
        library = std::move(s_library);
    }
    return 0;  // the library closes here, outside the lock
}

void mylog_reset() {
    my_log_close();
    s_day_log.close();
    std::lock_guard<std::mutex> lock(s_path_mutex);
    s_log_path[0] = '\0';
}

std::string mylog_directory() { return board_path(kLogDir); }

const char* mylog_file_path() { return s_log_path; }

bool mylog_is_open() {
    std::shared_lock<std::shared_mutex> lock(s_library_mutex);
    return s_library != nullptr;
}

void mylog_tick() {
    log_limit_flush_due();
    log_retention_tick();
}

void my_zlog_write(LogLevel level, const char* text) { write_text(zlog_level_of(level), "%s", text); }

void my_zlog_info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_record(ZLOG_LEVEL_INFO, format, args);
    va_end(args);
}

void my_zlog_notice(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_record(ZLOG_LEVEL_NOTICE, format, args);
    va_end(args);
}

void my_zlog_warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_record(ZLOG_LEVEL_WARN, format, args);
    va_end(args);
}

void my_zlog_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_record(ZLOG_LEVEL_ERROR, format, args);
    va_end(args);
}

void my_zlog_fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_record(ZLOG_LEVEL_FATAL, format, args);
    va_end(args);
}

void log_early(const char* level, const char* format, ...) {
    char message[kMessageBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const JournalLevel* known = journal_level_named(level);
    write_stderr_line(level, known != nullptr ? known->priority : kInfoPriority, message);

    char stamp[kStampBytes];
    format_stamp(stamp, sizeof stamp);
    char line[kMessageBytes + kStampBytes + 16];
    const int n = std::snprintf(line, sizeof line, "%s [%s] %s\n", stamp, level, message);
    std::lock_guard<std::mutex> lock(s_path_mutex);
    if (s_log_path[0] == '\0' || n <= 0) return;
    s_day_log.append(s_log_path, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

namespace {

void DayLog::report(const char* level, const std::string& message) {
    const JournalLevel* known = journal_level_named(level);
    write_stderr_line(level, known != nullptr ? known->priority : kInfoPriority, message.c_str());
}

}  // namespace

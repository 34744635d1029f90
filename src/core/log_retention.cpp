// Log retention: the board's storage is small and the agent runs for months,
// so dated logs older than 30 days and any log that grew past 200 MB are
// deleted. The sweep runs at start, before the library opens today's file
// (its lines then go through log_early), and once an hour while the agent
// runs (through the library), on a short-lived thread of its own so that the
// loop that asks for it never waits for the SD card.
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/handles.h"
#include "core/settings.h"
#include "core/mylog.h"

namespace {

constexpr const char* kOldStyleName = "log.log";
constexpr int64_t kMaxAgeDays = 30;
constexpr double kMaxSizeMb = 200.0;
constexpr int64_t kSecondsPerDay = 86400;
constexpr double kBytesPerMb = 1048576.0;
constexpr int64_t kSweepPeriodUs = 3600LL * 1000000;  // the hourly sweep, on the monotonic clock
constexpr size_t kNoteBytes = 512;

// When the last sweep started; guarded by s_sweep_mutex.
std::mutex s_sweep_mutex;
bool s_swept = false;
int64_t s_last_sweep_us = 0;

// The thread of an hourly sweep: one at a time, joined by the next tick
// once it has finished, by log_retention_join, or at the latest when the
// process ends.
class SweepThread {
public:
    ~SweepThread() { join(); }
    // False when a sweep still runs or no thread could be made.
    bool start(void (*sweep)()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_.load()) return false;
        if (thread_.joinable()) thread_.join();  // finished: returns at once
        running_.store(true);
        try {
            thread_ = std::thread([this, sweep] {
                pthread_setname_np(pthread_self(), "log_sweep");
                sweep();
                running_.store(false);
            });
        } catch (const std::system_error&) {
            running_.store(false);
            return false;
        }
        return true;
    }
    // Not under the lock: a tick meanwhile sees the sweep running and goes on.
    void join() {
        std::thread finishing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finishing = std::move(thread_);
        }
        if (finishing.joinable()) finishing.join();
    }

private:
    std::mutex mutex_;  // guards thread_
    std::thread thread_;
    std::atomic<bool> running_{false};
};
SweepThread s_sweep_thread;

// A line of the sweep: through the library while it is open (the hourly
// sweep), else through the early logger (the start-up sweep, as always).
void sweep_note(LogLevel level, const char* early_level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void sweep_note(LogLevel level, const char* early_level, const char* format, ...) {
    char text[kNoteBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (mylog_is_open()) {
        my_zlog_write(level, text);
    } else {
        log_early(early_level, "%s", text);
    }
}


// Names are collected first so deleting does not disturb the directory walk,
// and sorted so the sweep reports oldest first.
std::vector<std::string> list_names(DIR* dir) {
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    std::sort(names.begin(), names.end());
    return names;
}

// Local midnight of the date in a "log_Y-M-D.log" name; false when the whole
// name does not have that shape.
bool parse_log_date(const std::string& name, time_t& midnight) {
    int year = 0, month = 0, day = 0, consumed = 0;
    if (std::sscanf(name.c_str(), "log_%d-%d-%d.log%n", &year, &month, &day, &consumed) != 3) return false;
    if (consumed != static_cast<int>(name.size())) return false;
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_isdst = -1;
    midnight = std::mktime(&date);
    return midnight != static_cast<time_t>(-1);
}

void sweep_dated_log(const std::string& path, const std::string& name, time_t midnight, time_t now) {
    // Whole days, so a file dated 30 days back is kept for all of today. The
    // file this run writes keeps its start date however long the run lasts:
    // it is not old, only long-lived.
    const int64_t age_days = (static_cast<int64_t>(now) - static_cast<int64_t>(midnight)) / kSecondsPerDay;
    if (age_days > kMaxAgeDays && path != mylog_file_path()) {
        sweep_note(LogLevel::info, "INFO", "删除过期日志: %s (%.0f天前)", name.c_str(), static_cast<double>(age_days));
        unlink(path.c_str());
        return;
    }
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return;
    const double size_mb = static_cast<double>(st.st_size) / kBytesPerMb;
    if (size_mb > kMaxSizeMb) {
        // The file of this run too: the library notices the file is gone at
        // its next line and starts it again.
        unlink(path.c_str());
        sweep_note(LogLevel::warn, "WARN", "删除过大日志: %s (%.1fMB)", name.c_str(), size_mb);
    }
}

void sweep_log_directory() {
    const std::string dir_path = mylog_directory();
    DirPtr dir(opendir(dir_path.c_str()));
    if (!dir) return;
    const time_t now = static_cast<time_t>(clock_get().wall_ms() / 1000);
    for (const std::string& name : list_names(dir.get())) {
        const std::string path = dir_path + "/" + name;
        time_t midnight = 0;
        if (parse_log_date(name, midnight)) {
            sweep_dated_log(path, name, midnight, now);
        } else if (name == kOldStyleName) {
            sweep_note(LogLevel::info, "INFO", "删除旧格式日志: log.log");
            unlink(path.c_str());
        }
    }
}

}  // namespace

void check_and_delete_log() {
    {
        std::lock_guard<std::mutex> lock(s_sweep_mutex);
        s_swept = true;
        s_last_sweep_us = clock_get().monotonic_us();
    }
    sweep_log_directory();
}

bool log_retention_tick() {
    const int64_t now_us = clock_get().monotonic_us();
    std::lock_guard<std::mutex> lock(s_sweep_mutex);
    // (A clock behind the last sweep can only be a test's new clock.)
    if (s_swept && now_us >= s_last_sweep_us && now_us - s_last_sweep_us < kSweepPeriodUs) return false;
    // A sweep still running (a stalled card) is not doubled; the next tick tries again.
    if (!s_sweep_thread.start(sweep_log_directory)) return false;
    s_swept = true;
    s_last_sweep_us = now_us;
    return true;
}

void log_retention_join() { s_sweep_thread.join(); }

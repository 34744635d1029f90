// Log retention, run once per start before the library opens today's file:
// the board's storage is small and the agent runs for months, so dated logs
// older than 30 days and any log that grew past 200 MB are deleted. The lines
// go through log_early because the library is not open yet.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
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
    // Whole days, so a file dated 30 days back is kept for all of today.
    const int64_t age_days = (static_cast<int64_t>(now) - static_cast<int64_t>(midnight)) / kSecondsPerDay;
    if (age_days > kMaxAgeDays) {
        log_early("INFO", "删除过期日志: %s (%.0f天前)", name.c_str(), static_cast<double>(age_days));
        unlink(path.c_str());
        return;
    }
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return;
    const double size_mb = static_cast<double>(st.st_size) / kBytesPerMb;
    if (size_mb > kMaxSizeMb) {
        log_early("WARN", "删除过大日志: %s (%.1fMB)", name.c_str(), size_mb);
        unlink(path.c_str());
    }
}

}  // namespace

void check_and_delete_log() {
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
            log_early("INFO", "删除旧格式日志: log.log");
            unlink(path.c_str());
        }
    }
}

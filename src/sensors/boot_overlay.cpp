// The boot environment check: the I2C bus of the converter exists only when
// the device-tree overlay "i2c2-m1" is listed on the "overlays=" line of the
// board's boot environment file. When it is missing the line is extended (or
// added) and the original kept as FILE.bak; the caller then reboots.
//
// The file decides whether the board boots at all, so it is read as whole
// lines (a long overlays line is never split) and replaced atomically: the
// new content is staged beside it and renamed over it only once it and the
// backup are safely on the disk.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/mylog.h"
#include "core/settings.h"
#include "sensors/hardware_iic.h"
#include "sensors/staged_file.h"

namespace {

constexpr std::string_view kBootEnvFile = "/boot/orangepiEnv.txt";
constexpr std::string_view kOverlayName = "i2c2-m1";
constexpr std::string_view kOverlaysKey = "overlays=";
constexpr mode_t kDefaultMode = 0644;

enum : int { kChanged = 0, kError = 1, kPresent = 10 };

// The first line that begins with "overlays=", as a byte range of the file
// including its line end, and its value (cut at the first CR or LF).
struct OverlaysLine {
    bool found = false;
    size_t begin = 0;
    size_t end = 0;
    std::string value;
};

OverlaysLine find_overlays_line(const std::string& content) {
    for (size_t pos = 0; pos < content.size();) {
        const size_t eol = content.find('\n', pos);
        const size_t end = eol == std::string::npos ? content.size() : eol + 1;
        if (content.compare(pos, kOverlaysKey.size(), kOverlaysKey) == 0) {
            const size_t start = pos + kOverlaysKey.size();
            const size_t stop = std::min(content.find_first_of("\r\n", start), end);
            return {true, pos, end, content.substr(start, stop - start)};
        }
        pos = end;
    }
    return {};
}

// True when the name is one whole item of the comma-separated list, so that
// a longer overlay such as "i2c2-m10" does not count.
bool overlay_listed(std::string_view list, std::string_view name) {
    for (size_t pos = 0; pos <= list.size();) {
        const size_t comma = std::min(list.find(',', pos), list.size());
        if (list.substr(pos, comma - pos) == name) return true;
        pos = comma + 1;
    }
    return false;
}

std::string overlays_value_with(const std::string& value, std::string_view name) {
    if (value.empty()) return std::string(name);
    if (value.back() == ',') return value + std::string(name);
    return value + "," + std::string(name);
}

// The edited file: the overlays line replaced by an LF-ended one, or a new
// last line. A last line without its line end gets one first, so the new
// line is never glued onto it.
std::string edited_content(const std::string& content, const OverlaysLine& line) {
    const std::string new_line = std::string(kOverlaysKey) + overlays_value_with(line.value, kOverlayName) + "\n";
    if (line.found) return content.substr(0, line.begin) + new_line + content.substr(line.end);
    const bool needs_line_end = !content.empty() && content.back() != '\n';
    return content + (needs_line_end ? "\n" : "") + new_line;
}

bool read_whole_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return !in.bad();
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : kDefaultMode;
}

// Staging first, backup second, rename last: whichever step fails, the boot
// file is still the original and no temporary file stays behind.
int write_edit(const std::string& path, const std::string& original, const std::string& edited) {
    my_zlog_info("开始修改文件...");
    const mode_t mode = mode_of(path);
    std::string why;
    StagedFile staged;
    if (!staged.stage(path, edited, mode, why)) {
        my_zlog_error("无法创建临时文件");
        my_zlog_error("%s", why.c_str());
        return kError;
    }
    my_zlog_info("创建备份文件...");
    if (!replace_file_durably(path + ".bak", original, mode, why)) {
        my_zlog_info("备份文件创建失败");
        my_zlog_error("%s", why.c_str());
        return kError;
    }
    my_zlog_info("更新文件...");
    if (!staged.commit(why)) {
        my_zlog_info("文件更新失败");
        my_zlog_error("%s", why.c_str());
        return kError;
    }
    my_zlog_info("文件更新完成！原文件已备份为%s.bak", path.c_str());
    return kChanged;
}

}  // namespace

const char* hardware_iic_boot_file() {
    // Per thread, because root_dir may change between calls (tests); the
    // pointer stays valid until this thread calls again.
    thread_local std::string path;
    path = board_path(kBootEnvFile);
    return path.c_str();
}

int hardware_iic_config() {
    const std::string path = hardware_iic_boot_file();
    my_zlog_info("正在检查文件 %s...", path.c_str());
    std::string content;
    if (!read_whole_file(path, content)) {
        my_zlog_warn("无法打开文件");
        return kError;
    }
    const OverlaysLine line = find_overlays_line(content);
    if (!line.found) {
        my_zlog_info("未找到overlays行，需要添加");
    } else if (overlay_listed(line.value, kOverlayName)) {
        my_zlog_info("目标overlay已存在，无需修改");
        my_zlog_info("文件无需修改，返回。");
        return kPresent;
    } else {
        my_zlog_info("当前overlays值: %s", line.value.c_str());
        my_zlog_info("需要添加: %s", std::string(kOverlayName).c_str());
    }
    return write_edit(path, content, edited_content(content, line));
}

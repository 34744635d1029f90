// File helpers: existence, removal, directory creation, copying, moving across
// file systems and finding the newest time-stamped backup. They log their own
// failures so callers only branch on the return value.
#include "core/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/handles.h"
#include "core/mylog.h"

namespace {

constexpr size_t kMaxPathLen = 1024;
constexpr size_t kCopyBlockBytes = 1024;
// A "%Y%m%d%H%M" stamp is 12 characters; longer suffixes are cut here first.
constexpr size_t kMaxSuffixLen = 19;

std::atomic<rename_fn> s_rename{&::rename};



// Creates one directory level unless something is already there. EEXIST
// counts as success: another process may have created it in between.
bool make_dir_level(const std::string& prefix) {
    if (access(prefix.c_str(), F_OK) == 0) return true;
    if (mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) return true;
    my_zlog_error("创建目录失败: %s (%s)", prefix.c_str(), std::strerror(errno));
    return false;
}

// Streams src into dst; false on a read error or a short write.
bool copy_stream(FILE* src, FILE* dst, const std::string& source, const std::string& target) {
    char block[kCopyBlockBytes];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, src)) > 0) {
        if (std::fwrite(block, 1, got, dst) != got) {
            my_zlog_warn("写入文件出错: %s", target.c_str());
            return false;
        }
    }
    // A read error must not pass for end of file: the caller may delete the source next.
    if (std::ferror(src) != 0) {
        my_zlog_warn("读取源文件出错: %s", source.c_str());
        return false;
    }
    return true;
}

// Regular files only; d_type is not filled in by every file system.
bool is_regular_entry(const std::string& directory, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_REG;
    struct stat st {};
    const std::string path = directory + "/" + entry->d_name;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void file_util_set_rename(rename_fn fn) { s_rename.store(fn != nullptr ? fn : &::rename); }

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int remove_file(const std::string& path) {
    if (std::remove(path.c_str()) == 0) return 1;
    my_zlog_warn("删除文件失败: %s", path.c_str());
    return 0;
}

int create_directory_if_not_exists(const std::string& path) {
    if (path.size() >= kMaxPathLen) {
        my_zlog_error("路径过长: %s", path.c_str());
        return -1;
    }
    std::string full = path;
    if (full.empty() || full.back() != '/') full += '/';
    // Every prefix ending at a '/' is one level; the leading '/' of an
    // absolute path is the root and is skipped.
    for (size_t i = 1; i < full.size(); ++i) {
        if (full[i] != '/') continue;
        if (!make_dir_level(full.substr(0, i))) return -1;
    }
    return 0;
}

int copy_file(const std::string& source, const std::string& target) {
    FilePtr src(std::fopen(source.c_str(), "rb"));
    if (!src) {
        my_zlog_warn("无法打开源文件: %s", source.c_str());
        return -1;
    }
    std::string tmp = target + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    FilePtr dst(fd.valid() ? ::fdopen(fd.get(), "wb") : nullptr);
    if (!dst) {
        my_zlog_warn("无法打开目标文件: %s", target.c_str());
        if (fd.valid()) ::unlink(tmp.c_str());
        return -1;
    }
    fd.release();  // the stream owns the descriptor now
    bool ok = copy_stream(src.get(), dst.get(), source, target) && ::fchmod(fileno(dst.get()), 0644) == 0;
    // Buffered data reaches the disk only at close; a full disk shows up here.
    if (std::fclose(dst.release()) != 0) {
        my_zlog_warn("写入文件出错: %s", target.c_str());
        ok = false;
    }
    // Not through the rename seam: the copy and its target share a folder, and
    // the seam stands for the move across file systems this copy stands in for.
    if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return 0;
    ::unlink(tmp.c_str());
    return -1;
}

int rename_and_move_file(const std::string& source, const std::string& new_name, const std::string& directory) {
    const std::string target = directory + "/" + new_name;
    if (s_rename.load()(source.c_str(), target.c_str()) == 0) return 0;
    const int err = errno;
    my_zlog_warn("rename()失败: %s -> %s, 错误: %s", source.c_str(), target.c_str(), std::strerror(err));
    if (err != EXDEV) {
        my_zlog_warn("移动文件失败: %s", std::strerror(err));
        return -1;
    }
    // rename() cannot cross file systems (the backup directory may live on
    // another mount): copy, and drop the source only once the copy is whole.
    if (copy_file(source, target) != 0) {
        my_zlog_warn("复制文件失败: %s -> %s", source.c_str(), target.c_str());
        return -1;
    }
    if (unlink(source.c_str()) != 0) {
        my_zlog_warn("删除源文件失败: %s", source.c_str());
        return -1;
    }
    return 0;
}

time_t extract_timestamp(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return 0;
    const std::string suffix = name.substr(dot + 1, kMaxSuffixLen);
    struct tm tm {};
    const char* end = strptime(suffix.c_str(), "%Y%m%d%H%M", &tm);
    // Trailing text means this is not a stamp (e.g. "txt", "old", "202401011200~").
    if (end == nullptr || *end != '\0') return 0;
    tm.tm_isdst = -1;  // let the local zone decide summer time
    const time_t t = mktime(&tm);
    return t == static_cast<time_t>(-1) ? 0 : t;
}

std::string find_latest_file(const std::string& directory) {
    DirPtr dir(opendir(directory.c_str()));
    if (!dir) {
        my_zlog_warn("无法打开目录: %s", directory.c_str());
        return "";
    }
    std::string latest;
    time_t latest_time = 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (!is_regular_entry(directory, entry)) continue;
        const time_t t = extract_timestamp(entry->d_name);
        // Strictly greater: on equal stamps the first file listed stays.
        if (t > latest_time) {
            latest_time = t;
            latest = entry->d_name;
        }
    }
    if (latest.empty()) my_zlog_warn("未找到任何备份文件");
    return latest;
}

bool write_fully(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_file_replacing(const std::string& path, const std::string& content, mode_t mode) {
    return write_bytes_replacing(path, content.data(), content.size(), mode);
}

bool write_bytes_replacing(const std::string& path, const void* data, size_t size, mode_t mode) {
    std::string tmp = path + ".XXXXXX";
    // mkostemp creates the file with O_EXCL: a link planted at the name is
    // never followed, and the file is new and ours.
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.valid()) return false;
    const bool written = write_fully(fd.get(), data, size) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    const int closed = ::close(fd.release());
    if (written && closed == 0 && s_rename.load()(tmp.c_str(), path.c_str()) == 0) return true;
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
}

UniqueFd open_append_no_follow(const std::string& path, mode_t mode, bool* replaced_link) {
    if (replaced_link != nullptr) *replaced_link = false;
    // O_NONBLOCK: opening a FIFO planted at the name must not hang the caller.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    UniqueFd fd(::open(path.c_str(), kFlags, mode));
    struct stat st {};
    if (!fd.valid() && errno == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return UniqueFd();
        if (replaced_link != nullptr) *replaced_link = true;
        fd.reset(::open(path.c_str(), kFlags | O_EXCL, mode));
    }
    if (!fd.valid()) return UniqueFd();
    if (::fstat(fd.get(), &st) != 0) return UniqueFd();
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        errno = S_ISREG(st.st_mode) ? EMLINK : EINVAL;
        return UniqueFd();
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || ::fchmod(fd.get(), mode) != 0) {
        return UniqueFd();
    }
    return fd;
}

bool set_mode_no_follow(const std::string& path, mode_t mode) {
    // O_NONBLOCK: a FIFO at the name must not hang the caller.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    return fd.valid() && ::fchmod(fd.get(), mode) == 0;
}

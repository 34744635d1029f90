// Owners for the C handles the agent uses: descriptors, stdio files,
// directory streams. One definition each, so every module closes its
// resources the same way and none leaks on an early return.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

// A file descriptor closed on destruction (-1 = none).
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Copies at most cap - 1 bytes of src into the fixed-size buffer dst and
// terminates it; src may be shorter than cap and need not be terminated
// within it.
inline void copy_truncated(char* dst, size_t cap, const char* src) {
    if (cap == 0) return;
    const size_t n = src != nullptr ? strnlen(src, cap - 1) : 0;
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

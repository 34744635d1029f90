// File helpers shared by the identity, logging and network code. Paths passed
// here are real paths (already resolved under root_dir by the caller).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>

#include "core/handles.h"

// True when the path is accessible.
bool file_exists(const std::string& path);
// 1 on success; 0 with warning "删除文件失败: %s" on failure.
int remove_file(const std::string& path);
// Creates every missing directory of the path (mode 0755); 0 or -1.
int create_directory_if_not_exists(const std::string& path);
// Copies source to target in 1024-byte blocks; 0 or -1. The copy is made
// beside the target and renamed over it (as write_file_replacing), mode 0644,
// so a link planted at the target is replaced, never followed.
int copy_file(const std::string& source, const std::string& target);
// Moves source to directory/new_name; copy and delete across file systems; 0 or -1.
int rename_and_move_file(const std::string& source, const std::string& new_name, const std::string& directory);
// Name (not path) of the regular file with the newest "%Y%m%d%H%M" suffix, or "" when none qualifies.
std::string find_latest_file(const std::string& directory);
// The local time of a name's suffix after the last '.', or 0 when it is not a time stamp.
time_t extract_timestamp(const std::string& name);

// Writes all `size` bytes to `fd`, going on after short writes and signals;
// false (errno set) when a write fails.
bool write_fully(int fd, const void* data, size_t size);

// Replaces the file at `path` with `content`, so that a reader, a power cut or
// an agent that ends mid-write sees the old file or the whole new one: a new
// file is made beside it (O_EXCL, so a link planted there is never followed),
// written, given `mode` with fchmod, flushed to disk and renamed over `path`.
// False (errno set, the target untouched) on failure.
bool write_file_replacing(const std::string& path, const std::string& content, mode_t mode = 0644);
bool write_bytes_replacing(const std::string& path, const void* data, size_t size, mode_t mode = 0644);

// Opens the file at `path` for appending, made with `mode` when missing,
// without following a link at the name (O_NOFOLLOW), and sets `mode` on the
// descriptor with fchmod (an older file may have been left with other bits).
// Only a regular file with a single name is kept open: a FIFO, device or
// directory fails, and so does a hard link of another file (EMLINK), which
// could be one the folder's owner may not write. A symbolic link at the name
// is removed (unlink does not follow it) and a new file made in its place with
// O_EXCL; `*replaced_link` then says so the caller can tell why. Invalid with
// errno on failure.
UniqueFd open_append_no_follow(const std::string& path, mode_t mode, bool* replaced_link = nullptr);

// Sets `mode` on the file or folder at `path` through a descriptor opened with
// O_NOFOLLOW, so a link at the name fails (ELOOP) instead of changing the mode
// of whatever it points at. False with errno on failure.
bool set_mode_no_follow(const std::string& path, mode_t mode);

// Seam for tests: the rename used by rename_and_move_file and
// write_file_replacing (default ::rename).
using rename_fn = int (*)(const char* from, const char* to);
void file_util_set_rename(rename_fn fn);

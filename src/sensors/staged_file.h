// Replacing a file so that it is never seen half-written: the new content
// goes to a private temporary file beside the target (same file system, so
// the final rename is atomic), reaches the disk, and only then is renamed
// over the target. Used for the boot environment, where a torn write would
// leave the board unable to boot.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/handles.h"

class StagedFile {
public:
    // Writes `content` with permission bits `mode` to a new file beside
    // `target` and flushes it to the disk; false with `error` set when any
    // step fails (the temporary file is then already gone).
    bool stage(const std::string& target, const std::string& content, mode_t mode, std::string& error);
    // Renames the staged file over the target and flushes the directory
    // entry; false with `error` set. Call once, after a successful stage.
    bool commit(std::string& error);
    // A staged file that was never committed is removed.
    ~StagedFile();

    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

private:
    void discard();

    std::string target_;
    std::string temp_path_;  // "" when nothing is staged
    UniqueFd fd_;
};

// Writes a whole file through a StagedFile: the target holds either its old
// content or all of the new one. False with `error` set.
bool replace_file_durably(const std::string& target, const std::string& content, mode_t mode, std::string& error);

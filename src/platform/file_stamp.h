// Identity of a file as last seen: the simulators re-read their input files
// (pin levels, converter voltages) whenever this changes, so a test or a
// scenario can rewrite them while the agent runs.
#pragma once

#include <sys/types.h>

#include <string>

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;            // -1: the file was missing
    long long mtime_ns = -1;
    bool operator==(const FileStamp&) const = default;
};

// Size and inode catch a rewrite or a rename within one mtime tick; a missing
// file gives the default stamp.
FileStamp file_stamp_of(const std::string& path);

// Private folders for files that must not be swapped or read by other local
// users (a picture whose QR code sets the WiFi, clips a phone sent): made
// with mode 0700, and refused when the path is a link, not a folder, or
// belongs to someone else, so a folder planted in a shared place such as
// /tmp is never written into.
#pragma once

#include <string>

// Creates `dir` (0700; missing parents 0755) when needed and checks it.
// True when it is a real folder of ours closed to others (the mode is
// tightened when it was open); false when it is unsafe or cannot be made.
bool private_dir_ensure(const std::string& dir);

// Creates `path` for writing with mode 0600, failing when anything already
// exists there, a link included (O_CREAT | O_EXCL | O_NOFOLLOW). The
// descriptor, or -1 with errno set.
int private_file_create(const std::string& path);

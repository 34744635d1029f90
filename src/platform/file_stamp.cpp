/*
 * Packs one stat() of the path into a stamp whose equality shows any change.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

FileStamp file_stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds merge into one count: 2 s and 5 ns give 2000000005.
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

#include "sensors/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/file_util.h"

namespace {

std::string errno_text(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool StagedFile::stage(const std::string& target, const std::string& content, mode_t mode, std::string& error) {
    discard();
    target_ = target;
    // A unique name beside the target: a fixed name could be raced or left
    // over from an earlier run, and /tmp may be another file system.
    std::string tmpl = target + ".tmpXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_.valid()) {
        error = errno_text("cannot create a temporary file beside", target);
        return false;
    }
    temp_path_ = name.data();
    // mkstemp creates 0600; the replacement keeps the original's permissions.
    if (::fchmod(fd_.get(), mode) != 0 || !write_fully(fd_.get(), content.data(), content.size()) || ::fsync(fd_.get()) != 0) {
        error = errno_text("cannot write", temp_path_);
        discard();
        return false;
    }
    return true;
}

bool StagedFile::commit(std::string& error) {
    if (temp_path_.empty()) {
        error = "nothing staged for " + target_;
        return false;
    }
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        error = errno_text("cannot rename " + temp_path_ + " to", target_);
        discard();
        return false;
    }
    temp_path_.clear();
    fd_.reset();
    // The rename itself lives in the directory; without this a power cut
    // right after (the agent reboots next) could bring back the old entry.
    // Best effort: the content is already safe either way.
    UniqueFd dir(::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    return true;
}

void StagedFile::discard() {
    fd_.reset();
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
}

StagedFile::~StagedFile() { discard(); }

bool replace_file_durably(const std::string& target, const std::string& content, mode_t mode, std::string& error) {
    StagedFile staged;
    return staged.stage(target, content, mode, error) && staged.commit(error);
}

// Programs the agent starts and leaves running (the browser, the companion
// program), and the forms of a command run with other rights. The started
// programs are our children until they end: their pids are kept and reaped
// without blocking at every later start and whenever a supervisor asks, so a
// program that ended never lingers as a zombie (a zombie's empty command line
// would also hide it from the browser recognition).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/command_runner.h"
#include "core/handles.h"
#include "core/spawn_setup.h"

namespace {

std::mutex s_detached_mutex;
std::vector<pid_t> s_detached_pids;  // guarded by s_detached_mutex

void detached_reap_locked() {
    std::vector<pid_t> running;
    for (pid_t pid : s_detached_pids) {
        int wstatus = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &wstatus, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) running.push_back(pid);
    }
    s_detached_pids.swap(running);
}

// PATH lookup as posix_spawnp does it, so that the environment given to the
// child (which may carry no PATH at all) does not change which program runs.
std::string detached_resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// The log must be a plain file (or a device such as /dev/null): never a link
// planted in a shared directory, and never a FIFO, whose open would block the
// caller until someone reads it.
UniqueFd detached_open_log(const DetachedOptions& options, std::string& error) {
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (options.truncate_log ? O_TRUNC : O_APPEND);
    UniqueFd log(::open(options.log_path.c_str(), flags, 0640));
    struct stat st {};
    if (!log.valid() || ::fstat(log.get(), &st) != 0) {
        error = "cannot open " + options.log_path + ": " + std::strerror(errno);
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
        error = "cannot open " + options.log_path + ": not a regular file";
        return UniqueFd();
    }
    ::fcntl(log.get(), F_SETFL, flags & O_APPEND);  // blocking writes again
    return log;
}

}  // namespace

int spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options, std::string& error) {
    error.clear();
    if (argv.empty() || argv.front().empty()) {
        error = "empty command";
        return -1;
    }
    const std::string program = detached_resolve(argv.front());
    if (program.empty()) {
        error = "cannot start " + command_describe({argv.front()}) + ": not found";
        return -1;
    }
    UniqueFd log = detached_open_log(options, error);
    if (!log.valid()) return -1;
    // Its own session: no controlling terminal, its own process group.
    SpawnSetup setup;
    spawn_clean_signals(setup.attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, log.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, log.get(), STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    std::lock_guard<std::mutex> lock(s_detached_mutex);
    detached_reap_locked();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env.data());
    if (rc != 0) {
        error = "cannot start " + command_describe({argv.front()}) + ": " + std::strerror(rc);
        return -1;
    }
    s_detached_pids.push_back(pid);
    return static_cast<int>(pid);
}

void reap_detached() {
    std::lock_guard<std::mutex> lock(s_detached_mutex);
    detached_reap_locked();
}

std::vector<std::string> privileged_argv(const std::vector<std::string>& argv, bool running_as_root) {
    if (running_as_root) return argv;
    std::vector<std::string> out{"sudo", "-n"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::vector<std::string> privileged_argv(const std::vector<std::string>& argv) {
    return privileged_argv(argv, ::geteuid() == 0);
}

bool program_on_path(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return false;
    const std::string found = detached_resolve(name);
    struct stat st {};
    return !found.empty() && ::stat(found.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> as_user_argv(const std::vector<std::string>& argv, const std::string& user,
                                      const std::vector<std::string>& keep_environment) {
    if (user.empty()) return argv;
    const uid_t euid = ::geteuid();
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_uid == euid)
        return argv;
    std::vector<std::string> out;
    if (euid == 0) {
        // runuser changes uid, gid and groups without PAM or a password and
        // keeps the environment we give it.
        out = {"runuser", "-u", user, "--"};
    } else {
        // sudo would drop the display variables unless told to keep them.
        out = {"sudo", "-n", "-u", user};
        if (!keep_environment.empty()) {
            std::string keep = "--preserve-env=";
            for (size_t i = 0; i < keep_environment.size(); ++i) keep += (i > 0 ? "," : "") + keep_environment[i];
            out.push_back(keep);
        }
        out.push_back("--");
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

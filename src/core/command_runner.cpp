// Runs other programs with posix_spawnp: the argument vector goes to the
// program as it is (no shell parses it), stdin is /dev/null and every other
// descriptor of the agent stays behind. Many threads call this at once, so
// nothing here touches process-wide signal state: each call waits for its own
// pid only, and every descriptor it opens is close-on-exec so a child spawned
// by another thread never inherits our pipe ends.
#include "core/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/handles.h"
#include "core/spawn_setup.h"
#include "core/stop.h"

extern char** environ;

namespace {

// How often a child that may still hold its output open is checked for exit
// when nothing else wakes us (see wait_loop).
constexpr int kExitCheckInterval_ms = 10;


// Splits the byte stream into lines, keeping at most max_lines of them.
class LineCollector {
public:
    LineCollector(std::vector<std::string>& lines, size_t max_lines) : lines_(lines), max_(max_lines) {}
    void feed(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                emit();
            } else {
                partial_.push_back(data[i]);
            }
        }
    }
    // The last line may come without a line end.
    void finish() {
        if (!partial_.empty()) emit();
    }

private:
    void emit() {
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        if (lines_.size() < max_) lines_.push_back(partial_);
        partial_.clear();
    }
    std::vector<std::string>& lines_;
    size_t max_;
    std::string partial_;
};

// The child gets its own process group (so a time-out can kill whatever it
// started too) and a clean signal state.
void prepare_attributes(posix_spawnattr_t& attr) {
    posix_spawnattr_setpgroup(&attr, 0);
    spawn_clean_signals(attr, POSIX_SPAWN_SETPGROUP);
}

void prepare_descriptors(posix_spawn_file_actions_t& actions, int stdin_fd, int stdout_fd, bool discard_stderr,
                         bool merge_stderr) {
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (merge_stderr && stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDERR_FILENO);
    } else if (discard_stderr) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened by libraries without close-on-exec stay behind too.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
}

int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Waits for exactly this pid; never for "any child", which would steal
// another thread's child.
int wait_blocking(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return decode_status(wstatus);
}

std::optional<int> try_reap(pid_t pid) {
    int wstatus = 0;
    pid_t r;
    do {
        r = waitpid(pid, &wstatus, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    return r < 0 ? -1 : decode_status(wstatus);
}

// Reads what is available; closes the pipe at end of file.
void read_available(UniqueFd& pipe, LineCollector& collector) {
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n > 0) {
            collector.feed(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) pipe.reset();
        return;
    }
}

// Real monotonic time: a child runs in real time even when a test has
// installed a manual clock for the agent's own logic.
int64_t now_ms() {
    static SystemClock real_clock;
    return real_clock.monotonic_us() / 1000;
}

// Collects output until the child exits or the time is up. The child is
// checked for exit while reading, not only at end of file: a program that
// leaves a background process holding our pipe must not keep us waiting.
void wait_loop(pid_t pid, UniqueFd& pipe, const CommandOptions& options, LineCollector& collector,
               CommandResult& result) {
    const bool has_deadline = options.timeout.count() > 0;
    const int64_t deadline_ms = now_ms() + options.timeout.count();
    while (true) {
        if (std::optional<int> status = try_reap(pid)) {
            if (pipe.valid()) read_available(pipe, collector);
            result.status = *status;
            return;
        }
        if (!pipe.valid() && !has_deadline && !options.end_on_stop) {
            result.status = wait_blocking(pid);
            return;
        }
        const int64_t remaining_ms = has_deadline ? deadline_ms - now_ms() : kExitCheckInterval_ms;
        const bool stopping = options.end_on_stop && stop_requested();
        if (remaining_ms <= 0 || stopping) {
            // The child itself first, whatever group it is in by now (the
            // unreaped pid is still ours), so that it starts nothing more;
            // then its group, for what it did start. In the other order a
            // child that had not yet made its group when the group kill went
            // (possible where the spawn returns before the child's exec, as
            // under user-mode emulation) could make it and start a program
            // before its own kill.
            ::kill(pid, SIGKILL);
            ::kill(-pid, SIGKILL);
            wait_blocking(pid);
            result.timed_out = !stopping;
            result.stopped = stopping;
            result.status = 128 + SIGKILL;
            return;
        }
        pollfd pfd{pipe.get(), POLLIN, 0};
        const int wait_ms = static_cast<int>(std::min<int64_t>(remaining_ms, kExitCheckInterval_ms));
        if (::poll(&pfd, pipe.valid() ? 1 : 0, wait_ms) > 0) read_available(pipe, collector);
    }
}

// The whole text is written before the child starts (it fits the pipe's
// buffer), so nothing waits on the child reading it and a child that never
// reads cannot raise SIGPIPE in the agent.
bool command_stdin_pipe(const std::string& text, UniqueFd& read_end, std::string& error) {
    if (text.size() > kCommandStdinMax) {
        error = "standard input text too long";
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot create pipe: ") + std::strerror(errno);
        return false;
    }
    read_end.reset(fds[0]);
    UniqueFd write_end(fds[1]);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(write_end.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("cannot write standard input: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The agent's environment with the given entries added or replaced. environ
// is only read here; nothing in the agent writes it after start.
std::vector<std::string> command_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& o : overrides)
            replaced = replaced || std::string_view(o).substr(0, o.find('=')) == name;
        if (!replaced) out.emplace_back(entry);
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
    CommandResult result;
    if (argv.empty() || argv.front().empty()) {
        result.error = "empty command";
        return result;
    }
    UniqueFd read_end, write_end;
    if (options.capture_stdout) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            result.error = std::string("cannot create pipe: ") + std::strerror(errno);
            return result;
        }
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        // Only our end is non-blocking; the child writes as usual.
        ::fcntl(write_end.get(), F_SETFL, 0);
    }
    UniqueFd stdin_read;
    if (options.stdin_from_text && !command_stdin_pipe(options.stdin_text, stdin_read, result.error)) return result;
    SpawnSetup setup;
    prepare_attributes(setup.attr);
    prepare_descriptors(setup.actions, stdin_read.get(), write_end.get(), options.discard_stderr,
                        options.merge_stderr);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_text;
    std::vector<char*> env;
    char** envp = environ;
    if (!options.environment.empty()) {
        env_text = command_environment(options.environment);
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        envp = env.data();
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp);
    write_end.reset();  // the child has its copy; we must see end of file when it exits
    if (rc != 0) {
        result.error = "cannot start " + command_describe({argv.front()}) + ": " + std::strerror(rc);
        return result;
    }
    LineCollector collector(result.lines, options.max_lines);
    wait_loop(pid, read_end, options, collector, result);
    collector.finish();
    return result;
}

namespace {

bool needs_quotes(const std::string& arg) {
    if (arg.empty()) return true;
    constexpr std::string_view kPlain = "_-+=/.,:@%";
    for (char c : arg) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && kPlain.find(c) == std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string command_describe(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& arg : argv) {
        if (!out.empty()) out += ' ';
        if (!needs_quotes(arg)) {
            out += arg;
            continue;
        }
        out += '\'';
        for (char c : arg) {
            if (c == '\'') {
                out += "'\\''";
            } else {
                out += c;
            }
        }
        out += '\'';
    }
    return out;
}

// The one way the agent runs another program: by name through PATH, with an
// argument vector and never a shell, so a value that came from outside the
// board reaches the program byte for byte. Output lines can be captured and a
// time limit set.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct CommandOptions {
    std::chrono::milliseconds timeout{0};  // 0 = wait as long as it runs
    bool capture_stdout = true;            // collect standard output as lines
    bool discard_stderr = true;            // stderr to /dev/null (else inherited)
    bool merge_stderr = false;             // stderr joins the captured stdout (overrides discard_stderr)
    size_t max_lines = 10000;              // lines kept; the rest are read and dropped
    bool end_on_stop = false;              // kill it when the agent is asked to stop (long players)
    // Written to the program's standard input, which is then closed ("" =
    // /dev/null). Secrets go this way, never on the command line that every
    // local user can read in /proc. At most kCommandStdinMax bytes.
    std::string stdin_text;
    bool stdin_from_text = false;  // feed stdin_text (even when empty) instead of /dev/null
    // "NAME=value" entries the child gets on top of the agent's environment
    // (replacing a variable of the same name). The agent's own environment is
    // never changed: setenv while other threads read it can crash them.
    std::vector<std::string> environment;
};

// Fits a pipe's buffer, so the text is written before the child is waited for.
constexpr size_t kCommandStdinMax = 4096;

struct CommandResult {
    // Exit code; 128 + signal number when it died by a signal (also after a
    // time-out kill); -1 when it could not be started.
    int status = -1;
    bool timed_out = false;
    bool stopped = false;            // killed because the agent is stopping
    std::vector<std::string> lines;  // stdout lines without their line ends
    std::string error;               // why it could not be started, or ""

    std::string first_line() const { return lines.empty() ? std::string() : lines.front(); }
};

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});

// argv joined with spaces, each argument single-quoted where needed; for log lines only.
std::string command_describe(const std::vector<std::string>& argv);

// A long-running program started and left running on its own (the browser,
// the companion program): its own session, so it outlives nothing of ours and
// our signals never reach it; standard input /dev/null, standard output and
// error appended or truncated into log_path (opened with O_NOFOLLOW so a link
// planted at that path cannot redirect the writes). The environment is
// exactly `environment` ("NAME=value" entries): the agent's own environment
// is never changed for a child.
struct DetachedOptions {
    std::vector<std::string> environment;
    std::string log_path = "/dev/null";
    bool truncate_log = true;
};

// The pid of the started program (reaped in the background), or -1 with
// `error` set. The program is found through PATH.
int spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options, std::string& error);
// Collects the exit status of detached programs that have ended (never blocks).
void reap_detached();

// The same command run with root rights: unchanged when the agent is root,
// else through "sudo -n" (never waits for a password prompt).
std::vector<std::string> privileged_argv(const std::vector<std::string>& argv);
std::vector<std::string> privileged_argv(const std::vector<std::string>& argv, bool running_as_root);

// The same command run as `user`: unchanged when the agent already is that
// user, through runuser when the agent is root, else through "sudo -n -u"
// keeping the named environment variables.
std::vector<std::string> as_user_argv(const std::vector<std::string>& argv, const std::string& user,
                                      const std::vector<std::string>& keep_environment = {});

// True when `name` is an executable file in a PATH directory (what "which" answers).
bool program_on_path(const std::string& name);

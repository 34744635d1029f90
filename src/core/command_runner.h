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
    bool merge_stderr = false;             // stderr into the captured lines (like 2>&1)
    size_t max_lines = 10000;              // lines kept; the rest are read and dropped
    bool end_on_stop = false;              // kill it when the agent is asked to stop (long players)
};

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

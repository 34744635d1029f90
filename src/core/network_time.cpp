// Waiting for network time before the log file is named. The boards have no
// battery-backed clock, so right after boot the date can be far in the past;
// a log named from it would be misdated and later swept as expired. The wait
// is bounded: past 15 s the agent starts with whatever date it has.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/mylog.h"
#include "core/stop.h"

namespace {

constexpr int kMaxChecks = 15;
constexpr int kMakestepAtCount = 3;  // after the second failed check
constexpr int64_t kCheckPeriodUs = 1000000;
constexpr int64_t kJumpToleranceMs = 5000;
constexpr size_t kAnswerMaxChars = 31;
// timedatectl and chronyc talk to daemons; a hung daemon must not stall boot.
constexpr std::chrono::milliseconds kCommandTimeout{5000};

// Runs a time-service command for its effect only; output and status are ignored.
void run_quietly(const std::vector<std::string>& argv) {
    CommandOptions options;
    options.capture_stdout = false;
    options.discard_stderr = true;
    options.timeout = kCommandTimeout;
    run_command(argv, options);
}

void ask_for_network_time() {
    run_quietly({"timedatectl", "set-ntp", "true"});
    run_quietly({"chronyc", "-a", "online"});
    run_quietly({"chronyc", "-a", "burst 4/4"});
}

// The wall clock moving much more or less than the time slept means someone
// (the time daemon) set it: the date is now as good as it will get.
bool wall_clock_jumped(int64_t elapsed_ms, int checks) {
    const int64_t expected_ms = static_cast<int64_t>(checks) * 1000;
    return elapsed_ms < expected_ms - kJumpToleranceMs || elapsed_ms > expected_ms + kJumpToleranceMs;
}

}  // namespace

int network_time_is_synchronized() {
    CommandOptions options;
    options.capture_stdout = true;
    options.discard_stderr = true;
    options.max_lines = 1;
    options.timeout = kCommandTimeout;
    const CommandResult result = run_command({"timedatectl", "show", "-p", "NTPSynchronized", "--value"}, options);
    std::string answer = result.first_line().substr(0, kAnswerMaxChars);
    answer = answer.substr(0, answer.find_first_of("\r\n"));
    return answer == "yes" ? 1 : 0;
}

void mylog_wait_for_network_time() {
    if (network_time_is_synchronized() != 0) return;
    std::fprintf(stderr, "[INFO] 日志初始化前等待网络时间同步，最多%d秒...\n", kMaxChecks);
    ask_for_network_time();

    Clock& clock = clock_get();
    const int64_t start_ms = clock.wall_ms();
    // A stop request (the agent is being shut down) ends the wait at once.
    if (!stop_wait_us(kCheckPeriodUs)) return;
    int checks = 1;
    for (;;) {
        if (network_time_is_synchronized() != 0) {
            std::fputs("[INFO] 网络时间已同步，开始创建日志文件。\n", stderr);
            return;
        }
        if (wall_clock_jumped(clock.wall_ms() - start_ms, checks)) {
            std::fputs("[INFO] 检测到系统时间已由网络校正，开始创建日志文件。\n", stderr);
            return;
        }
        ++checks;
        if (checks > kMaxChecks) {
            std::fputs("[WARN] 网络时间同步等待超时，将使用当前系统时间创建日志。\n", stderr);
            return;
        }
        if (!stop_wait_us(kCheckPeriodUs)) return;
        if (checks == kMakestepAtCount) run_quietly({"chronyc", "-a", "makestep"});
    }
}

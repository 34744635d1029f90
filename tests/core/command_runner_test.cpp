// The command runner: exit status in every way a program can end, output
// captured as lines apart from stderr, arguments delivered byte for byte with
// no shell in between, time-outs that kill what the program started, and
// calls from several threads at once that do not see each other's pipes.
#include "core/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// True once the process is gone or a zombie (nobody may reap it here).
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

struct StatusCase {
    const char* label;
    std::vector<std::string> argv;
    int status;
};

class CommandStatusTest : public ::testing::TestWithParam<StatusCase> {};

}  // namespace

TEST_P(CommandStatusTest, ReportsHowTheProgramEnded) {
    const StatusCase& c = GetParam();
    CommandResult r = run_command(c.argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.error, "");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CommandStatusTest,
    ::testing::Values(StatusCase{"success", {"true"}, 0}, StatusCase{"failure", {"false"}, 1},
                      StatusCase{"exit_code", {"sh", "-c", "exit 42"}, 42},
                      StatusCase{"killed_by_term", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
                      StatusCase{"killed_by_segv", {"sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CommandRunner, ChildGetsDefaultSignalsWhateverTheCallerIgnoresOrBlocks) {
    // Network code in the agent ignores SIGPIPE and threads may block signals;
    // a child inheriting either would survive signals it should die of.
    struct sigaction ignore {}, old_pipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);

    const int by_pipe = run_command({"sh", "-c", "kill -PIPE $$; exit 0"}).status;
    const int by_term = run_command({"sh", "-c", "kill -TERM $$; exit 0"}).status;

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    EXPECT_EQ(by_pipe, 128 + SIGPIPE);
    EXPECT_EQ(by_term, 128 + SIGTERM);
}

TEST(CommandRunner, ProgramThatCannotBeStartedGivesMinusOneAndAReason) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"va-no-such-program-x"}, std::vector<std::string>{"/nonexistent/dir/prog", "a"},
          std::vector<std::string>{}}) {
        CommandResult r = run_command(argv);
        EXPECT_EQ(r.status, -1) << join(argv, " ");
        EXPECT_NE(r.error, "") << join(argv, " ");
        EXPECT_TRUE(r.lines.empty());
    }
    EXPECT_NE(run_command({"va-no-such-program-x"}).error.find("va-no-such-program-x"), std::string::npos);
}

TEST(CommandRunner, CapturesStdoutLinesWithoutLineEnds) {
    CommandResult r = run_command({"printf", "one\\ntwo\\r\\n\\nlast-without-end"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two", "", "last-without-end"}));
    EXPECT_EQ(r.first_line(), "one");

    CommandResult none = run_command({"true"});
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(none.first_line(), "");
}

TEST(CommandRunner, KeepsAtMostMaxLinesButReadsToTheEnd) {
    CommandOptions options;
    options.max_lines = 3;
    // 100000 lines overflow any pipe buffer: the child only finishes if we keep reading.
    CommandResult r = run_command({"seq", "1", "100000"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"1", "2", "3"}));

    options.capture_stdout = false;
    CommandResult silent = run_command({"seq", "1", "10"}, options);
    EXPECT_EQ(silent.status, 0);
    EXPECT_TRUE(silent.lines.empty());
}

TEST(CommandRunner, StderrNeverMixesIntoCapturedStdout) {
    for (bool discard : {true, false}) {
        CommandOptions options;
        options.discard_stderr = discard;
        CommandResult r = run_command({"sh", "-c", "echo out; echo err >&2; echo out2"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.lines, (std::vector<std::string>{"out", "out2"})) << "discard_stderr=" << discard;
    }
}

TEST(CommandRunner, ArgumentsArriveByteForByteWithoutAShell) {
    const std::vector<std::string> hostile = {
        "two words", "it's", "\"double\"", "$(touch /tmp/va-pwned)", "`id`", "a; rm -rf /",
        "line1\nline2", "", "*", "$HOME", "back\\slash", "-n", "|| true &",
    };
    std::vector<std::string> argv = {"printf", "%s\\037"};
    argv.insert(argv.end(), hostile.begin(), hostile.end());
    CommandResult r = run_command(argv);
    ASSERT_EQ(r.status, 0);
    // Each argument comes back followed by 0x1f; a newline inside one splits the lines.
    std::string expected;
    for (const std::string& a : hostile) expected += a + "\x1f";
    EXPECT_EQ(join(r.lines, "\n"), expected);
}

TEST(CommandRunner, StdinIsDevNullWhateverTheAgentHas) {
    // Give this process an endless stdin: a child inheriting it would block reading.
    const int saved = ::dup(STDIN_FILENO);
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(zero, 0);
    ::dup2(zero, STDIN_FILENO);
    CommandResult r = run_command({"readlink", "/proc/self/fd/0"});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(zero);
    EXPECT_EQ(r.lines, std::vector<std::string>{"/dev/null"});
}

TEST(CommandRunner, StrayDescriptorsAreNotInherited) {
    // A descriptor opened without close-on-exec, as a careless library might.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    CommandResult r = run_command({"sh", "-c", "[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo leaked"});
    ::close(stray);
    EXPECT_EQ(r.status, 1);  // the test fails, so the && branch did not print
    EXPECT_TRUE(r.lines.empty()) << join(r.lines, "|");
}

// The shell prints its background child's pid, then both would sleep for a
// minute; the time-out must end both. The child is known only once the shell
// has printed it, and on a loaded machine, or under emulation where the
// program is still being started when the runner returns to its clock, a
// short time-out can come first. Such a run saw no child to kill and proves
// nothing, so it is repeated with more time; every run that saw the child
// must have killed it.
TEST(CommandRunner, TimeoutKillsTheWholeProcessGroup) {
    for (const std::chrono::milliseconds timeout : {200ms, 1000ms, 5000ms, 20000ms}) {
        CommandOptions options;
        options.timeout = timeout;
        const auto start = std::chrono::steady_clock::now();
        CommandResult r = run_command({"sh", "-c", "sleep 60 & echo $!; exec sleep 60"}, options);
        EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + 30s) << "waited for the program to end by itself";
        EXPECT_TRUE(r.timed_out);
        EXPECT_EQ(r.status, 128 + SIGKILL);
        if (r.lines.empty()) continue;  // killed before the shell had started its child
        ASSERT_EQ(r.lines.size(), 1u);
        const pid_t grandchild = std::stoi(r.lines[0]);
        // SIGKILL is already pending; wait (bounded) for the kernel to finish it off.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!process_ended(grandchild) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        EXPECT_TRUE(process_ended(grandchild)) << "time-out " << timeout.count() << " ms";
        return;
    }
    FAIL() << "the shell never started its child before the time-out";
}

TEST(CommandRunner, ProgramWithinItsTimeoutIsNotMarkedTimedOut) {
    CommandOptions options;
    options.timeout = 10s;
    CommandResult r = run_command({"sh", "-c", "echo done; exit 3"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.lines, std::vector<std::string>{"done"});
}

TEST(CommandRunner, ReturnsWhenTheProgramExitsEvenIfABackgroundChildKeepsStdout) {
    // Scripts that start a daemon leave it holding our pipe; waiting for end of
    // file would block until the daemon ends.
    CommandOptions options;
    options.timeout = 30s;  // far beyond need; hit only by a runner that waits for end of file
    CommandResult r = run_command({"sh", "-c", "sleep 60 & echo $!"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timed_out);
    ASSERT_EQ(r.lines.size(), 1u);
    ::kill(std::stoi(r.lines[0]), SIGKILL);
}

TEST(CommandRunner, ConcurrentCallsKeepTheirOutputAndPipesApart) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 15;
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                CommandResult echo = run_command({"sh", "-c", "echo \"$1\"; exit $2", "sh", tag, std::to_string(t)});
                if (echo.status != t || echo.lines != std::vector<std::string>{tag}) failures[t].push_back(tag);
                // The child's own descriptors: only its stdout may be a pipe.
                CommandResult fds = run_command({"ls", "-l", "/proc/self/fd"});
                const auto pipes = std::count_if(fds.lines.begin(), fds.lines.end(), [](const std::string& l) {
                    return l.find("pipe:") != std::string::npos;
                });
                if (fds.status != 0 || pipes != 1) failures[t].push_back("fds " + tag + ": " + join(fds.lines, "|"));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << join(failures[t], "\n");
}

TEST(CommandDescribe, QuotesOnlyArgumentsThatNeedIt) {
    EXPECT_EQ(command_describe({"nmcli", "dev", "wifi", "connect", "My Net", "password", "it's"}),
              "nmcli dev wifi connect 'My Net' password 'it'\\''s'");
    EXPECT_EQ(command_describe({"date", "-s", "2024-01-02 03:04:05"}), "date -s '2024-01-02 03:04:05'");
    EXPECT_EQ(command_describe({"echo", "", "$(x)", "a;b", "/usr/bin/x", "k=v,w:1@2%"}),
              "echo '' '$(x)' 'a;b' /usr/bin/x k=v,w:1@2%");
    EXPECT_EQ(command_describe({}), "");
}

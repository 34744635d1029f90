// The command runner's forms for secrets, environments, detached programs and
// other users: text on standard input, stderr joined to the captured output,
// a child environment that leaves the agent's own alone, a detached program
// in its own session writing to a log that must not be a link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/command_runner.h"
#include "support/test_support.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Polls up to 300 times at 10 ms, about three seconds, because a detached program writes its log
// on its own schedule. Returns false if the text never appears.
bool wait_for_text(const std::string& path, const std::string& text) {
    for (int i = 0; i < 300; ++i) {
        if (testsupport::read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// With stdin_from_text the text arrives on standard input, where read -r takes it whole with its
// quotes intact. The shell then prints its own command line, which must not contain the secret. A
// program that never reads still exits 0. Text one byte over kCommandStdinMax gives -1.
TEST(CommandInput, TextReachesStandardInputOnly) {
    CommandOptions options;
    options.stdin_from_text = true;
    options.stdin_text = "s3cret with 'quotes'\n";
    const CommandResult r = run_command({"sh", "-c", "read -r line; echo \"got:$line\"; cat /proc/$$/cmdline | tr '\\0' ' '"},
                                        options);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.lines.at(0), "got:s3cret with 'quotes'");
    EXPECT_THAT(r.lines.at(1), testing::Not(HasSubstr("s3cret")));
    // A program that never reads its input is no problem either.
    EXPECT_EQ(run_command({"true"}, options).status, 0);
    options.stdin_text.assign(kCommandStdinMax + 1, 'x');
    EXPECT_EQ(run_command({"cat"}, options).status, -1);
}

// merge_stderr adds stderr lines to the captured lines, here after stdout. Without it only stdout
// is kept.
TEST(CommandOutput, StandardErrorJoinsWhenAsked) {
    CommandOptions options;
    options.merge_stderr = true;
    EXPECT_THAT(run_command({"sh", "-c", "echo out; echo err >&2"}, options).lines, ElementsAre("out", "err"));
    EXPECT_THAT(run_command({"sh", "-c", "echo out; echo err >&2"}).lines, ElementsAre("out"));
}

// Entries in environment reach the child only. The child sees the override and the new variable,
// and grep -c printing 1 shows the overridden name appears once, not twice. In the agent the old
// value stays and the new name stays unset.
TEST(CommandEnvironment, ChildGetsOverridesAgentKeepsItsOwn) {
    testsupport::ScopedEnv mine("VA_TEST_MINE", "agent");
    CommandOptions options;
    options.environment = {"VA_TEST_MINE=child", "VA_TEST_NEW=1"};
    const CommandResult r = run_command({"sh", "-c", "echo $VA_TEST_MINE $VA_TEST_NEW; env | grep -c VA_TEST_MINE"}, options);
    EXPECT_THAT(r.lines, ElementsAre("child 1", "1"));
    EXPECT_STREQ(std::getenv("VA_TEST_MINE"), "agent");
    EXPECT_EQ(std::getenv("VA_TEST_NEW"), nullptr);
}

// The returned pid is the shell's, and its session id equals it, so the program leads a session of
// its own. The log is truncated rather than appended to. The child's environment holds only the
// given entries, so HOME is absent. ps pads the session id, hence the spaces allowed in the
// pattern.
TEST(CommandDetached, OwnSessionGivenEnvironmentAndLog) {
    testsupport::TempDir dir;
    DetachedOptions options;
    options.environment = {"ONLY=this", "PATH=/usr/bin:/bin"};
    options.log_path = dir / "out.log";
    testsupport::write_file(options.log_path, "old content\n");
    std::string error;
    const int pid = spawn_detached({"sh", "-c", "echo sid=$(ps -o sid= -p $$) pid=$$ env=$(env | sort | tr '\\n' ' ')"},
                                   options, error);
    ASSERT_GT(pid, 0) << error;
    ASSERT_TRUE(wait_for_text(options.log_path, "env="));
    const std::string log = testsupport::read_file(options.log_path);
    EXPECT_THAT(log, testing::Not(HasSubstr("old content")));
    EXPECT_THAT(log, testing::ContainsRegex("sid= *" + std::to_string(pid) + " pid=" + std::to_string(pid)));
    EXPECT_THAT(log, HasSubstr("ONLY=this"));
    EXPECT_THAT(log, testing::Not(HasSubstr("HOME=")));
    reap_detached();
}

// A log path that is a symbolic link is refused with -1 and a "cannot open" error, leaving the
// link's target untouched. A FIFO is refused the same way without waiting for a reader. A program
// that does not exist gives -1 even with default options.
TEST(CommandDetached, LogThatIsALinkIsRefused) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "target", "keep\n");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    DetachedOptions options;
    options.log_path = dir / "link";
    std::string error;
    EXPECT_EQ(spawn_detached({"true"}, options, error), -1);
    EXPECT_THAT(error, HasSubstr("cannot open"));
    EXPECT_EQ(testsupport::read_file(dir / "target"), "keep\n");
    // A FIFO would block the open until someone reads it; it is refused at once.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    options.log_path = dir / "fifo";
    EXPECT_EQ(spawn_detached({"true"}, options, error), -1);
    EXPECT_THAT(error, HasSubstr("cannot open"));
    EXPECT_EQ(spawn_detached({"no-such-program-here"}, DetachedOptions{}, error), -1);
}

// privileged_argv returns the command unchanged when passed true and prefixes sudo -n when passed
// false. as_user_argv leaves the command unchanged for the current user or an empty name. For
// another user it uses runuser as root, otherwise sudo -n -u with the listed names joined by
// commas in --preserve-env. program_on_path finds sh but rejects unknown names and absolute paths.
TEST(CommandForms, RootRightsAndOtherUsers) {
    EXPECT_THAT(privileged_argv({"tailscale", "down"}, true), ElementsAre("tailscale", "down"));
    EXPECT_THAT(privileged_argv({"tailscale", "down"}, false), ElementsAre("sudo", "-n", "tailscale", "down"));
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_THAT(as_user_argv({"x", "--", "a b"}, me->pw_name), ElementsAre("x", "--", "a b"));
    EXPECT_THAT(as_user_argv({"x"}, ""), ElementsAre("x"));
    const std::vector<std::string> other = as_user_argv({"x", "y"}, "va-nobody-user", {"DISPLAY", "XAUTHORITY"});
    // The expected form depends on the effective user running the tests, so the check branches on
    // it.
    if (::geteuid() == 0) {
        EXPECT_THAT(other, ElementsAre("runuser", "-u", "va-nobody-user", "--", "x", "y"));
    } else {
        EXPECT_THAT(other, ElementsAre("sudo", "-n", "-u", "va-nobody-user", "--preserve-env=DISPLAY,XAUTHORITY", "--",
                                       "x", "y"));
    }
    EXPECT_TRUE(program_on_path("sh"));
    EXPECT_FALSE(program_on_path("no-such-program-here"));
    EXPECT_FALSE(program_on_path("/bin/sh"));
}

}  // namespace

// The video supervisor's companion branch: a companion left running by an
// earlier start is stopped, the executable is started detached, and the
// thread ends without touching the browser. (The browser branch runs with a
// real browser in tests/scenario: its "pkill chromium" must not run here.)
#include "streaming/video_supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;

bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 300; ++i) {
        if (!testsupport::read_file(path).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class VideoSupervisorTest : public testing::Test {
protected:
    void SetUp() override {
        Settings s;
        s.desktop_user = ::getpwuid(::geteuid())->pw_name;
        ASSERT_EQ(board_.open(s), 0);
        offset_ = testsupport::read_file(mylog_file_path()).size();
        // The companion writes its pid where the test can see it, then waits.
        testsupport::write_file(dir_ / "relaycam", "#!/bin/sh\necho $$ >\"$(dirname \"$0\")/started\"\nexec sleep 30\n",
                                0755);
    }
    std::string log() const { return testsupport::read_file(mylog_file_path()).substr(offset_); }
    testsupport::LoggedBoardRoot board_;
    testsupport::TempDir dir_;
    size_t offset_ = 0;
};

TEST_F(VideoSupervisorTest, CompanionReplacesAnOldOneAndEndsTheThread) {
    // An old companion: a process named relaycam.
    testsupport::make_dirs(dir_ / "old");
    ASSERT_EQ(::symlink("/bin/sleep", (dir_ / "old/relaycam").c_str()), 0);
    testsupport::BackgroundProcess old({dir_ / "old/relaycam", "30"}, dir_ / "old.log");
    ManualClock clock;
    ScopedClock use(clock);
    video_supervisor_config_t config;
    config.webrtc_mode = "relaycam";
    config.companion_path = dir_ / "relaycam";
    video_supervisor_run(config);  // returns once the companion is started
    ASSERT_TRUE(wait_for_file(dir_ / "started"));
    EXPECT_FALSE(old.running());
    EXPECT_THAT(log(), HasSubstr("开始检测relaycam可执行文件是否存在"));
    EXPECT_THAT(log(), HasSubstr("检测到 relaycam 可执行文件"));
    EXPECT_THAT(log(), testing::ContainsRegex("检测到 relaycam 进程 [0-9]+ 已在运行，尝试终止"));
    EXPECT_THAT(log(), HasSubstr("启动 relaycam 程序并跳过浏览器"));
    EXPECT_THAT(log(), Not(HasSubstr("open cam")));
    const int started = std::stoi(testsupport::read_file(dir_ / "started"));
    ::kill(started, SIGKILL);
}

TEST_F(VideoSupervisorTest, NoCameraEndsAtOnce) {
    ManualClock clock;
    ScopedClock use(clock);
    video_supervisor_config_t config;
    config.has_camera = false;
    config.webrtc_mode = "relaycam";
    config.companion_path = dir_ / "relaycam";
    video_supervisor_run(config);
    EXPECT_EQ(clock.slept_us(), 0);
    EXPECT_THAT(log(), Not(HasSubstr("relaycam")));
}

}  // namespace

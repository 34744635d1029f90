// The video thread's native branch: a native push that cannot start is
// given up ("switching to Chromium") and the browser path takes over. The
// browser path's "pkill chromium" goes to a stand-in on PATH, and the video
// flag drops with the switch, so no browser is started here.
#if VA_NATIVE_PUSH
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "streaming/video_supervisor.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;
using namespace std::chrono_literals;

std::atomic<bool> s_native{true};
std::atomic<int> s_disables{0};
bool native_wanted() { return s_native.load(); }
void disable_native() {
    s_native = false;
    ++s_disables;
}
bool video_allowed() { return s_native.load(); }

TEST(VideoSupervisorNative, AFailedStartSwitchesToTheBrowserPath) {
    testsupport::LoggedBoardRoot board;
    Settings s;
    s.camera = "/nonexistent/video9";
    ASSERT_EQ(board.open(s), 0);
    testsupport::write_file(board.scratch() / "pkill", "#!/bin/sh\necho \"$@\" >>\"$(dirname \"$0\")/pkill.log\"\n", 0755);
    const std::string path = board.scratch().path() + ":" + std::getenv("PATH");
    testsupport::ScopedEnv use_path("PATH", path.c_str());
    ManualClock clock;  // the 5 s start delay and the settle times pass at once
    ScopedClock use(clock);
    video_supervisor_config_t config;
    config.device_number = "12010100000001";
    config.native_wanted = native_wanted;
    config.disable_native = disable_native;
    config.video_allowed = video_allowed;
    std::thread thread([&] { video_supervisor_run(config); });
    auto log = [&] { return testsupport::read_file(mylog_file_path()); };
    const bool switched =
        testsupport::wait_until([&] { return log().find("webrtcpush failed, switching to Chromium") != std::string::npos; },
                                20s);
    const bool browser_path =
        testsupport::wait_until([&] { return testsupport::count_of(testsupport::read_file(board.scratch() / "pkill.log"),
                                                                   "chromium") >= 2; }, 10s);
    stop_request();
    thread.join();
    stop_rearm();
    ASSERT_TRUE(switched) << log();
    EXPECT_TRUE(browser_path) << "the native path's pkill, then the browser path's";
    EXPECT_EQ(s_disables.load(), 1);
    EXPECT_THAT(log(), HasSubstr("WEBRTCPUSH: libdatachannel native push mode"));
    EXPECT_THAT(log(), HasSubstr("webrtcpush fatal: libdatachannel sender start failed"));
    EXPECT_EQ(testsupport::count_of(log(), "webrtcpush: starting native WebRTC push"), 1) << "not retried once off";
}

}  // namespace
#endif

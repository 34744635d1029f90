// The native-push supervisor's refusals: a switch that is off, and a start
// failure that leaves the record cleared, the switch off and -1.
#include "streaming/webrtcpush.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/mylog.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;

// switch_on and switch_off are handed to the config as use_native and disable_native. s_disabled
// counts how many times the code under test turned the switch off. SetUp resets both.
bool s_switch = false;
int s_disabled = 0;
bool switch_on() { return s_switch; }
void switch_off() {
    s_switch = false;
    ++s_disabled;
}

class WebrtcpushTest : public testing::Test {
protected:
    void SetUp() override {
        s_switch = true;
        s_disabled = 0;
        config_.device_number = "12010100000001";
        config_.use_native = switch_on;
        config_.disable_native = switch_off;
    }
    testsupport::LoggedBoardRoot board_;
    webrtcpush_config_t config_;
};

// With the switch already off, the run returns -1 without calling disable_native. A later soft
// refresh finds no loop and only logs that it was skipped.
TEST_F(WebrtcpushTest, SwitchOffRefusesWithoutTouchingAnything) {
    Settings s;
    ASSERT_EQ(board_.open(s), 0);
    s_switch = false;
    EXPECT_EQ(webrtcpush_run_blocking(config_), -1);
    EXPECT_FALSE(webrtcpush_is_running());
    EXPECT_EQ(s_disabled, 0);
    webrtcpush_request_soft_refresh();
    EXPECT_THAT(testsupport::read_file(mylog_file_path()),
                HasSubstr("webrtcpush soft refresh skipped: push loop not running"));
}

// Without a run, a fatal notice reaches the log but never calls disable_native.
TEST_F(WebrtcpushTest, FatalNoticeWithoutARunOnlyLogs) {
    Settings s;
    ASSERT_EQ(board_.open(s), 0);
    webrtcpush_notify_fatal_failure("encoder lost");
    EXPECT_THAT(testsupport::read_file(mylog_file_path()), HasSubstr("webrtcpush fatal: encoder lost"));
    EXPECT_EQ(s_disabled, 0) << "no run: no switch to turn off";
}

#if VA_NATIVE_PUSH
// A camera path that cannot be opened makes the live encoder fail. The run must then return -1,
// turn the switch off exactly once, and leave nothing running to answer a refresh.
TEST_F(WebrtcpushTest, CameraStartFailureSwitchesTheNativePushOff) {
    Settings s;
    s.camera = "/nonexistent/video9";  // cannot be opened: no 720p mode
    ASSERT_EQ(board_.open(s), 0);
    EXPECT_EQ(webrtcpush_run_blocking(config_), -1);
    EXPECT_FALSE(webrtcpush_is_running());
    EXPECT_EQ(s_disabled, 1);
    EXPECT_FALSE(switch_on());
    const std::string log = testsupport::read_file(mylog_file_path());
    EXPECT_THAT(log, HasSubstr("libdatachannel: live encoder start failed: no 720p capture mode on camera"));
    EXPECT_THAT(log, HasSubstr("webrtcpush fatal: libdatachannel sender start failed"));
    // Nothing of the failed run answers a refresh.
    webrtcpush_request_refresh();
    EXPECT_THAT(testsupport::read_file(mylog_file_path()),
                HasSubstr("webrtcpush refresh skipped: push loop not running"));
}
#endif

}  // namespace

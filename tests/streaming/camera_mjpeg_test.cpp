// The camera source's MJPEG mode end to end: videotestsrc ! jpegenc stands
// in for an MJPEG-only camera ("mjpeg-test"); its frames go through the
// capture pipeline, the decode thread and the encode pipeline and come out
// of the pull as H.264 access units, with the latency of each frame followed
// from capture to the pull.
#if VA_NATIVE_PUSH
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/mylog.h"
#include "streaming/push/camera_source.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;

TEST(CameraMjpeg, TestCameraFramesComeOutAsH264WithTheirLatencyMeasured) {
    testsupport::LoggedBoardRoot board;
    ASSERT_EQ(board.open(), 0);
    std::string error;
    std::unique_ptr<CameraSource> source = CameraSource::start("mjpeg-test", error);
    ASSERT_NE(source, nullptr) << error << "\n" << testsupport::read_file(mylog_file_path());
    const std::string log = testsupport::read_file(mylog_file_path());
    EXPECT_THAT(log, HasSubstr("mpp_h264_source: 720p MJPEG@30fps -> libjpeg-turbo(I420) -> NV12@24fps -> mpph264enc"));

    // 125 frames at 24 fps: the perf line comes after the 120th pulled unit,
    // which needs each unit's timestamp to find its frame in the ring.
    int units = 0, keyframes = 0;
    uint64_t last_pts = 0;
    bool increasing = true;
    // A bound for a stuck source, not a timing check: under qemu on a busy
    // machine the 5 s of frames can take several times as long.
    const int64_t deadline = clock_get().monotonic_us() + 60000000;
    while (units < 125 && clock_get().monotonic_us() < deadline) {
        h264_frame_t frame;
        if (source->pull(false, frame, 141) != 1) continue;
        ASSERT_GT(frame.size, 4u);
        EXPECT_EQ(frame.data[0] | frame.data[1], 0) << "Annex-B start code";
        if (frame.keyframe) ++keyframes;
        if (units > 0 && frame.pts_ns <= last_pts) increasing = false;
        last_pts = frame.pts_ns;
        ++units;
    }
    EXPECT_EQ(units, 125);
    EXPECT_GE(keyframes, 1);
    EXPECT_TRUE(increasing) << "capture timestamps carried through in order";
    EXPECT_NE(source->sprop().find(','), std::string::npos);
    EXPECT_THAT(testsupport::read_file(mylog_file_path()), HasSubstr("mpp_h264_source: perf avg/max jpeg_decode="));
    source.reset();  // joins the decode thread after stopping both pipelines
}

}  // namespace
#endif

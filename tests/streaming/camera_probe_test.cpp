// The camera's 720p capture mode as a table of enumerated modes, and the
// device pick over a board tree.
#if VA_NATIVE_PUSH
#include <gtest/gtest.h>

#include "core/settings.h"
#include "streaming/push/camera_probe.h"
#include "support/test_support.h"

namespace {

// An H.264 camera format, which the table below expects choose_capture_mode to reject like any
// format it cannot use.
constexpr uint32_t kFourccH264 = fourcc_code('H', '2', '6', '4');

// Sets min and max to the same width and height, so the single frame size covers only w×h at the
// given intervals; the size kind stays at frame_size_t's default.
camera_format_t discrete(uint32_t fourcc, uint32_t w, uint32_t h, std::vector<frame_interval_t> intervals) {
    frame_size_t s;
    s.min_width = s.max_width = w;
    s.min_height = s.max_height = h;
    s.intervals = std::move(intervals);
    return {fourcc, {s}};
}

// The expectations set the preference. A raw 720p mode at 24 fps or more beats MJPEG, and NV12
// beats YUYV even at a lower rate (24 against 30). MJPEG counts only at 24 or 30 fps, with 24
// taken first. MJPEG at only 25 fps, H.264, and a 1080p-only camera all give none.
TEST(CaptureModeChoice, TableOfCameras) {
    // A stepwise size range from 320x240 to 1920x1080, which contains 1280x720 without listing it.
    frame_size_t range;
    range.kind = frame_size_kind::stepwise;
    range.min_width = 320, range.max_width = 1920, range.min_height = 240, range.max_height = 1080;
    range.intervals = {{1, 30}};
    struct Case {
        const char* camera;
        std::vector<camera_format_t> formats;
        capture_mode expected;
    } cases[] = {
        {"MJPG at 25 fps only", {discrete(kFourccMjpg, 1280, 720, {{1, 25}})}, capture_mode::none},
        {"YUYV only", {discrete(kFourccYuyv, 1280, 720, {{1, 30}, {1, 10}})}, capture_mode::raw_yuyv},
        {"H.264 camera", {discrete(kFourccH264, 1280, 720, {{1, 30}})}, capture_mode::none},
        {"MJPG 30 and 15", {discrete(kFourccMjpg, 1280, 720, {{1, 30}, {1, 15}})}, capture_mode::mjpeg_30},
        {"NV12 at 25", {discrete(kFourccNv12, 1280, 720, {{1, 25}})}, capture_mode::raw_nv12},
        {"MJPG 24 and 30", {discrete(kFourccMjpg, 1280, 720, {{1, 30}, {1, 24}})}, capture_mode::mjpeg_24},
        {"NV12 beats YUYV", {discrete(kFourccYuyv, 1280, 720, {{1, 30}}), discrete(kFourccNv12, 1280, 720, {{1, 24}})},
         capture_mode::raw_nv12},
        {"raw beats MJPG", {discrete(kFourccMjpg, 1280, 720, {{1, 24}}), discrete(kFourccYuyv, 1280, 720, {{1, 24}})},
         capture_mode::raw_yuyv},
        {"stepwise range holding 720p", {{kFourccYuyv, {range}}}, capture_mode::raw_yuyv},
        {"720p missing", {discrete(kFourccNv12, 1920, 1080, {{1, 30}})}, capture_mode::none},
        {"zero interval ignored", {discrete(kFourccNv12, 1280, 720, {{0, 30}, {1, 0}})}, capture_mode::none},
        {"raw below 24 fps", {discrete(kFourccNv12, 1280, 720, {{1, 15}})}, capture_mode::none},
    };
    // Each interval is {numerator, denominator} in seconds, so {1, 30} is 30 fps. The camera's
    // label is printed when a case fails.
    for (const Case& c : cases) EXPECT_EQ(choose_capture_mode(c.formats), c.expected) << c.camera;
}

// Setting root_dir moves both the /dev nodes and the sysfs entries the pick reads into a temporary
// tree. The last line restores default settings so later tests see the real root.
TEST(CameraPick, FirstCaptureDeviceUnderTheBoardTree) {
    testsupport::TempDir root;
    Settings s;
    s.root_dir = root.path();
    settings_replace(s);
    // Nothing under the root gives an empty path, not an error.
    EXPECT_EQ(pick_v4l2_capture_device(), "") << "no devices at all";
    testsupport::make_dirs(root / "dev");
    testsupport::make_dirs(root / "sys/class/video4linux/video0");
    testsupport::make_dirs(root / "sys/class/video4linux/video2");
    testsupport::write_file(root / "dev/video0", "");
    testsupport::write_file(root / "sys/class/video4linux/video0/device_caps", "0x04200000\n");  // metadata only
    testsupport::write_file(root / "dev/video2", "");
    testsupport::write_file(root / "sys/class/video4linux/video2/device_caps", "0x04201000\n");  // multi-planar
    EXPECT_EQ(pick_v4l2_capture_device(), root / "dev/video2");
    testsupport::write_file(root / "dev/video1", "");  // no sysfs entry: accepted
    // video1 now wins over video2, so devices are tried in number order and the first acceptable
    // one is returned.
    EXPECT_EQ(pick_v4l2_capture_device(), root / "dev/video1");
    settings_replace(Settings{});
}

// Devices 0 to 31 are looked at; a sysfs capability file, when there is one,
// must name single- or multi-planar video capture (any number base).
TEST(CameraPick, NumbersUpTo31AndTheCaptureBits) {
    struct Case {
        int number;
        const char* caps;  // nullptr: no sysfs entry
        bool picked;
    };
    // 1 is the single-planar capture bit and 4096 is 0x1000, the multi-planar bit, written in
    // decimal. The parse must therefore accept decimal as well as hex. 0x84200001 passes because
    // it has the single-planar bit among others.
    const Case cases[] = {
        {0, nullptr, true},        {31, nullptr, true},      {32, nullptr, false},
        {3, "0x84200001\n", true}, {3, "0x04201000\n", true}, {3, "0x04200000\n", false},
        {3, "1\n", true},          {3, "4096\n", true},       {3, "0\n", false},
    };
    for (const Case& c : cases) {
        // A fresh temporary root for each case, so nodes from an earlier case cannot be picked.
        testsupport::TempDir root;
        Settings s;
        s.root_dir = root.path();
        settings_replace(s);
        const std::string node = "video" + std::to_string(c.number);
        testsupport::write_file(root / ("dev/" + node), "");
        if (c.caps != nullptr) testsupport::write_file(root / ("sys/class/video4linux/" + node + "/device_caps"), c.caps);
        // The expected result is the node's path under the root, or an empty string when the case
        // must be refused.
        EXPECT_EQ(pick_v4l2_capture_device(), c.picked ? root / ("dev/" + node) : std::string())
            << node << " " << (c.caps != nullptr ? c.caps : "no sysfs");
    }
    settings_replace(Settings{});
}

}  // namespace
#endif

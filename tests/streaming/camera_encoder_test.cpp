// The camera source's hardware-encoder branch against a stand-in element
// named mpph264enc (tests/streaming/mpph264enc_fake, on GST_PLUGIN_PATH):
// it is chosen when present, encodes 720p into keyframes with SPS/PPS, and
// takes the bitrate mapping; without it x264enc is used, and the test
// pattern goes through it.
#if VA_NATIVE_PUSH
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/base64.h"
#include "core/clock.h"
#include "core/mylog.h"
#include "streaming/push/camera_source.h"
#include "support/test_support.h"

namespace {

void load_fake_encoder() {
    g_setenv("GST_PLUGIN_PATH", VA_TEST_GST_PLUGIN_DIR, TRUE);
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    // The registry may already be loaded by an earlier test in this process.
    gst_registry_scan_path(gst_registry_get(), VA_TEST_GST_PLUGIN_DIR);
}

int get_int(GstElement* e, const char* name) {
    int v = 0;
    g_object_get(e, name, &v, nullptr);
    return v;
}

TEST(CameraEncoder, HardwareElementIsChosenEncodesAndTakesTheBitrateMapping) {
    testsupport::LoggedBoardRoot board;
    ASSERT_EQ(board.open(), 0);
    load_fake_encoder();
    bool is_mpp = false;
    const std::string stage = h264_encoder_stage(true, is_mpp);
    ASSERT_TRUE(is_mpp) << "the stand-in is on GST_PLUGIN_PATH";
    EXPECT_EQ(stage.rfind("mpph264enc name=enc gop=72 rc-mode=1 bps=1060000", 0), 0u) << stage;
    bool test_pattern_mpp = true;
    h264_encoder_stage(false, test_pattern_mpp);
    EXPECT_FALSE(test_pattern_mpp) << "the test pattern always uses the software encoder";

    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("videotestsrc num-buffers=30 ! video/x-raw,format=NV12,width=1280,height=720,framerate=24/1 ! " + stage +
         " ! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au "
         "! appsink name=sink sync=false")
            .c_str(),
        &error);
    ASSERT_EQ(error, nullptr) << error->message;
    GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    EXPECT_EQ(get_int(enc, "profile"), 66);
    EXPECT_EQ(get_int(enc, "bps-max"), 1081200);
    EXPECT_EQ(h264_encoder_set_bitrate(enc, true, 5000000), 3000000);
    EXPECT_EQ(get_int(enc, "bps"), 3000000);
    EXPECT_EQ(get_int(enc, "bps-min"), 1800000);
    EXPECT_EQ(get_int(enc, "bps-max"), 3000000) << "102 % capped at the maximum";
    EXPECT_EQ(h264_encoder_set_bitrate(enc, true, 1000000), 1000000);
    EXPECT_EQ(get_int(enc, "bps-max"), 1020000);

    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    int units = 0, keyframes = 0;
    std::string sprop;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            ++units;
            if (h264_access_unit_is_keyframe(map.data, map.size)) ++keyframes;
            if (sprop.empty()) sprop = h264_sprop_from_access_unit(map.data, map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    EXPECT_EQ(units, 30);
    EXPECT_GE(keyframes, 1);
    EXPECT_NE(sprop.find(','), std::string::npos) << "SPS and PPS before the keyframe";
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(enc);
    gst_object_unref(pipeline);
}

TEST(CameraEncoder, SoftwareEncoderTakesKbitPerSecond) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GstElement* x264 = gst_element_factory_make("x264enc", nullptr);
    ASSERT_NE(x264, nullptr);
    EXPECT_EQ(h264_encoder_set_bitrate(x264, false, 100), 800000) << "clamped up";
    guint kbps = 0;
    g_object_get(x264, "bitrate", &kbps, nullptr);
    EXPECT_EQ(kbps, 800u);
    gst_object_unref(x264);
}

// The software branch a board without the hardware encoder runs: the test
// pattern through x264enc comes out as access units, a keyframe when one is
// asked for (as a new session does), and the SPS for the SDP is the
// constrained baseline the answer promises (profile_idc 66 with
// constraint_set1).
TEST(CameraEncoder, TestPatternComesOutOfX264AsConstrainedBaseline) {
    testsupport::LoggedBoardRoot board;
    ASSERT_EQ(board.open(), 0);
    std::string error;
    std::unique_ptr<CameraSource> source = CameraSource::start("test", error);
    ASSERT_NE(source, nullptr) << error << "\n" << testsupport::read_file(mylog_file_path());
    int units = 0;
    bool first_is_keyframe = false;
    // Generous: under user-mode emulation x264 is slow.
    const int64_t deadline = clock_get().monotonic_us() + 60000000;
    while (units < 5 && clock_get().monotonic_us() < deadline) {
        h264_frame_t frame;
        if (source->pull(units == 0, frame, 500) != 1) continue;
        ASSERT_GT(frame.size, 4u);
        if (units == 0) first_is_keyframe = frame.keyframe;
        ++units;
    }
    EXPECT_EQ(units, 5);
    EXPECT_TRUE(first_is_keyframe);
    const std::string sprop = source->sprop();
    const size_t comma = sprop.find(',');
    ASSERT_NE(comma, std::string::npos) << sprop;
    std::vector<unsigned char> sps;
    ASSERT_TRUE(base64_decode(sprop.substr(0, comma), sps)) << sprop;
    ASSERT_GE(sps.size(), 4u);
    EXPECT_EQ(sps[0] & 0x1f, 7) << "an SPS";
    EXPECT_EQ(sps[1], 66) << "baseline profile";
    EXPECT_NE(sps[2] & 0x40, 0) << "constrained (constraint_set1_flag)";
    source.reset();
}

}  // namespace
#endif

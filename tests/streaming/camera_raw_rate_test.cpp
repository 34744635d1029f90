// A raw camera's rate stage: a 30 fps YUYV camera comes out as 24 fps NV12,
// and the frames videorate drops are never colour-converted.
#if VA_NATIVE_PUSH
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "streaming/push/camera_source.h"

namespace {

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer counter) {
    ++*static_cast<std::atomic<unsigned>*>(counter);
    return GST_PAD_PROBE_OK;
}

TEST(CameraRawRate, YuyvIsRateLimitedBeforeItsConversion) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    // Two seconds of a 30 fps YUYV camera, small frames: the stage between
    // the camera's caps and the NV12 caps as the camera source builds it.
    const std::string description =
        "videotestsrc num-buffers=60 ! video/x-raw,format=YUY2,width=320,height=180,framerate=30/1" +
        raw_rate_stage(true) + " ! video/x-raw,format=NV12,framerate=24/1 ! appsink name=out sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
    GstElement* conv = gst_bin_get_by_name(GST_BIN(pipeline), "conv");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    ASSERT_NE(conv, nullptr);
    std::atomic<unsigned> converted{0};
    GstPad* conv_sink = gst_element_get_static_pad(conv, "sink");
    gst_pad_add_probe(conv_sink, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &converted, nullptr);
    gst_object_unref(conv_sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    unsigned frames = 0;
    std::string format;
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
        ++frames;
        if (format.empty())
            format = gst_structure_get_string(gst_caps_get_structure(gst_sample_get_caps(s), 0), "format");
        gst_sample_unref(s);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    EXPECT_EQ(format, "NV12");
    EXPECT_NEAR(frames, 48u, 1u);
    EXPECT_EQ(converted.load(), frames) << "frames videorate drops were converted first";
    gst_object_unref(conv);
    gst_object_unref(out);
    gst_object_unref(pipeline);
}

}  // namespace
#endif

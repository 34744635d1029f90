// Which MJPEG frames are decoded: the gate in front of the decode keeps as
// many frames, as evenly spaced, as videorate at 24 fps keeps after it (and
// videorate then drops none of them), and gives way to a restarted capture
// and to frames that failed to decode.
#if VA_NATIVE_PUSH
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "streaming/push/mjpeg_rate_gate.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;
constexpr unsigned kOutFps = 24;

// Camera timestamps: n frames at `fps` from `start_ns`, each moved by the
// repeating `jitter_ns` pattern (USB delivery is not exact).
std::vector<uint64_t> camera_pts(unsigned fps, unsigned n, uint64_t start_ns, std::vector<int64_t> jitter_ns = {0}) {
    std::vector<uint64_t> pts;
    for (unsigned k = 0; k < n; ++k)
        pts.push_back(k == 0 ? start_ns : start_ns + k * kSecond / fps + jitter_ns[k % jitter_ns.size()]);
    return pts;
}

// The indexes of the frames the gate lets through, each taken.
std::vector<unsigned> gate_keeps(const std::vector<uint64_t>& pts) {
    MjpegRateGate gate(kOutFps);
    std::vector<unsigned> kept;
    for (unsigned i = 0; i < pts.size(); ++i) {
        if (!gate.wanted(pts[i])) continue;
        gate.taken(pts[i]);
        kept.push_back(i);
    }
    return kept;
}

// Which of the frames (by index) GStreamer's videorate (max-rate 24,
// drop-only, as in the encode pipeline) lets through. Each frame carries its
// index in its bytes, since videorate restamps what it passes.
std::vector<unsigned> videorate_passes(const std::vector<uint64_t>& pts, unsigned in_fps) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    const std::string description = "appsrc name=in format=time caps=video/x-raw,format=GRAY8,width=16,height=16,"
                                    "framerate=" + std::to_string(in_fps) +
                                    "/1 ! videorate max-rate=24 drop-only=true ! video/x-raw,framerate=24/1 "
                                    "! appsink name=out sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr);
    if (error != nullptr) return {};
    GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (size_t i = 0; i < pts.size(); ++i) {
        GstBuffer* b = gst_buffer_new_allocate(nullptr, 256, nullptr);
        gst_buffer_memset(b, 0, 0, 256);
        const uint32_t index = static_cast<uint32_t>(i);
        gst_buffer_fill(b, 0, &index, sizeof index);
        GST_BUFFER_PTS(b) = pts[i];
        gst_app_src_push_buffer(GST_APP_SRC(in), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    std::vector<unsigned> passed;
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
        uint32_t index = 0;
        gst_buffer_extract(gst_sample_get_buffer(s), 0, &index, sizeof index);
        passed.push_back(index);
        gst_sample_unref(s);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return passed;
}

struct rate_case_t {
    const char* name;
    unsigned in_fps;
    std::vector<int64_t> jitter_ns;
};

TEST(MjpegRateGate, KeepsAsManyFramesAsVideorateEvenlySpaced) {
    const rate_case_t cases[] = {
        {"30 fps camera", 30, {0}},
        {"30 fps with delivery jitter", 30, {0, 3000000, -2000000, 4000000, -4000000}},
        {"60 fps camera", 60, {0}},
        {"25 fps camera", 25, {0}},
        {"24 fps camera keeps all", 24, {0}},
    };
    constexpr unsigned kSeconds = 5;
    for (const rate_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // From the start of the segment, as the capture pipeline's running
        // time is (videorate drop-only keeps every frame before its first slot).
        const std::vector<uint64_t> pts = camera_pts(c.in_fps, c.in_fps * kSeconds, 0, c.jitter_ns);
        const std::vector<unsigned> kept = gate_keeps(pts);
        const unsigned want = std::min(c.in_fps, kOutFps) * kSeconds;
        EXPECT_NEAR(kept.size(), want, 1);
        EXPECT_NEAR(kept.size(), videorate_passes(pts, c.in_fps).size(), 1);
        // videorate stays in the encode pipeline: it must pass every frame the
        // gate kept, or the stream would fall below 24 fps. Two ends aside:
        // at its start videorate gives the second slot to the third frame,
        // and at end-of-stream it may hold the last one for a successor to
        // compare it with (a live camera always sends one).
        std::vector<uint64_t> kept_pts;
        for (unsigned k : kept) kept_pts.push_back(pts[k]);
        const std::vector<unsigned> passed = videorate_passes(kept_pts, c.in_fps);
        std::string passed_text;
        for (unsigned i : passed) passed_text += std::to_string(i) + " ";
        EXPECT_GE(passed.size() + 1, kept.size()) << passed_text;
        for (unsigned i = 2; i + 1 < kept.size(); ++i)
            EXPECT_NE(std::find(passed.begin(), passed.end(), i), passed.end()) << "kept frame " << i << " dropped: "
                                                                                 << passed_text;
        // Evenly spread: never two frames in one output frame's time, never
        // a gap longer than an output frame plus a camera frame (and jitter).
        const uint64_t in_period = kSecond / c.in_fps, out_period = kSecond / kOutFps;
        const uint64_t max_jitter = 8000000;
        for (size_t i = 1; i < kept.size(); ++i) {
            const uint64_t gap = pts[kept[i]] - pts[kept[i - 1]];
            EXPECT_GE(gap + max_jitter, std::min(in_period, out_period)) << "frame " << kept[i];
            EXPECT_LT(gap, out_period + in_period + max_jitter) << "frame " << kept[i];
            if (c.in_fps > kOutFps) {
                EXPECT_GT(gap + max_jitter, out_period / 2) << "frame " << kept[i];
            }
        }
        // Each second holds its share, not a burst followed by a hole.
        for (unsigned s = 0; s + 1 < kSeconds; ++s) {
            unsigned in_second = 0;
            for (unsigned k : kept) in_second += pts[k] >= pts[0] + s * kSecond && pts[k] < pts[0] + (s + 1) * kSecond;
            EXPECT_NEAR(in_second, std::min(c.in_fps, kOutFps), 1) << "second " << s;
        }
    }
}

TEST(MjpegRateGate, AFrameNotTakenLeavesItsSlotAndARestartedCaptureStartsAgain) {
    MjpegRateGate gate(kOutFps);
    const uint64_t t0 = 50 * kSecond, frame = kSecond / 30;
    ASSERT_TRUE(gate.wanted(t0));
    gate.taken(t0);
    EXPECT_FALSE(gate.wanted(t0 + frame / 2)) << "same slot as the frame taken";
    // The next slot's first frame failed to decode: the one after may fill it.
    EXPECT_TRUE(gate.wanted(t0 + 2 * frame));
    EXPECT_TRUE(gate.wanted(t0 + 3 * frame));
    gate.taken(t0 + 3 * frame);
    EXPECT_FALSE(gate.wanted(t0 + 3 * frame + 1000));
    // A restarted capture pipeline counts from zero: its first frame is kept
    // and the grid follows it.
    EXPECT_TRUE(gate.wanted(frame));
    gate.taken(frame);
    EXPECT_FALSE(gate.wanted(frame + 1000));
    EXPECT_TRUE(gate.wanted(frame + kSecond / kOutFps));
}

}  // namespace
#endif

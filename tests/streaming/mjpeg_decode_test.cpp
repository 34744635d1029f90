// The MJPEG path's decode against libjpeg-turbo's own decode of the same
// frames, the refusals with their warnings, and the decode thread between a
// JPEG appsink and an NV12 appsrc.
#if VA_NATIVE_PUSH
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "core/mylog.h"
#include "mjpeg_test_jpeg.h"
#include "streaming/push/mjpeg_decode.h"
#include "streaming/push/mjpeg_thread.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;

class MjpegDecodeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(board_.open(), 0);
        offset_ = testsupport::read_file(mylog_file_path()).size();
    }
    std::string log() const { return testsupport::read_file(mylog_file_path()).substr(offset_); }

    testsupport::LoggedBoardRoot board_;
    size_t offset_ = 0;
};

// Bytes of `got` that differ from `want` over n bytes, with the first one named.
testing::AssertionResult same_bytes(const uint8_t* got, const uint8_t* want, size_t n, const char* what) {
    for (size_t i = 0; i < n; ++i) {
        if (got[i] != want[i])
            return testing::AssertionFailure() << what << " differs first at byte " << i << ": " << int(got[i])
                                               << " instead of " << int(want[i]);
    }
    return testing::AssertionSuccess();
}

// The reference's chroma at 4:2:0: as it is for 4:2:0 input; for 4:2:2 each
// pair of its full-height rows averaged, rounding up.
std::vector<uint8_t> reference_chroma_420(const uint8_t* plane, bool full_height) {
    std::vector<uint8_t> out(kMjpegChromaBytes);
    for (size_t row = 0; row < kMjpegHeight / 2; ++row) {
        for (size_t x = 0; x < kMjpegChromaRowBytes; ++x) {
            out[row * kMjpegChromaRowBytes + x] =
                full_height ? uint8_t((plane[2 * row * kMjpegChromaRowBytes + x] +
                                       plane[(2 * row + 1) * kMjpegChromaRowBytes + x] + 1) / 2)
                            : plane[row * kMjpegChromaRowBytes + x];
        }
    }
    return out;
}

// Both are libjpeg-turbo's raw (planar) output with the fast integer IDCT,
// so the planes must match exactly: tolerance 0. That is what catches an
// average rounded down instead of up, which is off by one at most.
TEST_F(MjpegDecodeTest, I420AndNv12MatchLibjpegTurbosOwnDecode) {
    struct Case {
        const char* name;
        int sampling;
        bool full_height_chroma;
    };
    const Case cases[] = {{"4:2:0", TJSAMP_420, false}, {"4:2:2", TJSAMP_422, true}};
    mjpeg_frame_buffers_t buffers;
    std::vector<uint8_t> nv12(kMjpegFrameBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> jpeg = mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, c.sampling);
        const std::vector<uint8_t> ref = mjpegtest::reference_yuv(jpeg);
        const size_t ref_chroma = c.full_height_chroma ? 2 * kMjpegChromaBytes : kMjpegChromaBytes;
        ASSERT_EQ(ref.size(), kMjpegLumaBytes + 2 * ref_chroma);
        const std::vector<uint8_t> u = reference_chroma_420(ref.data() + kMjpegLumaBytes, c.full_height_chroma);
        const std::vector<uint8_t> v =
            reference_chroma_420(ref.data() + kMjpegLumaBytes + ref_chroma, c.full_height_chroma);
        uint32_t decode_us = 0;
        std::fill(buffers.i420.begin(), buffers.i420.end(), 0);
        ASSERT_TRUE(decode_mjpeg_to_i420(buffers, jpeg.data(), jpeg.size(), decode_us));
        const uint8_t* i420 = buffers.i420.data();
        EXPECT_TRUE(same_bytes(i420, ref.data(), kMjpegLumaBytes, "Y"));
        EXPECT_TRUE(same_bytes(i420 + kMjpegLumaBytes, u.data(), kMjpegChromaBytes, "U"));
        EXPECT_TRUE(same_bytes(i420 + kMjpegLumaBytes + kMjpegChromaBytes, v.data(), kMjpegChromaBytes, "V"));

        i420_to_nv12(i420, nv12.data(), kMjpegWidth, kMjpegHeight);
        std::vector<uint8_t> uv(2 * kMjpegChromaBytes);
        for (size_t i = 0; i < kMjpegChromaBytes; ++i) {
            uv[2 * i] = u[i];
            uv[2 * i + 1] = v[i];
        }
        EXPECT_TRUE(same_bytes(nv12.data(), ref.data(), kMjpegLumaBytes, "NV12 Y"));
        EXPECT_TRUE(same_bytes(nv12.data() + kMjpegLumaBytes, uv.data(), uv.size(), "NV12 UV"));
    }
}

TEST_F(MjpegDecodeTest, FramesOfAnotherShapeOrBrokenAreRefusedWithTheirWarning) {
    const std::vector<uint8_t> good = mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, TJSAMP_420);
    const std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<uint8_t> scrambled = good;
    for (size_t i = 700; i < scrambled.size() - 2; i += 31) scrambled[i] = uint8_t(scrambled[i] * 7 + 13);
    struct Case {
        const char* name;
        std::vector<uint8_t> jpeg;
        const char* warning;
    };
    const Case cases[] = {
        {"4:4:4", mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, TJSAMP_444),
         "mpp_h264_source: unsupported MJPEG subsampling Y=1x1 Cb=1x1 Cr=1x1"},
        {"4:4:0", mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, TJSAMP_440),
         "mpp_h264_source: unsupported MJPEG subsampling Y=1x2 Cb=1x1 Cr=1x1"},
        {"640x480", mjpegtest::make_jpeg(640, 480, TJSAMP_420), "mpp_h264_source: unsupported MJPEG 640x480 components=3"},
        {"grey", mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, TJSAMP_GRAY),
         "mpp_h264_source: unsupported MJPEG 1280x720 components=1"},
        {"truncated", truncated, "mpp_h264_source: libjpeg-turbo decode failed: Premature end of JPEG file"},
        {"not a JPEG", std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0, 0},
         "mpp_h264_source: libjpeg-turbo decode failed: Not a JPEG file: starts with 0x47 0x49"},
        {"empty", std::vector<uint8_t>{}, "mpp_h264_source: libjpeg-turbo decode failed: Empty input file"},
    };
    mjpeg_frame_buffers_t buffers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offset_ = testsupport::read_file(mylog_file_path()).size();
        uint32_t decode_us = 0;
        EXPECT_FALSE(decode_mjpeg_to_i420(buffers, c.jpeg.data(), c.jpeg.size(), decode_us));
        EXPECT_THAT(log(), HasSubstr(c.warning));
    }
    // Scrambled entropy data: libjpeg either fails or decodes garbage; either
    // way the decoder returns, and the next good frame decodes as before.
    uint32_t decode_us = 0;
    decode_mjpeg_to_i420(buffers, scrambled.data(), scrambled.size(), decode_us);
    ASSERT_TRUE(decode_mjpeg_to_i420(buffers, good.data(), good.size(), decode_us));
    const std::vector<uint8_t> ref = mjpegtest::reference_yuv(good);
    EXPECT_TRUE(same_bytes(buffers.i420.data(), ref.data(), kMjpegFrameBytes, "I420 after the broken frames"));
}

// The decode thread between a JPEG appsink and an NV12 appsrc, each in a
// pipeline of its own as in the camera source.
class MjpegThreadTest : public MjpegDecodeTest {
protected:
    void SetUp() override {
        MjpegDecodeTest::SetUp();
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        capture_ = launch("appsrc name=in format=time ! appsink name=jpeg sync=false");
        encode_ = launch("appsrc name=rawsrc format=time caps=video/x-raw,format=NV12,width=1280,height=720,"
                         "framerate=24/1 ! appsink name=out sync=false");
        in_ = gst_bin_get_by_name(GST_BIN(capture_), "in");
        out_ = gst_bin_get_by_name(GST_BIN(encode_), "out");
        path_.jpeg_sink = gst_bin_get_by_name(GST_BIN(capture_), "jpeg");
        path_.raw_src = gst_bin_get_by_name(GST_BIN(encode_), "rawsrc");
        thread_ = std::thread([this] { mjpeg_decode_thread(path_); });
    }
    void TearDown() override {
        stop();
        for (GstElement* e : {in_, out_, path_.jpeg_sink, path_.raw_src, capture_, encode_})
            if (e != nullptr) gst_object_unref(e);
    }
    static GstElement* launch(const char* description) {
        GError* error = nullptr;
        GstElement* p = gst_parse_launch(description, &error);
        EXPECT_EQ(error, nullptr) << error->message;
        gst_element_set_state(p, GST_STATE_PLAYING);
        return p;
    }
    void stop() {
        path_.decode_stop = true;
        if (thread_.joinable()) thread_.join();
        gst_element_set_state(capture_, GST_STATE_NULL);
        gst_element_set_state(encode_, GST_STATE_NULL);
    }
    void feed(const std::vector<uint8_t>& jpeg, GstClockTime pts = GST_CLOCK_TIME_NONE) {
        GstBuffer* b = gst_buffer_new_memdup(jpeg.data(), jpeg.size());
        GST_BUFFER_PTS(b) = pts;
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(in_), b), GST_FLOW_OK);
    }
    // The next NV12 frame out of the thread: its PTS, or none within the wait.
    std::optional<GstClockTime> next_frame(std::vector<uint8_t>* nv12 = nullptr, int wait_ms = 5000) {
        GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out_), wait_ms * GST_MSECOND);
        if (s == nullptr) return std::nullopt;
        GstBuffer* b = gst_sample_get_buffer(s);
        const GstClockTime pts = GST_BUFFER_PTS(b);
        EXPECT_EQ(gst_buffer_get_size(b), kMjpegFrameBytes);
        EXPECT_EQ(GST_BUFFER_DURATION(b), kMjpegFrameNs);
        if (nv12 != nullptr) {
            nv12->resize(gst_buffer_get_size(b));
            gst_buffer_extract(b, 0, nv12->data(), nv12->size());
        }
        gst_sample_unref(s);
        return pts;
    }

    GstElement* capture_ = nullptr;
    GstElement* encode_ = nullptr;
    GstElement* in_ = nullptr;
    GstElement* out_ = nullptr;
    mjpeg_path_t path_;
    std::thread thread_;
};

TEST_F(MjpegThreadTest, FramesWithoutTimestampsAreStampedOneFrameApartAndRecorded) {
    const std::vector<uint8_t> jpeg = mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, TJSAMP_422);
    std::vector<uint8_t> nv12;
    for (uint64_t n = 0; n < 3; ++n) {
        feed(jpeg);
        EXPECT_EQ(next_frame(&nv12), std::optional<GstClockTime>(n * kMjpegFrameNs)) << "frame " << n;
    }
    EXPECT_EQ(kMjpegFrameNs, 41666666u);
    // The pushed frame is the decode converted to NV12.
    mjpeg_frame_buffers_t buffers;
    uint32_t decode_us = 0;
    ASSERT_TRUE(decode_mjpeg_to_i420(buffers, jpeg.data(), jpeg.size(), decode_us));
    std::vector<uint8_t> want(kMjpegFrameBytes);
    i420_to_nv12(buffers.i420.data(), want.data(), kMjpegWidth, kMjpegHeight);
    EXPECT_TRUE(same_bytes(nv12.data(), want.data(), kMjpegFrameBytes, "pushed NV12"));
    // Each pushed frame has its entry in the timing ring, closed once.
    for (uint64_t n = 0; n < 3; ++n) EXPECT_TRUE(path_.timing.frame_encoded(n * kMjpegFrameNs, 1)) << n;
    EXPECT_FALSE(path_.timing.frame_encoded(0, 1));
}

TEST_F(MjpegThreadTest, BrokenFramesAreDroppedAndTheStreamGoesOnWithCaptureTimestamps) {
    const std::vector<uint8_t> good = mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, TJSAMP_420);
    // One frame time apart, so the rate limit keeps each of them.
    feed(std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 3), 1 * kMjpegFrameNs);
    feed(mjpegtest::make_jpeg(640, 480, TJSAMP_420), 2 * kMjpegFrameNs);
    feed(good, 3 * kMjpegFrameNs);
    feed(mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, TJSAMP_444), 4 * kMjpegFrameNs);
    feed(good, 5 * kMjpegFrameNs);
    EXPECT_EQ(next_frame(), std::optional<GstClockTime>(3 * kMjpegFrameNs));
    EXPECT_EQ(next_frame(), std::optional<GstClockTime>(5 * kMjpegFrameNs));
    EXPECT_THAT(log(), HasSubstr("mpp_h264_source: libjpeg-turbo decode failed: Premature end of JPEG file"));
    EXPECT_THAT(log(), HasSubstr("mpp_h264_source: unsupported MJPEG 640x480 components=3"));
    EXPECT_THAT(log(), HasSubstr("mpp_h264_source: unsupported MJPEG subsampling Y=1x1 Cb=1x1 Cr=1x1"));
}

// A 30 fps camera: the frames the 24 fps output has no room for never reach
// the decoder (their log would show a decode; the ring shows a push), and
// the ones kept are the capture timestamps, about one output frame apart.
TEST_F(MjpegThreadTest, ThirtyFpsFramesAreCutToTwentyFourBeforeTheirDecode) {
    const std::vector<uint8_t> jpeg = mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, TJSAMP_420);
    constexpr uint64_t kCameraNs = 1000000000ull / 30;
    for (uint64_t n = 0; n < 30; ++n) feed(jpeg, 3000000000ull + n * kCameraNs);
    std::vector<GstClockTime> out;
    while (std::optional<GstClockTime> pts = next_frame(nullptr, 1000)) out.push_back(*pts);
    EXPECT_EQ(out.size(), 24u);
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ((out[i] - 3000000000ull) % kCameraNs, 0u) << "a capture timestamp";
        EXPECT_LE(out[i] - out[i - 1], 2 * kCameraNs) << "frame " << i;
    }
}

// The pushed frames come from a buffer pool and go back to it: a stream
// handled one frame at a time cycles through the same few buffers instead
// of a new 1.4 MB buffer each frame.
TEST_F(MjpegThreadTest, FramesAreWrittenIntoPooledBuffersThatComeBack) {
    const std::vector<uint8_t> jpeg = mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, TJSAMP_420);
    std::set<GstBuffer*> seen;
    for (uint64_t n = 0; n < 12; ++n) {
        feed(jpeg, n * kMjpegFrameNs);
        GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out_), 5 * GST_SECOND);
        ASSERT_NE(s, nullptr) << "frame " << n;
        GstBuffer* b = gst_sample_get_buffer(s);
        EXPECT_NE(b->pool, nullptr) << "frame " << n << " was allocated on its own";
        seen.insert(b);
        gst_sample_unref(s);
    }
    EXPECT_LE(seen.size(), 4u);
}

TEST_F(MjpegThreadTest, StoppingEndsTheEncodeStream) {
    feed(mjpegtest::make_jpeg(kMjpegWidth, kMjpegHeight, TJSAMP_420), 0);
    ASSERT_TRUE(next_frame().has_value());
    path_.decode_stop = true;
    thread_.join();  // the thread notices within its 200 ms pull
    EXPECT_TRUE(testsupport::wait_until([&] { return gst_app_sink_is_eos(GST_APP_SINK(out_)) != 0; },
                                        std::chrono::milliseconds(2000)));
}

}  // namespace
#endif

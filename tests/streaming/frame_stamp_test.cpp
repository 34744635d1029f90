// The capture-time stamp of the test pattern (frame_stamp.h): written into a
// raw frame and read back exactly, a damaged stamp read as a misread rather
// than a wrong time, and the value surviving the test pattern's own encoder
// (x264 at the start rate) and a decoder, as a viewer sees it.
#if VA_NATIVE_PUSH
#include "streaming/push/frame_stamp.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "streaming/push/camera_source.h"
#include "support/test_support.h"

namespace {

// The picture size for the raw planes and for the encoded pipeline below.
constexpr int kWidth = 640, kHeight = 480;
// Edge patterns for a 32-bit stamp: zero, one, only the top bit, all ones, and alternating bytes.
// The last entry is a wider number cut to its low 32 bits, which is how the final test compares
// wall-clock milliseconds.
const uint32_t kValues[] = {0u, 1u, 0x80000000u, 0xffffffffu, 0x7fffffffu, 0xa5a55a5au, 0x00ff00ffu,
                            static_cast<uint32_t>(1765900000123ULL)};

// A luma plane of mid gray with a stride wider than the picture.
struct Plane {
    // The stride is 64 bytes wider than the picture, so a reader that assumed stride equal to
    // width would read the wrong rows.
    int stride = kWidth + 64;
    // Every byte starts at 128, so any byte the stamp writes outside its area shows up as a
    // change.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(static_cast<size_t>(stride) * kHeight, 128);
    uint8_t* at(int x, int y) { return bytes.data() + static_cast<size_t>(y) * stride + x; }
    // Blocks are numbered row by row, kStampBlocksPerRow to a row, each kStampBlockPx square.
    // Block kStampBlocksPerRow + 1 is the second block of the second row.
    void paint_block(int index, uint8_t luma) {
        const int x0 = index % kStampBlocksPerRow * kStampBlockPx, y0 = index / kStampBlocksPerRow * kStampBlockPx;
        for (int y = y0; y < y0 + kStampBlockPx; ++y) std::memset(at(x0, y), luma, kStampBlockPx);
    }
};

// After each write and read, the pixel just right of the stamp and the one just below it must
// still be 128.
TEST(FrameStamp, ReadsBackWhatWasWritten) {
    for (uint32_t value : kValues) {
        Plane plane;
        frame_stamp_write_luma(plane.bytes.data(), plane.stride, value);
        const std::optional<uint32_t> read = frame_stamp_read_luma(plane.bytes.data(), plane.stride);
        ASSERT_TRUE(read.has_value()) << value;
        EXPECT_EQ(*read, value);
        EXPECT_EQ(*plane.at(kStampWidthPx, 0), 128) << "nothing right of the stamp is touched";
        EXPECT_EQ(*plane.at(0, kStampHeightPx), 128) << "nothing below the stamp is touched";
    }
}

// Block numbers: 0-1 start marker, 2-33 value, 34-41 CRC, 42-43 end marker.
TEST(FrameStamp, DamageIsAMisreadNotAnotherTime) {
    struct Damage {
        const char* what;
        std::vector<std::pair<int, int>> blocks;  // block, luma painted over it (-1: inverted)
    };
    // Besides inverted bits and markers, a block at 175 or 76 must also be refused. The reader
    // must demand clear light or dark blocks rather than splitting at mid gray.
    const Damage cases[] = {
        {"one value bit flipped", {{2, -1}}},
        {"last value bit flipped", {{33, -1}}},
        {"two value bits flipped", {{10, -1}, {20, -1}}},
        {"a CRC bit flipped", {{40, -1}}},
        {"start marker inverted", {{0, -1}, {1, -1}}},
        {"end marker inverted", {{42, -1}, {43, -1}}},
        {"a block smeared to gray", {{15, 128}}},
        {"a block barely darker than white", {{0, 175}}},
        {"a block barely lighter than black", {{1, 76}}},
    };
    for (const Damage& c : cases) {
        Plane plane;
        const uint32_t value = 0x12345678u;
        frame_stamp_write_luma(plane.bytes.data(), plane.stride, value);
        for (auto [block, luma] : c.blocks) {
            // Reads one pixel 16 px into the block to learn whether it was written light or dark.
            const uint8_t was = *plane.at(block % kStampBlocksPerRow * kStampBlockPx + 16,
                                          block / kStampBlocksPerRow * kStampBlockPx + 16);
            // Inverting paints a light block 16 and a dark one 235, the video-range black and
            // white. Otherwise the given luma is painted over the block.
            plane.paint_block(block, luma < 0 ? (was > 128 ? 16 : 235) : static_cast<uint8_t>(luma));
        }
        EXPECT_FALSE(frame_stamp_read_luma(plane.bytes.data(), plane.stride).has_value()) << c.what;
    }
    // Uniform frames at black, gray and white carry no stamp and must read as nothing.
    for (uint8_t fill : {0, 128, 255}) {
        Plane plane;
        std::memset(plane.bytes.data(), fill, plane.bytes.size());
        EXPECT_FALSE(frame_stamp_read_luma(plane.bytes.data(), plane.stride).has_value())
            << "an unstamped frame of luma " << int(fill);
    }
}

// A stamped raw frame of each layout the camera paths carry: luma readable,
// chroma under the stamp neutral, chroma beside it untouched.
TEST(FrameStamp, StampsPlanarAndSemiPlanarFrames) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    for (GstVideoFormat format : {GST_VIDEO_FORMAT_I420, GST_VIDEO_FORMAT_NV12}) {
        GstVideoInfo info;
        gst_video_info_set_format(&info, format, kWidth, kHeight);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        // Fills every plane with 200, so chroma the stamp neutralised (128) can be told apart from
        // chroma it left alone.
        gst_buffer_memset(buffer, 0, 200, GST_VIDEO_INFO_SIZE(&info));
        GstVideoFrame frame;
        ASSERT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READWRITE));
        ASSERT_TRUE(frame_stamp_frame(&frame, 0xdeadbeefu));
        const auto* luma = static_cast<const uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(&frame, 0));
        EXPECT_EQ(frame_stamp_read_luma(luma, GST_VIDEO_FRAME_COMP_STRIDE(&frame, 0)), 0xdeadbeefu)
            << gst_video_format_to_string(format);
        for (int c = 1; c <= 2; ++c) {
            const auto* plane = static_cast<const uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(&frame, c));
            // The pixel stride is 1 for I420's separate chroma planes and 2 for NV12's interleaved
            // UV plane. Indexing by step therefore reaches the right component in both layouts.
            const int stride = GST_VIDEO_FRAME_COMP_STRIDE(&frame, c), step = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, c);
            // Both layouts halve chroma in each direction, so the stamp covers kStampWidthPx/2 by
            // kStampHeightPx/2 chroma samples. These coordinates are the last sample inside it.
            const int last_x = kStampWidthPx / 2 - 1, last_y = kStampHeightPx / 2 - 1;
            EXPECT_EQ(plane[last_y * stride + last_x * step], 128) << "chroma " << c << " under the stamp";
            EXPECT_EQ(plane[last_y * stride + (last_x + 1) * step], 200) << "chroma " << c << " right of it";
            EXPECT_EQ(plane[(last_y + 1) * stride + last_x * step], 200) << "chroma " << c << " below it";
        }
        gst_video_frame_unmap(&frame);
        gst_buffer_unref(buffer);
    }
    GstVideoInfo small;
    // An I420 frame 2 px narrower than the stamp, which frame_stamp_frame must refuse rather than
    // write past the row.
    gst_video_info_set_format(&small, GST_VIDEO_FORMAT_I420, kStampWidthPx - 2, kHeight);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&small), nullptr);
    GstVideoFrame frame;
    ASSERT_TRUE(gst_video_frame_map(&frame, &small, buffer, GST_MAP_READWRITE));
    EXPECT_FALSE(frame_stamp_frame(&frame, 1)) << "a frame narrower than the stamp";
    gst_video_frame_unmap(&frame);
    gst_buffer_unref(buffer);
}

// Returns false at the first element factory that is not registered and names it in missing. Found
// factories are unreferenced at once.
bool have_elements(std::initializer_list<const char*> names, std::string& missing) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    for (const char* name : names) {
        GstElementFactory* f = gst_element_factory_find(name);
        if (f == nullptr) return missing = name, false;
        gst_object_unref(f);
    }
    return true;
}

// Stamps the table's values in turn, one a frame (the pad probe of a test).
GstPadProbeReturn stamp_next_value(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* next = static_cast<size_t*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo video;
    EXPECT_TRUE(gst_video_info_from_caps(&video, caps));
    gst_caps_unref(caps);
    // gst_buffer_make_writable may hand back a copy. The probe's data is replaced with it so the
    // stamped buffer, not the original, goes downstream.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &video, buffer, GST_MAP_WRITE)) {
        // Frame n gets kValues[n % 8], cycling through the table in arrival order.
        EXPECT_TRUE(frame_stamp_frame(&frame, kValues[*next % std::size(kValues)]));
        gst_video_frame_unmap(&frame);
    }
    ++*next;
    return GST_PAD_PROBE_OK;
}

// The value in each decoded frame an appsink gives, in order (nullopt for a misread).
std::vector<std::optional<uint32_t>> read_decoded(GstElement* sink, size_t frames) {
    // Stops early when no sample comes within 20 s or the stream ends. A sample that fails to map
    // adds no entry, so a short result shows up in the caller's size check.
    std::vector<std::optional<uint32_t>> read;
    while (read.size() < frames) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND);
        if (sample == nullptr) break;
        GstVideoInfo video;
        EXPECT_TRUE(gst_video_info_from_caps(&video, gst_sample_get_caps(sample)));
        GstVideoFrame frame;
        if (gst_video_frame_map(&frame, &video, gst_sample_get_buffer(sample), GST_MAP_READ)) {
            read.push_back(frame_stamp_read_luma(static_cast<const uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(&frame, 0)),
                                                 GST_VIDEO_FRAME_COMP_STRIDE(&frame, 0)));
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
    }
    return read;
}

// sync=false lets the appsink hand out frames as fast as they decode instead of at their
// timestamps.
const char* const kDecodeTail =
    " ! h264parse ! openh264dec ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false";

// Through the test pattern's encoder as the agent configures it (x264 at the
// start rate, zero latency, ultrafast) and a decoder, every frame reads back
// the exact value it was given, over a busy picture (the moving ball on
// noise-free bars would be easier; the snow pattern costs the most bits).
TEST(FrameStamp, SurvivesTheTestPatternEncoderAndADecoder) {
    std::string missing;
    if (!have_elements({"x264enc", "openh264dec", "h264parse", "videotestsrc"}, missing))
        GTEST_SKIP() << "no " << missing << " here (an arm64 sysroot lacks the x264 and openh264 plug-ins)";
    bool is_mpp = false;
    constexpr size_t kFrames = 48;
    for (const char* pattern : {"smpte", "snow"}) {
        // The identity element sits between the raw caps and the encoder, so the probe on its src
        // pad stamps each NV12 frame before it is encoded.
        const std::string description = std::string("videotestsrc num-buffers=") + std::to_string(kFrames) +
                                        " pattern=" + pattern +
                                        " ! video/x-raw,format=NV12,width=640,height=480,framerate=24/1 "
                                        "! identity name=stamp ! " +
                                        h264_encoder_stage(false, is_mpp) + kDecodeTail;
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
        ASSERT_EQ(error, nullptr) << error->message;
        size_t next = 0;
        GstElement* stamp = gst_bin_get_by_name(GST_BIN(pipeline), "stamp");
        GstPad* pad = gst_element_get_static_pad(stamp, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stamp_next_value, &next, nullptr);
        gst_object_unref(pad);
        gst_object_unref(stamp);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        const std::vector<std::optional<uint32_t>> read = read_decoded(sink, kFrames);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
        // Every frame must come out, readable, with exactly the value it was stamped with. The
        // snow pattern is the hardest case because it leaves the encoder the fewest bits for the
        // stamp.
        ASSERT_EQ(read.size(), kFrames) << pattern;
        for (size_t i = 0; i < read.size(); ++i) {
            ASSERT_TRUE(read[i].has_value()) << pattern << " frame " << i;
            EXPECT_EQ(*read[i], kValues[i % std::size(kValues)]) << pattern << " frame " << i;
        }
    }
}

// The agent's test pattern carries its capture time: the first access units
// of camera "test", decoded, read as wall-clock milliseconds between the
// start and the read.
TEST(FrameStamp, TestPatternCameraStampsItsCaptureTime) {
    std::string missing;
    if (!have_elements({"x264enc", "openh264dec", "h264parse", "appsrc"}, missing))
        GTEST_SKIP() << "no " << missing << " here (an arm64 sysroot lacks the x264 and openh264 plug-ins)";
    testsupport::LoggedBoardRoot board;
    ASSERT_EQ(board.open(), 0);
    // Cut to 32 bits because the stamp carries only the low 32 bits of the wall-clock
    // milliseconds.
    const auto started_ms = static_cast<uint32_t>(clock_get().wall_ms());
    std::string error;
    std::unique_ptr<CameraSource> source = CameraSource::start("test", error);
    ASSERT_NE(source, nullptr) << error;
    GError* parse_error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        (std::string("appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au") +
         kDecodeTail)
            .c_str(),
        &parse_error);
    ASSERT_EQ(parse_error, nullptr) << parse_error->message;
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    constexpr size_t kUnits = 6;
    size_t units = 0;
    const int64_t deadline = clock_get().monotonic_us() + 60000000;
    while (units < kUnits && clock_get().monotonic_us() < deadline) {
        h264_frame_t frame;
        if (source->pull(units == 0, frame, 500) != 1) continue;
        GstBuffer* buffer = gst_buffer_new_memdup(frame.data, frame.size);
        // Unit n gets a PTS of n/24 s, so unit 3 is at 125 ms, matching the 24 fps stream.
        GST_BUFFER_PTS(buffer) = units * GST_SECOND / 24;
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
        ++units;
    }
    // End-of-stream lets the decoder flush its last frames, so read_decoded ends instead of
    // waiting out its timeout.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    const std::vector<std::optional<uint32_t>> read = read_decoded(sink, kUnits);
    const auto read_ms = static_cast<uint32_t>(clock_get().wall_ms());
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    source.reset();
    ASSERT_EQ(read.size(), kUnits);
    for (size_t i = 0; i < read.size(); ++i) {
        ASSERT_TRUE(read[i].has_value()) << "frame " << i;
        // Unsigned subtraction keeps the range check right across a 32-bit wrap. With start
        // 0xFFFFFFF0, end 0x10 and stamp 0x5, 0x15 ≤ 0x20 passes.
        EXPECT_LE(static_cast<uint32_t>(*read[i] - started_ms), static_cast<uint32_t>(read_ms - started_ms))
            << "frame " << i << " stamped " << *read[i] << ", run from " << started_ms << " to " << read_ms;
    }
}

}  // namespace
#endif

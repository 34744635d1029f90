/*
 * Writes a 32-bit value into a luma plane's top-left corner as 44 black or white blocks and reads
 * it back, refusing unclear blocks, bad markers or a CRC mismatch. frame_stamp_frame fits a mapped
 * YUV frame to the luma writer and greys the chroma under the stamp. frame_stamp_probe stamps each
 * passing buffer with wall-clock milliseconds.
 */
#include "streaming/push/frame_stamp.h"

#include <cstddef>

#include "core/clock.h"

namespace {

constexpr uint8_t kWhite = 235, kBlack = 16, kNeutralChroma = 128;
constexpr int kBlackMax = 70, kWhiteMin = 181;
constexpr int kSamplePx = 16;  // the central square a reader averages
// Block indices where each field begins: data at 2..33, CRC at 34..41, end marker at 42 and 43.
constexpr int kDataFirst = 2, kCrcFirst = 34, kEndFirst = 42;

// Block i as a bit: markers, value, CRC.
bool block_bit(uint32_t value, uint8_t crc, int i) {
    // Only block 0 is white here, so the start marker reads white, black; data bits go most
    // significant first, block 2 holding bit 31.
    if (i < kDataFirst) return i == 0;                      // start: white, black
    if (i < kCrcFirst) return (value >> (31 - (i - kDataFirst))) & 1u;
    if (i < kEndFirst) return (crc >> (7 - (i - kCrcFirst))) & 1u;
    // Only block 43 is white, so the end marker reads black, white.
    return i == kEndFirst + 1;                              // end: black, white
}

// Blocks fill rows of 20 left to right: block 21 lands at x 32, y 32.
int block_x(int i) { return (i % kStampBlocksPerRow) * kStampBlockPx; }
int block_y(int i) { return (i / kStampBlocksPerRow) * kStampBlockPx; }

// pixel_step lets the same loop write every second byte of an interleaved chroma plane.
void fill(uint8_t* plane, int stride, int pixel_step, int x0, int y0, int w, int h, uint8_t v) {
    for (int y = y0; y < y0 + h; ++y) {
        uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
        for (int x = x0; x < x0 + w; ++x) row[x * pixel_step] = v;
    }
}

}  // namespace

uint8_t frame_stamp_crc8(uint32_t value) {
    uint8_t crc = 0;
    for (int byte = 3; byte >= 0; --byte) {
        crc ^= static_cast<uint8_t>(value >> (byte * 8));
        // Polynomial 0x07, shifted most significant bit first from an initial 0.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : crc << 1;
    }
    return crc;
}

bool frame_stamp_fits(int width, int height) { return width >= kStampWidthPx && height >= kStampHeightPx; }

void frame_stamp_write_luma(uint8_t* luma, int stride, uint32_t value) {
    const uint8_t crc = frame_stamp_crc8(value);
    for (int i = 0; i < kStampBlocks; ++i)
        fill(luma, stride, 1, block_x(i), block_y(i), kStampBlockPx, kStampBlockPx,
             block_bit(value, crc, i) ? kWhite : kBlack);
}

std::optional<uint32_t> frame_stamp_read_luma(const uint8_t* luma, int stride) {
    uint64_t bits = 0;  // block 0 in the highest of the 44 bits
    // With 32-pixel blocks and a 16-pixel sample, each sample square starts 8 pixels in from the
    // block's edges.
    constexpr int margin = (kStampBlockPx - kSamplePx) / 2;
    for (int i = 0; i < kStampBlocks; ++i) {
        int sum = 0;
        for (int y = block_y(i) + margin; y < block_y(i) + margin + kSamplePx; ++y) {
            const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
            for (int x = block_x(i) + margin; x < block_x(i) + margin + kSamplePx; ++x) sum += row[x];
        }
        const int mean = sum / (kSamplePx * kSamplePx);
        // A mean from 71 to 180 is neither colour, so the whole read fails instead of guessing a
        // bit.
        if (mean > kBlackMax && mean < kWhiteMin) return std::nullopt;
        bits = bits << 1 | (mean >= kWhiteMin ? 1u : 0u);
    }
    const auto field = [&](int first, int count) {
        // Takes `count` bits starting at block `first`: for the CRC (34, 8) the shift is 44 - 34 -
        // 8 = 2.
        return static_cast<uint32_t>((bits >> (kStampBlocks - first - count)) & ((uint64_t{1} << count) - 1));
    };
    if (field(0, kDataFirst) != 0b10 || field(kEndFirst, 2) != 0b01) return std::nullopt;
    const uint32_t value = field(kDataFirst, 32);
    if (field(kCrcFirst, 8) != frame_stamp_crc8(value)) return std::nullopt;
    return value;
}

bool frame_stamp_frame(GstVideoFrame* frame, uint32_t value) {
    const GstVideoInfo* info = &frame->info;
    if (!GST_VIDEO_INFO_IS_YUV(info) || !frame_stamp_fits(GST_VIDEO_INFO_WIDTH(info), GST_VIDEO_INFO_HEIGHT(info)))
        return false;
    // Packed formats (YUY2, ...) interleave luma: only planar luma is written.
    if (GST_VIDEO_FRAME_COMP_PSTRIDE(frame, 0) != 1) return false;
    frame_stamp_write_luma(static_cast<uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(frame, 0)),
                           GST_VIDEO_FRAME_COMP_STRIDE(frame, 0), value);
    for (int c = 1; c <= 2; ++c) {
        // Scales the 640x96 stamp to each chroma plane: NV12 at 1280x720 gives 640 * 640 / 1280 =
        // 320 samples and 360 * 96 / 720 = 48 rows, stepped by the pixel stride.
        const int w = GST_VIDEO_FRAME_COMP_WIDTH(frame, c) * kStampWidthPx / GST_VIDEO_FRAME_WIDTH(frame);
        const int h = GST_VIDEO_FRAME_COMP_HEIGHT(frame, c) * kStampHeightPx / GST_VIDEO_FRAME_HEIGHT(frame);
        fill(static_cast<uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(frame, c)), GST_VIDEO_FRAME_COMP_STRIDE(frame, c),
             GST_VIDEO_FRAME_COMP_PSTRIDE(frame, c), 0, 0, w, h, kNeutralChroma);
    }
    return true;
}

GstPadProbeReturn frame_stamp_probe(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    // Read first, so the stamp marks when the frame reached the pad rather than after caps lookup
    // and mapping.
    const auto now_ms = static_cast<uint32_t>(clock_get().wall_ms());
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) return GST_PAD_PROBE_OK;
    GstVideoInfo video;
    const bool known = gst_video_info_from_caps(&video, caps);
    gst_caps_unref(caps);
    if (!known) return GST_PAD_PROBE_OK;
    // Making the buffer writable may return a copy; storing it back in the probe info sends the
    // stamped buffer downstream.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    // When mapping fails the frame passes unstamped.
    if (gst_video_frame_map(&frame, &video, buffer, GST_MAP_WRITE)) {
        frame_stamp_frame(&frame, now_ms);
        gst_video_frame_unmap(&frame);
    }
    return GST_PAD_PROBE_OK;
}

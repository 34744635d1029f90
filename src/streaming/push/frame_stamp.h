// The capture time written into a raw video frame as a row of large black and
// white luma blocks, and read back from one. The test pattern carries it, so
// the delay from capture to display can be read off the picture by any viewer
// on the same clock (the bench page, a browser on the board itself) without
// anything beside the video: no RTP extension, no side channel.
//
// Layout: 44 blocks of 32x32 pixels, 20 a row from the top-left corner (so
// three rows, 640x96 pixels): a start marker (white, black), the 32 bits of
// the value (most significant first), a CRC-8 of them, an end marker (black,
// white). A block is white (luma 235) for 1, black (luma 16) for 0; its
// chroma is set to neutral so a viewer's RGB conversion stays gray. Blocks
// line up with the encoder's macroblocks and are far from each other in
// luma, so they survive H.264 at a low rate; a reader that sees a block in
// the middle band, a wrong marker or a wrong CRC reports a misread instead of
// a time.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <optional>

constexpr int kStampBlockPx = 32;
constexpr int kStampBlocksPerRow = 20;
constexpr int kStampBlocks = 2 + 32 + 8 + 2;
constexpr int kStampWidthPx = kStampBlockPx * kStampBlocksPerRow;
constexpr int kStampHeightPx = kStampBlockPx * ((kStampBlocks + kStampBlocksPerRow - 1) / kStampBlocksPerRow);

// CRC-8 (polynomial x^8 + x^2 + x + 1) of the value's four bytes, most
// significant first: catches every error of up to 8 adjacent bits.
uint8_t frame_stamp_crc8(uint32_t value);

// Whether a frame of this size holds the stamp.
bool frame_stamp_fits(int width, int height);

// Writes `value` into a luma plane of at least kStampWidthPx x kStampHeightPx.
void frame_stamp_write_luma(uint8_t* luma, int stride, uint32_t value);

// The value in a luma plane, or nothing when a block is unclear, a marker is
// wrong or the CRC does not match. Each block is judged by the mean of its
// central 16x16 pixels: black up to 70, white from 181 (video-range luma).
std::optional<uint32_t> frame_stamp_read_luma(const uint8_t* luma, int stride);

// Stamps a mapped raw frame of any planar or semi-planar YUV format (I420,
// NV12, ...): luma blocks, chroma under them neutral. False for a frame too
// small or not YUV.
bool frame_stamp_frame(GstVideoFrame* frame, uint32_t value);

// A pad probe (GST_PAD_PROBE_TYPE_BUFFER) that stamps each raw frame passing
// with the low 32 bits of the wall clock in milliseconds, taken as the frame
// passes. Frames whose caps are not stampable pass unchanged.
GstPadProbeReturn frame_stamp_probe(GstPad* pad, GstPadProbeInfo* info, gpointer unused);

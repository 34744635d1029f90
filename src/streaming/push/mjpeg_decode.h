// Decoding the camera's 720p MJPEG frames into the encoder's NV12. libjpeg's
// raw (planar) output writes the Y, Cb and Cr rows straight into the I420
// planes with the fast integer IDCT and no upsampling, so a frame costs
// little more than the entropy decode; 4:2:2 chroma is averaged row pair by
// row pair down to 4:2:0. Only 1280x720 three-component frames with Y 2x2 or
// 2x1 and Cb, Cr 1x1 are taken; anything else is refused with a warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int kMjpegWidth = 1280;
constexpr int kMjpegHeight = 720;
constexpr size_t kMjpegLumaBytes = size_t{kMjpegWidth} * kMjpegHeight;        // 921600
constexpr size_t kMjpegChromaBytes = kMjpegLumaBytes / 4;                       // 230400 per plane
constexpr size_t kMjpegFrameBytes = kMjpegLumaBytes + 2 * kMjpegChromaBytes;    // 1382400
constexpr size_t kMjpegChromaRowBytes = kMjpegWidth / 2;                        // 640
constexpr size_t kMjpegChromaRowsBytes = 8 * kMjpegChromaRowBytes;              // eight full-height rows

// The decoder's frame buffers, allocated once and reused for every frame.
// The decode thread uses only their chroma planes: its Y plane goes straight
// into the NV12 buffer handed to the encoder.
struct mjpeg_frame_buffers_t {
    std::vector<uint8_t> i420 = std::vector<uint8_t>(kMjpegFrameBytes);  // Y, U at 921600, V at 1152000
    std::vector<uint8_t> cb_rows = std::vector<uint8_t>(kMjpegChromaRowsBytes);  // 4:2:2 input only
    std::vector<uint8_t> cr_rows = std::vector<uint8_t>(kMjpegChromaRowsBytes);
};

// Decodes one JPEG into buffers.i420; true on success with the time it took
// (monotonic µs). A fatal libjpeg error, a truncated frame, a size other than
// 1280x720x3 or another sampling logs its warning and gives false; the
// buffers are then unspecified.
bool decode_mjpeg_to_i420(mjpeg_frame_buffers_t& buffers, const uint8_t* jpeg, size_t size, uint32_t& decode_us);
// The same decode with the Y plane written to `luma` (kMjpegLumaBytes)
// instead of buffers.i420: U and V still land in buffers.i420's chroma
// planes. The decode thread passes the Y plane of its NV12 buffer, so Y is
// never copied.
bool decode_mjpeg_into(mjpeg_frame_buffers_t& buffers, const uint8_t* jpeg, size_t size, uint8_t* luma,
                       uint32_t& decode_us);

// I420 -> NV12 for a width x height frame (both even): the Y plane copied,
// U and V interleaved row by row.
void i420_to_nv12(const uint8_t* i420, uint8_t* nv12, int width, int height);
// NV12's interleaved chroma plane from I420's U and V planes of a width x
// height frame.
void interleave_chroma(const uint8_t* u, const uint8_t* v, uint8_t* uv, int width, int height);

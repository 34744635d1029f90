// Test JPEGs made with libjpeg-turbo's TurboJPEG API from a fixed pattern,
// and its own decode of them to planar YUV as the reference for ours.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace mjpegtest {

// A width x height JPEG at the given TurboJPEG sampling (TJSAMP_420, _422,
// _444, _440, _GRAY), quality 85. The pattern changes colour from row to row
// and column to column, so chroma rows differ and a swapped plane, a shifted
// row or a wrong 4:2:2 average shows.
std::vector<uint8_t> make_jpeg(int width, int height, int sampling);

// libjpeg-turbo's decode of `jpeg` to planar YUV at the JPEG's own sampling
// (Y, then U, then V, rows unpadded), with the same fast integer IDCT as ours.
std::vector<uint8_t> reference_yuv(const std::vector<uint8_t>& jpeg);

}  // namespace mjpegtest

// The MJPEG decoder on whatever bytes a camera's USB transfer delivers: no
// crash, no read outside the frame, no longjmp that skips a clean-up (ASan
// and UBSan watch), and a frame it accepts is decoded completely: the same
// bytes decoded over a differently filled buffer give the same planes, and
// the decode thread's way (Y straight into the NV12 frame, chroma
// interleaved after it) gives the same NV12 as the I420 decode converted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streaming/push/mjpeg_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static mjpeg_frame_buffers_t buffers;
    static std::vector<uint8_t> first(kMjpegFrameBytes), nv12(kMjpegFrameBytes), direct(kMjpegFrameBytes);
    uint32_t decode_us = 0;
    std::fill(buffers.i420.begin(), buffers.i420.end(), 0x00);
    if (!decode_mjpeg_to_i420(buffers, data, size, decode_us)) return 0;
    if (size < 2 || data[0] != 0xff || data[1] != 0xd8) std::abort();  // only a JPEG (SOI first) decodes
    first = buffers.i420;
    std::fill(buffers.i420.begin(), buffers.i420.end(), 0xa5);
    if (!decode_mjpeg_to_i420(buffers, data, size, decode_us) || buffers.i420 != first) std::abort();
    i420_to_nv12(buffers.i420.data(), nv12.data(), kMjpegWidth, kMjpegHeight);
    std::fill(direct.begin(), direct.end(), 0x5a);
    if (!decode_mjpeg_into(buffers, data, size, direct.data(), decode_us)) std::abort();
    const uint8_t* u = buffers.i420.data() + kMjpegLumaBytes;
    interleave_chroma(u, u + kMjpegChromaBytes, direct.data() + kMjpegLumaBytes, kMjpegWidth, kMjpegHeight);
    if (direct != nv12) std::abort();
    return 0;
}

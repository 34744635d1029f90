/*
 * Makes test JPEGs from a fixed RGB pattern with TurboJPEG and decodes them back to planar YUV as
 * the reference. Each function holds its TurboJPEG handle in a TjHandle, so the handle is
 * destroyed on every return. A failure gives an empty vector and a gtest failure.
 */
#include "mjpeg_test_jpeg.h"

#include <gtest/gtest.h>

#include <memory>

namespace mjpegtest {

namespace {

struct TjDestroy {
    void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

}  // namespace

std::vector<uint8_t> make_jpeg(int width, int height, int sampling) {
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            // Each channel wraps modulo 256: at x=300, y=10, red is 100 + 50 = 150.
            p[0] = uint8_t(x / 3 + y * 5);
            p[1] = uint8_t((x * y) / 97 + y * 3);
            p[2] = uint8_t(255 - x / 5 + (y % 7) * 20);
        }
    }
    TjHandle tj(tjInitCompress());
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Pitch 0 means the RGB rows are packed at width * 3 bytes.
    const int rc = tjCompress2(tj.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &size, sampling, 85, 0);
    std::vector<uint8_t> jpeg;
    if (rc == 0) jpeg.assign(out, out + size);
    tjFree(out);
    EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj.get());
    return jpeg;
}

std::vector<uint8_t> reference_yuv(const std::vector<uint8_t>& jpeg) {
    TjHandle tj(tjInitDecompress());
    int width = 0, height = 0, sampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &width, &height, &sampling, &colorspace) != 0) {
        ADD_FAILURE() << tjGetErrorStr2(tj.get());
        return {};
    }
    // Row padding of 1 keeps the rows unpadded, which is the layout the tests index by plane
    // sizes.
    std::vector<uint8_t> yuv(tjBufSizeYUV2(width, 1, height, sampling));
    if (tjDecompressToYUV2(tj.get(), jpeg.data(), jpeg.size(), yuv.data(), width, 1, height, TJFLAG_FASTDCT) != 0) {
        ADD_FAILURE() << tjGetErrorStr2(tj.get());
        return {};
    }
    return yuv;
}

}  // namespace mjpegtest

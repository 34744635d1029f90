#include "streaming/push/mjpeg_decode.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>

#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"

namespace {

constexpr int kLastLumaRow = kMjpegHeight - 1;
constexpr int kLastChromaRow = kMjpegHeight / 2 - 1;
constexpr int kMaxRowsPerRead = 2 * DCTSIZE;  // 4:2:0 reads 16 luma rows at a time

enum class decode_result { ok, failed, bad_size, bad_sampling };

// libjpeg's error manager with where to jump back to and its last message.
// The manager comes first: libjpeg hands its callbacks a pointer to it.
struct jpeg_fail_t {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// What the refusal warnings name.
struct jpeg_shape_t {
    unsigned width = 0, height = 0;
    int components = 0;
    int h[3] = {0, 0, 0}, v[3] = {0, 0, 0};
};

[[noreturn]] void on_fatal(j_common_ptr cinfo) {
    auto* fail = reinterpret_cast<jpeg_fail_t*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, fail->message);
    std::longjmp(fail->jump, 1);
}

// A truncated frame (a USB transfer cut short) is only a warning to libjpeg,
// which pads the rest of the picture with grey; a half-grey frame is worse
// than a dropped one, so that warning ends the decode. The other corrupt-data
// warnings (extraneous bytes before a marker, common with cheap cameras)
// leave the picture whole and are ignored, as are trace messages.
void on_message(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_fatal(cinfo);
}

bool sampling_supported(const jpeg_decompress_struct& cinfo) {
    const jpeg_component_info* c = cinfo.comp_info;
    const bool luma = c[0].h_samp_factor == 2 && (c[0].v_samp_factor == 2 || c[0].v_samp_factor == 1);
    return luma && c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 &&
           c[2].v_samp_factor == 1;
}

// (a + b + 1) / 2 for each of eight bytes at once: a | b exceeds the
// rounded-up average by exactly (a ^ b) >> 1 in every byte, so no byte borrows
// from its neighbour. The board's compiler does not vectorise the byte loop.
uint64_t average_up_8(uint64_t a, uint64_t b) {
    return (a | b) - (((a ^ b) >> 1) & 0x7f7f7f7f7f7f7f7full);
}

// One 4:2:2 strip of eight full-height chroma rows, averaged row pair by row
// pair ((a + b + 1) / 2, rounding up) into the 4:2:0 plane from `first_row`.
void average_chroma_rows(const uint8_t* rows, uint8_t* plane, int first_row) {
    static_assert(kMjpegChromaRowBytes % 8 == 0, "rows are whole words");
    for (int pair = 0; pair < DCTSIZE / 2 && first_row + pair <= kLastChromaRow; ++pair) {
        const uint8_t* a = rows + size_t(2 * pair) * kMjpegChromaRowBytes;
        const uint8_t* b = a + kMjpegChromaRowBytes;
        uint8_t* out = plane + size_t(first_row + pair) * kMjpegChromaRowBytes;
        for (size_t x = 0; x < kMjpegChromaRowBytes; x += 8) {
            uint64_t wa, wb;
            std::memcpy(&wa, a + x, 8);
            std::memcpy(&wb, b + x, 8);
            const uint64_t avg = average_up_8(wa, wb);
            std::memcpy(out + x, &avg, 8);
        }
    }
}

// Four bytes spread to the even bytes of a word (little-endian: byte i to 2i).
uint64_t spread_4(uint32_t v) {
    uint64_t x = v;
    x = (x | (x << 16)) & 0x0000ffff0000ffffull;
    return (x | (x << 8)) & 0x00ff00ff00ff00ffull;
}

// Everything between setjmp and the last libjpeg call stays in this one
// function, and nothing in it has a destructor: a longjmp out of libjpeg
// lands here and so skips no C++ clean-up. Plain pointers in, a status out.
decode_result decode_planes(const uint8_t* jpeg, size_t size, uint8_t* luma, uint8_t* u_plane, uint8_t* v_plane,
                            uint8_t* cb_rows, uint8_t* cr_rows, jpeg_shape_t* shape, jpeg_fail_t* fail) {
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&fail->mgr);
    fail->mgr.error_exit = on_fatal;
    fail->mgr.emit_message = on_message;
    fail->message[0] = '\0';
    if (setjmp(fail->jump) != 0) {
        jpeg_destroy_decompress(&cinfo);  // safe at any stage, also before create finished
        return decode_result::failed;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);  // without an image libjpeg takes the fatal exit
    shape->width = cinfo.image_width;
    shape->height = cinfo.image_height;
    shape->components = cinfo.num_components;
    if (cinfo.image_width != kMjpegWidth || cinfo.image_height != kMjpegHeight || cinfo.num_components != 3) {
        jpeg_destroy_decompress(&cinfo);
        return decode_result::bad_size;
    }
    for (int c = 0; c < 3; ++c) {
        shape->h[c] = cinfo.comp_info[c].h_samp_factor;
        shape->v[c] = cinfo.comp_info[c].v_samp_factor;
    }
    if (!sampling_supported(cinfo)) {
        jpeg_destroy_decompress(&cinfo);
        return decode_result::bad_sampling;
    }
    cinfo.out_color_space = JCS_YCbCr;
    cinfo.raw_data_out = TRUE;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);

    const bool full_height_chroma = cinfo.max_v_samp_factor == 1;  // 4:2:2
    const int rows_per_read = DCTSIZE * cinfo.max_v_samp_factor;
    JSAMPROW y_rows[kMaxRowsPerRead], cb[DCTSIZE], cr[DCTSIZE];
    JSAMPARRAY planes[3] = {y_rows, cb, cr};
    while (cinfo.output_scanline < cinfo.output_height) {
        const int row = static_cast<int>(cinfo.output_scanline);
        const int chroma_row = row / 2;
        for (int i = 0; i < rows_per_read; ++i) y_rows[i] = luma + size_t(std::min(row + i, kLastLumaRow)) * kMjpegWidth;
        for (int i = 0; i < DCTSIZE; ++i) {
            if (full_height_chroma) {
                cb[i] = cb_rows + size_t(i) * kMjpegChromaRowBytes;
                cr[i] = cr_rows + size_t(i) * kMjpegChromaRowBytes;
            } else {
                const size_t at = size_t(std::min(chroma_row + i, kLastChromaRow)) * kMjpegChromaRowBytes;
                cb[i] = u_plane + at;
                cr[i] = v_plane + at;
            }
        }
        // A memory source never suspends; were a read to come back empty,
        // rows would be left from the last frame, so the frame is refused.
        if (jpeg_read_raw_data(&cinfo, planes, static_cast<JDIMENSION>(rows_per_read)) == 0) {
            jpeg_destroy_decompress(&cinfo);
            return decode_result::failed;
        }
        if (full_height_chroma) {
            average_chroma_rows(cb_rows, u_plane, chroma_row);
            average_chroma_rows(cr_rows, v_plane, chroma_row);
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return decode_result::ok;
}

}  // namespace

bool decode_mjpeg_into(mjpeg_frame_buffers_t& buffers, const uint8_t* jpeg, size_t size, uint8_t* luma,
                       uint32_t& decode_us) {
    const int64_t start_us = clock_get().monotonic_us();
    if (buffers.i420.size() != kMjpegFrameBytes || buffers.cb_rows.size() != kMjpegChromaRowsBytes ||
        buffers.cr_rows.size() != kMjpegChromaRowsBytes)
        return false;
    jpeg_fail_t fail;
    jpeg_shape_t shape;
    uint8_t* u_plane = buffers.i420.data() + kMjpegLumaBytes;
    const decode_result result = decode_planes(jpeg, size, luma, u_plane, u_plane + kMjpegChromaBytes,
                                               buffers.cb_rows.data(), buffers.cr_rows.data(), &shape, &fail);
    switch (result) {
        case decode_result::ok:
            decode_us = static_cast<uint32_t>(std::max<int64_t>(0, clock_get().monotonic_us() - start_us));
            return true;
        case decode_result::failed:
            LOG_LIMITED(warn, "mpp_h264_source: libjpeg-turbo decode failed: %s",
                        fail.message[0] != '\0' ? fail.message : "unknown");
            break;
        case decode_result::bad_size:
            LOG_LIMITED(warn, "mpp_h264_source: unsupported MJPEG %ux%u components=%d", shape.width, shape.height,
                        shape.components);
            break;
        case decode_result::bad_sampling:
            LOG_LIMITED(warn, "mpp_h264_source: unsupported MJPEG subsampling Y=%dx%d Cb=%dx%d Cr=%dx%d", shape.h[0],
                        shape.v[0], shape.h[1], shape.v[1], shape.h[2], shape.v[2]);
            break;
    }
    return false;
}

bool decode_mjpeg_to_i420(mjpeg_frame_buffers_t& buffers, const uint8_t* jpeg, size_t size, uint32_t& decode_us) {
    return decode_mjpeg_into(buffers, jpeg, size, buffers.i420.data(), decode_us);
}

void i420_to_nv12(const uint8_t* i420, uint8_t* nv12, int width, int height) {
    const size_t luma = size_t(width) * height;
    std::memcpy(nv12, i420, luma);
    interleave_chroma(i420 + luma, i420 + luma + luma / 4, nv12 + luma, width, height);
}

void interleave_chroma(const uint8_t* u, const uint8_t* v, uint8_t* uv, int width, int height) {
    const size_t chroma_width = size_t(width) / 2;
    for (int row = 0; row < height / 2; ++row) {
        size_t x = 0;
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            for (; x + 4 <= chroma_width; x += 4) {
                uint32_t u4, v4;
                std::memcpy(&u4, u + x, 4);
                std::memcpy(&v4, v + x, 4);
                const uint64_t pairs = spread_4(u4) | (spread_4(v4) << 8);
                std::memcpy(uv + 2 * x, &pairs, 8);
            }
        }
        for (; x < chroma_width; ++x) {
            uv[2 * x] = u[x];
            uv[2 * x + 1] = v[x];
        }
        u += chroma_width;
        v += chroma_width;
        uv += 2 * chroma_width;
    }
}

// Per-frame cost of the MJPEG path's decode at 1280x720: our libjpeg raw
// decode to I420 plus the I420 -> NV12 conversion, against libjpeg-turbo's
// own decode to planar YUV alone (tjDecompressToYUV2, default and fast
// IDCT), frame by frame in the same run. Frames are made by GStreamer's
// jpegenc (quality 85) from test patterns from flat to noise.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/clock.h"
#include "savings.h"
#include "streaming/push/mjpeg_decode.h"

namespace {

struct Case {
    const char* pattern;  // videotestsrc pattern
    const char* format;   // I420 gives 4:2:0 JPEGs, Y42B 4:2:2
};
// The first entry that yields a JPEG also becomes the camera-like frame passed to print_savings,
// so the order of this list matters.
const Case kCases[] = {
    {"smpte", "I420"}, {"ball", "I420"}, {"zone-plate", "I420"}, {"snow", "I420"}, {"smpte", "Y42B"}, {"snow", "Y42B"},
};

// Builds a one-frame videotestsrc → jpegenc pipeline and pulls its single sample. A parse error
// ends the process. If no sample arrives within 10 seconds, the vector comes back empty and main
// skips that case.
std::vector<uint8_t> make_jpeg(const Case& c) {
    const std::string description = std::string("videotestsrc num-buffers=1 pattern=") + c.pattern +
                                    " ! video/x-raw,format=" + c.format +
                                    ",width=1280,height=720 ! jpegenc quality=85 ! appsink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        std::fprintf(stderr, "mjpeg_decode: %s\n", error->message);
        std::exit(1);
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<uint8_t> jpeg;
    if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        jpeg.resize(gst_buffer_get_size(buffer));
        gst_buffer_extract(buffer, 0, jpeg.data(), jpeg.size());
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return jpeg;
}

// Takes its argument by value, so sorting leaves the caller's samples in order. For an even count
// it picks the upper middle: 300 samples give index 150. The vector must not be empty; main calls
// it only after a full run of at least 10 frames.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The vector must not be empty, or this divides by zero.
double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / v.size();
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    // Frame count is clamped to at least 10. An argument of "5" and a non-numeric one (atoi gives
    // 0) both become 10; without an argument it is 300.
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    std::printf("mjpeg_decode: 1280x720, %d frames per case, interleaved; ms per frame (median / mean)\n", frames);
    std::printf("%-16s %8s  %-19s %-19s %-19s %8s %8s\n", "case", "JPEG KB", "ours decode+NV12", "tj YUV default",
                "tj YUV fastdct", "ratio", "ours fps");
    mjpeg_frame_buffers_t buffers;
    std::vector<uint8_t> nv12(kMjpegFrameBytes);
    tjhandle tj = tjInitDecompress();
    bool all_ok = true, any = false;
    std::vector<uint8_t> camera_like;  // the first case: bars at about a camera's frame size
    for (const Case& c : kCases) {
        const std::vector<uint8_t> jpeg = make_jpeg(c);
        if (jpeg.empty()) continue;
        if (camera_like.empty()) camera_like = jpeg;
        // The buffer is sized for 4:2:2, which needs more room than 4:2:0 at the same size, so it
        // fits either subsampling.
        std::vector<uint8_t> yuv(tjBufSizeYUV2(kMjpegWidth, 1, kMjpegHeight, TJSAMP_422));
        std::vector<double> ours, ref, ref_fast;
        bool failed = false;
        // The three decodes of one frame run back to back and share timestamps: t1 ends our sample
        // and starts the default-IDCT one, and t0 is reused as the start of the fast-IDCT one. The
        // loop stops at the first failure.
        for (int i = 0; i < frames && !failed; ++i) {
            int64_t t0 = clock_get().monotonic_us();
            uint32_t decode_us = 0;
            failed = !decode_mjpeg_to_i420(buffers, jpeg.data(), jpeg.size(), decode_us);
            i420_to_nv12(buffers.i420.data(), nv12.data(), kMjpegWidth, kMjpegHeight);
            int64_t t1 = clock_get().monotonic_us();
            ours.push_back((t1 - t0) / 1000.0);
            failed |= tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), yuv.data(), kMjpegWidth, 1, kMjpegHeight, 0) != 0;
            t0 = clock_get().monotonic_us();
            ref.push_back((t0 - t1) / 1000.0);
            failed |= tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), yuv.data(), kMjpegWidth, 1, kMjpegHeight,
                                         TJFLAG_FASTDCT) != 0;
            ref_fast.push_back((clock_get().monotonic_us() - t0) / 1000.0);
        }
        const std::string name = std::string(c.pattern) + (std::string(c.format) == "I420" ? " 4:2:0" : " 4:2:2");
        if (failed) {
            std::printf("%-16s decode failed\n", name.c_str());
            all_ok = false;
            continue;
        }
        any = true;
        // This is a ratio of medians. Medians of 6.0 ms against 5.0 ms give 1.20, which still
        // meets the goal; 6.1 ms gives 1.22, which misses it.
        const double ratio = median(ours) / median(ref);
        all_ok &= ratio <= 1.2;
        std::printf("%-16s %8.1f  %7.2f / %7.2f   %7.2f / %7.2f   %7.2f / %7.2f   %8.2f %8.0f\n", name.c_str(),
                    jpeg.size() / 1024.0, median(ours), mean(ours), median(ref), mean(ref), median(ref_fast),
                    mean(ref_fast), ratio, 1000.0 / mean(ours));
    }
    tjDestroy(tj);
    // "ok" requires that at least one case ran and that every generated case decoded within the
    // ratio; a failed case also clears all_ok.
    std::printf("goal: ours <= 1.2 x libjpeg-turbo's decode to YUV (default IDCT), median per frame: %s\n",
                all_ok && any ? "ok" : "over");
    // The exit status depends on whether any case ran and whether the savings comparisons ran, not
    // on whether the 1.2 goal was met.
    const bool savings_ok = !camera_like.empty() && print_savings(camera_like, frames);
    return any && savings_ok ? 0 : 1;
}

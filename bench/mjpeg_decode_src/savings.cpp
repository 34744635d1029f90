// Three comparisons, each "before" against "now" in the same run:
// - a 30 fps MJPEG camera: CPU per output frame when every JPEG is decoded
//   and videorate drops 6 of 30 afterwards, against dropping them first;
// - the NV12 frame: a new buffer per frame plus the I420 -> NV12 copy,
//   against a pooled buffer the decoder writes into (time and page faults);
// - a 30 fps YUYV camera: videoconvert then videorate against videorate
//   then videoconvert (CPU of the whole pipeline per output frame).
#include "savings.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <string>

#include "core/clock.h"
#include "streaming/push/mjpeg_decode.h"
#include "streaming/push/mjpeg_frame_pool.h"
#include "streaming/push/mjpeg_rate_gate.h"
#include "streaming/rtc/gst_mapped_buffer.h"

namespace {

constexpr uint64_t kCameraNs = 1000000000ull / 30;

struct usage_t {
    double cpu_ms = 0;
    long minor_faults = 0;
};

usage_t usage_now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    const double ms = (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
    return {ms, r.ru_minflt};
}

usage_t since(const usage_t& start) {
    const usage_t now = usage_now();
    return {now.cpu_ms - start.cpu_ms, now.minor_faults - start.minor_faults};
}

// The frame as it was made before: a fresh buffer, the decode into the I420
// scratch frame, then Y copied and chroma interleaved into the buffer.
GstBufferPtr frame_allocated(mjpeg_frame_buffers_t& buffers, const std::vector<uint8_t>& jpeg) {
    uint32_t decode_us = 0;
    if (!decode_mjpeg_to_i420(buffers, jpeg.data(), jpeg.size(), decode_us)) return nullptr;
    GstBufferPtr frame(gst_buffer_new_allocate(nullptr, kMjpegFrameBytes, nullptr));
    {
        MappedBuffer out(frame.get(), GST_MAP_WRITE);
        if (!out.ok()) return nullptr;
        i420_to_nv12(buffers.i420.data(), out.data(), kMjpegWidth, kMjpegHeight);
    }
    return frame;
}

// The frame as it is made now: a pooled buffer, Y decoded straight into it.
GstBufferPtr frame_pooled(mjpeg_frame_buffers_t& buffers, Nv12FramePool& pool, const std::vector<uint8_t>& jpeg) {
    GstBufferPtr frame = pool.acquire();
    {
        MappedBuffer out(frame.get(), GST_MAP_WRITE);
        uint32_t decode_us = 0;
        if (!out.ok() || !decode_mjpeg_into(buffers, jpeg.data(), jpeg.size(), out.data(), decode_us)) return nullptr;
        const uint8_t* u = buffers.i420.data() + kMjpegLumaBytes;
        interleave_chroma(u, u + kMjpegChromaBytes, out.data() + kMjpegLumaBytes, kMjpegWidth, kMjpegHeight);
    }
    return frame;
}

// The last frames pushed, still held downstream (the appsrc's queue, the
// encoder) while the next ones are made.
struct in_flight_t {
    GstBufferPtr frames[2];
    unsigned next = 0;
    bool hold(GstBufferPtr frame) {
        const bool ok = frame != nullptr;
        frames[next++ % 2] = std::move(frame);
        return ok;
    }
};

void print_row(const char* what, double before, double now, const char* unit) {
    std::printf("%-34s %10.3f %10.3f %-12s %6.2f\n", what, before, now, unit, now > 0 ? before / now : 0.0);
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Interleaved frame by frame, so both see the same machine load; with two
// frames in flight, as between the appsrc and the encoder.
bool compare_pool(const std::vector<uint8_t>& jpeg, int frames) {
    mjpeg_frame_buffers_t buffers;
    Nv12FramePool pool;
    in_flight_t before_held, now_held;
    std::vector<double> before_ms, now_ms;
    long before_faults = 0, now_faults = 0;
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i)  // warm both
        ok = before_held.hold(frame_allocated(buffers, jpeg)) && now_held.hold(frame_pooled(buffers, pool, jpeg));
    for (int i = 0; i < frames && ok; ++i) {
        usage_t start = usage_now();
        int64_t t0 = clock_get().monotonic_us();
        ok = before_held.hold(frame_allocated(buffers, jpeg));
        int64_t t1 = clock_get().monotonic_us();
        before_faults += since(start).minor_faults;
        before_ms.push_back((t1 - t0) / 1000.0);
        start = usage_now();
        ok = ok && now_held.hold(frame_pooled(buffers, pool, jpeg));
        t0 = clock_get().monotonic_us();
        now_faults += since(start).minor_faults;
        now_ms.push_back((t0 - t1) / 1000.0);
    }
    if (!ok) return false;
    print_row("NV12 frame: median time", median_of(before_ms), median_of(now_ms), "ms/frame");
    std::printf("%-34s %10.1f %10.1f %-12s\n", "NV12 frame: minor page faults", double(before_faults) / frames,
                double(now_faults) / frames, "per frame");
    return true;
}

// A 30 fps camera's frames; before: all decoded (videorate drops after),
// now: the gate's choice decoded. CPU per frame the encoder gets (24 of 30).
bool compare_gate(const std::vector<uint8_t>& jpeg, int frames) {
    mjpeg_frame_buffers_t buffers;
    Nv12FramePool pool;
    MjpegRateGate gate(24);
    int out = 0;
    bool ok = true;
    usage_t start = usage_now();
    for (int i = 0; i < frames && ok; ++i) ok = frame_pooled(buffers, pool, jpeg) != nullptr;
    const usage_t before = since(start);
    start = usage_now();
    for (int i = 0; i < frames && ok; ++i) {
        const uint64_t pts = uint64_t(i) * kCameraNs;
        if (!gate.wanted(pts)) continue;
        ok = frame_pooled(buffers, pool, jpeg) != nullptr;
        gate.taken(pts);
        ++out;
    }
    const usage_t now = since(start);
    if (!ok || out == 0) return false;
    print_row("30 fps MJPEG: CPU per output frame", before.cpu_ms / out, now.cpu_ms / out, "ms/frame");
    return true;
}

// CPU of a pipeline that feeds `frames` 30 fps YUYV frames (one frame's
// memory shared by all) through `stage` into a fakesink, per output frame.
double yuyv_cpu_per_frame(const std::string& stage, int frames, unsigned& out_frames) {
    const std::string description =
        "appsrc name=in format=time caps=video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1" + stage +
        " ! video/x-raw,format=NV12,framerate=24/1 ! fakesink name=out sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        std::fprintf(stderr, "mjpeg_decode: %s\n", error->message);
        g_clear_error(&error);
        return -1;
    }
    GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    g_object_set(in, "block", TRUE, "max-buffers", guint64{4}, nullptr);
    GstBuffer* yuyv = gst_buffer_new_allocate(nullptr, size_t{1280} * 720 * 2, nullptr);
    gst_buffer_memset(yuyv, 0, 0x80, size_t{1280} * 720 * 2);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const usage_t start = usage_now();
    for (int i = 0; i < frames; ++i) {
        GstBuffer* b = gst_buffer_copy(yuyv);  // shares the memory
        GST_BUFFER_PTS(b) = uint64_t(i) * kCameraNs;
        GST_BUFFER_DURATION(b) = kCameraNs;
        gst_app_src_push_buffer(GST_APP_SRC(in), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* done =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const usage_t used = since(start);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    guint64 rendered = 0;
    GstStructure* stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    if (stats != nullptr) {
        gst_structure_get_uint64(stats, "rendered", &rendered);
        gst_structure_free(stats);
    }
    out_frames = static_cast<unsigned>(rendered);
    const bool ok = done != nullptr && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS && rendered > 0;
    if (done != nullptr) gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(in);
    gst_object_unref(pipeline);
    gst_buffer_unref(yuyv);
    return ok ? used.cpu_ms / rendered : -1;
}

bool compare_yuyv(int frames) {
    unsigned before_out = 0, now_out = 0;
    const double before = yuyv_cpu_per_frame(
        " ! videoconvert name=conv ! videorate name=vrate max-rate=24 drop-only=true", frames, before_out);
    const double now = yuyv_cpu_per_frame(
        " ! videorate name=vrate max-rate=24 drop-only=true ! videoconvert name=conv", frames, now_out);
    if (before < 0 || now < 0) return false;
    print_row("30 fps YUYV: CPU per output frame", before, now, "ms/frame");
    std::printf("%-34s %10u %10u %-12s\n", "30 fps YUYV: output frames", before_out, now_out, "frames");
    return true;
}

}  // namespace

bool print_savings(const std::vector<uint8_t>& jpeg, int frames) {
    std::printf("\nsavings, %d camera frames each (one 4:2:0 JPEG of %.1f KB):\n", frames, jpeg.size() / 1024.0);
    std::printf("%-34s %10s %10s %-12s %6s\n", "", "before", "now", "", "ratio");
    bool ok = compare_gate(jpeg, frames);
    ok &= compare_pool(jpeg, frames);
    ok &= compare_yuyv(frames);
    return ok;
}

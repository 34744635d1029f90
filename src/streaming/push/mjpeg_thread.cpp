#include "streaming/push/mjpeg_thread.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <memory>

#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "streaming/rtc/gst_mapped_buffer.h"

namespace {

constexpr int64_t kIdleSleepUs = 10000;
constexpr GstClockTime kPullTimeout = 200 * GST_MSECOND;

// The meta's caps name the clock its timestamp is on: ours, the capture PTS.
GstCaps* frame_key_caps() {
    static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-va-mjpeg-capture");  // lives for the process
    return caps;
}

uint32_t us_since(int64_t start_us) {
    const int64_t d = clock_get().monotonic_us() - start_us;
    return d > 0 ? static_cast<uint32_t>(std::min<int64_t>(d, UINT32_MAX)) : 0;
}

// Decodes one JPEG sample and pushes its NV12 frame; a frame that cannot be
// decoded or copied is dropped (its warning is logged where it failed).
void decode_and_push(mjpeg_path_t& path, GstBuffer* jpeg, uint64_t pts_ns, SlowDecodeReport& slow) {
    const int64_t capture_us = clock_get().monotonic_us();
    uint32_t decode_us = 0;
    {
        MappedBuffer in(jpeg, GST_MAP_READ);
        if (!in.ok() || !decode_mjpeg_to_i420(path.buffers, in.data(), in.size(), decode_us)) return;
    }
    slow.note(decode_us);
    GstBufferPtr frame(gst_buffer_new_allocate(nullptr, kMjpegFrameBytes, nullptr));
    if (!frame) return;
    const int64_t convert_start_us = clock_get().monotonic_us();
    {
        MappedBuffer out(frame.get(), GST_MAP_WRITE);
        if (!out.ok()) return;
        i420_to_nv12(path.buffers.i420.data(), out.data(), kMjpegWidth, kMjpegHeight);
    }
    const uint32_t convert_us = us_since(convert_start_us);
    GST_BUFFER_PTS(frame.get()) = pts_ns;
    GST_BUFFER_DTS(frame.get()) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(frame.get()) = kMjpegFrameNs;
    mjpeg_set_frame_key(frame.get(), pts_ns);
    path.timing.frame_pushed(pts_ns, capture_us, clock_get().monotonic_us(), decode_us, convert_us);
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(path.raw_src), frame.release());
    if (flow != GST_FLOW_OK && !path.decode_stop.load())
        LOG_LIMITED(warn, "mpp_h264_source: appsrc push failed flow=%d", static_cast<int>(flow));
}

}  // namespace

uint64_t mjpeg_frame_key(GstBuffer* buffer) {
    if (buffer == nullptr) return kMjpegNoKey;
    if (GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, frame_key_caps()))
        return meta->timestamp;
    return GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : kMjpegNoKey;
}

void mjpeg_set_frame_key(GstBuffer* buffer, uint64_t key) {
    gst_buffer_add_reference_timestamp_meta(buffer, frame_key_caps(), key, GST_CLOCK_TIME_NONE);
}

void mjpeg_decode_thread(mjpeg_path_t& path) {
    SlowDecodeReport slow;
    uint64_t synthetic_pts_ns = 0;
    while (!path.decode_stop.load()) {
        if (path.jpeg_sink == nullptr || path.raw_src == nullptr) {
            clock_get().sleep_us(kIdleSleepUs);
            continue;
        }
        GstSamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(path.jpeg_sink), kPullTimeout));
        if (!sample) {
            // A stopped or ended capture pipeline answers at once: wait a
            // little rather than spin until it plays again or we are stopped.
            if (gst_app_sink_is_eos(GST_APP_SINK(path.jpeg_sink))) clock_get().sleep_us(kIdleSleepUs);
            continue;
        }
        GstBuffer* jpeg = gst_sample_get_buffer(sample.get());
        if (jpeg == nullptr) continue;
        uint64_t pts_ns = GST_BUFFER_PTS(jpeg);
        if (!GST_BUFFER_PTS_IS_VALID(jpeg)) {
            pts_ns = synthetic_pts_ns;
            synthetic_pts_ns += kMjpegFrameNs;
        }
        decode_and_push(path, jpeg, pts_ns, slow);
    }
    if (path.raw_src != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(path.raw_src));
}

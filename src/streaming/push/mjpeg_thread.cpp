#include "streaming/push/mjpeg_thread.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <memory>

#include "core/clock.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "streaming/push/mjpeg_frame_pool.h"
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

// Decodes one JPEG sample into a pooled NV12 buffer (Y straight from the
// decoder, chroma interleaved after it) and pushes it; a frame that cannot
// be decoded or has no buffer is dropped (its warning is logged where it
// failed) and false returned.
bool decode_and_push(mjpeg_path_t& path, Nv12FramePool& pool, GstBuffer* jpeg, uint64_t pts_ns,
                     SlowDecodeReport& slow) {
    const int64_t capture_us = clock_get().monotonic_us();
    GstBufferPtr frame = pool.acquire();
    if (!frame) return false;
    uint32_t decode_us = 0, convert_us = 0;
    {
        MappedBuffer out(frame.get(), GST_MAP_WRITE);
        MappedBuffer in(jpeg, GST_MAP_READ);
        if (!out.ok() || out.size() != kMjpegFrameBytes || !in.ok() ||
            !decode_mjpeg_into(path.buffers, in.data(), in.size(), out.data(), decode_us))
            return false;
        const int64_t convert_start_us = clock_get().monotonic_us();
        const uint8_t* u = path.buffers.i420.data() + kMjpegLumaBytes;
        interleave_chroma(u, u + kMjpegChromaBytes, out.data() + kMjpegLumaBytes, kMjpegWidth, kMjpegHeight);
        convert_us = us_since(convert_start_us);
    }
    slow.note(decode_us);
    GST_BUFFER_PTS(frame.get()) = pts_ns;
    GST_BUFFER_DTS(frame.get()) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(frame.get()) = kMjpegFrameNs;
    mjpeg_set_frame_key(frame.get(), pts_ns);
    path.timing.frame_pushed(pts_ns, capture_us, clock_get().monotonic_us(), decode_us, convert_us);
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(path.raw_src), frame.release());
    if (flow != GST_FLOW_OK && !path.decode_stop.load())
        LOG_LIMITED(warn, "mpp_h264_source: appsrc push failed flow=%d", static_cast<int>(flow));
    return true;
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
    Nv12FramePool pool;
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
        // Frames the output rate has no slot for are dropped here, before
        // their decode; a frame that fails to decode leaves its slot free.
        if (!path.gate.wanted(pts_ns)) continue;
        if (decode_and_push(path, pool, jpeg, pts_ns, slow)) path.gate.taken(pts_ns);
    }
    if (path.raw_src != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(path.raw_src));
}

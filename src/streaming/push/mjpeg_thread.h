// The "mjpeg-decode" thread between the MJPEG camera's two pipelines: it
// pulls each JPEG from the capture pipeline's appsink, skips those the 24 fps
// output has no room for (mjpeg_rate_gate.h), decodes the rest into pooled
// NV12 buffers and pushes them into the encode pipeline's appsrc with
// the capture timestamp (or 0, d, 2d ... at d = 1/24 s when the camera gave
// none), recording every frame in the latency ring.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>

#include "streaming/push/mjpeg_decode.h"
#include "streaming/push/mjpeg_rate_gate.h"
#include "streaming/push/mjpeg_timing.h"

constexpr unsigned kMjpegOutFps = 24;
constexpr uint64_t kMjpegFrameNs = 1000000000ull / kMjpegOutFps;  // 41666666

struct mjpeg_path_t {
    GstElement* jpeg_sink = nullptr;  // appsink of JPEG frames; borrowed from the capture pipeline
    GstElement* raw_src = nullptr;    // appsrc of NV12 1280x720; borrowed from the encode pipeline
    std::atomic<bool> decode_stop{false};
    mjpeg_frame_buffers_t buffers;  // the decode thread's alone
    MjpegTiming timing;
    MjpegRateGate gate{kMjpegOutFps};  // the decode thread's alone
};

// The frame's key in the timing ring, carried on each pushed buffer as a
// reference-timestamp meta: videorate and x264enc restamp buffers (x264enc
// moves them by 1000 hours), so the PTS after them no longer names the frame,
// while metas travel with it through videorate, the encoder and the parser.
// A buffer without the meta falls back to its PTS; kMjpegNoKey without both.
constexpr uint64_t kMjpegNoKey = UINT64_MAX;
uint64_t mjpeg_frame_key(GstBuffer* buffer);
void mjpeg_set_frame_key(GstBuffer* buffer, uint64_t key);

// Runs until path.decode_stop is set, then ends the appsrc's stream. The
// owner sets decode_stop, stops both pipelines (which wakes a waiting pull)
// and joins; the elements must outlive the thread.
void mjpeg_decode_thread(mjpeg_path_t& path);

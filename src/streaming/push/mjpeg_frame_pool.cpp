#include "streaming/push/mjpeg_frame_pool.h"

#include "core/log_limit.h"
#include "core/mylog.h"
#include "streaming/push/mjpeg_decode.h"

namespace {

// Buffers made when the pool starts: what the appsrc and the queue behind it
// hold in a steady stream.
constexpr guint kPreallocated = 3;

}  // namespace

Nv12FramePool::Nv12FramePool() {
    pool_ = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool_);
    // max 0: no limit, so acquire never waits for a buffer to come back.
    gst_buffer_pool_config_set_params(config, nullptr, kMjpegFrameBytes, kPreallocated, 0);
    if (!gst_buffer_pool_set_config(pool_, config) || !gst_buffer_pool_set_active(pool_, TRUE)) {
        LOG_LIMITED(warn, "mpp_h264_source: NV12 buffer pool failed to start");
        gst_object_unref(pool_);
        pool_ = nullptr;
    }
}

Nv12FramePool::~Nv12FramePool() {
    if (pool_ == nullptr) return;
    // Buffers still in the pipelines hold their own reference to the pool
    // and are freed when they come back to the inactive pool.
    gst_buffer_pool_set_active(pool_, FALSE);
    gst_object_unref(pool_);
}

GstBufferPtr Nv12FramePool::acquire() {
    if (pool_ == nullptr) return nullptr;
    GstBuffer* buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) != GST_FLOW_OK || buffer == nullptr) {
        LOG_LIMITED(warn, "mpp_h264_source: no NV12 buffer from the pool");
        return nullptr;
    }
    return GstBufferPtr(buffer);
}

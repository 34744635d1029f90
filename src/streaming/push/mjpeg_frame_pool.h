// The decode thread's NV12 frames come from a GStreamer buffer pool sized
// for one 1280x720 frame: a buffer the encoder is done with goes back to the
// pool and is handed out again, so the steady stream allocates nothing per
// frame (a fresh 1.4 MB buffer each frame costs a page-faulting mmap on the
// board). The pool grows to as many buffers as are in flight at once (the
// appsrc's two, the queue's one, the encoder's) and never blocks the
// decode thread waiting for one.
#pragma once

#include <gst/gst.h>

#include "streaming/rtc/gst_mapped_buffer.h"

class Nv12FramePool {
public:
    Nv12FramePool();
    ~Nv12FramePool();
    Nv12FramePool(const Nv12FramePool&) = delete;
    Nv12FramePool& operator=(const Nv12FramePool&) = delete;

    // A writable frame buffer of kMjpegFrameBytes; nullptr when the pool
    // could not be started or gave none (logged, rate-limited).
    GstBufferPtr acquire();

private:
    GstBufferPool* pool_ = nullptr;  // owned; active while it exists
};

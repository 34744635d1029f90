// Owners for the GStreamer objects the native push pulls, maps and pushes:
// a sample or buffer reference dropped on every return, and a buffer mapped
// for as long as the object lives, so no early exit leaves a map or a
// sample behind.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct GstSampleUnref {
    void operator()(GstSample* s) const { gst_sample_unref(s); }
};
using GstSamplePtr = std::unique_ptr<GstSample, GstSampleUnref>;

struct GstBufferUnref {
    void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};
using GstBufferPtr = std::unique_ptr<GstBuffer, GstBufferUnref>;

class MappedBuffer {
public:
    MappedBuffer(GstBuffer* buffer, GstMapFlags flags) : buffer_(buffer) {
        ok_ = buffer != nullptr && gst_buffer_map(buffer, &map_, flags);
    }
    ~MappedBuffer() {
        if (ok_) gst_buffer_unmap(buffer_, &map_);
    }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    bool ok() const { return ok_; }
    uint8_t* data() const { return map_.data; }
    size_t size() const { return map_.size; }

private:
    GstBuffer* buffer_;
    GstMapInfo map_{};
    bool ok_ = false;
};

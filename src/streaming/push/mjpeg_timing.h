// Latency of the MJPEG path, frame by frame: the decode thread records when
// each frame was captured and pushed (with its decode and conversion times)
// in a small ring keyed by timestamp, the encoder-input probe adds when the
// frame entered the encoder, and the puller closes the entry when the
// encoded unit comes out. Averages and maxima are logged every 120 frames.
// Also the rate-limited warning for decodes slower than a third of a frame.
//
// Threads: the decode thread, a GStreamer streaming thread (the probe) and
// the puller all meet in MjpegTiming under its timing mutex. SlowDecodeReport
// belongs to the decode thread alone.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

class MjpegTiming {
public:
    static constexpr unsigned kRingSize = 32;
    static constexpr unsigned kFramesPerReport = 120;

    // The NV12 frame with timestamp `pts_ns` is being pushed to the encoder.
    void frame_pushed(uint64_t pts_ns, int64_t capture_us, int64_t push_us, uint32_t decode_us, uint32_t convert_us);
    // The frame with this timestamp enters the encoder now.
    void encoder_entered(uint64_t pts_ns, int64_t now_us);
    // The encoded unit of this timestamp left the encoder now: its entry is
    // closed and counted. False (nothing counted) when no open entry has it,
    // as after the ring wrapped or for a frame the path did not push.
    bool frame_encoded(uint64_t pts_ns, int64_t now_us);

private:
    struct entry_t {
        uint64_t pts_ns = 0;
        int64_t capture_us = 0;
        int64_t push_us = 0;
        int64_t encoder_entry_us = 0;  // 0 until the probe saw the frame
        uint32_t decode_us = 0;
        uint32_t convert_us = 0;
        bool valid = false;
    };
    struct perf_t {
        uint32_t count = 0;
        uint64_t decode_sum_us = 0, convert_sum_us = 0, encode_sum_us = 0, total_sum_us = 0;
        uint32_t decode_max_us = 0, convert_max_us = 0, encode_max_us = 0, total_max_us = 0;
    };
    entry_t* find_locked(uint64_t pts_ns);

    std::mutex timing_mutex_;
    std::array<entry_t, kRingSize> ring_{};  // guarded by timing_mutex_
    unsigned ring_index_ = 0;                // next entry to write; guarded by timing_mutex_
    perf_t perf_;                            // guarded by timing_mutex_
};

// "JPEG decode slow" warnings: decodes over 15 ms are counted, and reported
// at most once per 5 s (monotonic clock) with the count, last and maximum
// since the previous report.
class SlowDecodeReport {
public:
    static constexpr uint32_t kSlowUs = 15000;
    static constexpr int64_t kReportEveryUs = 5000000;
    // Returns true when this call logged a warning.
    bool note(uint32_t decode_us);

private:
    uint32_t count_ = 0, last_us_ = 0, max_us_ = 0;
    bool reported_ = false;
    int64_t report_us_ = 0;
};

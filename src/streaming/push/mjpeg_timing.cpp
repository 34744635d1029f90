/*
 * Implements the per-frame latency ring and the slow-decode warning. frame_pushed writes entries
 * round-robin, encoder_entered stamps the entry with the same timestamp, and frame_encoded closes
 * it and folds its times into running sums and maxima, logging and resetting them every
 * kFramesPerReport frames. All three take timing_mutex_, but the report is logged only after the
 * lock is released. SlowDecodeReport::note keeps its own counters with no lock.
 */
#include "streaming/push/mjpeg_timing.h"

#include <algorithm>

#include "core/clock.h"
#include "core/mylog.h"

namespace {

// µs since `since`, 0 when `since` is unset or not in the past, capped to 32 bits.
uint32_t elapsed_us(int64_t now_us, int64_t since_us) {
    // A since of 0 means the time was never set. A since that is not in the past yields 0 rather
    // than a wrapped value: now 1000 with since 1200 gives 0.
    if (since_us <= 0 || now_us <= since_us) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(now_us - since_us, UINT32_MAX));
}

void add(uint64_t& sum, uint32_t& max, uint32_t value) {
    sum += value;
    max = std::max(max, value);
}

// count must be nonzero; frame_encoded calls this only with count equal to kFramesPerReport. For
// example, a sum of 2,400,000 µs over 120 frames gives 20 ms, and the integer divisions truncate.
unsigned average_ms(uint64_t sum_us, uint32_t count) { return static_cast<unsigned>(sum_us / count / 1000); }

}  // namespace

void MjpegTiming::frame_pushed(uint64_t pts_ns, int64_t capture_us, int64_t push_us, uint32_t decode_us,
                               uint32_t convert_us) {
    std::lock_guard<std::mutex> lock(timing_mutex_);
    // This overwrites the oldest entry once 32 frames are pushed, even if it is still open. An
    // overwritten frame later finds no entry and is not counted. Because 32 divides 2^32, the
    // unsigned wrap of ring_index_ keeps the rotation even.
    ring_[ring_index_++ % kRingSize] = {pts_ns, capture_us, push_us, 0, decode_us, convert_us, true};
}

// The caller holds timing_mutex_. The scan is linear over all 32 entries, and closed entries are
// skipped.
MjpegTiming::entry_t* MjpegTiming::find_locked(uint64_t pts_ns) {
    for (entry_t& e : ring_)
        if (e.valid && e.pts_ns == pts_ns) return &e;
    return nullptr;
}

void MjpegTiming::encoder_entered(uint64_t pts_ns, int64_t now_us) {
    std::lock_guard<std::mutex> lock(timing_mutex_);
    // A timestamp with no open entry is ignored.
    if (entry_t* e = find_locked(pts_ns)) e->encoder_entry_us = now_us;
}

bool MjpegTiming::frame_encoded(uint64_t pts_ns, int64_t now_us) {
    perf_t report;
    {
        std::lock_guard<std::mutex> lock(timing_mutex_);
        entry_t* e = find_locked(pts_ns);
        if (e == nullptr) return false;
        // The entry is closed before its times are counted, so a second encoded unit with the same
        // timestamp finds nothing and counts nothing.
        e->valid = false;
        // Encode time runs from the probe's stamp, or from the push when the probe never saw the
        // frame.
        const uint32_t encode_us = elapsed_us(now_us, e->encoder_entry_us != 0 ? e->encoder_entry_us : e->push_us);
        add(perf_.decode_sum_us, perf_.decode_max_us, e->decode_us);
        add(perf_.convert_sum_us, perf_.convert_max_us, e->convert_us);
        add(perf_.encode_sum_us, perf_.encode_max_us, encode_us);
        add(perf_.total_sum_us, perf_.total_max_us, elapsed_us(now_us, e->capture_us));
        if (++perf_.count < kFramesPerReport) return true;
        // The sums are copied and reset under the lock, so the slow log call runs outside it.
        report = perf_;
        perf_ = {};
    }
    my_zlog_info("mpp_h264_source: perf avg/max jpeg_decode=%u/%u ms i420_nv12=%u/%u ms mpp_encode=%u/%u ms "
                 "total=%u/%u ms",
                 average_ms(report.decode_sum_us, report.count), report.decode_max_us / 1000,
                 average_ms(report.convert_sum_us, report.count), report.convert_max_us / 1000,
                 average_ms(report.encode_sum_us, report.count), report.encode_max_us / 1000,
                 average_ms(report.total_sum_us, report.count), report.total_max_us / 1000);
    return true;
}

bool SlowDecodeReport::note(uint32_t decode_us) {
    if (decode_us <= kSlowUs) return false;
    ++count_;
    last_us_ = decode_us;
    max_us_ = std::max(max_us_, decode_us);
    const int64_t now_us = clock_get().monotonic_us();
    // The first slow decode warns at once because reported_ starts false. After that, one warning
    // is allowed per 5 s and the slow decodes in between are only counted.
    if (reported_ && now_us - report_us_ <= kReportEveryUs) return false;
    my_zlog_warn("mpp_h264_source: JPEG decode slow count=%u last=%u us max=%u us (>15ms, rate-limited 5s)", count_,
                 last_us_, max_us_);
    count_ = last_us_ = max_us_ = 0;
    reported_ = true;
    report_us_ = now_us;
    return true;
}

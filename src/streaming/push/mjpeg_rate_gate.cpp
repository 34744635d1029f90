#include "streaming/push/mjpeg_rate_gate.h"

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

}  // namespace

uint64_t MjpegRateGate::slot_of(uint64_t pts_ns) const {
    // Rounded to the nearest slot start; pts_ns - origin_ns_ stays far below
    // the 2^64 / 24 ns (24 years) where the product would overflow.
    return ((pts_ns - origin_ns_) * out_fps_ + kNsPerSecond / 2) / kNsPerSecond;
}

bool MjpegRateGate::wanted(uint64_t pts_ns) const {
    if (out_fps_ == 0 || !started_ || pts_ns < last_pts_ns_) return true;
    return slot_of(pts_ns) > last_slot_;
}

void MjpegRateGate::taken(uint64_t pts_ns) {
    if (!started_ || pts_ns < last_pts_ns_) {
        started_ = true;
        origin_ns_ = pts_ns;
        last_slot_ = 0;
    } else {
        last_slot_ = slot_of(pts_ns);
    }
    last_pts_ns_ = pts_ns;
}

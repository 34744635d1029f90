// The pause between attempts to bring a failed camera pipeline back. A
// camera that is gone (unplugged, its driver dead) fails every attempt, and
// each attempt stops and starts the pipeline and logs: the pause doubles
// after each failure, up to a cap, so a lost camera costs a few attempts a
// minute, not one per pull. A success starts over with no pause.
#pragma once

#include <algorithm>
#include <cstdint>

class RecoverBackoff {
public:
    RecoverBackoff(int64_t first_pause_us, int64_t max_pause_us) : first_us_(first_pause_us), max_us_(max_pause_us) {}
    // Whether an attempt may run at `now_us` (monotonic, clock seam).
    bool due(int64_t now_us) const { return now_us >= next_us_; }
    void failed(int64_t now_us) {
        pause_us_ = pause_us_ == 0 ? first_us_ : std::min(pause_us_ * 2, max_us_);
        next_us_ = now_us + pause_us_;
    }
    void succeeded() { pause_us_ = 0, next_us_ = 0; }
    int64_t pause_us() const { return pause_us_; }

private:
    const int64_t first_us_;
    const int64_t max_us_;
    int64_t pause_us_ = 0;
    int64_t next_us_ = 0;
};

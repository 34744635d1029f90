// Which camera frames the encoder's 24 fps will use, decided from each
// frame's timestamp before it is decoded. A 30 fps MJPEG camera gives six
// frames a second that videorate would throw away after their decode,
// conversion and 1.4 MB buffer; the gate drops them while they are still a
// few dozen KB of JPEG.
//
// Time is cut into slots of one output frame, counted from the first frame
// taken; a frame belongs to the slot whose start is nearest its timestamp,
// and only the first frame of each slot is wanted. That keeps at most one
// frame per 1/24 s, evenly spread (30 -> 24 keeps four of every five), and
// lets every frame through when the camera is no faster than the output.
// The grid starts again when timestamps go backwards (a restarted capture
// pipeline counts from zero again).
//
// The decode thread's alone.
#pragma once

#include <cstdint>

class MjpegRateGate {
public:
    explicit MjpegRateGate(unsigned out_fps) : out_fps_(out_fps) {}

    // Whether the frame stamped `pts_ns` is to be decoded.
    bool wanted(uint64_t pts_ns) const;
    // The frame was decoded and pushed: its slot is used. A frame that failed
    // to decode leaves its slot to the next one.
    void taken(uint64_t pts_ns);

private:
    // The slot of `pts_ns` on the current grid; call only with a grid.
    uint64_t slot_of(uint64_t pts_ns) const;

    unsigned out_fps_;
    bool started_ = false;
    uint64_t origin_ns_ = 0;  // timestamp of the frame that began the grid
    uint64_t last_slot_ = 0;
    uint64_t last_pts_ns_ = 0;
};

// The video path supervisor (worker thread 2): five seconds after start it
// chooses the path once. The companion program when the cloud selected it
// and its executable exists (started as the desktop user, then the thread
// ends); otherwise the browser page, relaunched every 200 ms whenever it is
// gone and restarts are allowed.
#pragma once

#include <string>

struct video_supervisor_config_t {
    bool has_camera = true;          // false: the model has no camera, the thread ends at once
    std::string webrtc_mode;         // the cloud's streaming mode ("relaycam" selects the companion)
    std::string companion_path;      // executable of the companion program
    bool (*video_allowed)() = nullptr;  // true once the video path may be (re)started
};

// Runs until a stop is requested (or after starting the companion).
void video_supervisor_run(const video_supervisor_config_t& config);

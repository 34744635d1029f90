// The video path supervisor (worker thread 2): five seconds after start it
// chooses the path once. The companion program when the cloud selected it
// and its executable exists (started as the desktop user, then the thread
// ends); otherwise the native WebRTC push while it is switched on (each run
// restarted 5 s after it returns; a fatal failure switches it off); otherwise,
// or after the native push was given up, the browser page, relaunched every
// 200 ms whenever it is gone and restarts are allowed.
#pragma once

#include <string>

struct video_supervisor_config_t {
    bool has_camera = true;          // false: the model has no camera, the thread ends at once
    std::string webrtc_mode;         // the cloud's streaming mode ("relaycam" selects the companion)
    std::string companion_path;      // executable of the companion program
    bool (*video_allowed)() = nullptr;  // true once the video path may be (re)started
    std::string device_number;       // for the native push's signaling
    bool (*native_wanted)() = nullptr;   // the native-push switch; nullptr = off
    void (*disable_native)() = nullptr;  // switches it off after a fatal failure
};

// Runs until a stop is requested (or after starting the companion).
void video_supervisor_run(const video_supervisor_config_t& config);

// Ends a running native push (its main loop quits; the run tears down and
// returns to the supervisor, which sees the stop request). Any thread.
void video_supervisor_stop_native();

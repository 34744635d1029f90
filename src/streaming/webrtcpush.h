// The native-push supervisor ("webrtcpush"): one blocking run that brings
// up the peer session (camera and encoder) and the signaling client, runs a
// GLib main loop on its own per-run context until told to stop, then tears
// down in a fixed order (signaling first, so no new offer arrives, then the
// peer session with its threads and camera). Only declared in every build;
// builds without the native push refuse to run.
#pragma once

#include <string>

struct webrtcpush_config_t {
    std::string device_number;
    bool (*use_native)() = nullptr;     // the native-push switch (run-time setting and build)
    void (*disable_native)() = nullptr;  // turns the switch off after a fatal start failure
};

// 0 after a normal stop; -1 when the switch is off or the start failed.
int webrtcpush_run_blocking(const webrtcpush_config_t& config);
bool webrtcpush_is_running();
void webrtcpush_request_stop();
void webrtcpush_request_refresh();
void webrtcpush_request_soft_refresh();
// A fatal failure found by another module of the push: logs "webrtcpush
// fatal: REASON" (when non-empty), switches the native push off and ends the
// run. Any thread.
void webrtcpush_notify_fatal_failure(const std::string& reason);
// The microphone: "hw:C,D" of the last USB card's first capture device, else
// the first capture device of any card; "" when there is none.
std::string pick_alsa_capture_hw(const std::string& cards_text, const std::string& pcm_text, bool pcm_present);
// The vehicle's driver changed (a new driving token). The native push keeps
// its session: the new driver's phone connects through signaling and its
// offer replaces the old peer, so there is nothing to tear down here; the
// line in the log marks where the handover began. Returns `driver` as given.
void* webrtcpush_notify_driver_switch(void* driver);

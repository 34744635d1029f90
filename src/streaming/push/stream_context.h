// The record one native-push run shares between the supervisor, the
// signaling client and the peer session. It is created for a run and freed
// only after every module that may reach it (threads, callbacks, timers) has
// stopped, so no late callback touches freed memory; the next run gets a
// fresh record and a fresh main context.
#pragma once

#include <glib.h>

#include <memory>
#include <mutex>
#include <string>

class RtcClient;
class SignalingClient;

struct stream_context_t {
    GMainContext* main_ctx = nullptr;  // this run's context, owned by the supervisor
    GMainLoop* main_loop = nullptr;    // runs main_ctx on the supervisor thread
    std::string device_number;
    std::string video_device = "auto";
    bool audio_enabled = false;
    std::string alsa_device;
    std::unique_ptr<RtcClient> client;           // between rtc_client_start and rtc_client_stop
    std::shared_ptr<SignalingClient> signaling;  // guarded by lock; from ws_signaling_start to ws_signaling_release

    std::mutex lock;          // app_state_lock / app_state_unlock
    std::string member_id;    // guarded by lock; "" when none
};

// The member id under the context lock.
std::string stream_member_id(stream_context_t& app);
void stream_set_member_id(stream_context_t& app, const std::string& id);

// The remote volume poll ("volume-control"): while a native-push run is
// up, the cloud's device API is asked every 3 s for the speaker volume
// chosen for this vehicle, and every change of more than 0.001 is handed to
// the audio sink once. HTTPS over libsoup 3, which always verifies the
// server's certificate and host name (against ca_file when set); requests
// and idle connections time out after 5 s, and stopping cancels a request
// in flight.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

struct AudioSink;

class VolumeControl {
public:
    VolumeControl(std::string vehicle_id, AudioSink* sink);
    ~VolumeControl();  // stops and joins the thread
    VolumeControl(const VolumeControl&) = delete;
    VolumeControl& operator=(const VolumeControl&) = delete;

private:
    friend std::unique_ptr<VolumeControl> volume_control_start(const std::string&, AudioSink*);
    void run();
    void poll(struct _SoupSession* session, const std::string& url);

    const std::string vehicle_id_;
    AudioSink* const sink_;
    std::atomic<bool> poll_stop_{false};
    GCancellable* cancel_;  // owned; cancels the request in flight on stop
    double current_volume_ = 0.5;  // poll thread only
    std::thread thread_;
};

// Starts the poll (volume 0.5 given to the sink first); nullptr with error
// "volume_control: invalid args" without a number or a sink.
std::unique_ptr<VolumeControl> volume_control_start(const std::string& vehicle_id, AudioSink* sink);
void volume_control_stop(std::unique_ptr<VolumeControl>& control);

// The registry behind the flat API: one map per object kind under one mutex
// and one id counter. Objects are shared, so a function copies the reference
// under the mutex and works on the object after releasing it; a slow
// GStreamer call never blocks the other ids.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "streaming/rtc/h264_packetizer.h"
#include "streaming/rtc/opus_packetizer.h"
#include "streaming/rtc/pacing_handler.h"
#include "streaming/rtc/rtc.h"

namespace rtc_impl {

// Callbacks and user pointer shared by every kind of object.
struct Callbacks {
    std::atomic<void*> user{nullptr};
    std::atomic<rtcOpenCallbackFunc> open{nullptr};
    std::atomic<rtcClosedCallbackFunc> closed{nullptr};
    std::atomic<rtcErrorCallbackFunc> error{nullptr};
    std::atomic<rtcMessageCallbackFunc> message{nullptr};
};

struct GstObjectUnref {
    void operator()(GstElement* e) const { gst_object_unref(e); }
};
using GstObjectPtr = std::unique_ptr<GstElement, GstObjectUnref>;

struct Peer {
    int id = 0;
    Callbacks callbacks;
    std::atomic<rtcDescriptionCallbackFunc> on_description{nullptr};
    std::atomic<rtcCandidateCallbackFunc> on_candidate{nullptr};
    std::atomic<rtcStateChangeCallbackFunc> on_state{nullptr};
    std::atomic<rtcDataChannelCallbackFunc> on_channel{nullptr};
    GstElement* pipeline = nullptr;  // owned; holds webrtc
    GstElement* webrtc = nullptr;    // borrowed from the pipeline
    GObject* rtp_session = nullptr;  // owned ref once the answer is set
    std::vector<gulong> webrtc_handlers;
    gulong feedback_handler = 0;
    std::mutex mids_mutex;
    std::vector<std::string> mids;  // guarded by mids_mutex: m-line index -> mid of the applied offer
    std::string selected_local;      // guarded by mids_mutex: the selected ICE pair once connected
    std::string selected_remote;     // guarded by mids_mutex
    std::atomic<int> state{RTC_NEW};
    std::atomic<bool> closed{false};
};

struct Track {
    int id = 0;
    int pc = 0;
    Callbacks callbacks;
    rtcTrackInit init;
    // Our own reference, not the pipeline's: the pacing release task and a
    // send in progress hold the Track (so this reference) while they push,
    // and the peer's teardown may drop the pipeline, and with it every
    // element it owns, at that very moment. Released with the last holder.
    GstObjectPtr appsrc;
    std::atomic<bool> open{false};
    std::atomic<rtcPliHandlerCallbackFunc> on_pli{nullptr};
    std::atomic<rtcRembHandlerCallbackFunc> on_remb{nullptr};
    std::mutex send_mutex;  // serialises packetizing, so sequence numbers leave in order
    std::unique_ptr<RtpPacketizer> packetizer;   // guarded by send_mutex
    uint32_t rtp_timestamp = 0;                  // guarded by send_mutex
    std::shared_ptr<PacingHandler> pacer;        // set under the registry mutex
    std::shared_ptr<NackResponder> nack;         // set under the registry mutex
};

struct Channel {
    int id = 0;
    int pc = 0;
    Callbacks callbacks;
    GstWebRTCDataChannel* channel = nullptr;  // owned ref
    std::string label;
    std::vector<gulong> handlers;
};

// Argument errors become RTC_ERR_INVALID, everything else RTC_ERR_FAILURE.
struct invalid_argument : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

std::shared_ptr<Peer> get_peer(int id);      // throws invalid_argument when unknown
std::shared_ptr<Track> get_track(int id);    // throws invalid_argument when unknown
std::shared_ptr<Channel> get_channel(int id);  // throws invalid_argument when unknown
std::shared_ptr<Peer> find_peer(int id);     // nullptr when unknown (callbacks)
std::shared_ptr<Track> find_track(int id);
std::shared_ptr<Channel> find_channel(int id);
int emplace_peer(std::shared_ptr<Peer> peer);
int emplace_track(std::shared_ptr<Track> track);
int emplace_channel(std::shared_ptr<Channel> channel);
std::vector<std::shared_ptr<Track>> tracks_of(int pc);
std::vector<std::shared_ptr<Channel>> channels_of(int pc);
std::shared_ptr<Track> erase_track(int id);
std::shared_ptr<Channel> erase_channel(int id);
std::shared_ptr<Peer> erase_peer(int id);
// The track's retransmission history (copied under the registry mutex).
std::shared_ptr<NackResponder> nack_of(Track& track);

// Runs `body`, mapping exceptions to the API's error codes and logging them.
template <typename F>
int wrap(F&& body);

// GStreamer side of the objects (rtc_peer.cpp, rtc_channel.cpp).
void peer_open(Peer& peer, const rtcConfiguration& config);
void peer_close(Peer& peer);
void peer_answer(Peer& peer, const std::string& offer_sdp);
void peer_add_candidate(Peer& peer, const std::string& candidate, const std::string& mid);
void track_attach(Peer& peer, Track& track);
void track_push(Track& track, const RtpPacket& packet);
void channel_attach(Peer& peer, Channel& channel, GstWebRTCDataChannel* gst_channel);
void channel_close(Channel& channel);
void channel_send(Channel& channel, const char* data, int size);
bool channel_is_open(Channel& channel);
// Asks webrtcbin for its statistics without waiting (this runs on
// webrtcbin's own thread, where waiting on a promise would deadlock); `then`
// runs once the selected pair is cached in the peer.
void peer_fetch_selected_pair(int pc, void (*then)(int pc));

void log_failure(const char* what);

template <typename F>
int wrap(F&& body) {
    try {
        return body();
    } catch (const std::invalid_argument& e) {
        log_failure(e.what());
        return RTC_ERR_INVALID;
    } catch (const std::exception& e) {
        log_failure(e.what());
        return RTC_ERR_FAILURE;
    }
}

}  // namespace rtc_impl

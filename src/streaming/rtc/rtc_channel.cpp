// Data channels on webrtcbin, and the flat-API functions that create and
// delete peers, tracks and channels. webrtcbin 1.22 reports a channel made
// before negotiation as "new" until the SCTP association is up; the open
// callback fires from its "on-open" signal.
#include <cstring>

#include "core/mylog.h"
#include "streaming/rtc/rtc_internal.h"

namespace rtc_impl {
namespace {

// Ids travel as signal user data, packed into the pointer, so a handler holds no object and must
// look it up again in the registry.
gpointer id_data(int id) { return GINT_TO_POINTER(id); }

void on_open(GstWebRTCDataChannel*, gpointer data) {
    if (auto c = find_channel(GPOINTER_TO_INT(data)))
        if (auto f = c->callbacks.open.load()) f(c->id, c->callbacks.user);
}

void on_close(GstWebRTCDataChannel*, gpointer data) {
    if (auto c = find_channel(GPOINTER_TO_INT(data)))
        if (auto f = c->callbacks.closed.load()) f(c->id, c->callbacks.user);
}

void on_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
    if (auto c = find_channel(GPOINTER_TO_INT(data)))
        if (auto f = c->callbacks.error.load()) f(c->id, error != nullptr ? error->message : "?", c->callbacks.user);
}

// A size of -1 tells the message callback that the text is NUL-terminated, which is the same
// convention rtcSendMessage uses.
void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto c = find_channel(GPOINTER_TO_INT(data));
    if (!c || text == nullptr) return;
    if (auto f = c->callbacks.message.load()) f(c->id, text, -1, c->callbacks.user);
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto c = find_channel(GPOINTER_TO_INT(data));
    if (!c || bytes == nullptr) return;
    gsize size = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // An empty payload is reported as "" with size 0, never as a null pointer.
    if (auto f = c->callbacks.message.load()) f(c->id, p != nullptr ? p : "", static_cast<int>(size), c->callbacks.user);
}

// A null pointer, as erase_channel gives for an unknown id, is ignored.
void delete_channel_object(const std::shared_ptr<Channel>& channel) {
    if (channel) channel_close(*channel);
}

// A peer that may still be negotiated on.
std::shared_ptr<Peer> get_open_peer(int pc) {
    std::shared_ptr<Peer> peer = get_peer(pc);
    // An unknown id throws invalid_argument from get_peer and gives RTC_ERR_INVALID; a closed peer
    // gives RTC_ERR_FAILURE.
    if (peer->closed) throw std::runtime_error("PeerConnection is closed");
    return peer;
}

}  // namespace

// Takes over the reference the caller passes in; channel_close drops it. The label is copied so it
// can still be read after close. The handler ids are kept so that close can disconnect them.
void channel_attach(Peer&, Channel& channel, GstWebRTCDataChannel* gst_channel) {
    channel.channel = gst_channel;
    gchar* label = nullptr;
    g_object_get(gst_channel, "label", &label, nullptr);
    channel.label = label != nullptr ? label : "";
    g_free(label);
    gpointer data = id_data(channel.id);
    channel.handlers = {
        g_signal_connect(gst_channel, "on-open", G_CALLBACK(on_open), data),
        g_signal_connect(gst_channel, "on-close", G_CALLBACK(on_close), data),
        g_signal_connect(gst_channel, "on-error", G_CALLBACK(on_error), data),
        g_signal_connect(gst_channel, "on-message-string", G_CALLBACK(on_message_string), data),
        g_signal_connect(gst_channel, "on-message-data", G_CALLBACK(on_message_data), data),
    };
}

// Returns early on a second call because the pointer is already null. The handlers are
// disconnected before the reference is dropped.
void channel_close(Channel& channel) {
    if (channel.channel == nullptr) return;
    for (gulong h : channel.handlers) g_signal_handler_disconnect(channel.channel, h);
    channel.handlers.clear();
    g_object_unref(channel.channel);
    channel.channel = nullptr;
}

bool channel_is_open(Channel& channel) {
    if (channel.channel == nullptr) return false;
    GstWebRTCDataChannelState state;
    g_object_get(channel.channel, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

// A negative size sends text; otherwise the bytes are copied into a GBytes, and the local
// reference is released after the send.
void channel_send(Channel& channel, const char* data, int size) {
    if (!channel_is_open(channel)) throw std::runtime_error("DataChannel is closed");
    if (size < 0) {
        gst_webrtc_data_channel_send_string(channel.channel, data);
        return;
    }
    GBytes* bytes = g_bytes_new(data, static_cast<gsize>(size));
    gst_webrtc_data_channel_send_data(channel.channel, bytes);
    g_bytes_unref(bytes);
}

}  // namespace rtc_impl

using namespace rtc_impl;

// The peer is registered before it is opened, so the id exists when handlers that carry it are
// connected. On failure it is unregistered first and then closed, and the rethrow keeps the error
// code that wrap would map.
int rtcCreatePeerConnection(const rtcConfiguration* config) {
    return wrap([&] {
        if (config == nullptr) throw invalid_argument("Unexpected null pointer for configuration");
        auto peer = std::make_shared<Peer>();
        const int id = emplace_peer(peer);
        try {
            peer_open(*peer, *config);
        } catch (...) {
            erase_peer(id);
            peer_close(*peer);
            throw;
        }
        return id;
    });
}

// Unlike delete, the peer stays registered and its objects are kept; afterwards get_open_peer
// refuses negotiation calls on it.
int rtcClosePeerConnection(int pc) {
    return wrap([&] {
        std::shared_ptr<Peer> peer = get_peer(pc);
        for (const std::shared_ptr<Channel>& c : channels_of(pc))
            if (c->channel != nullptr) gst_webrtc_data_channel_close(c->channel);
        if (peer->pipeline != nullptr) gst_element_set_state(peer->pipeline, GST_STATE_NULL);
        peer->closed = true;
        return RTC_ERR_SUCCESS;
    });
}

int rtcDeletePeerConnection(int pc) {
    return wrap([&] {
        // Unregistering first makes late callbacks find nothing before the teardown starts.
        std::shared_ptr<Peer> peer = erase_peer(pc);
        if (!peer) throw invalid_argument("PeerConnection ID does not exist");
        peer_close(*peer);
        for (const std::shared_ptr<Track>& t : tracks_of(pc)) erase_track(t->id);
        for (const std::shared_ptr<Channel>& c : channels_of(pc)) delete_channel_object(erase_channel(c->id));
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetRemoteDescription(int pc, const char* sdp, const char* type) {
    return wrap([&] {
        if (sdp == nullptr) throw invalid_argument("Unexpected null pointer for remote description");
        // A null type is taken as an offer.
        if (type != nullptr && std::strcmp(type, "offer") != 0)
            throw invalid_argument("This endpoint only answers offers");
        std::shared_ptr<Peer> peer = get_open_peer(pc);
        peer_answer(*peer, sdp);
        return RTC_ERR_SUCCESS;
    });
}

int rtcAddRemoteCandidate(int pc, const char* cand, const char* mid) {
    return wrap([&] {
        if (cand == nullptr || cand[0] == '\0') throw invalid_argument("Unexpected empty candidate");
        std::shared_ptr<Peer> peer = get_open_peer(pc);
        peer_add_candidate(*peer, cand, mid != nullptr ? mid : "");
        return RTC_ERR_SUCCESS;
    });
}

int rtcAddTrackEx(int pc, const rtcTrackInit* init) {
    return wrap([&] {
        if (init == nullptr) throw invalid_argument("Unexpected null pointer for track init");
        std::shared_ptr<Peer> peer = get_open_peer(pc);
        auto track = std::make_shared<Track>();
        track->pc = pc;
        track->init = *init;
        // Registered before attaching because the upstream-event probe finds the track by this id.
        const int id = emplace_track(track);
        try {
            track_attach(*peer, *track);
        } catch (...) {
            erase_track(id);
            throw;
        }
        return id;
    });
}

int rtcDeleteTrack(int tr) {
    return wrap([&] {
        if (!erase_track(tr)) throw invalid_argument("Track ID does not exist");
        return RTC_ERR_SUCCESS;
    });
}

int rtcCreateDataChannel(int pc, const char* label) {
    return wrap([&] {
        if (label == nullptr) throw invalid_argument("Unexpected null pointer for label");
        std::shared_ptr<Peer> peer = get_open_peer(pc);
        GstWebRTCDataChannel* gst_channel = nullptr;
        g_signal_emit_by_name(peer->webrtc, "create-data-channel", label, nullptr, &gst_channel);
        if (gst_channel == nullptr) throw std::runtime_error("webrtcbin refused the data channel");
        auto channel = std::make_shared<Channel>();
        channel->pc = pc;
        // The reference from create-data-channel is handed to channel_attach, so channel_close
        // releases it.
        const int id = emplace_channel(channel);
        channel_attach(*peer, *channel, gst_channel);
        return id;
    });
}

int rtcDeleteDataChannel(int dc) {
    return wrap([&] {
        std::shared_ptr<Channel> channel = erase_channel(dc);
        if (!channel) throw invalid_argument("DataChannel ID does not exist");
        delete_channel_object(channel);
        return RTC_ERR_SUCCESS;
    });
}

int rtcGetDataChannelLabel(int dc, char* buffer, int size) {
    return wrap([&] {
        if (buffer == nullptr || size <= 0) throw invalid_argument("Unexpected null buffer");
        std::shared_ptr<Channel> channel = get_channel(dc);
        // The label is cut to fit, and the count includes the NUL. Example: "video" with size 4
        // writes "vid" and returns 4.
        const size_t n = std::min(channel->label.size(), static_cast<size_t>(size - 1));
        std::memcpy(buffer, channel->label.data(), n);
        buffer[n] = '\0';
        return static_cast<int>(n + 1);
    });
}

int rtcClose(int id) {
    return wrap([&] {
        if (auto track = find_track(id)) {
            // For a track, close only clears the open flag, and no closed callback is fired.
            track->open = false;
            return RTC_ERR_SUCCESS;
        }
        // Neither a track nor a channel: get_channel throws, giving RTC_ERR_INVALID. For a
        // channel, the closed callback comes later from the "on-close" signal.
        std::shared_ptr<Channel> channel = get_channel(id);
        if (channel->channel != nullptr) gst_webrtc_data_channel_close(channel->channel);
        return RTC_ERR_SUCCESS;
    });
}

int rtcGetSelectedCandidatePair(int pc, char* local, int local_size, char* remote, int remote_size) {
    return wrap([&] {
        if (local == nullptr || remote == nullptr || local_size <= 0 || remote_size <= 0)
            throw invalid_argument("Unexpected null buffer");
        std::shared_ptr<Peer> peer = get_peer(pc);
        std::string l, r;
        {
            // The pair is copied under the lock and formatted after it is released; snprintf
            // truncates to each buffer's size.
            std::lock_guard<std::mutex> lock(peer->mids_mutex);
            l = peer->selected_local;
            r = peer->selected_remote;
        }
        // Empty until peer_fetch_selected_pair has cached the pair after connecting.
        if (l.empty() || r.empty()) throw std::runtime_error("No selected candidate pair");
        snprintf(local, static_cast<size_t>(local_size), "%s", l.c_str());
        snprintf(remote, static_cast<size_t>(remote_size), "%s", r.c_str());
        return RTC_ERR_SUCCESS;
    });
}

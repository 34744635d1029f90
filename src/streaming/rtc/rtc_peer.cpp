// The peer connection on webrtcbin: one pipeline per peer holding webrtcbin,
// one appsrc per sending track and a fakesink for every stream the phone
// sends us. The rules found by experiment with Chromium and webrtcbin 1.22:
//   - bundle-policy max-bundle, or Chromium rejects the answer;
//   - the sending pad is requested before the offer is applied and its
//     transceiver set to send-only (add-transceiver has a caps bug in 1.22);
//   - the caps of our RTP carry the ssrc, which is how a PLI from the phone
//     finds its way back to our appsrc as a force-key-unit event;
//   - every src pad webrtcbin adds must be linked, or the receive path stops
//     with not-linked and ICE consent fails a few seconds later;
//   - libnice skips loopback interfaces: tests add 127.0.0.1 themselves.
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <nice/agent.h>

#include <algorithm>
#include <condition_variable>

#include "core/clock.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "streaming/rtc/gst_mapped_buffer.h"
#include "streaming/rtc/rtc_internal.h"
#include "streaming/rtc/rtcp_feedback.h"
#include "streaming/rtc/sdp_answer.h"

namespace rtc_impl {
namespace {

struct PromiseUnref {
    void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;

struct DescriptionFree {
    void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

gpointer id_data(int id) { return GINT_TO_POINTER(id); }
int data_id(gpointer data) { return GPOINTER_TO_INT(data); }

// Emits a webrtcbin action that answers through a promise and waits for it.
// Called on the main loop or a client thread, never on webrtcbin's own.
const GstStructure* wait_promise(GstPromise* promise, const char* what) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) throw std::runtime_error(std::string(what) + " not answered");
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string text = std::string(what) + ": " + (error != nullptr ? error->message : "?");
        g_clear_error(&error);
        throw std::runtime_error(text);
    }
    return reply;
}

rtcState map_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return RTC_NEW;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return RTC_CONNECTING;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return RTC_CONNECTED;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return RTC_DISCONNECTED;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return RTC_FAILED;
        default: return RTC_CLOSED;
    }
}

void set_tracks_open(int pc, bool open) {
    for (const std::shared_ptr<Track>& track : tracks_of(pc)) {
        if (track->open.exchange(open) == open) continue;
        Callbacks& cb = track->callbacks;
        if (open) {
            if (auto f = cb.open.load()) f(track->id, cb.user);
        } else if (auto f = cb.closed.load()) {
            f(track->id, cb.user);
        }
    }
}

void report_connected(int pc) {
    std::shared_ptr<Peer> peer = find_peer(pc);
    if (!peer || peer->closed || peer->state != RTC_CONNECTED) return;
    if (auto f = peer->on_state.load()) f(peer->id, RTC_CONNECTED, peer->callbacks.user);
    set_tracks_open(peer->id, true);
}

void on_state_notify(GstElement* webrtc, GParamSpec*, gpointer data) {
    std::shared_ptr<Peer> peer = find_peer(data_id(data));
    if (!peer || peer->closed) return;
    GstWebRTCPeerConnectionState gst_state;
    g_object_get(webrtc, "connection-state", &gst_state, nullptr);
    const rtcState state = map_state(gst_state);
    if (peer->state.exchange(state) == state) return;
    if (state == RTC_CONNECTED) {
        // Reported once the selected pair is known, so the callback can log it.
        peer_fetch_selected_pair(peer->id, report_connected);
        return;
    }
    if (auto f = peer->on_state.load()) f(peer->id, state, peer->callbacks.user);
    if (state == RTC_DISCONNECTED || state == RTC_FAILED || state == RTC_CLOSED) set_tracks_open(peer->id, false);
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    std::shared_ptr<Peer> peer = find_peer(data_id(data));
    if (!peer || peer->closed || candidate == nullptr || candidate[0] == '\0') return;
    std::string mid;
    {
        std::lock_guard<std::mutex> lock(peer->mids_mutex);
        mid = mline < peer->mids.size() ? peer->mids[mline] : std::to_string(mline);
    }
    if (auto f = peer->on_candidate.load()) f(peer->id, candidate, mid.c_str(), peer->callbacks.user);
}

// The phone's own media (its microphone) goes to a fakesink: its clips come
// over the data channel instead, and an unlinked pad would stall the receive
// path.
void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
    if (pipeline == nullptr) {
        gst_object_unref(sink);
        return;
    }
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    if (gst_pad_link(pad, sinkpad) != GST_PAD_LINK_OK) my_zlog_warn("libdatachannel: incoming media pad not linked");
    gst_object_unref(sinkpad);
    gst_object_unref(pipeline);
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* gst_channel, gpointer data) {
    std::shared_ptr<Peer> peer = find_peer(data_id(data));
    if (!peer || peer->closed) return;
    auto channel = std::make_shared<Channel>();
    channel->pc = peer->id;
    const int dc = emplace_channel(channel);
    channel_attach(*peer, *channel, GST_WEBRTC_DATA_CHANNEL(g_object_ref(gst_channel)));
    if (auto f = peer->on_channel.load()) f(peer->id, dc, peer->callbacks.user);
}

// REMB and NACK arrive as RTCP feedback on webrtcbin's RTP session.
void on_feedback_rtcp(GObject*, guint type, guint fbtype, guint, guint media_ssrc, GstBuffer* fci, gpointer data) {
    std::shared_ptr<Peer> peer = find_peer(data_id(data));
    if (!peer || peer->closed || fci == nullptr) return;
    remb_t remb;
    bool is_remb;
    std::vector<uint16_t> lost;
    {
        MappedBuffer map(fci, GST_MAP_READ);
        if (!map.ok()) return;
        is_remb = type == kRtcpTypePsfb && fbtype == kRtcpFmtAfb && rtcp_parse_remb(map.data(), map.size(), remb);
        if (type == kRtcpTypeRtpfb && fbtype == kRtcpFmtGenericNack) lost = rtcp_parse_nack(map.data(), map.size());
    }
    for (const std::shared_ptr<Track>& track : tracks_of(peer->id)) {
        if (is_remb) {
            if (auto f = track->on_remb.load()) {
                const unsigned bitrate = static_cast<unsigned>(std::min<uint64_t>(remb.bitrate_bps, UINT32_MAX));
                f(track->id, bitrate, track->callbacks.user);
            }
        } else if (!lost.empty() && media_ssrc == track->init.ssrc) {
            std::shared_ptr<NackResponder> nack = nack_of(*track);
            if (!nack) continue;
            for (const RtpPacket& packet : nack->lookup(lost)) track_push(*track, packet);
        }
    }
}

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
    std::shared_ptr<Track> track = find_track(data_id(data));
    if (!track) return GST_PAD_PROBE_OK;
    if (auto f = track->on_pli.load()) f(track->id, track->callbacks.user);
    return GST_PAD_PROBE_OK;
}

void connect_feedback(Peer& peer) {
    if (peer.rtp_session != nullptr) return;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(peer.webrtc), "rtpbin");
    if (rtpbin == nullptr) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (session == nullptr) return;
    peer.rtp_session = session;
    peer.feedback_handler = g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(on_feedback_rtcp), id_data(peer.id));
}

std::string stun_url(const std::string& server) {
    // "stun:host:port" (libdatachannel form) -> "stun://host:port" (webrtcbin form).
    const std::string body = server.substr(server.find(':') + 1);
    return "stun://" + (body.rfind("//", 0) == 0 ? body.substr(2) : body);
}

std::string turn_url(const std::string& server) {
    const std::string body = server.substr(server.find(':') + 1);
    return server.substr(0, server.find(':')) + "://" + (body.rfind("//", 0) == 0 ? body.substr(2) : body);
}

void add_loopback_address(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) throw std::runtime_error("webrtcbin has no ICE agent");
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (agent == nullptr) throw std::runtime_error("ICE agent has no libnice agent");
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    const bool added = nice_agent_add_local_address(agent, &address);
    g_object_unref(agent);
    if (!added) throw std::runtime_error("cannot add 127.0.0.1 to the ICE agent");
}

}  // namespace

void peer_open(Peer& peer, const rtcConfiguration& config) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    peer.pipeline = gst_pipeline_new(nullptr);
    peer.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (peer.pipeline == nullptr || peer.webrtc == nullptr) {
        if (peer.webrtc != nullptr) gst_object_unref(peer.webrtc);
        peer.webrtc = nullptr;
        throw std::runtime_error("webrtcbin unavailable (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
    }
    gst_object_ref_sink(peer.pipeline);
    gst_bin_add(GST_BIN(peer.pipeline), peer.webrtc);
    g_object_set(peer.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    bool have_stun = false;
    for (const std::string& server : config.ice_servers) {
        if (server.rfind("stun:", 0) == 0 && !have_stun) {
            g_object_set(peer.webrtc, "stun-server", stun_url(server).c_str(), nullptr);
            have_stun = true;
        } else if (server.rfind("turn:", 0) == 0 || server.rfind("turns:", 0) == 0) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(peer.webrtc, "add-turn-server", turn_url(server).c_str(), &ok);
            if (!ok) my_zlog_warn("libdatachannel: TURN server rejected");
        }
    }
    if (config.loopback_candidates) add_loopback_address(peer.webrtc);
    gpointer data = id_data(peer.id);
    peer.webrtc_handlers = {
        g_signal_connect(peer.webrtc, "notify::connection-state", G_CALLBACK(on_state_notify), data),
        g_signal_connect(peer.webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), data),
        g_signal_connect(peer.webrtc, "pad-added", G_CALLBACK(on_pad_added), data),
        g_signal_connect(peer.webrtc, "on-data-channel", G_CALLBACK(on_data_channel), data),
    };
    if (gst_element_set_state(peer.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("peer pipeline failed to start");
}

// Stops the pipeline first, so no GStreamer thread is inside a handler when
// they are disconnected; callbacks already running re-resolve the id and find
// the peer closed.
void peer_close(Peer& peer) {
    peer.closed = true;
    if (peer.pipeline != nullptr) gst_element_set_state(peer.pipeline, GST_STATE_NULL);
    if (peer.rtp_session != nullptr) {
        g_signal_handler_disconnect(peer.rtp_session, peer.feedback_handler);
        g_object_unref(peer.rtp_session);
        peer.rtp_session = nullptr;
    }
    if (peer.webrtc != nullptr)
        for (gulong h : peer.webrtc_handlers) g_signal_handler_disconnect(peer.webrtc, h);
    peer.webrtc_handlers.clear();
    peer.webrtc = nullptr;
    if (peer.pipeline != nullptr) gst_object_unref(peer.pipeline);
    peer.pipeline = nullptr;
}

namespace {

// The caps of our RTP as webrtcbin needs them to match the offer's section:
// the payload type and ssrc always (the ssrc routes the phone's PLI back to
// this appsrc), the codec's clock rate, and for Opus its two channels as
// the SDP names them.
GstCaps* track_caps(const Track& track) {
    if (track.init.codec == RTC_CODEC_OPUS)
        return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                   G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, track.init.payload_type, "clock-rate",
                                   G_TYPE_INT, 48000, "encoding-params", G_TYPE_STRING, "2", "ssrc", G_TYPE_UINT,
                                   track.init.ssrc, nullptr);
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                               "H264", "payload", G_TYPE_INT, track.init.payload_type, "clock-rate", G_TYPE_INT, 90000,
                               "ssrc", G_TYPE_UINT, track.init.ssrc, "packetization-mode", G_TYPE_STRING, "1",
                               "profile-level-id", G_TYPE_STRING, "42e01f", "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                               nullptr);
}

GstWebRTCRTPTransceiverDirection transceiver_direction(rtcDirection direction) {
    if (direction == RTC_DIRECTION_SENDONLY) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    if (direction == RTC_DIRECTION_INACTIVE) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
    // The device never receives RTP it would use: the phone's media goes to
    // a fakesink whatever the direction.
    throw invalid_argument("A track is send-only or inactive");
}

}  // namespace

void track_attach(Peer& peer, Track& track) {
    const GstWebRTCRTPTransceiverDirection direction = transceiver_direction(track.init.direction);
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    if (appsrc == nullptr) throw std::runtime_error("appsrc unavailable");
    GstCaps* caps = track_caps(track);
    g_object_set(appsrc, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
    gst_caps_unref(caps);
    gst_bin_add(GST_BIN(peer.pipeline), appsrc);
    GstPad* src = gst_element_get_static_pad(appsrc, "src");
    GstPad* sink = gst_element_request_pad_simple(peer.webrtc, "sink_%u");
    const bool linked = sink != nullptr && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    if (linked) {
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, id_data(track.id), nullptr);
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver != nullptr) {
            g_object_set(transceiver, "direction", direction, nullptr);
            gst_object_unref(transceiver);
        }
    }
    gst_object_unref(src);
    if (sink != nullptr) gst_object_unref(sink);
    if (!linked) {
        gst_bin_remove(GST_BIN(peer.pipeline), appsrc);
        throw std::runtime_error("cannot link the track to webrtcbin");
    }
    gst_element_sync_state_with_parent(appsrc);
    track.appsrc.reset(GST_ELEMENT(gst_object_ref(appsrc)));
}

// After the peer's teardown the appsrc is out of its pipeline and stopped:
// a late push is refused (flushing) and its buffer dropped.
void track_push(Track& track, const RtpPacket& packet) {
    if (!track.appsrc || !packet) return;
    GstBuffer* buffer = gst_buffer_new_memdup(packet->data(), packet->size());
    gst_app_src_push_buffer(GST_APP_SRC(track.appsrc.get()), buffer);
}

namespace {

// webrtcbin learns the kind of a sending transceiver from the caps event of
// its pad, which the appsrc's own streaming thread pushes a moment after the
// track is added. An offer applied before that finds no transceiver for its
// video section: webrtcbin makes a receive-only one of its own, answers the
// section inactive with the offer's first codec, and the phone gets no
// picture for the whole session. On a busy board that moment can be lost, so
// the offer waits for the caps of every track, bounded.
constexpr int64_t kTrackCapsWaitUs = 3'000'000;

struct CapsWait {
    std::mutex mutex;
    std::condition_variable arrived;
};

void on_caps_notify(GObject*, GParamSpec*, gpointer data) {
    auto& wait = **static_cast<std::shared_ptr<CapsWait>*>(data);
    { std::lock_guard<std::mutex> lock(wait.mutex); }
    wait.arrived.notify_all();
}

void free_caps_wait(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<CapsWait>*>(data); }

// Whether `pad` has caps by the deadline. A sink pad stores its caps (and
// notifies) once its element has taken the event.
bool wait_pad_caps(GstPad* pad, int64_t deadline_us) {
    auto wait = std::make_shared<CapsWait>();
    // The handler holds its own reference: a notify in progress on a
    // streaming thread may outlast the disconnect below.
    const gulong handler = g_signal_connect_data(pad, "notify::caps", G_CALLBACK(on_caps_notify),
                                                 new std::shared_ptr<CapsWait>(wait), free_caps_wait, GConnectFlags(0));
    {
        std::unique_lock<std::mutex> lock(wait->mutex);
        // In slices, so the agent's stop cuts the wait short.
        constexpr int64_t kSliceUs = 50'000;
        while (!gst_pad_has_current_caps(pad) && !stop_requested()) {
            const int64_t left_us = deadline_us - clock_get().monotonic_us();
            if (left_us <= 0) break;
            clock_get().wait_us(lock, wait->arrived, std::min(left_us, kSliceUs));
        }
    }
    g_signal_handler_disconnect(pad, handler);
    return gst_pad_has_current_caps(pad);
}

void wait_tracks_caps(Peer& peer) {
    const int64_t deadline_us = clock_get().monotonic_us() + kTrackCapsWaitUs;
    for (const std::shared_ptr<Track>& track : tracks_of(peer.id)) {
        if (!track->appsrc) continue;
        GstPad* src = gst_element_get_static_pad(track->appsrc.get(), "src");
        GstPad* sink = src != nullptr ? gst_pad_get_peer(src) : nullptr;
        if (sink != nullptr && !wait_pad_caps(sink, deadline_us))
            my_zlog_warn("libdatachannel: track %d has no caps at webrtcbin after %lld ms, answering anyway", track->id,
                         static_cast<long long>(kTrackCapsWaitUs / 1000));
        if (sink != nullptr) gst_object_unref(sink);
        if (src != nullptr) gst_object_unref(src);
    }
}

}  // namespace

void peer_answer(Peer& peer, const std::string& offer_sdp) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp) != GST_SDP_OK)
        throw invalid_argument("Invalid offer SDP");
    std::vector<std::string> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        mids.push_back(mid != nullptr ? mid : std::to_string(i));
    }
    {
        std::lock_guard<std::mutex> lock(peer.mids_mutex);
        peer.mids = mids;
    }
    DescriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp));
    wait_tracks_caps(peer);
    PromisePtr applied(gst_promise_new());
    g_signal_emit_by_name(peer.webrtc, "set-remote-description", offer.get(), applied.get());
    wait_promise(applied.get(), "set-remote-description");

    PromisePtr created(gst_promise_new());
    g_signal_emit_by_name(peer.webrtc, "create-answer", nullptr, created.get());
    const GstStructure* reply = wait_promise(created.get(), "create-answer");
    GstWebRTCSessionDescription* raw = nullptr;
    if (reply != nullptr) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    if (raw == nullptr) throw std::runtime_error("webrtcbin produced no answer");
    DescriptionPtr answer(raw);
    GCharPtr text(gst_sdp_message_as_text(answer->sdp));
    std::string edited = text.get();
    // NACK, PLI and REMB are asked for on the video only: the audio is
    // neither resent on request nor rate-controlled.
    for (const std::shared_ptr<Track>& track : tracks_of(peer.id))
        if (track->init.codec == RTC_CODEC_H264) edited = sdp_answer_edit_feedback(edited, track->init.payload_type);

    GstSDPMessage* edited_sdp = nullptr;
    if (gst_sdp_message_new_from_text(edited.c_str(), &edited_sdp) != GST_SDP_OK)
        throw std::runtime_error("edited answer does not parse");
    DescriptionPtr local(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, edited_sdp));
    PromisePtr set(gst_promise_new());
    g_signal_emit_by_name(peer.webrtc, "set-local-description", local.get(), set.get());
    wait_promise(set.get(), "set-local-description");
    connect_feedback(peer);
    if (auto f = peer.on_description.load()) f(peer.id, edited.c_str(), "answer", peer.callbacks.user);
}

void peer_add_candidate(Peer& peer, const std::string& candidate, const std::string& mid) {
    guint mline = 0;
    {
        std::lock_guard<std::mutex> lock(peer.mids_mutex);
        for (guint i = 0; i < peer.mids.size(); ++i)
            if (peer.mids[i] == mid) mline = i;
    }
    g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", mline, candidate.c_str());
}

}  // namespace rtc_impl

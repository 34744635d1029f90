// The reference sender of bench/push_shaped_link: what a plain GStreamer
// application sends to the same phone page through the same signaling, so
// the native push's figures on a shaped link have something to stand beside.
//
//   videotestsrc -> (capture-time stamp) -> videorate -> NV12 640x480 @ 24
//   -> the test pattern's own x264enc stage (h264_encoder_stage: rate,
//   GOP, tune and preset as the agent's camera "test") -> rtph264pay
//   -> webrtcbin (max-bundle, NACK answered by RTX)
//
// No pacing and no rate control of its own: the encoder stays at its start
// rate, and each frame leaves as fast as rtph264pay makes its packets.
// It answers every offer on /websocket?dev=N as a device does: {"type":
// "offer"} in, {"description": answer} and {"candidate": ...} out; the phone's
// candidates in; "leave" ends the session. It runs until SIGINT or SIGTERM.
//
// Usage: reference_sender HOST:PORT DEVICE_NUMBER
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <nice/agent.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/json.h"
#include "streaming/push/camera_source.h"
#include "streaming/push/frame_stamp.h"

namespace {

struct Sender {
    GMainLoop* loop = nullptr;
    SoupWebsocketConnection* socket = nullptr;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::string mid;  // of the offer's video m-line
    GstWebRTCSessionDescription* offer = nullptr;  // until the payloader's caps reach webrtcbin
};

void drop_offer(Sender& s) {
    if (s.offer != nullptr) gst_webrtc_session_description_free(s.offer);
    s.offer = nullptr;
}

void send_json(Sender& s, cJSON* root) {
    const std::string text = json_print(JsonPtr(root).get());
    if (s.socket != nullptr) soup_websocket_connection_send_text(s.socket, text.c_str());
}

void stop_session(Sender& s) {
    if (s.pipeline == nullptr) return;
    gst_element_set_state(s.pipeline, GST_STATE_NULL);
    gst_object_unref(s.pipeline);
    s.pipeline = nullptr;
    s.webrtc = nullptr;
    drop_offer(s);
    std::fprintf(stderr, "reference_sender: session ended\n");
}

// The offer's H.264 payload type with packetization-mode=1 (constrained
// baseline first, the profile x264 is held to), and the video m-line's mid;
// -1 when the offer has no such codec.
int pick_h264(const GstSDPMessage* sdp, std::string& mid) {
    int fallback = -1;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
        if (std::strcmp(gst_sdp_media_get_media(media), "video") != 0) continue;
        if (const char* v = gst_sdp_media_get_attribute_val(media, "mid")) mid = v;
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            const int pt = std::atoi(gst_sdp_media_get_format(media, f));
            GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
            if (caps == nullptr) continue;
            const GstStructure* st = gst_caps_get_structure(caps, 0);
            const char* name = gst_structure_get_string(st, "encoding-name");
            const char* mode = gst_structure_get_string(st, "packetization-mode");
            // GStreamer's SDP reading turns profile-level-id into "profile".
            const char* profile = gst_structure_get_string(st, "profile");
            const bool h264 = name != nullptr && std::strcmp(name, "H264") == 0 && mode != nullptr &&
                              std::strcmp(mode, "1") == 0;
            const bool constrained = profile != nullptr && std::strcmp(profile, "constrained-baseline") == 0;
            gst_caps_unref(caps);
            if (!h264) continue;
            if (constrained) return pt;
            if (fallback < 0) fallback = pt;
        }
        return fallback;
    }
    return fallback;
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto& s = *static_cast<Sender*>(data);
    cJSON* root = cJSON_CreateObject();
    cJSON* c = cJSON_AddObjectToObject(root, "candidate");
    cJSON_AddStringToObject(c, "candidate", candidate);
    cJSON_AddNumberToObject(c, "sdpMLineIndex", mline);
    cJSON_AddStringToObject(c, "sdpMid", s.mid.c_str());
    send_json(s, root);
}

void on_answer_created(GstPromise* promise, gpointer data) {
    auto& s = *static_cast<Sender*>(data);
    GstWebRTCSessionDescription* answer = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
        gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                          nullptr);
    gst_promise_unref(promise);
    if (answer == nullptr || s.webrtc == nullptr) {
        std::fprintf(stderr, "reference_sender: no answer from webrtcbin\n");
        return;
    }
    g_signal_emit_by_name(s.webrtc, "set-local-description", answer, nullptr);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    cJSON* root = cJSON_CreateObject();
    cJSON* description = cJSON_AddObjectToObject(root, "description");
    cJSON_AddStringToObject(description, "type", "answer");
    cJSON_AddStringToObject(description, "sdp", text);
    send_json(s, root);
    std::fprintf(stderr, "reference_sender: answered\n%s\n", text);
    g_free(text);
    gst_webrtc_session_description_free(answer);
}

void on_remote_set(GstPromise* promise, gpointer data) {
    auto& s = *static_cast<Sender*>(data);
    gst_promise_unref(promise);
    if (s.webrtc == nullptr) return;
    g_signal_emit_by_name(s.webrtc, "create-answer", nullptr,
                          gst_promise_new_with_change_func(on_answer_created, data, nullptr));
}

// Webrtcbin matches the offer's video m-line to a transceiver by the caps on
// its sink pad (an offer it cannot match gets an "inactive" answer). The
// offer is applied on the main loop once the payloader's caps are there, so
// the match does not depend on how far the encoder has got.
gboolean apply_offer(gpointer data) {
    auto& s = *static_cast<Sender*>(data);
    if (s.offer == nullptr || s.webrtc == nullptr) return G_SOURCE_REMOVE;
    g_signal_emit_by_name(s.webrtc, "set-remote-description", s.offer,
                          gst_promise_new_with_change_func(on_remote_set, &s, nullptr));
    drop_offer(s);
    return G_SOURCE_REMOVE;
}

void on_sink_caps(GObject* pad, GParamSpec*, gpointer data) {
    GstCaps* caps = gst_pad_get_current_caps(GST_PAD(pad));
    if (caps == nullptr) return;
    gst_caps_unref(caps);
    g_idle_add(apply_offer, data);
}

// libnice skips loopback interfaces: in the bench's loopback-only namespace
// 127.0.0.1 is added by hand, as the agent's test setting ice_loopback does.
bool add_loopback_address(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return false;
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (agent == nullptr) return false;
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    const bool added = nice_agent_add_local_address(agent, &address);
    g_object_unref(agent);
    return added;
}

void start_session(Sender& s, const char* offer_text) {
    stop_session(s);
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer_text, &sdp) != GST_SDP_OK) {
        std::fprintf(stderr, "reference_sender: offer does not parse\n");
        return;
    }
    const int pt = pick_h264(sdp, s.mid);
    if (pt < 0) {
        std::fprintf(stderr, "reference_sender: offer has no H.264 with packetization-mode=1\n");
        gst_sdp_message_free(sdp);
        return;
    }
    bool is_mpp = false;
    const std::string description =
        "videotestsrc is-live=true ! videoconvert name=conv ! videorate max-rate=24 drop-only=true "
        "! video/x-raw,format=NV12,width=640,height=480,framerate=24/1 "
        "! queue max-size-buffers=1 max-size-bytes=0 max-size-time=83333333 leaky=2 ! " +
        h264_encoder_stage(false, is_mpp) + " ! rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=" +
        std::to_string(pt) + " ! webrtcbin name=webrtc bundle-policy=max-bundle";
    GError* error = nullptr;
    s.pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        std::fprintf(stderr, "reference_sender: %s\n", error->message);
        g_clear_error(&error);
        if (s.pipeline != nullptr) gst_object_unref(s.pipeline);
        s.pipeline = nullptr;
        gst_sdp_message_free(sdp);
        return;
    }
    s.webrtc = gst_bin_get_by_name(GST_BIN(s.pipeline), "webrtc");
    gst_object_unref(s.webrtc);  // the pipeline keeps it
    if (!add_loopback_address(s.webrtc)) std::fprintf(stderr, "reference_sender: 127.0.0.1 not added to ICE\n");
    GstElement* convert = gst_bin_get_by_name(GST_BIN(s.pipeline), "conv");
    GstPad* stamp_pad = gst_element_get_static_pad(convert, "src");
    gst_pad_add_probe(stamp_pad, GST_PAD_PROBE_TYPE_BUFFER, frame_stamp_probe, nullptr, nullptr);
    gst_object_unref(stamp_pad);
    gst_object_unref(convert);
    // The payloader's pad on webrtcbin: send only, losses repaired by RTX.
    GstPad* sink = gst_element_get_static_pad(s.webrtc, "sink_0");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    if (sink != nullptr) g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver != nullptr) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                     nullptr);
        gst_object_unref(transceiver);
    } else {
        std::fprintf(stderr, "reference_sender: no transceiver on webrtcbin's sink_0\n");
    }
    s.offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    if (sink != nullptr) {
        g_signal_connect(sink, "notify::caps", G_CALLBACK(on_sink_caps), &s);
        gst_object_unref(sink);
    }
    g_signal_connect(s.webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), &s);
    gst_element_set_state(s.pipeline, GST_STATE_PLAYING);
    std::fprintf(stderr, "reference_sender: offer taken, H.264 payload type %d\n", pt);
}

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto& s = *static_cast<Sender*>(data);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    JsonPtr root = json_parse(std::string(bytes, size));
    if (!root) return;
    const char* kind = json_get_string(root.get(), "type");
    if (kind != nullptr && std::strcmp(kind, "offer") == 0) {
        if (const char* sdp = json_get_string(root.get(), "sdp")) start_session(s, sdp);
    } else if (kind != nullptr && std::strcmp(kind, "leave") == 0) {
        stop_session(s);
    } else if (kind == nullptr && s.webrtc != nullptr) {
        const cJSON* c = cJSON_GetObjectItemCaseSensitive(root.get(), "candidate");
        const char* line = cJSON_IsObject(c) ? json_get_string(c, "candidate") : nullptr;
        const cJSON* index = cJSON_IsObject(c) ? cJSON_GetObjectItemCaseSensitive(c, "sdpMLineIndex") : nullptr;
        if (line != nullptr && *line != '\0')
            g_signal_emit_by_name(s.webrtc, "add-ice-candidate", cJSON_IsNumber(index) ? index->valueint : 0, line);
    }
}

void on_closed(SoupWebsocketConnection*, gpointer data) {
    std::fprintf(stderr, "reference_sender: signaling socket closed\n");
    g_main_loop_quit(static_cast<Sender*>(data)->loop);
}

void on_connected(GObject* session, GAsyncResult* result, gpointer data) {
    auto& s = *static_cast<Sender*>(data);
    GError* error = nullptr;
    s.socket = soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error);
    if (s.socket == nullptr) {
        std::fprintf(stderr, "reference_sender: signaling: %s\n", error->message);
        g_clear_error(&error);
        g_main_loop_quit(s.loop);
        return;
    }
    g_signal_connect(s.socket, "message", G_CALLBACK(on_message), &s);
    g_signal_connect(s.socket, "closed", G_CALLBACK(on_closed), &s);
    std::fprintf(stderr, "reference_sender: signaling connected\n");
}

// The signaling fake's certificate comes from the run's own test CA.
gboolean accept_certificate(SoupMessage*, GTlsCertificate*, GTlsCertificateFlags, gpointer) { return TRUE; }

gboolean on_signal(gpointer data) {
    g_main_loop_quit(static_cast<Sender*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST:PORT DEVICE_NUMBER\n", argv[0]);
        return 2;
    }
    gst_init(&argc, &argv);
    Sender s;
    s.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, on_signal, &s);
    g_unix_signal_add(SIGTERM, on_signal, &s);
    SoupSession* session = soup_session_new();
    const std::string url = std::string("wss://") + argv[1] + "/websocket?dev=" + argv[2];
    SoupMessage* request = soup_message_new(SOUP_METHOD_GET, url.c_str());
    if (request == nullptr) {
        std::fprintf(stderr, "reference_sender: bad address %s\n", url.c_str());
        return 2;
    }
    g_signal_connect(request, "accept-certificate", G_CALLBACK(accept_certificate), nullptr);
    soup_session_websocket_connect_async(session, request, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
                                         on_connected, &s);
    g_main_loop_run(s.loop);
    stop_session(s);
    if (s.socket != nullptr) {
        g_signal_handlers_disconnect_by_data(s.socket, &s);
        g_object_unref(s.socket);
    }
    g_object_unref(request);
    g_object_unref(session);
    g_main_loop_unref(s.loop);
    return 0;
}

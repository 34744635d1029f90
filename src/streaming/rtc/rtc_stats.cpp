// The selected ICE pair from webrtcbin's statistics, for the connect log.
// The transport entry names the selected pair; the pair names its two
// candidates. webrtcbin 1.22.0 swaps the local and remote candidate types in
// these entries, so the side is taken from the candidate id instead.
#include <cstring>

#include "streaming/rtc/rtc_internal.h"

namespace rtc_impl {
namespace {

struct Stats {
    const GstStructure* all;
    const GstStructure* entry(const std::string& id) const {
        const GValue* v = gst_structure_get_value(all, id.c_str());
        return v != nullptr && GST_VALUE_HOLDS_STRUCTURE(v) ? gst_value_get_structure(v) : nullptr;
    }
};

std::string text_field(const GstStructure* s, const char* name) {
    const char* v = s != nullptr ? gst_structure_get_string(s, name) : nullptr;
    return v != nullptr ? v : "";
}

std::string address_of(const Stats& stats, const std::string& id) {
    const GstStructure* c = stats.entry(id);
    if (c == nullptr) return "";
    guint port = 0;
    gst_structure_get_uint(c, "port", &port);
    return text_field(c, "address") + ":" + std::to_string(port);
}

std::string selected_pair_id(const GstStructure* all) {
    std::string found;
    gst_structure_foreach(
        all,
        [](GQuark, const GValue* v, gpointer data) -> gboolean {
            if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
            const std::string id = text_field(gst_value_get_structure(v), "selected-candidate-pair-id");
            if (!id.empty()) *static_cast<std::string*>(data) = id;
            return id.empty();
        },
        &found);
    return found;
}

}  // namespace

int peer_selected_pair(Peer& peer, std::string& local, std::string& remote) {
    if (peer.closed || peer.webrtc == nullptr) return -1;
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(peer.webrtc, "get-stats", nullptr, promise);
    int result = -1;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise) != nullptr) {
        Stats stats{gst_promise_get_reply(promise)};
        const GstStructure* pair = stats.entry(selected_pair_id(stats.all));
        std::string a = text_field(pair, "local-candidate-id");
        std::string b = text_field(pair, "remote-candidate-id");
        if (b.find("local") != std::string::npos && a.find("remote") != std::string::npos) std::swap(a, b);
        local = address_of(stats, a);
        remote = address_of(stats, b);
        if (!local.empty() && !remote.empty()) result = 0;
    }
    gst_promise_unref(promise);
    return result;
}

}  // namespace rtc_impl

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
    // Looks up one entry of the stats reply by its id; a missing field or one that does not hold a
    // structure gives null.
    const GstStructure* entry(const std::string& id) const {
        const GValue* v = gst_structure_get_value(all, id.c_str());
        return v != nullptr && GST_VALUE_HOLDS_STRUCTURE(v) ? gst_value_get_structure(v) : nullptr;
    }
};

// A null structure or a missing field both give an empty string.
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
            // Returning TRUE continues the walk and FALSE stops it, so the first entry naming a
            // selected pair wins.
            if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
            const std::string id = text_field(gst_value_get_structure(v), "selected-candidate-pair-id");
            if (!id.empty()) *static_cast<std::string*>(data) = id;
            return id.empty();
        },
        &found);
    return found;
}

}  // namespace

namespace {

// Allocated for each stats request and owned by the promise, which frees it through free_request.
struct PairRequest {
    int pc;
    void (*then)(int pc);
};

void on_stats(GstPromise* promise, gpointer data) {
    auto* request = static_cast<PairRequest*>(data);
    std::shared_ptr<Peer> peer = find_peer(request->pc);
    const GstStructure* all = gst_promise_get_reply(promise);
    if (peer && all != nullptr) {
        Stats stats{all};
        const GstStructure* pair = stats.entry(selected_pair_id(all));
        std::string a = text_field(pair, "local-candidate-id");
        std::string b = text_field(pair, "remote-candidate-id");
        // Swapped only when both ids contradict their field names, which sends each address to its
        // correct side.
        if (b.find("local") != std::string::npos && a.find("remote") != std::string::npos) std::swap(a, b);
        std::lock_guard<std::mutex> lock(peer->mids_mutex);
        peer->selected_local = address_of(stats, a);
        peer->selected_remote = address_of(stats, b);
    }
    // then runs even when the reply is missing, provided the peer still exists and is not closed.
    if (peer && !peer->closed) request->then(request->pc);
}

void free_request(gpointer data) { delete static_cast<PairRequest*>(data); }

}  // namespace

void peer_fetch_selected_pair(int pc, void (*then)(int pc)) {
    std::shared_ptr<Peer> peer = find_peer(pc);
    if (!peer || peer->closed || peer->webrtc == nullptr) return;
    GstPromise* promise = gst_promise_new_with_change_func(on_stats, new PairRequest{pc, then}, free_request);
    g_signal_emit_by_name(peer->webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

}  // namespace rtc_impl

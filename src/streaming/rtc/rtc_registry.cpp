// The flat API's registries and the functions that only touch them or the
// media handlers; the GStreamer work is in rtc_peer.cpp and rtc_channel.cpp.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "core/mylog.h"
#include "streaming/rtc/rtc_internal.h"
#include "streaming/rtc/task_scheduler.h"

namespace rtc_impl {
namespace {

// One lock for the three maps and the id counter, and also for each track's pacer and nack
// pointers. Every read or replacement of those pointers in this file happens under it.
std::mutex s_mutex;
// A single counter serves peers, tracks and channels, so an id is unique across all three maps.
// That is what lets callbacks_of, rtcIsOpen and rtcSendMessage tell an object's kind by probing
// one map after another. It starts at 1, so 0 is never issued.
int s_next_id = 1;                                   // guarded by s_mutex
std::map<int, std::shared_ptr<Peer>> s_peers;        // guarded by s_mutex
std::map<int, std::shared_ptr<Track>> s_tracks;      // guarded by s_mutex
std::map<int, std::shared_ptr<Channel>> s_channels;  // guarded by s_mutex

// Copies the shared_ptr while holding the lock, so the caller keeps the object alive even if it is
// erased right after; returns null for an unknown id.
template <typename T>
std::shared_ptr<T> find_in(std::map<int, std::shared_ptr<T>>& map, int id) {
    std::lock_guard<std::mutex> lock(s_mutex);
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}

// Throwing form of find_in, so API entry points turn an unknown id into an invalid_argument such
// as "Track ID does not exist".
template <typename T>
std::shared_ptr<T> get_in(std::map<int, std::shared_ptr<T>>& map, int id, const char* what) {
    std::shared_ptr<T> object = find_in(map, id);
    if (!object) throw invalid_argument(std::string(what) + " ID does not exist");
    return object;
}

// The id is written into the object under the same lock that inserts it, so no other thread can
// find the object while its id is unset.
template <typename T>
int emplace_in(std::map<int, std::shared_ptr<T>>& map, std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> lock(s_mutex);
    const int id = s_next_id++;
    object->id = id;
    map.emplace(id, std::move(object));
    return id;
}

// Hands back the removed pointer, so the caller can tear the object down outside the lock; a
// second erase of the same id returns null.
template <typename T>
std::shared_ptr<T> erase_in(std::map<int, std::shared_ptr<T>>& map, int id) {
    std::lock_guard<std::mutex> lock(s_mutex);
    auto it = map.find(id);
    if (it == map.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    map.erase(it);
    return object;
}

// Scans the whole map and returns copies of the matching pointers, so the caller can walk them
// without the lock while other threads add or erase entries.
template <typename T>
std::vector<std::shared_ptr<T>> of_peer(std::map<int, std::shared_ptr<T>>& map, int pc) {
    std::lock_guard<std::mutex> lock(s_mutex);
    std::vector<std::shared_ptr<T>> out;
    for (auto& [id, object] : map)
        if (object->pc == pc) out.push_back(object);
    return out;
}

// The callbacks record of any kind of object.
Callbacks& callbacks_of(int id, std::shared_ptr<void>& keep) {
    // Peers are probed first, then tracks, then channels through get_channel, so an id in none of
    // the maps throws "DataChannel ID does not exist". keep holds the owner so the returned
    // reference stays valid while the caller writes through it.
    if (auto p = find_peer(id)) return keep = p, p->callbacks;
    if (auto t = find_track(id)) return keep = t, t->callbacks;
    auto c = get_channel(id);
    keep = c;
    return c->callbacks;
}

// Clamps instead of wrapping: on a 64-bit build a count of 5000000000 reports 4294967295, where a
// plain cast would give 705032704.
unsigned int saturate_uint(size_t v) {
    return static_cast<unsigned int>(std::min<size_t>(v, std::numeric_limits<unsigned int>::max()));
}

std::shared_ptr<PacingHandler> get_pacer(int tr) {
    // The track lookup must come before taking s_mutex, because find_in locks s_mutex itself and
    // std::mutex is not recursive.
    std::shared_ptr<Track> track = get_track(tr);
    std::lock_guard<std::mutex> lock(s_mutex);
    // Throws when rtcChainPacingHandler has not yet been called on this track.
    if (!track->pacer) throw invalid_argument("Pacing handler does not exist");
    return track->pacer;
}

}  // namespace

void log_failure(const char* what) { my_zlog_error("libdatachannel: %s", what); }

std::shared_ptr<Peer> find_peer(int id) { return find_in(s_peers, id); }
std::shared_ptr<Track> find_track(int id) { return find_in(s_tracks, id); }
std::shared_ptr<Channel> find_channel(int id) { return find_in(s_channels, id); }
std::shared_ptr<Peer> get_peer(int id) { return get_in(s_peers, id, "PeerConnection"); }
std::shared_ptr<Track> get_track(int id) { return get_in(s_tracks, id, "Track"); }
std::shared_ptr<Channel> get_channel(int id) { return get_in(s_channels, id, "DataChannel"); }
int emplace_peer(std::shared_ptr<Peer> peer) { return emplace_in(s_peers, std::move(peer)); }
int emplace_track(std::shared_ptr<Track> track) { return emplace_in(s_tracks, std::move(track)); }
int emplace_channel(std::shared_ptr<Channel> channel) { return emplace_in(s_channels, std::move(channel)); }
std::vector<std::shared_ptr<Track>> tracks_of(int pc) { return of_peer(s_tracks, pc); }
std::vector<std::shared_ptr<Channel>> channels_of(int pc) { return of_peer(s_channels, pc); }
std::shared_ptr<Track> erase_track(int id) { return erase_in(s_tracks, id); }
std::shared_ptr<Channel> erase_channel(int id) { return erase_in(s_channels, id); }
std::shared_ptr<Peer> erase_peer(int id) { return erase_in(s_peers, id); }

// Returns a copy taken under s_mutex, because rtcChainRtcpNackResponder replaces the pointer under
// that lock; the caller then uses the copy without any lock.
std::shared_ptr<NackResponder> nack_of(Track& track) {
    std::lock_guard<std::mutex> lock(s_mutex);
    return track.nack;
}

}  // namespace rtc_impl

using namespace rtc_impl;

// Accepts the id of a peer, track or channel, since callbacks_of resolves any of the three.
int rtcSetUserPointer(int id, void* ptr) {
    return wrap([&] {
        std::shared_ptr<void> keep;
        callbacks_of(id, keep).user = ptr;
        return RTC_ERR_SUCCESS;
    });
}

// These four callbacks exist only on peers, so a track or channel id throws through get_peer.
int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) {
    return wrap([&] { return get_peer(pc)->on_description = cb, RTC_ERR_SUCCESS; });
}
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) {
    return wrap([&] { return get_peer(pc)->on_candidate = cb, RTC_ERR_SUCCESS; });
}
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) {
    return wrap([&] { return get_peer(pc)->on_state = cb, RTC_ERR_SUCCESS; });
}
int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) {
    return wrap([&] { return get_peer(pc)->on_channel = cb, RTC_ERR_SUCCESS; });
}

namespace {

// The pointer-to-member picks one atomic slot of Callbacks, so a single template serves the open,
// closed, error and message setters for every object kind. A concurrent reader sees either the old
// or the new callback.
template <typename F>
int set_callback(int id, std::atomic<F> Callbacks::*slot, F cb) {
    return wrap([&] {
        std::shared_ptr<void> keep;
        (callbacks_of(id, keep).*slot).store(cb);
        return RTC_ERR_SUCCESS;
    });
}

}  // namespace

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb) { return set_callback(id, &Callbacks::open, cb); }
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb) { return set_callback(id, &Callbacks::closed, cb); }
int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb) { return set_callback(id, &Callbacks::error, cb); }
int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb) { return set_callback(id, &Callbacks::message, cb); }

int rtcIsOpen(int id) {
    return wrap([&] {
        // A track answers from its atomic open flag; any other id goes through get_channel and
        // throws if it is not a channel either.
        if (auto track = find_track(id)) return track->open.load() ? 1 : 0;
        return channel_is_open(*get_channel(id)) ? 1 : 0;
    });
}

namespace {

// Installs a packetizer and the track's first timestamp in one step, so a
// send never sees one without the other.
int set_packetizer(int tr, const rtcPacketizerInit* init, rtcCodec codec,
                   std::unique_ptr<RtpPacketizer> (*make)(const rtcPacketizerInit&)) {
    return wrap([&] {
        if (init == nullptr) throw invalid_argument("Unexpected null pointer for packetizer init");
        std::shared_ptr<Track> track = get_track(tr);
        // Catches a packetizer of the wrong kind, e.g. rtcSetOpusPacketizer on a track created as
        // H264.
        if (track->init.codec != codec) throw invalid_argument("Packetizer does not match the track's codec");
        // Built before send_mutex is taken, so constructing it never stalls a send already in
        // progress.
        std::unique_ptr<RtpPacketizer> packetizer = make(*init);
        std::lock_guard<std::mutex> lock(track->send_mutex);
        track->packetizer = std::move(packetizer);
        track->rtp_timestamp = init->timestamp;
        return RTC_ERR_SUCCESS;
    });
}

std::unique_ptr<RtpPacketizer> make_h264(const rtcPacketizerInit& init) {
    h264_packetizer_init_t pi;
    pi.ssrc = init.ssrc;
    pi.payload_type = init.payload_type;
    pi.first_sequence = init.sequence_number;
    pi.max_fragment_bytes = init.max_fragment_size;
    pi.test_gap_sequences = init.test_gap_sequences;
    pi.test_gap_after_ticks = init.test_gap_after_ticks;
    return std::make_unique<H264Packetizer>(pi);
}

// Only ssrc, payload type and first sequence reach the Opus packetizer; the fragment size and test
// gap fields of the init are not used.
std::unique_ptr<RtpPacketizer> make_opus(const rtcPacketizerInit& init) {
    opus_packetizer_init_t pi;
    pi.ssrc = init.ssrc;
    pi.payload_type = init.payload_type;
    pi.first_sequence = init.sequence_number;
    return std::make_unique<OpusPacketizer>(pi);
}

}  // namespace

int rtcSetH264Packetizer(int tr, const rtcPacketizerInit* init) {
    return set_packetizer(tr, init, RTC_CODEC_H264, make_h264);
}

int rtcSetOpusPacketizer(int tr, const rtcPacketizerInit* init) {
    return set_packetizer(tr, init, RTC_CODEC_OPUS, make_opus);
}

int rtcSetTrackRtpTimestamp(int tr, uint32_t timestamp) {
    return wrap([&] {
        std::shared_ptr<Track> track = get_track(tr);
        // Taken under send_mutex, so the timestamp changes between packetize calls and never
        // during one.
        std::lock_guard<std::mutex> lock(track->send_mutex);
        track->rtp_timestamp = timestamp;
        return RTC_ERR_SUCCESS;
    });
}

int rtcChainRtcpNackResponder(int tr, unsigned int max_stored_packets) {
    return wrap([&] {
        std::shared_ptr<Track> track = get_track(tr);
        // A second call replaces the earlier responder rather than adding another; a send that
        // already copied the old one keeps using it until it returns.
        auto nack = std::make_shared<NackResponder>(max_stored_packets);
        std::lock_guard<std::mutex> lock(s_mutex);
        track->nack = std::move(nack);
        return RTC_ERR_SUCCESS;
    });
}

int rtcChainPliHandler(int tr, rtcPliHandlerCallbackFunc cb) {
    return wrap([&] { return get_track(tr)->on_pli = cb, RTC_ERR_SUCCESS; });
}
int rtcChainRembHandler(int tr, rtcRembHandlerCallbackFunc cb) {
    return wrap([&] { return get_track(tr)->on_remb = cb, RTC_ERR_SUCCESS; });
}

int rtcChainPacingHandler(int tr, unsigned int bits_per_second, unsigned int send_interval_ms) {
    return wrap([&] {
        // Zero bitrate or interval is rejected before any pacer is built.
        if (bits_per_second == 0 || send_interval_ms == 0)
            throw invalid_argument("Pacing bitrate and interval must be positive");
        std::shared_ptr<Track> track = get_track(tr);
        // The send callback holds only a weak pointer, because the track owns the pacer; a strong
        // one would keep the track alive forever. Packets released after the track is gone are
        // dropped.
        std::weak_ptr<Track> weak = track;
        auto pacer = std::make_shared<PacingHandler>(static_cast<double>(bits_per_second), send_interval_ms,
                                                     rtc_task_scheduler(), [weak](const RtpPacket& packet) {
                                                         if (auto t = weak.lock()) track_push(*t, packet);
                                                     });
        std::lock_guard<std::mutex> lock(s_mutex);
        track->pacer = std::move(pacer);
        return RTC_ERR_SUCCESS;
    });
}

int rtcSetPacingBitrate(int tr, unsigned int bits_per_second) {
    return wrap([&] {
        if (bits_per_second == 0) throw invalid_argument("Pacing bitrate must be positive");
        // get_pacer throws if no pacer is chained, and zero is rejected as in
        // rtcChainPacingHandler.
        get_pacer(tr)->set_bitrate(static_cast<double>(bits_per_second));
        return RTC_ERR_SUCCESS;
    });
}

int rtcGetPacingQueueStats(int tr, unsigned int* packets, unsigned int* bytes) {
    return wrap([&] {
        size_t n = 0, b = 0;
        get_pacer(tr)->queue_stats(n, b);
        // Either out pointer may be null to skip that value; a value too large for unsigned int
        // reports the largest one.
        if (packets != nullptr) *packets = saturate_uint(n);
        if (bytes != nullptr) *bytes = saturate_uint(b);
        return RTC_ERR_SUCCESS;
    });
}

int rtcClearPacingQueue(int tr) {
    return wrap([&] {
        std::shared_ptr<PacingHandler> pacer = get_pacer(tr);
        // A NACK responder is optional here, while a pacer is required; both queues are emptied so
        // neither keeps packets the other has dropped.
        std::shared_ptr<NackResponder> nack = nack_of(*get_track(tr));
        const size_t dropped = pacer->clear();
        if (nack) nack->clear();
        // The dropped count is the return value, clamped so a huge count cannot come back as a
        // negative number.
        return static_cast<int>(std::min<size_t>(dropped, std::numeric_limits<int>::max()));
    });
}

int rtcSendMessage(int id, const char* data, int size) {
    return wrap([&] {
        if (data == nullptr) throw invalid_argument("Unexpected null pointer for data");
        // Channel ids are tried first, and size is handed to channel_send unchecked; only the
        // track path below rejects a negative size.
        if (auto channel = find_channel(id)) {
            channel_send(*channel, data, size);
            return RTC_ERR_SUCCESS;
        }
        std::shared_ptr<Track> track = get_track(id);
        if (size < 0) throw invalid_argument("Track data needs a size");
        if (!track->open) throw std::runtime_error("Track is closed");
        std::shared_ptr<PacingHandler> pacer;
        std::shared_ptr<NackResponder> nack;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            pacer = track->pacer;
            nack = track->nack;
        }
        // Held across packetize and push, so the packetizer and timestamp stay paired and packets
        // from two concurrent sends never interleave.
        std::lock_guard<std::mutex> lock(track->send_mutex);
        if (!track->packetizer) throw std::runtime_error("Track has no packetizer");
        std::vector<RtpPacket> packets = track->packetizer->packetize(
            reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size), track->rtp_timestamp);
        // Each packet is stored in the responder before it is queued or pushed.
        if (nack)
            for (const RtpPacket& p : packets) nack->store(p);
        // With a pacer the packets wait in its queue and reach track_push later from the
        // scheduler; without one they are pushed at once, in order.
        if (pacer) {
            pacer->outgoing(packets);
        } else {
            for (const RtpPacket& p : packets) track_push(*track, p);
        }
        return RTC_ERR_SUCCESS;
    });
}

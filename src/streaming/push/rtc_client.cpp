/*
 * Runs the device side of the WebRTC session. An offer tears down any old peer, then builds a new
 * one with a data channel, an H.264 track and, when available, an Opus track. Library callbacks
 * check the peer id, send the answer and local candidates through signaling, and open or close
 * media_open. The send thread waits for open media, takes frames from the one-slot queue, stamps
 * them through the RTP anchor and sends them under send_lock. destroy_peer resets the ids under
 * state_lock and deletes the objects outside it; stopping destroys the peer, raises both stop
 * flags, joins the video threads and then stops audio.
 */
#include "streaming/push/rtc_client.h"

#include <glib.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "streaming/push/sdp_offer.h"
#include "streaming/push/signaling.h"
#include "streaming/push/signaling_message.h"
#include "streaming/push/stream_context.h"
#include "streaming/push/turn_url.h"
#include "streaming/rtc/rtc.h"

namespace {

constexpr uint32_t kStartBitrate = kStartRateBps;
constexpr unsigned kPacingBitrate = kStartRateBps * kPacingPercent / 100;
constexpr unsigned kPacingIntervalMs = 5;
constexpr unsigned kNackHistory = 512;
constexpr uint16_t kMaxFragment = 1050;
constexpr int kFps = 24;
constexpr int kFrameWaitMs = 241;
constexpr unsigned kMaxSendFailures = 29;
// 90000 / 24 gives 3750 ticks; after each sent frame, next_rtp_ts moves on by this step.
constexpr uint32_t kRtpTicksPerFrame = 90000 / kFps;
constexpr uint64_t kNsPerSecond = 1000000000ULL;
// Held candidates are bounded: a phone trickling candidates for a session
// that never comes must not grow memory without end.
constexpr size_t kMaxPendingCandidates = 64;
constexpr const char* kProfile = "42e01f";
// test_rtp_gap: more sequence numbers than the phone keeps on its NACK list
// (1000 in Chromium), so it asks for a keyframe at once instead of waiting
// for retransmissions; late enough that the keyframe of the track's opening
// is long delivered.
constexpr uint16_t kTestGapSequences = 2000;
// Four seconds of 90 kHz ticks, which matches the "4 s into the track" log.
constexpr uint32_t kTestGapAfterTicks = 4 * 90000;

RtcClient* client_of(void* ptr) { return static_cast<RtcClient*>(ptr); }

// The STUN server comes first when set, then each non-empty comma-separated TURN entry with the
// configured credentials. For example, "a,,b" adds two TURN URLs. With nothing configured the list
// is empty.
std::vector<std::string> ice_servers() {
    const Settings& s = settings();
    std::vector<std::string> out;
    if (!s.stun_server.empty()) out.push_back(s.stun_server);
    std::stringstream list(s.turn_servers);
    std::string turn;
    while (std::getline(list, turn, ',')) {
        if (turn.empty()) continue;
        out.push_back(turn_url_with_credentials(turn, s.turn_username, s.turn_password));
    }
    return out;
}

// Drops any queued frame, so a frame captured before a track opened or closed is never sent into
// the new state.
void clear_frames(RtcClient& c) {
    std::lock_guard<std::mutex> lock(c.frameq_lock);
    c.frameq.clear();
}

// Notifies both condition variables, so the send thread re-checks stop and media_open whether it
// waits on state or on frames.
void wake(RtcClient& c) {
    c.state_cond.notify_all();
    c.frameq_cond.notify_all();
}

// The caller holds state_lock. A request already pending keeps its first request time, so repeated
// calls do not push idr_request_us later.
void request_idr_locked(RtcClient& c) {
    if (c.idr_pending) return;
    c.idr_pending = true;
    c.idr_request_us = clock_get().monotonic_us();
}

// ---- callbacks from the WebRTC layer; each checks that its peer is still
// the current one (peer ids are never reused), so a late callback of a
// replaced peer does nothing.

bool is_current_peer(RtcClient& c, int pc) { return c.pc == pc; }

// Only "answer" descriptions are handled. Without a memberId nothing is sent and answer_sent stays
// false, so later local candidates stay held, up to the cap.
void on_local_description(int pc, const char* sdp, const char* type, void* ptr) {
    RtcClient& c = *client_of(ptr);
    if (std::string(type) != "answer") return;
    answer_patch_t applied;
    const std::string answer = patch_answer(sdp, c.source ? c.source->sprop() : "", applied);
    if (applied.sprop_added) my_zlog_info("libdatachannel: SDP answer patched with sprop-parameter-sets");
    if (applied.sprop_no_profile) my_zlog_warn("libdatachannel: SDP answer missing profile-level-id, sprop not patched");
    if (applied.msid_added) my_zlog_info("libdatachannel: SDP answer patched with msid-semantic");
    my_zlog_info("libdatachannel: SDP answer:\n%s", sdp_for_log(answer).c_str());
    const std::string member = stream_member_id(c.app_);
    if (member.empty()) {
        my_zlog_error("libdatachannel: cannot send answer without memberId");
        return;
    }
    {
        // The answer, the flag and the held candidates in one section: a
        // candidate produced meanwhile either is held and flushed here or
        // sees answer_sent and follows the answer in the queue.
        std::lock_guard<std::mutex> lock(c.state_lock);
        if (!is_current_peer(c, pc)) return;
        ws_send_text(c.app_, signal_answer_text(member, answer));
        c.answer_sent = true;
        for (const std::string& text : c.pending_local) ws_send_text(c.app_, text);
        c.pending_local.clear();
    }
    ws_signaling_service_burst(c.app_);
    my_zlog_info("libdatachannel: SDP answer sent");
}

// Before the answer is sent, candidates are held up to kMaxPendingCandidates and any beyond that
// are dropped. A null or empty mid falls back to "0". The signaling burst runs after the lock is
// released.
void on_local_candidate(int pc, const char* cand, const char* mid, void* ptr) {
    RtcClient& c = *client_of(ptr);
    my_zlog_info("libdatachannel: local candidate mid=%s: %s", mid != nullptr ? mid : "?", cand);
    const std::string member = stream_member_id(c.app_);
    if (member.empty()) return;
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        if (!is_current_peer(c, pc)) return;
        const std::string text =
            signal_candidate_text(member, cand, c.video_mline, mid != nullptr && mid[0] ? mid : "0");
        if (c.answer_sent) {
            ws_send_text(c.app_, text);
            sent = true;
        } else if (c.pending_local.size() < kMaxPendingCandidates) {
            c.pending_local.push_back(text);
        }
    }
    if (sent) ws_signaling_service_burst(c.app_);
}

const char* state_name(rtcState s) {
    static const char* const names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    // The range check keeps out-of-range values from indexing the six-name table.
    return s >= RTC_NEW && s <= RTC_CLOSED ? names[s] : "unknown";
}

// Only the connected state matters here. The candidate pair lookup runs without the lock.
// Invalidating the anchor makes the next frame re-anchor, and the keyframe request gives the phone
// a decodable start.
void on_state(int pc, rtcState state, void* ptr) {
    RtcClient& c = *client_of(ptr);
    my_zlog_info("libdatachannel: peer state=%s", state_name(state));
    if (state != RTC_CONNECTED) return;
    char local[128], remote[128];
    const int r = rtcGetSelectedCandidatePair(pc, local, sizeof local, remote, sizeof remote);
    if (r == RTC_ERR_SUCCESS) {
        my_zlog_info("libdatachannel: ICE selected local=[%s] remote=[%s] socket=%s -> %s", local, remote, local,
                     remote);
    } else {
        my_zlog_warn("libdatachannel: connected but selected ICE pair unavailable (%d)", r);
    }
    std::lock_guard<std::mutex> lock(c.state_lock);
    if (!is_current_peer(c, pc)) return;
    c.anchor.anchor_valid = false;
    request_idr_locked(c);
}

// The audio track is tried first. For the video track, the first-frame and keyframe bookkeeping is
// reset and a keyframe requested. The queue is cleared only after state_lock is released, because
// the two locks are never nested.
void on_track_open(int tr, void* ptr) {
    RtcClient& c = *client_of(ptr);
    if (rtc_audio_track_opened(c, tr)) {
        my_zlog_info("libdatachannel: Opus track open");
        wake(c);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        if (c.video_track != tr) return;
        c.media_open = true;
        c.first_frame_sent = false;
        c.last_idr_sent_us = 0;
        c.anchor.anchor_valid = false;
        request_idr_locked(c);
    }
    clear_frames(c);
    my_zlog_info("libdatachannel: H264 track open, requesting IDR");
    wake(c);
}

// The video match is decided under state_lock; the audio check runs only for other tracks and
// outside the lock. media_open false sends the send thread back to waiting.
void on_track_closed(int tr, void* ptr) {
    RtcClient& c = *client_of(ptr);
    bool video = false;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        video = c.video_track == tr;
        if (video) {
            c.media_open = false;
            c.first_frame_sent = false;
            c.last_idr_sent_us = 0;
        }
    }
    const bool audio = !video && rtc_audio_track_closed(c, tr);
    if (video) clear_frames(c);
    my_zlog_warn("libdatachannel: track closed (video=%d audio=%d)", video ? 1 : 0, audio ? 1 : 0);
    wake(c);
}

void on_track_error(int, const char* error, void*) {
    my_zlog_error("libdatachannel track: %s", error != nullptr ? error : "unknown error");
}

// Forwards the library's PLI and REMB callbacks; these run on the peer's streaming threads.
void pli_callback(int tr, void* ptr) { on_pli(*client_of(ptr), tr); }

void remb_callback(int tr, unsigned int bitrate, void* ptr) { on_remb(*client_of(ptr), tr, bitrate); }

void on_channel_open(int dc, void* ptr) {
    char label[65] = "?";
    rtcGetDataChannelLabel(dc, label, sizeof label);
    my_zlog_info("libdatachannel: DataChannel open label=%s", label);
    // Called on every channel open, both the channel created here and the phone's.
    send_datachannel_mbps(*client_of(ptr), 0);
}

// Only the current channel id is forgotten, so a late close of a replaced channel leaves the new
// one alone.
void on_channel_closed(int dc, void* ptr) {
    RtcClient& c = *client_of(ptr);
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        if (c.data_channel == dc) c.data_channel = -1;
    }
    my_zlog_info("libdatachannel: DataChannel closed");
}

void on_channel_error(int, const char* error, void*) {
    my_zlog_warn("libdatachannel: DataChannel error: %s", error != nullptr ? error : "?");
}

// The same callbacks serve the device-created and phone-created channels, including the audio
// message handler for the phone's clips.
void channel_callbacks(int dc, RtcClient& c) {
    rtcSetUserPointer(dc, &c);
    rtcSetOpenCallback(dc, on_channel_open);
    rtcSetClosedCallback(dc, on_channel_closed);
    rtcSetErrorCallback(dc, on_channel_error);
    rtcSetMessageCallback(dc, rtc_audio_on_message);
}

void on_data_channel(int, int dc, void* ptr) {
    char label[65] = "?";
    rtcGetDataChannelLabel(dc, label, sizeof label);
    my_zlog_info("libdatachannel: incoming DataChannel label=%s", label);
    channel_callbacks(dc, *client_of(ptr));
}

// ---- peer lifecycle

void destroy_peer(RtcClient& c) {
    // The ids are swapped to -1 under state_lock, so later callbacks of this peer fail
    // is_current_peer. idr_pending is set to true so that the next session starts on a keyframe.
    // The library deletions happen after the lock is released.
    int pc, track, channel, audio_track;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        c.media_open = false;
        c.first_frame_sent = false;
        c.last_idr_sent_us = 0;
        pc = std::exchange(c.pc, -1);
        track = std::exchange(c.video_track, -1);
        channel = std::exchange(c.data_channel, -1);
        audio_track = rtc_audio_clear_locked(c.audio);
        c.idr_pending = true;
        c.answer_sent = false;
        c.anchor.anchor_valid = false;
        c.pending_local.clear();
        c.remote_ufrag.clear();
        c.video_mid.clear();
    }
    clear_frames(c);
    wake(c);
    {
        std::lock_guard<std::mutex> lock(c.send_lock);
        if (track >= 0) rtcDeleteTrack(track);
        if (audio_track >= 0) rtcDeleteTrack(audio_track);
        if (channel >= 0) rtcDeleteDataChannel(channel);
    }
    // Closing stops the peer's pipeline, which waits for its streaming
    // threads; the REMB and PLI callbacks run on those threads and take the
    // send lock for their pacing calls, so the close must not hold it. The
    // tracks are gone by now: nothing else on this peer needs the send lock.
    if (pc >= 0) {
        rtcClosePeerConnection(pc);
        rtcDeletePeerConnection(pc);
    }
}

// A held candidate whose ufrag differs from the applied offer's is discarded; candidates without a
// ufrag are applied. The list is emptied in every case, and the library calls run outside the
// lock.
void apply_pending_remote(RtcClient& c, int pc) {
    std::vector<remote_candidate_t> apply;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        for (remote_candidate_t& r : c.pending_remote) {
            if (!r.ufrag.empty() && r.ufrag != c.remote_ufrag) {
                my_zlog_info("libdatachannel: discard stale remote ICE candidate ufrag=%s current=%s", r.ufrag.c_str(),
                             c.remote_ufrag.c_str());
                continue;
            }
            apply.push_back(std::move(r));
        }
        c.pending_remote.clear();
    }
    for (const remote_candidate_t& r : apply)
        if (rtcAddRemoteCandidate(pc, r.candidate.c_str(), r.mid.c_str()) < 0)
            my_zlog_warn("libdatachannel: rejected queued remote ICE candidate ufrag=%s",
                         r.ufrag.empty() ? "?" : r.ufrag.c_str());
}

void track_callbacks(int tr, RtcClient& c) {
    rtcSetUserPointer(tr, &c);
    rtcSetOpenCallback(tr, on_track_open);
    rtcSetClosedCallback(tr, on_track_closed);
    rtcSetErrorCallback(tr, on_track_error);
}

// Any failure after the track is added, whether in the packetizer or in the NACK, PLI, REMB or
// pacing handlers, deletes the track and returns -1. The caller then abandons the peer.
int create_video_track(RtcClient& c, int pc, const offer_info_t& offer) {
    rtcTrackInit init =
        session_track_init(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, offer.h264_pt, offer.video_mid, "car-video");
    const std::string sprop = c.source ? c.source->sprop() : "";
    init.profile = std::string("profile-level-id=") + kProfile + ";packetization-mode=1;level-asymmetry-allowed=1" +
                   (sprop.empty() ? "" : ";sprop-parameter-sets=" + sprop);
    const int tr = rtcAddTrackEx(pc, &init);
    if (tr < 0) return -1;
    track_callbacks(tr, c);
    rtcPacketizerInit pk;
    pk.ssrc = init.ssrc;
    pk.cname = "car-video";
    pk.payload_type = static_cast<uint8_t>(offer.h264_pt);
    pk.clock_rate = 90000;
    // The random sequence start is truncated to 16 bits. The starting timestamp may be zero, since
    // only the SSRC demands a non-zero value.
    pk.sequence_number = static_cast<uint16_t>(random_u32(false));
    pk.timestamp = random_u32(false);
    pk.max_fragment_size = kMaxFragment;
    if (settings().test_rtp_gap) {
        pk.test_gap_sequences = kTestGapSequences;
        pk.test_gap_after_ticks = kTestGapAfterTicks;
        my_zlog_warn("libdatachannel: test_rtp_gap: %u RTP sequence numbers left out 4 s into the track",
                     unsigned{kTestGapSequences});
    }
    if (rtcSetH264Packetizer(tr, &pk) < 0 || rtcChainRtcpNackResponder(tr, kNackHistory) < 0 ||
        rtcChainPliHandler(tr, pli_callback) < 0 || rtcChainRembHandler(tr, remb_callback) < 0 ||
        rtcChainPacingHandler(tr, kPacingBitrate, kPacingIntervalMs) < 0) {
        rtcDeleteTrack(tr);
        return -1;
    }
    std::lock_guard<std::mutex> lock(c.state_lock);
    // Seeding next_rtp_ts with the packetizer's start makes the first anchored frame carry exactly
    // that timestamp.
    c.anchor.next_rtp_ts = pk.timestamp;
    c.anchor.anchor_valid = false;
    return tr;
}

// Every callback gets the client as its user pointer. The peer counts as current only once the
// caller stores its id in c.pc.
int create_peer(RtcClient& c) {
    rtcConfiguration config;
    config.ice_servers = ice_servers();
    config.loopback_candidates = settings().ice_loopback;
    const int pc = rtcCreatePeerConnection(&config);
    if (pc < 0) return -1;
    rtcSetUserPointer(pc, &c);
    rtcSetLocalDescriptionCallback(pc, on_local_description);
    rtcSetLocalCandidateCallback(pc, on_local_candidate);
    rtcSetStateChangeCallback(pc, on_state);
    rtcSetDataChannelCallback(pc, on_data_channel);
    return pc;
}

// ---- the video threads

bool wait_frame(RtcClient& c, queued_frame_t& out, bool& stopping) {
    // The deadline is fixed before waiting, so spurious wakeups never extend the total wait beyond
    // kFrameWaitMs. A frame still queued at stop is returned; false means a timeout or a stop with
    // an empty queue.
    std::unique_lock<std::mutex> lock(c.frameq_lock);
    const int64_t deadline = clock_get().monotonic_us() + int64_t{kFrameWaitMs} * 1000;
    while (c.frameq.empty() && !c.frameq_stop) {
        const int64_t left = deadline - clock_get().monotonic_us();
        if (left <= 0) break;
        clock_get().wait_us(lock, c.frameq_cond, left);
    }
    stopping = c.frameq_stop;
    if (c.frameq.empty()) return false;
    out = std::move(c.frameq.front());
    c.frameq.pop_front();
    return true;
}

void send_loop(RtcClient& c) {
    // Each pass waits for open video, lets the rate logic decide whether to send now, takes one
    // frame, stamps it and sends it. A false return from bitrate_send_iteration restarts the pass
    // and re-checks the state.
    unsigned failures = 0;
    send_window_t window;
    window.window_start_us = clock_get().monotonic_us();
    for (;;) {
        int track;
        {
            std::unique_lock<std::mutex> lock(c.state_lock);
            c.state_cond.wait(lock, [&] { return c.stop || (c.media_open && c.video_track >= 0); });
            if (c.stop) return;
            track = c.video_track;
        }
        if (!bitrate_send_iteration(c, track, window, clock_get().monotonic_us())) continue;
        queued_frame_t frame;
        bool stopping = false;
        if (!wait_frame(c, frame, stopping)) {
            if (stopping) return;
            continue;
        }
        uint32_t ts;
        {
            std::lock_guard<std::mutex> lock(c.state_lock);
            ts = rtp_timestamp_for(c.anchor, frame.pts_ns);
        }
        int r;
        {
            std::lock_guard<std::mutex> lock(c.send_lock);
            // The track id was read under state_lock and may have been closed since. A track that
            // is not open counts as a failed send rather than being written to.
            r = rtcIsOpen(track) == 1 ? rtcSetTrackRtpTimestamp(track, ts) : RTC_ERR_FAILURE;
            if (r == RTC_ERR_SUCCESS)
                r = rtcSendMessage(track, reinterpret_cast<const char*>(frame.data.data()),
                                   static_cast<int>(frame.data.size()));
        }
        if (r >= 0) {
            std::lock_guard<std::mutex> lock(c.state_lock);
            if (!c.first_frame_sent) {
                c.first_frame_sent = true;
                my_zlog_info("libdatachannel: first frame sent (%zu bytes), pacing flush armed", frame.data.size());
            }
            // The next timestamp sits one frame (3750 ticks) after this one, so an unstamped frame
            // or a re-anchor continues smoothly.
            c.anchor.next_rtp_ts = ts + kRtpTicksPerFrame;
            bitrate_count_frame(window, frame.data.size());
            // idr_pending clears only when a keyframe has actually been sent, not when it was
            // queued.
            if (frame.keyframe) {
                c.idr_pending = false;
                c.last_idr_sent_us = clock_get().monotonic_us();
            }
            failures = 0;
            continue;
        }
        ++failures;
        LOG_LIMITED_SITE(warn, "libdatachannel: rtcSendMessage failed (%u)", failures);
        // The backoff is failures × 20 ms for 1 to 9 (9 gives 180 ms) and 200 ms from 10 to 29.
        // The 30th failure marks media closed and requests a keyframe, so the loop waits for the
        // track to reopen.
        if (failures > kMaxSendFailures) {
            LOG_LIMITED(error, "libdatachannel: send failed %u times, waiting for track reopen", failures);
            {
                std::lock_guard<std::mutex> lock(c.state_lock);
                c.media_open = false;
                c.idr_pending = true;
                c.first_frame_sent = false;
            }
            failures = 0;
            wake(c);
        } else {
            clock_get().sleep_us(failures > 9 ? 200000 : int64_t{failures} * 20000);
        }
    }
}

}  // namespace

// One generator per thread, seeded once; with non_zero set, a zero draw is retried.
uint32_t random_u32(bool non_zero) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    uint32_t v;
    do v = rng();
    while (non_zero && v == 0);
    return v;
}

rtcTrackInit session_track_init(rtcDirection direction, rtcCodec codec, int payload_type, const std::string& mid,
                                const char* name) {
    rtcTrackInit init;
    init.direction = direction;
    init.codec = codec;
    init.payload_type = payload_type;
    init.ssrc = random_u32(true);
    init.mid = mid;
    init.name = name;
    init.msid = "car-stream";
    init.track_id = name;
    return init;
}

// Unstamped frames get next_rtp_ts and leave last_pts unchanged. Example: anchor_rtp_ts 1000,
// anchor_pts 0, pts 1.5 s gives 90000 + 500000000×90000/1e9 = 135000 ticks, so ts is 136000.
// Splitting whole seconds from the remainder keeps delta×90000 from overflowing 64 bits on long
// runs; the uint32 cast wraps modulo 2^32. A pts below last_pts re-anchors at next_rtp_ts.
uint32_t rtp_timestamp_for(rtp_anchor_t& a, uint64_t pts_ns) {
    if (pts_ns == kNoTimestamp) return a.next_rtp_ts;
    uint32_t ts;
    if (a.anchor_valid && pts_ns >= a.last_pts) {
        const uint64_t delta = pts_ns - a.anchor_pts;
        const uint64_t ticks = (delta / kNsPerSecond) * 90000 + (delta % kNsPerSecond) * 90000 / kNsPerSecond;
        ts = a.anchor_rtp_ts + static_cast<uint32_t>(ticks);
    } else {
        a.anchor_rtp_ts = a.next_rtp_ts;
        a.anchor_pts = pts_ns;
        a.anchor_valid = true;
        ts = a.next_rtp_ts;
    }
    a.last_pts = pts_ns;
    return ts;
}

int rtc_client_start(stream_context_t& app) {
    // If the camera fails to start, the client is freed and nothing is kept. The client is moved
    // into app before the threads start; the heap object stays in place, so the references passed
    // to the threads remain valid.
    auto client = std::make_unique<RtcClient>(app);
    std::string error;
    client->source = CameraSource::start(app.video_device.empty() ? "auto" : app.video_device, error);
    if (!client->source) {
        my_zlog_error("libdatachannel: live encoder start failed: %s", error.empty() ? "unknown" : error.c_str());
        return -1;
    }
    client->idr_request_us = clock_get().monotonic_us();
    client->rate = rate_state_start(client->idr_request_us);
    client->rate_io = make_rtc_bitrate_io(client->source.get());
    RtcClient& c = *client;
    app.client = std::move(client);
    c.pull_thread = std::thread(rtc_pull_loop, std::ref(c), std::ref(*c.source));
    c.send_thread = std::thread(send_loop, std::ref(c));
    c.source->set_bitrate(kStartBitrate);
    rtc_audio_start(c);
    my_zlog_info("libdatachannel: MPP live source started device=%s mpp=%d fps=%d threads=pull+send queue=%u",
                 app.video_device.c_str(), c.source->is_mpp_encoder() ? 1 : 0, kFps, 1u);
    return 0;
}

// The order is: peer teardown, both stop flags, wake, join the pull and send threads, stop audio,
// then free the client.
void rtc_client_stop(stream_context_t& app) {
    if (!app.client) return;
    RtcClient& c = *app.client;
    destroy_peer(c);
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        c.stop = true;
    }
    {
        std::lock_guard<std::mutex> lock(c.frameq_lock);
        c.frameq_stop = true;
    }
    wake(c);
    if (c.pull_thread.joinable()) c.pull_thread.join();
    if (c.send_thread.joinable()) c.send_thread.join();
    rtc_audio_stop(c);
    app.client.reset();  // the camera source stops with it
}

// Unlike a plain teardown, this also drops the phone's held candidates.
void rtc_client_reset(stream_context_t& app) {
    if (!app.client) return;
    destroy_peer(*app.client);
    std::lock_guard<std::mutex> lock(app.client->state_lock);
    app.client->pending_remote.clear();
}

// An unusable offer is rejected before any teardown. A new ufrag replaces the peer. A data channel
// failure only warns, but a video track failure undoes the whole peer. The remote description is
// applied after the tracks exist, and held candidates are applied after it.
int rtc_client_handle_offer(stream_context_t& app, const std::string& sdp) {
    if (!app.client) return -1;
    RtcClient& c = *app.client;
    const offer_info_t offer = parse_offer(sdp);
    if (!offer_usable(offer)) {
        my_zlog_error("libdatachannel: phone offer has no usable H264 video");
        my_zlog_error("libdatachannel: SDP dump BEGIN:\n%s", sdp_for_log(sdp).c_str());
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        if (c.pc >= 0 && c.remote_ufrag == offer.ufrag) return 0;  // the same ICE session offered again
    }
    destroy_peer(c);
    const int pc = create_peer(c);
    if (pc < 0) return -1;
    {
        // Callbacks of the new peer find it current from here on.
        std::lock_guard<std::mutex> lock(c.state_lock);
        c.pc = pc;
        c.video_mline = offer.video_mline;
        c.remote_ufrag = offer.ufrag;
        c.video_mid = offer.video_mid;
    }
    const int dc = rtcCreateDataChannel(pc, "myDataChannel");
    if (dc >= 0) {
        channel_callbacks(dc, c);
        my_zlog_info("libdatachannel: DataChannel created label=myDataChannel");
    } else {
        my_zlog_warn("libdatachannel: failed to create DataChannel");
    }
    const int tr = create_video_track(c, pc, offer);
    if (tr < 0) {
        if (dc >= 0) rtcDeleteDataChannel(dc);
        my_zlog_error("libdatachannel: failed to create H264 track/handlers");
        {
            std::lock_guard<std::mutex> lock(c.state_lock);
            c.pc = -1;
        }
        rtcDeletePeerConnection(pc);
        return -1;
    }
    const int audio_tr = rtc_audio_create_track(c, pc, offer);
    // A -1 audio track leaves the session video-only.
    if (audio_tr >= 0) track_callbacks(audio_tr, c);
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        c.video_track = tr;
        c.data_channel = dc;
        c.idr_pending = true;
        c.idr_request_us = clock_get().monotonic_us();
        c.anchor.anchor_valid = false;
        // A new session starts from the start rates; its pacing handler was
        // created at 135 % of the start target.
        c.rate = rate_state_start(c.idr_request_us);
    }
    c.source->set_bitrate(kStartBitrate);
    my_zlog_info("libdatachannel: applying offer mid=%s pt=%d ufrag=%s", offer.video_mid.c_str(), offer.h264_pt,
                 offer.ufrag.c_str());
    if (rtcSetRemoteDescription(pc, sdp.c_str(), "offer") < 0) {
        my_zlog_error("libdatachannel: rtcSetRemoteDescription failed");
        destroy_peer(c);
        return -1;
    }
    apply_pending_remote(c, pc);
    return 0;
}

// The ufrag comes from "usernameFragment", then "ufrag", then the candidate line itself. A
// candidate is applied at once when a peer exists and either ufrag is empty or the two match.
// Otherwise it is held, up to the cap, and filtered after the next offer.
void rtc_client_handle_remote_ice(stream_context_t& app, const cJSON* candidate) {
    if (!app.client || candidate == nullptr) return;
    RtcClient& c = *app.client;
    const char* line = json_get_string(candidate, "candidate");
    if (line == nullptr || line[0] == '\0') return;
    const char* mid = json_get_string(candidate, "sdpMid");
    const char* frag = json_get_string(candidate, "usernameFragment");
    if (frag == nullptr) frag = json_get_string(candidate, "ufrag");
    const std::string ufrag = frag != nullptr ? frag : candidate_ufrag(line);
    int pc = -1;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        const bool matches = ufrag.empty() || c.remote_ufrag.empty() || c.remote_ufrag == ufrag;
        if (c.pc >= 0 && matches) {
            pc = c.pc;
        } else if (c.pending_remote.size() < kMaxPendingCandidates) {
            c.pending_remote.push_back({line, mid != nullptr ? mid : "", ufrag});
            my_zlog_info("libdatachannel: queued remote ICE candidate for ufrag=%s", ufrag.empty() ? "?" : ufrag.c_str());
        }
    }
    if (pc >= 0 && rtcAddRemoteCandidate(pc, line, mid != nullptr ? mid : "") < 0)
        my_zlog_warn("libdatachannel: rejected remote ICE candidate");
}

bool rtc_client_is_active(stream_context_t& app) {
    if (!app.client) return false;
    std::lock_guard<std::mutex> lock(app.client->state_lock);
    return app.client->pc >= 0;
}

// Reads under state_lock; false when there is no client.
bool rtc_client_media_open(stream_context_t& app) {
    if (!app.client) return false;
    std::lock_guard<std::mutex> lock(app.client->state_lock);
    return app.client->media_open;
}

/*
 * Wires the client's audio. rtc_audio_start starts the capture source with its send thread, the
 * speaker sink, volume control and the clip player. rtc_audio_create_track adds the Opus track
 * from the offer, and the open and close handlers flip audio_open under state_lock. send_loop
 * waits on state_cond for an open track with a source, then pulls packets, stamps their RTP time
 * and sends them under send_lock. Data-channel messages feed the clip buffer, and finished clips
 * go to the player.
 */
#include "streaming/push/rtc_audio.h"

#include <utility>

#include "core/clock.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "streaming/push/rtc_client.h"
#include "streaming/push/sdp_offer.h"
#include "streaming/push/stream_context.h"
#include "streaming/rtc/rtc.h"

namespace {

constexpr int kPullTimeoutMs = 200;
constexpr unsigned kMaxSendFailures = 29;
constexpr int64_t kFailurePauseUs = 20000;
constexpr unsigned kNackHistory = 512;

// Waits until the track is open and sends; the track id, or -1 when the client stops.
int wait_audio_track(RtcClient& c) {
    // The predicate needs the track open, assigned and with a source. Stop wins over an open
    // track, and the waiter depends on state_cond being notified when any of these change.
    std::unique_lock<std::mutex> lock(c.state_lock);
    c.state_cond.wait(lock, [&] {
        return c.stop || (c.audio.audio_open && c.audio.audio_track >= 0 && c.audio.audio_has_source);
    });
    return c.stop ? -1 : c.audio.audio_track;
}

void send_loop(RtcClient& c) {
    unsigned failures = 0;
    for (;;) {
        const int track = wait_audio_track(c);
        if (track < 0) return;
        const uint8_t* data = nullptr;
        size_t size = 0;
        uint64_t pts = kNoCaptureTime;
        // A pull that times out after 200 ms goes back to the wait, which is where c.stop is seen.
        if (!c.audio_source->pull(data, size, pts, kPullTimeoutMs)) continue;
        uint32_t ts;
        {
            std::lock_guard<std::mutex> lock(c.state_lock);
            // If the track changed since the wait, the packet is dropped rather than sent on the
            // new track with the old clock.
            if (c.audio.audio_track != track) continue;  // the peer changed meanwhile
            ts = audio_rtp_timestamp(c.audio.clock, pts);
        }
        int r;
        {
            std::lock_guard<std::mutex> lock(c.send_lock);
            // The track is checked under send_lock, and the timestamp is set before the send so
            // the packet carries it.
            r = rtcIsOpen(track) == 1 ? rtcSetTrackRtpTimestamp(track, ts) : RTC_ERR_FAILURE;
            if (r == RTC_ERR_SUCCESS) r = rtcSendMessage(track, reinterpret_cast<const char*>(data), static_cast<int>(size));
        }
        if (r >= 0) {
            std::lock_guard<std::mutex> lock(c.state_lock);
            // The RTP clock advances only if the track is still the one the timestamp was made
            // for.
            if (c.audio.audio_track == track) audio_rtp_sent(c.audio.clock, ts);
            failures = 0;
            continue;
        }
        // Only consecutive failures count, so more than 29 means 30 in a row, about 0.6 s at 20 ms
        // each. The track is then marked closed, and the loop waits for a fresh open.
        if (++failures > kMaxSendFailures) {
            // The audio side waits for the track to open again; the video is not touched.
            std::lock_guard<std::mutex> lock(c.state_lock);
            if (c.audio.audio_track == track) c.audio.audio_open = false;
            failures = 0;
        }
        clock_get().sleep_us(kFailurePauseUs);
    }
}

}  // namespace

void rtc_audio_start(RtcClient& c) {
    stream_context_t& app = c.app_;
    // The capture source and its send thread exist only when audio is enabled and a device is
    // named; the sink is started regardless.
    if (app.audio_enabled && !app.alsa_device.empty()) {
        std::string error;
        c.audio_source = AudioSource::start(app.alsa_device, error);
        if (c.audio_source) {
            c.audio_thread = std::thread(send_loop, std::ref(c));
            my_zlog_info("libdatachannel: audio source started device=%s", app.alsa_device.c_str());
        } else {
            my_zlog_warn("libdatachannel: audio source start failed: %s", error.empty() ? "?" : error.c_str());
        }
    }
    const std::string speaker = settings().audio_device;
    std::string error;
    c.audio_sink = audio_sink_start(speaker, error);
    if (c.audio_sink) {
        my_zlog_info("libdatachannel: audio sink started device=%s", speaker.c_str());
        if (!app.device_number.empty()) {
            c.volume = volume_control_start(app.device_number, c.audio_sink.get());
            if (c.volume) my_zlog_info("libdatachannel: volume control started vehicle=%s", app.device_number.c_str());
        }
    } else {
        my_zlog_warn("libdatachannel: audio sink start failed: %s", error.empty() ? "?" : error.c_str());
    }
    // The player is always created, even when the sink failed and its pointer is null.
    c.player = std::make_unique<PhoneClipPlayer>(board_path(settings().phone_audio_dir), c.audio_sink.get());
}

void rtc_audio_stop(RtcClient& c) {
    // send_loop returns only once c.stop is set, so this join relies on the caller having set it
    // and woken state_cond.
    if (c.audio_thread.joinable()) c.audio_thread.join();
    // The player object stays until the client is freed: a data-channel
    // callback still running finds it stopped, never freed.
    if (c.player) c.player->stop();
    volume_control_stop(c.volume);
    audio_sink_stop(c.audio_sink);
    c.audio_source.reset();
}

int rtc_audio_create_track(RtcClient& c, int pc, const offer_info_t& offer) {
    const bool has_source = c.audio_source != nullptr;
    // No track is made when the offer lacks audio or an Opus payload type, or when there is
    // neither a source nor a sink.
    if (!offer.has_audio || offer.opus_pt < 0 || (!has_source && !c.audio_sink)) return -1;
    // The direction is sendonly with a capture source and inactive without one.
    const rtcTrackInit init = session_track_init(has_source ? RTC_DIRECTION_SENDONLY : RTC_DIRECTION_INACTIVE,
                                                 RTC_CODEC_OPUS, offer.opus_pt, offer.audio_mid, "car-audio");
    my_zlog_info("libdatachannel: audio track direction: answer=%d (sendonly)", static_cast<int>(init.direction));
    const int tr = rtcAddTrackEx(pc, &init);
    rtcPacketizerInit pk;
    pk.ssrc = init.ssrc;
    pk.cname = "car-audio";
    pk.payload_type = static_cast<uint8_t>(offer.opus_pt);
    pk.clock_rate = kOpusClockHz;
    // The sequence number and timestamp start at random values. next_ts below is set from the same
    // timestamp, so the client's clock starts where the packetizer does.
    pk.sequence_number = static_cast<uint16_t>(random_u32(false));
    pk.timestamp = random_u32(false);
    // Without a source, no packetizer or NACK responder is attached and the bare track is kept.
    const bool ok = tr >= 0 && (!has_source || (rtcSetOpusPacketizer(tr, &pk) == RTC_ERR_SUCCESS &&
                                                rtcChainRtcpNackResponder(tr, kNackHistory) == RTC_ERR_SUCCESS));
    if (!ok) {
        if (tr >= 0) rtcDeleteTrack(tr);
        my_zlog_warn("libdatachannel: failed to create Opus audio track");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        c.audio.audio_track = tr;
        c.audio.opus_pt = offer.opus_pt;
        c.audio.audio_has_source = has_source;
        c.audio.audio_open = false;
        // The clock is reset for each new track, and the track stays closed until its open event
        // arrives.
        c.audio.clock = audio_rtp_clock_t{};
        c.audio.clock.next_ts = pk.timestamp;
    }
    my_zlog_info("libdatachannel: Opus audio track created mid=%s pt=%d dir=%d", offer.audio_mid.c_str(),
                 offer.opus_pt, static_cast<int>(init.direction));
    return tr;
}

bool rtc_audio_track_opened(RtcClient& c, int tr) {
    std::lock_guard<std::mutex> lock(c.state_lock);
    // Events for a track number other than the current one are refused.
    if (tr < 0 || c.audio.audio_track != tr) return false;
    c.audio.audio_open = true;
    c.audio.clock.base_set = false;
    return true;
}

bool rtc_audio_track_closed(RtcClient& c, int tr) {
    std::lock_guard<std::mutex> lock(c.state_lock);
    if (tr < 0 || c.audio.audio_track != tr) return false;
    c.audio.audio_open = false;
    return true;
}

// The caller holds state_lock. It returns the old track id, or -1 when there was none, and drops
// any half-received clip.
int rtc_audio_clear_locked(rtc_audio_state_t& a) {
    a.audio_open = false;
    a.audio_has_source = false;
    a.opus_pt = -1;
    a.phone_clip.clear();
    return std::exchange(a.audio_track, -1);
}

// ptr is the RtcClient this callback was registered with.
void rtc_audio_on_message(int, const char* message, int size, void* ptr) {
    RtcClient& c = *static_cast<RtcClient*>(ptr);
    clip_feed_t fed;
    unsigned seq = 0;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        fed = c.audio.phone_clip.feed(message, size);
        // seq is taken under the lock and only for complete clips, so each saved clip gets its own
        // file name.
        if (fed.event == clip_event::eof_clip) seq = ++c.audio.play_seq;
    }
    switch (fed.event) {
        case clip_event::overflow:
            my_zlog_warn("libdatachannel: DataChannel MP3 too large (%u + %d), drop buffer",
                         static_cast<unsigned>(fed.buffered), static_cast<int>(fed.chunk));
            break;
        case clip_event::eof_empty:
            my_zlog_warn("libdatachannel: DataChannel MP3 EOF with empty buffer");
            break;
        case clip_event::eof_clip:
            my_zlog_info("libdatachannel: DataChannel MP3 EOF, playback %u bytes", static_cast<unsigned>(fed.clip.size()));
            // The push runs outside state_lock; a full queue makes it refuse the clip and log its
            // own warning.
            if (c.player) c.player->push({std::move(fed.clip), seq});
            break;
        default:
            break;
    }
}

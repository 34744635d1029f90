// The WebRTC layer under the native video push: a flat API of rtc-prefixed
// functions on integer ids (peer connections, tracks, data channels), built
// on GStreamer's webrtcbin. Only the operations the push uses, with the
// semantics it relies on:
//   - the device always answers: rtcSetRemoteDescription(offer) produces the
//     answer through the local-description callback;
//   - a track carries RTP made by our own packetizer (H.264, or Opus one
//     packet per frame), through the retransmission history and, when one
//     is chained, the pacing queue, into an appsrc;
//   - every function returns >= 0 on success, RTC_ERR_INVALID (-1) for an
//     invalid argument or unknown id and RTC_ERR_FAILURE (-2) for any other
//     failure, with the reason logged;
//   - callbacks re-resolve their object by id, so a callback that arrives
//     after the object was deleted does nothing.
// Callbacks run on GStreamer's threads or the caller's; none runs with the
// layer's registry lock held, so they may call back into the API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int RTC_ERR_SUCCESS = 0;
constexpr int RTC_ERR_INVALID = -1;
constexpr int RTC_ERR_FAILURE = -2;

enum rtcState { RTC_NEW, RTC_CONNECTING, RTC_CONNECTED, RTC_DISCONNECTED, RTC_FAILED, RTC_CLOSED };
enum rtcDirection { RTC_DIRECTION_UNKNOWN, RTC_DIRECTION_SENDONLY, RTC_DIRECTION_RECVONLY,
                    RTC_DIRECTION_SENDRECV, RTC_DIRECTION_INACTIVE };
enum rtcCodec { RTC_CODEC_H264, RTC_CODEC_OPUS };

struct rtcConfiguration {
    // "stun:host:port" and "turn:user:password@host:port?transport=udp|tcp".
    // webrtcbin holds one STUN server: the first listed is used.
    std::vector<std::string> ice_servers;
    // Test only: gather 127.0.0.1 host candidates (the ICE agent skips
    // loopback interfaces, so a loopback-only host has none otherwise).
    bool loopback_candidates = false;
};

struct rtcTrackInit {
    rtcDirection direction = RTC_DIRECTION_SENDONLY;
    rtcCodec codec = RTC_CODEC_H264;
    int payload_type = 96;
    uint32_t ssrc = 0;
    std::string mid;
    std::string name;
    std::string msid;
    std::string track_id;
    std::string profile;  // fmtp text, e.g. "profile-level-id=42e01f;packetization-mode=1"
};

struct rtcPacketizerInit {
    uint32_t ssrc = 0;
    std::string cname;
    uint8_t payload_type = 96;
    uint32_t clock_rate = 90000;
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    uint16_t max_fragment_size = 1050;
    // Test only: once the track's RTP timestamps have advanced this many
    // 90 kHz ticks, the packetizer leaves this many sequence numbers out, as
    // if that many packets were lost on the way (0: never). Never on a vehicle.
    uint16_t test_gap_sequences = 0;
    uint32_t test_gap_after_ticks = 0;
};

using rtcDescriptionCallbackFunc = void (*)(int pc, const char* sdp, const char* type, void* ptr);
using rtcCandidateCallbackFunc = void (*)(int pc, const char* cand, const char* mid, void* ptr);
using rtcStateChangeCallbackFunc = void (*)(int pc, rtcState state, void* ptr);
using rtcDataChannelCallbackFunc = void (*)(int pc, int dc, void* ptr);
using rtcOpenCallbackFunc = void (*)(int id, void* ptr);
using rtcClosedCallbackFunc = void (*)(int id, void* ptr);
using rtcErrorCallbackFunc = void (*)(int id, const char* error, void* ptr);
using rtcMessageCallbackFunc = void (*)(int id, const char* message, int size, void* ptr);
using rtcPliHandlerCallbackFunc = void (*)(int tr, void* ptr);
using rtcRembHandlerCallbackFunc = void (*)(int tr, unsigned int bitrate, void* ptr);

// Peer connections.
int rtcCreatePeerConnection(const rtcConfiguration* config);
int rtcClosePeerConnection(int pc);
int rtcDeletePeerConnection(int pc);  // also deletes its tracks and data channels
int rtcSetUserPointer(int id, void* ptr);
int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb);
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb);
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb);
int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb);
// Applies the phone's offer, answers it, and calls the local-description
// callback with the answer before returning.
int rtcSetRemoteDescription(int pc, const char* sdp, const char* type);
int rtcAddRemoteCandidate(int pc, const char* cand, const char* mid);

// Tracks and data channels (ids of both kinds share the callbacks below).
int rtcAddTrackEx(int pc, const rtcTrackInit* init);
int rtcDeleteTrack(int tr);
int rtcCreateDataChannel(int pc, const char* label);
int rtcDeleteDataChannel(int dc);
int rtcGetDataChannelLabel(int dc, char* buffer, int size);
int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb);
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb);
int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb);
int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb);
int rtcIsOpen(int id);  // 1 open, 0 not
int rtcClose(int id);
// A track: one access unit, packetized and paced. A data channel: text
// (size < 0: NUL-terminated) or binary.
int rtcSendMessage(int id, const char* data, int size);

// Media handlers of a track.
int rtcSetH264Packetizer(int tr, const rtcPacketizerInit* init);
int rtcSetOpusPacketizer(int tr, const rtcPacketizerInit* init);
int rtcSetTrackRtpTimestamp(int tr, uint32_t timestamp);
int rtcChainRtcpNackResponder(int tr, unsigned int max_stored_packets);
int rtcChainPliHandler(int tr, rtcPliHandlerCallbackFunc cb);
int rtcChainRembHandler(int tr, rtcRembHandlerCallbackFunc cb);
int rtcChainPacingHandler(int tr, unsigned int bits_per_second, unsigned int send_interval_ms);
int rtcSetPacingBitrate(int tr, unsigned int bits_per_second);
int rtcGetPacingQueueStats(int tr, unsigned int* packets, unsigned int* bytes);
int rtcClearPacingQueue(int tr);

// The selected ICE pair as "address:port" texts (from webrtcbin's statistics).
int rtcGetSelectedCandidatePair(int pc, char* local, int local_size, char* remote, int remote_size);

// RTP packets as the WebRTC layer moves them: immutable byte vectors shared
// between the pacing queue, the retransmission history and the GStreamer
// push, so a packet is copied once when it is made and never again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using RtpPacket = std::shared_ptr<const std::vector<uint8_t>>;

constexpr size_t kRtpHeaderBytes = 12;

// The sequence number of a packet made by this layer (12-byte header, no
// extensions); 0 for a packet too short to carry one.
inline uint16_t rtp_sequence(const RtpPacket& packet) {
    if (!packet || packet->size() < kRtpHeaderBytes) return 0;
    return static_cast<uint16_t>(((*packet)[2] << 8) | (*packet)[3]);
}

// The fixed RTP header every packetizer of this layer writes (version 2, no
// padding, extensions or CSRCs).
struct rtp_header_t {
    uint8_t payload_type = 96;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

// One packet: the header, then `prefix` (a payload header such as FU-A's two
// bytes; may be empty) and `payload`.
RtpPacket rtp_make_packet(const rtp_header_t& header, const uint8_t* prefix, size_t prefix_len,
                          const uint8_t* payload, size_t payload_len);

// What a track's packetizer does: one media frame in, its RTP packets out,
// sequence numbers continuing from the previous call.
class RtpPacketizer {
public:
    virtual ~RtpPacketizer() = default;
    virtual std::vector<RtpPacket> packetize(const uint8_t* data, size_t size, uint32_t rtp_timestamp) = 0;
};

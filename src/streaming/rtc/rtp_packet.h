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

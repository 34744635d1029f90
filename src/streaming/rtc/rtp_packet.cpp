/*
 * Builds one RTP packet in a single new vector: the 12-byte fixed header, then the optional
 * prefix, then the payload. The result is returned as a shared immutable packet.
 */
#include "streaming/rtc/rtp_packet.h"

#include <algorithm>

namespace {
constexpr uint8_t kRtpVersion2 = 0x80;
constexpr uint8_t kRtpMarker = 0x80;
}  // namespace

RtpPacket rtp_make_packet(const rtp_header_t& header, const uint8_t* prefix, size_t prefix_len,
                          const uint8_t* payload, size_t payload_len) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(kRtpHeaderBytes + prefix_len + payload_len);
    uint8_t* p = bytes->data();
    // Version 2 with the padding, extension and CSRC-count bits zero, so the payload always starts
    // at kRtpHeaderBytes.
    p[0] = kRtpVersion2;
    p[1] = static_cast<uint8_t>((header.marker ? kRtpMarker : 0) | (header.payload_type & 0x7f));
    p[2] = static_cast<uint8_t>(header.sequence >> 8);
    p[3] = static_cast<uint8_t>(header.sequence);
    // Timestamp and SSRC are written big-endian: i=0 stores bits 31..24 and i=3 stores bits 7..0.
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(header.timestamp >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(header.ssrc >> (24 - 8 * i));
    }
    if (prefix_len > 0) std::copy(prefix, prefix + prefix_len, p + kRtpHeaderBytes);
    if (payload_len > 0) std::copy(payload, payload + payload_len, p + kRtpHeaderBytes + prefix_len);
    return bytes;
}

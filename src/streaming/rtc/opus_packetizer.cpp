/*
 * Wraps each non-empty Opus frame whole in one RTP packet and advances the 16-bit sequence number
 * by one per frame.
 */
#include "streaming/rtc/opus_packetizer.h"

std::vector<RtpPacket> OpusPacketizer::packetize(const uint8_t* data, size_t size, uint32_t rtp_timestamp) {
    if (data == nullptr || size == 0) return {};
    rtp_header_t header;
    header.payload_type = init_.payload_type;
    header.sequence = next_sequence_++;
    header.timestamp = rtp_timestamp;
    header.ssrc = init_.ssrc;
    return {rtp_make_packet(header, nullptr, 0, data, size)};
}

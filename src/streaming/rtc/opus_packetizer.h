// Opus RTP packetization (RFC 7587): one Opus frame is one packet, the
// payload is the frame as the encoder produced it, the timestamp is the
// caller's 48 kHz clock. No marker bit: the encoder sends continuously
// (no discontinuous transmission), so there is no talkspurt to mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streaming/rtc/rtp_packet.h"

struct opus_packetizer_init_t {
    uint32_t ssrc = 0;
    uint8_t payload_type = 111;
    uint16_t first_sequence = 0;
};

class OpusPacketizer final : public RtpPacketizer {
public:
    explicit OpusPacketizer(const opus_packetizer_init_t& init) : init_(init), next_sequence_(init.first_sequence) {}

    // One packet for one frame; none for an empty frame.
    std::vector<RtpPacket> packetize(const uint8_t* data, size_t size, uint32_t rtp_timestamp) override;

private:
    opus_packetizer_init_t init_;
    uint16_t next_sequence_;
};

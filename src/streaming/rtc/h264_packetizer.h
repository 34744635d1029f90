// H.264 RTP packetization (RFC 6184, packetization mode 1): one Annex-B
// access unit in, RTP packets out. A NAL unit that fits the fragment size
// travels alone; a larger one is split into FU-A fragments. The marker bit is
// set on the last packet of the access unit, which the receiver uses to
// close the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streaming/rtc/rtp_packet.h"

struct h264_packetizer_init_t {
    uint32_t ssrc = 0;
    uint8_t payload_type = 96;
    uint16_t first_sequence = 0;
    size_t max_fragment_bytes = 1050;  // payload bytes per packet
    // Test only: once the stream is this many 90 kHz ticks old, leave this
    // many sequence numbers out, as a burst of that many packets lost on the
    // way would look to the phone (0: never).
    uint16_t test_gap_sequences = 0;
    uint32_t test_gap_after_ticks = 0;
};

class H264Packetizer final : public RtpPacketizer {
public:
    explicit H264Packetizer(const h264_packetizer_init_t& init) : init_(init), next_sequence_(init.first_sequence) {}

    // Packets for one access unit with the given 90 kHz timestamp. Start codes
    // may be three or four bytes long; empty NAL units are skipped.
    std::vector<RtpPacket> packetize(const uint8_t* data, size_t size, uint32_t rtp_timestamp) override;

private:
    RtpPacket make_packet(const uint8_t* prefix, size_t prefix_len, const uint8_t* payload, size_t payload_len,
                          uint32_t rtp_timestamp, bool marker);

    void test_gap_check(uint32_t rtp_timestamp);

    h264_packetizer_init_t init_;
    uint16_t next_sequence_;
    bool have_first_timestamp_ = false;
    uint32_t first_timestamp_ = 0;
};

// Annex-B NAL units of a byte stream, as [begin, end) offsets of their
// payload (start codes excluded). Shared with the camera source, which
// reads SPS, PPS and slice types from the same walk.
struct nal_span_t {
    size_t begin;
    size_t end;
};
std::vector<nal_span_t> h264_split_nal_units(const uint8_t* data, size_t size);

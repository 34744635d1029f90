// Parsers of the two RTCP feedback messages the phone sends about our video:
// REMB (payload-specific feedback, its receive-bandwidth estimate) and the
// generic NACK (transport feedback, sequence numbers it lost). Input is the
// FCI part that the RTP session hands over; anything malformed yields
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr unsigned kRtcpTypeRtpfb = 205;
constexpr unsigned kRtcpTypePsfb = 206;
constexpr unsigned kRtcpFmtGenericNack = 1;
constexpr unsigned kRtcpFmtAfb = 15;

struct remb_t {
    uint64_t bitrate_bps = 0;
    std::vector<uint32_t> ssrcs;
};

// "REMB", SSRC count, 6-bit exponent and 18-bit mantissa, then the SSRCs.
bool rtcp_parse_remb(const uint8_t* fci, size_t size, remb_t& out);

// Pairs of packet id and bitmask of the following 16 losses.
std::vector<uint16_t> rtcp_parse_nack(const uint8_t* fci, size_t size);

/*
 * Decodes the FCI of RTCP REMB and generic NACK feedback into a bitrate with its SSRC list, and
 * into a flat list of lost sequence numbers. Both read big-endian fields, through read_u32 or
 * inline shifts, and reject or stop at input too short for the fields they need.
 */
#include "streaming/rtc/rtcp_feedback.h"

#include <cstring>

namespace {

constexpr size_t kRembHeaderBytes = 8;
constexpr int kRembExponentShift = 2;
constexpr uint32_t kRembMantissaMask = 0x3ffff;
constexpr size_t kNackEntryBytes = 4;
constexpr int kNackMaskBits = 16;

uint32_t read_u32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool rtcp_parse_remb(const uint8_t* fci, size_t size, remb_t& out) {
    if (fci == nullptr || size < kRembHeaderBytes || std::memcmp(fci, "REMB", 4) != 0) return false;
    // The SSRC count is one byte, so there are at most 255 SSRCs, and the check below keeps every
    // one of them inside size before any is read.
    const size_t count = fci[4];
    if (size < kRembHeaderBytes + 4 * count) return false;
    const unsigned exponent = fci[5] >> kRembExponentShift;
    const uint32_t mantissa = read_u32(fci + 4) & kRembMantissaMask;
    // An 18-bit mantissa shifted by up to 63 overflows 64 bits: saturate.
    out.bitrate_bps = exponent > 46 ? UINT64_MAX : uint64_t{mantissa} << exponent;
    out.ssrcs.clear();
    for (size_t i = 0; i < count; ++i) out.ssrcs.push_back(read_u32(fci + kRembHeaderBytes + 4 * i));
    return true;
}

std::vector<uint16_t> rtcp_parse_nack(const uint8_t* fci, size_t size) {
    std::vector<uint16_t> lost;
    if (fci == nullptr) return lost;
    // Trailing bytes too few for a whole 4-byte entry are ignored, so a size under 4 gives an
    // empty list.
    for (size_t off = 0; off + kNackEntryBytes <= size; off += kNackEntryBytes) {
        const uint16_t pid = static_cast<uint16_t>((fci[off] << 8) | fci[off + 1]);
        const uint16_t mask = static_cast<uint16_t>((fci[off + 2] << 8) | fci[off + 3]);
        lost.push_back(pid);
        // Bit n of the mask marks pid+n+1 lost, with uint16 wrap past 65535. For example, pid 100
        // with mask 0x0005 gives 100, 101 and 103.
        for (int bit = 0; bit < kNackMaskBits; ++bit)
            if (mask & (1u << bit)) lost.push_back(static_cast<uint16_t>(pid + bit + 1));
    }
    return lost;
}

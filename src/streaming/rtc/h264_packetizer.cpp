/*
 * Splits an Annex-B byte stream into NAL units by scanning for 00 00 01 start codes, then turns
 * each unit into RTP packets: one packet when it fits, otherwise FU-A fragments. Every packet
 * passes through make_packet, which takes the next 16-bit sequence number, so numbering carries on
 * across calls. test_gap_check runs first on each access unit and can skip a block of sequence
 * numbers once, for tests.
 */
#include "streaming/rtc/h264_packetizer.h"

#include <algorithm>

namespace {

constexpr uint8_t kNalTypeMask = 0x1f;
constexpr uint8_t kNalNriMask = 0x60;
constexpr uint8_t kNalForbiddenBit = 0x80;
constexpr uint8_t kFuAType = 28;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

// Offset just past the start code beginning at or after `from`, or `size`.
size_t next_start_code(const uint8_t* data, size_t size, size_t from, size_t& code_begin) {
    for (size_t i = from; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero just before 00 00 01 makes it a four-byte start code, but only when that zero
            // lies past `from`, so no byte of the previous unit is claimed.
            code_begin = (i > from && data[i - 1] == 0) ? i - 1 : i;
            return i + 3;
        }
    }
    code_begin = size;
    return size;
}

}  // namespace

std::vector<nal_span_t> h264_split_nal_units(const uint8_t* data, size_t size) {
    std::vector<nal_span_t> units;
    if (data == nullptr) return units;
    size_t code_begin = 0;
    // Bytes before the first start code belong to no unit and are dropped; with no start code at
    // all, begin equals size and the result is empty.
    size_t begin = next_start_code(data, size, 0, code_begin);
    while (begin < size) {
        size_t next_code = size;
        const size_t next_begin = next_start_code(data, size, begin, next_code);
        size_t end = next_code;
        // A NAL unit ends in its stop bit, never in a zero byte: trailing
        // zeros are padding (trailing_zero_8bits) or a long start code.
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) units.push_back({begin, end});
        begin = next_begin;
    }
    return units;
}

RtpPacket H264Packetizer::make_packet(const uint8_t* prefix, size_t prefix_len, const uint8_t* payload,
                                      size_t payload_len, uint32_t rtp_timestamp, bool marker) {
    rtp_header_t header;
    header.payload_type = init_.payload_type;
    header.marker = marker;
    header.sequence = next_sequence_++;
    header.timestamp = rtp_timestamp;
    header.ssrc = init_.ssrc;
    return rtp_make_packet(header, prefix, prefix_len, payload, payload_len);
}

void H264Packetizer::test_gap_check(uint32_t rtp_timestamp) {
    if (init_.test_gap_sequences == 0) return;
    if (!have_first_timestamp_) {
        have_first_timestamp_ = true;
        first_timestamp_ = rtp_timestamp;
    } else if (rtp_timestamp - first_timestamp_ >= init_.test_gap_after_ticks) {
        next_sequence_ = static_cast<uint16_t>(next_sequence_ + init_.test_gap_sequences);
        // Zeroing the count makes the gap happen only once.
        init_.test_gap_sequences = 0;
    }
}

std::vector<RtpPacket> H264Packetizer::packetize(const uint8_t* data, size_t size, uint32_t rtp_timestamp) {
    test_gap_check(rtp_timestamp);
    std::vector<RtpPacket> out;
    const std::vector<nal_span_t> units = h264_split_nal_units(data, size);
    // At least 3, so an FU-A chunk (max minus its 2 header bytes) is never zero bytes long.
    const size_t max_payload = std::max<size_t>(init_.max_fragment_bytes, 3);
    for (size_t u = 0; u < units.size(); ++u) {
        const bool last_unit = u + 1 == units.size();
        const uint8_t* nal = data + units[u].begin;
        const size_t nal_len = units[u].end - units[u].begin;
        if (nal_len <= max_payload) {
            out.push_back(make_packet(nullptr, 0, nal, nal_len, rtp_timestamp, last_unit));
            continue;
        }
        // FU-A: the NAL header is replaced by an indicator (F and NRI of the
        // original, type 28) and a fragment header carrying the original type.
        const uint8_t indicator = static_cast<uint8_t>((nal[0] & (kNalForbiddenBit | kNalNriMask)) | kFuAType);
        const uint8_t type = nal[0] & kNalTypeMask;
        const size_t chunk = max_payload - 2;
        // The offset starts at 1 because the original NAL header byte is not sent; its type
        // travels in the fragment header instead. Example: a 2500-byte NAL with a max of 1050
        // gives chunks of 1048, which yields fragments of 1048, 1048 and 403 bytes, Start on the
        // first and End on the last.
        for (size_t off = 1; off < nal_len; off += chunk) {
            const size_t len = std::min(chunk, nal_len - off);
            const bool first = off == 1;
            const bool last = off + len == nal_len;
            const uint8_t prefix[2] = {indicator,
                                       static_cast<uint8_t>(type | (first ? kFuStart : 0) | (last ? kFuEnd : 0))};
            out.push_back(make_packet(prefix, 2, nal + off, len, rtp_timestamp, last_unit && last));
        }
    }
    return out;
}

// H.264 into RTP: FU-A fragmentation, NAL walking, keyframe and SPS/PPS
// detection, RTP timestamp anchoring, RTCP feedback parsing.
#if VA_NATIVE_PUSH
#include <gtest/gtest.h>

#include <glib.h>

#include "streaming/push/camera_source.h"
#include "streaming/push/rtc_client.h"
#include "streaming/rtc/h264_packetizer.h"
#include "streaming/rtc/rtcp_feedback.h"

namespace {

// The payload bytes follow i*7+1 (mod 256), so a fragment out of order or cut wrongly changes the
// rebuilt unit.
std::vector<uint8_t> nal(uint8_t header, size_t payload_bytes) {
    std::vector<uint8_t> n{header};
    for (size_t i = 0; i < payload_bytes; ++i) n.push_back(static_cast<uint8_t>(i * 7 + 1));
    return n;
}

// Prefixes a 3-byte start code, or a 4-byte one when long_code is set, so both forms are parsed.
void append(std::vector<uint8_t>& au, const std::vector<uint8_t>& unit, bool long_code) {
    if (long_code) au.push_back(0);
    au.insert(au.end(), {0, 0, 1});
    au.insert(au.end(), unit.begin(), unit.end());
}

TEST(H264Packetizer, SmallUnitsAloneLargeOnesAsFuAWithMarkerOnTheLast) {
    // Headers 0x67, 0x68 and 0x65 give NAL types 7 (SPS), 8 (PPS) and 5 (IDR), each with NRI bits
    // 0x60.
    const auto sps = nal(0x67, 9), pps = nal(0x68, 3), idr = nal(0x65, 2999);
    std::vector<uint8_t> au;
    append(au, sps, true);
    append(au, pps, false);
    append(au, idr, true);
    au.insert(au.end(), {0, 0});  // trailing zero padding
    h264_packetizer_init_t init;
    init.ssrc = 0xA1B2C3D4;
    init.payload_type = 102;
    // Starting at 65534 makes the five packets run 65534, 65535, 0, 1, 2.
    init.first_sequence = 65534;
    H264Packetizer p(init);
    const auto packets = p.packetize(au.data(), au.size(), 0x01020304);
    // SPS, PPS, then 2999 payload bytes in 1048-byte fragments: 3 of them.
    ASSERT_EQ(packets.size(), 5u);
    // The first byte is a placeholder for the IDR's NAL header. The FU headers carry it in split
    // form, so it is set after the loop.
    std::vector<uint8_t> rebuilt{0};
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& b = *packets[i];
        EXPECT_EQ(b[0], 0x80);
        EXPECT_EQ(b[1] & 0x7f, 102);
        EXPECT_EQ((b[1] & 0x80) != 0, i + 1 == packets.size()) << "marker on packet " << i;
        EXPECT_EQ(rtp_sequence(packets[i]), static_cast<uint16_t>(65534 + i)) << "wraps through 0";
        // The RTP timestamp is bytes 4 to 7, big-endian, and the SSRC is bytes 8 to 11.
        EXPECT_EQ(b[4], 0x01);
        EXPECT_EQ(b[7], 0x04);
        EXPECT_EQ(b[8], 0xA1);
        EXPECT_EQ(b[11], 0xD4);
        // An FU-A payload is 2 header bytes plus at most 1048 fragment bytes. The 2999 bytes split
        // as 1048, 1048 and 903.
        EXPECT_LE(b.size() - kRtpHeaderBytes, 1050u);
        if (i < 2) continue;
        EXPECT_EQ(b[12], (0x65 & 0x60) | 28) << "FU indicator keeps NRI";
        EXPECT_EQ(b[13] & 0x1f, 5);
        EXPECT_EQ((b[13] & 0x80) != 0, i == 2) << "start bit";
        EXPECT_EQ((b[13] & 0x40) != 0, i == 4) << "end bit";
        // Fragment data starts after the 12-byte RTP header and the 2 FU bytes. The trailing zero
        // padding must not appear in the rebuilt unit.
        rebuilt.insert(rebuilt.end(), b.begin() + 14, b.end());
    }
    rebuilt[0] = 0x65;
    EXPECT_EQ(rebuilt, idr);
    // SPS and PPS go as single-NAL packets, the unit itself without its start code.
    EXPECT_EQ(std::vector<uint8_t>(packets[0]->begin() + 12, packets[0]->end()), sps);
}

// The test-only loss burst: one jump of the sequence numbers, at the first
// access unit that is old enough, and never again.
TEST(H264Packetizer, TestGapLeavesSequenceNumbersOutOnceWhenTheStreamIsOldEnough) {
    std::vector<uint8_t> au;
    append(au, nal(0x41, 20), true);
    h264_packetizer_init_t init;
    init.first_sequence = 65000;
    init.test_gap_sequences = 2000;
    init.test_gap_after_ticks = 360000;
    H264Packetizer p(init);
    // 0xFFFF0000 + 360000 passes 2^32, so the stream's age must be taken modulo 2^32.
    const uint32_t start = 0xFFFF0000;  // the timestamps wrap on the way
    std::vector<uint16_t> seqs;
    for (uint32_t ticks : {0u, 3750u, 359999u, 360000u, 363750u, 800000u})
        seqs.push_back(rtp_sequence(p.packetize(au.data(), au.size(), start + ticks)[0]));
    // 359999 ticks is one short of the threshold, so 65002 follows normally. At 360000 the next
    // number, 65003, jumps by 2000 to 67003, which is 1467 mod 65536. The 800000-tick unit
    // continues at 1469 with no second jump.
    EXPECT_EQ(seqs, (std::vector<uint16_t>{65000, 65001, 65002, 1467, 1468, 1469}));
}

TEST(H264AccessUnit, KeyframeAndSprop) {
    std::vector<uint8_t> key, delta;
    append(key, nal(0x67, 5), true);
    append(key, {0x68, 0xce, 0x3c, 0x80, 0x00, 0x00}, true);  // PPS with trailing zero bytes
    append(key, nal(0x65, 20), true);
    append(delta, nal(0x06, 4), true);  // SEI
    append(delta, nal(0x41, 20), true);
    append(delta, nal(0x65, 20), true);  // an IDR after the first slice does not count
    // The key unit's first slice is an IDR after SPS and PPS. The delta unit's first slice is type
    // 1, and a leading SEI is not a slice.
    EXPECT_TRUE(h264_access_unit_is_keyframe(key.data(), key.size()));
    EXPECT_FALSE(h264_access_unit_is_keyframe(delta.data(), delta.size()));

    const std::string sprop = h264_sprop_from_access_unit(key.data(), key.size());
    const std::vector<uint8_t> pps{0x68, 0xce, 0x3c, 0x80};
    gchar* pps_b64 = g_base64_encode(pps.data(), pps.size());
    // The sprop is base64 SPS and PPS joined by a comma. The PPS part must equal the base64 of the
    // four bytes without the trailing zeros.
    EXPECT_EQ(sprop.substr(sprop.find(',') + 1), pps_b64) << "trailing zeros are not part of the PPS";
    g_free(pps_b64);
    EXPECT_EQ(h264_sprop_from_access_unit(delta.data(), delta.size()), "") << "needs both SPS and PPS";
}

TEST(RtpAnchor, CaptureTimeDrivesTimestampsAndNeverGoesBack) {
    rtp_anchor_t a;
    a.next_rtp_ts = 1000;
    // Capture times are in nanoseconds and RTP ticks at 90 kHz. 41666666 ns times 90000 / 1e9 is
    // 3749.99…, truncated to 3749. 1.5 s is 135000 ticks.
    EXPECT_EQ(rtp_timestamp_for(a, 5000000000ULL), 1000u) << "first frame anchors at next_rtp_ts";
    EXPECT_EQ(rtp_timestamp_for(a, 5000000000ULL + 41666666), 1000u + 3749) << "truncated 90 kHz ticks";
    EXPECT_EQ(rtp_timestamp_for(a, 6500000000ULL), 1000u + 135000);
    // The caller's next timestamp now lies past the last frame. A capture time earlier than the
    // anchor re-anchors at this value instead of going back.
    a.next_rtp_ts = 1000 + 135000 + 3750;
    EXPECT_EQ(rtp_timestamp_for(a, 6000000000ULL), 1000u + 135000 + 3750) << "time went back: re-anchor";
    EXPECT_EQ(rtp_timestamp_for(a, kNoTimestamp), a.next_rtp_ts) << "no capture time";
}

TEST(RtcpFeedback, RembAndNack) {
    // 1.5 Mbit/s = mantissa 187500 << 3; one SSRC.
    const uint32_t mantissa = 187500;
    // After "REMB" come the SSRC count (1) and a byte whose top 6 bits hold the exponent (3) and
    // low 2 bits the mantissa's top bits. The 18-bit mantissa 187500 shifted by 3 gives 1500000.
    const uint8_t remb[] = {'R', 'E', 'M', 'B', 1, static_cast<uint8_t>((3 << 2) | (mantissa >> 16)),
                            static_cast<uint8_t>(mantissa >> 8), static_cast<uint8_t>(mantissa),
                            0x11, 0x22, 0x33, 0x44};
    remb_t r;
    ASSERT_TRUE(rtcp_parse_remb(remb, sizeof remb, r));
    EXPECT_EQ(r.bitrate_bps, 1500000u);
    ASSERT_EQ(r.ssrcs.size(), 1u);
    EXPECT_EQ(r.ssrcs[0], 0x11223344u);
    EXPECT_FALSE(rtcp_parse_remb(remb, 11, r)) << "SSRC list cut short";
    // A wrong identifier is refused even though the length is fine.
    EXPECT_FALSE(rtcp_parse_remb(reinterpret_cast<const uint8_t*>("RXMB\1\0\0\0"), 8, r));

    const uint8_t nack[] = {0xff, 0xfe, 0x80, 0x05};  // 65534, +1 and +3 and +16 (wrapping)
    // PID 0xfffe is 65534. Mask 0x8005 sets bits 0, 2 and 15, giving +1, +3 and +16, listed in bit
    // order. 65534+3 wraps to 1 and 65534+16 to 14.
    EXPECT_EQ(rtcp_parse_nack(nack, sizeof nack), (std::vector<uint16_t>{65534, 65535, 1, 14}));
    // An item shorter than its 4 bytes yields no sequence numbers.
    EXPECT_TRUE(rtcp_parse_nack(nack, 3).empty());
}

}  // namespace
#endif

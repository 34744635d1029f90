// The Opus uplink's RTP side: 48 kHz timestamps from capture times (steady
// steps, restarts when time goes back, no overflow after days of uptime)
// and one packet per frame.
#if VA_NATIVE_PUSH
#include <gtest/gtest.h>

#include "streaming/push/audio_rtp_clock.h"
#include "streaming/push/audio_source.h"
#include "streaming/rtc/opus_packetizer.h"

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kDay = 86400ULL * 1000 * kMs;

// Each row feeds capture times in order, "sending" every frame, and expects
// the timestamps. The clock starts at next_ts 1000.
TEST(OpusRtpClock, TimestampsFromCaptureTimes) {
    struct Case {
        const char* what;
        std::vector<uint64_t> pts;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"960 per 20 ms", {0, 20 * kMs, 40 * kMs, 60 * kMs}, {1000, 1960, 2920, 3880}},
        {"a frame late by 5 ms keeps the base", {0, 25 * kMs, 40 * kMs}, {1000, 2200, 2920}},
        {"time going back restarts at the next timestamp", {0, 20 * kMs, 40 * kMs, 10 * kMs, 30 * kMs},
         {1000, 1960, 2920, 3880, 4840}},
        {"a frame without capture time takes the next timestamp", {0, kNoCaptureTime, 40 * kMs}, {1000, 1960, 2920}},
        // 5 days of capture: (5 days in ns) * 48000 is about 2 * 10^19, past
        // 2^64; whole seconds and the rest are converted apart.
        {"5 days after the base", {0, 5 * kDay + 20 * kMs},
         {1000, static_cast<uint32_t>(1000 + (5ULL * 86400 * 48000 + 960))}},
        {"a base at 5 days of uptime", {5 * kDay, 5 * kDay + 20 * kMs, 5 * kDay + 1000 * kMs + 20 * kMs},
         {1000, 1960, 1000 + 48000 + 960}},
    };
    for (const Case& c : cases) {
        audio_rtp_clock_t clock;
        clock.next_ts = 1000;
        std::vector<uint32_t> got;
        for (uint64_t pts : c.pts) {
            const uint32_t ts = audio_rtp_timestamp(clock, pts);
            audio_rtp_sent(clock, ts);
            got.push_back(ts);
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(OpusRtpClock, TrackReopenStartsANewBase) {
    audio_rtp_clock_t clock;
    clock.next_ts = 0xFFFFFF00u;  // wraps through 0 like any RTP clock
    audio_rtp_sent(clock, audio_rtp_timestamp(clock, 100 * kMs));
    EXPECT_EQ(audio_rtp_timestamp(clock, 120 * kMs), 0xFFFFFF00u + 960);
    audio_rtp_sent(clock, 0xFFFFFF00u + 960);
    clock.base_set = false;  // the track opened again
    EXPECT_EQ(audio_rtp_timestamp(clock, 900 * kMs), static_cast<uint32_t>(0xFFFFFF00u + 1920))
        << "a new base at the timestamp after the last one sent";
}

TEST(OpusPacketizer, OnePacketPerFrameWithTheGivenTimestamp) {
    opus_packetizer_init_t init;
    init.ssrc = 0x11223344;
    init.payload_type = 111;
    init.first_sequence = 65535;
    OpusPacketizer p(init);
    const uint8_t frame[] = {0xfc, 0x01, 0x02, 0x03};
    const auto first = p.packetize(frame, sizeof frame, 0xAABBCCDD);
    const auto second = p.packetize(frame, 2, 0xAABBCCDD + 960);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    const auto& b = *first[0];
    ASSERT_EQ(b.size(), kRtpHeaderBytes + sizeof frame);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 111) << "payload type, no marker";
    EXPECT_EQ(rtp_sequence(first[0]), 65535);
    EXPECT_EQ(rtp_sequence(second[0]), 0) << "the sequence wraps";
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.begin() + 12),
              (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.end()), std::vector<uint8_t>(frame, frame + 4));
    EXPECT_EQ((*second[0])[7], static_cast<uint8_t>(0xAABBCCDDu + 960)) << "low byte of the next timestamp";
    EXPECT_TRUE(p.packetize(frame, 0, 1).empty());
}

// The microphone pipeline with the test tone: Opus frames 20 ms apart.
TEST(AudioSource, TestToneGivesOpusFrames20MsApart) {
    std::string error;
    auto source = AudioSource::start("test", error);
    ASSERT_NE(source, nullptr) << error;
    std::vector<uint64_t> times;
    for (int i = 0; i < 10; ++i) {
        const uint8_t* data = nullptr;
        size_t size = 0;
        uint64_t pts = 0;
        ASSERT_TRUE(source->pull(data, size, pts, 1000)) << "frame " << i;
        EXPECT_GT(size, 10u);
        EXPECT_LT(size, 400u) << "64 kbit/s is 160 bytes per 20 ms";
        times.push_back(pts);
    }
    // The first frame is shorter by the encoder's look-ahead; the rest are 20 ms.
    for (size_t i = 2; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 20 * kMs) << i;
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t pts = 0;
    EXPECT_FALSE(source->pull(data, size, pts, 0)) << "a timeout of 0 is refused";
}

TEST(AudioSource, RefusedDevices) {
    std::string error;
    EXPECT_EQ(AudioSource::start("", error), nullptr);
    EXPECT_EQ(error, "no ALSA device");
    EXPECT_EQ(AudioSource::start("no_such_pcm_anywhere", error), nullptr);
    EXPECT_EQ(error, "audio pipeline failed to reach PLAYING");
}

}  // namespace
#endif

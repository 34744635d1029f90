// The adaptive bitrate logic with a manual clock and a fake pacing queue,
// encoder mailbox and data channel: the strict microsecond thresholds, the
// REMB cases (idle queue, sender-limited guard, severe drop, huge values),
// PLI, the backlog check and the statistics step's pacing rate.
#if VA_NATIVE_PUSH
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/mylog.h"
#include "streaming/push/bitrate_control.h"
#include "streaming/push/rtc_client.h"
#include "streaming/push/stream_context.h"
#include "support/test_support.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// The video track and data channel ids set in SetUp; FakeIo reports its channel open only for
// kChannel.
constexpr int kTrack = 7;
constexpr int kChannel = 9;
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Records every call; the queue reports what the test put in it.
class FakeIo final : public BitrateIo {
public:
    std::vector<uint32_t> pacing;   // rates set on the pacing queue
    std::vector<uint32_t> encoder;  // rates posted to the encoder
    std::vector<std::string> texts;
    std::vector<int> tracks;        // track ids the pacing calls were made for
    // What the pacing queue reports on a read; a clear empties both.
    unsigned packets = 0;
    unsigned bytes = 0;
    int stats_calls = 0;
    // A negative value makes pacing_queue_stats return it and leave the out values untouched.
    int stats_result = 0;
    int clears = 0;
    bool channel_is_open = true;

    int set_pacing_bitrate(int track, uint32_t bps) override {
        tracks.push_back(track);
        pacing.push_back(bps);
        return 0;
    }
    int pacing_queue_stats(int track, unsigned& p, unsigned& b) override {
        tracks.push_back(track);
        ++stats_calls;
        if (stats_result < 0) return stats_result;
        p = packets;
        b = bytes;
        return 0;
    }
    // Returns the number of packets dropped and zeroes bytes as well; tests read clears to see
    // whether a drop happened.
    int clear_pacing_queue(int track) override {
        tracks.push_back(track);
        ++clears;
        const int n = static_cast<int>(packets);
        packets = bytes = 0;
        return n;
    }
    void set_encoder_bitrate(uint32_t bps) override { encoder.push_back(bps); }
    bool channel_open(int channel) override { return channel == kChannel && channel_is_open; }
    int send_channel_text(int, const std::string& text) override {
        texts.push_back(text);
        return 0;
    }
};

// Members are constructed in declaration order, so the manual clock is installed before the client
// is built and stays installed for the whole test.
class BitrateTest : public testing::Test {
public:
    testsupport::LoggedBoardRoot board;
    ManualClock clock;
    ScopedClock scoped{clock};
    stream_context_t app;
    RtcClient c{app};
    // Points at the FakeIo that c.rate_io owns, so it stays valid as long as c does.
    FakeIo* io = nullptr;
    send_window_t window;
    // The log's size after SetUp, so log() and lines() see only this test's lines.
    size_t log_offset = 0;

    // The client starts as a live session, with media open, the first frame sent and no keyframe
    // pending; the guard and backlog rules act in this state.
    void SetUp() override {
        ASSERT_EQ(board.open(), 0);
        auto fake = std::make_unique<FakeIo>();
        io = fake.get();
        c.rate_io = std::move(fake);
        c.rate = rate_state_start(now());
        c.video_track = kTrack;
        c.data_channel = kChannel;
        c.media_open = true;
        c.first_frame_sent = true;
        c.idr_pending = false;
        c.idr_request_us = 0;
        window.window_start_us = now();
        log_offset = testsupport::read_file(mylog_file_path()).size();
    }

    int64_t now() { return clock.monotonic_us(); }
    void advance(int64_t us) { clock.advance_us(us); }
    std::string log() const { return testsupport::read_file(mylog_file_path()).substr(log_offset); }
    int lines(const std::string& text) const { return testsupport::count_of(log(), text); }
    // A pacing queue whose drain takes `ms` at the current target's paced rate.
    void queue_ms(unsigned ms, unsigned packets = 10) {
        io->packets = packets;
        io->bytes = static_cast<unsigned>(uint64_t{ms} * c.rate.target_bps * 135 / 100 / 8000);
    }
    void set_rates(uint32_t target, uint32_t encoder, uint32_t ceiling) {
        c.rate.target_bps = target;
        c.rate.encoder_bps = encoder;
        c.rate.ceiling_bps = ceiling;
    }
    // The rate state of a fresh session.
    void c_reset() { c.rate = rate_state_start(now()); }
    // Moves both last-change times us into the past, so the spacing rules between rate and encoder
    // changes do not hold a step back.
    void backdate_changes(int64_t us) {
        c.rate.last_rate_change_us = now() - us;
        c.rate.last_encoder_change_us = now() - us;
    }
};

// ---- the strict thresholds: each rule just below and at its limit

struct threshold_case_t {
    const char* rule;
    int64_t elapsed_us;
    bool expected;
    // Sets the rule up at "now", lets elapsed_us pass, and reports whether it fired.
    std::function<bool(BitrateTest&, int64_t)> fired;
};

// Names each parameter in gtest output by its rule and elapsed time.
void PrintTo(const threshold_case_t& tc, std::ostream* os) { *os << tc.rule << " after " << tc.elapsed_us << " us"; }

class ThresholdTest : public BitrateTest, public testing::WithParamInterface<threshold_case_t> {};

// From the start rate 1060000, 1400000 is a rise of about 32 %, which is enough for an encoder
// post, so only the time since the last change decides.
bool encoder_steps(BitrateTest& t, int64_t us) {
    t.advance(us);
    apply_bitrate(t.c, kTrack, 1400000);
    return !t.io->encoder.empty();
}

// The ceiling is raised first so the ramp has room above kStartRateBps.
bool ramp_steps(BitrateTest& t, int64_t us) {
    t.c.rate.ceiling_bps = 3000000;
    t.advance(us);
    bitrate_ramp_step(t.c, kTrack, t.now());
    return t.c.rate.target_bps > kStartRateBps;
}

// The 500000 report gives a ceiling of 800000, far below 65 % of 2000000, so it counts as the
// second severe sample. The 400 ms queue keeps the sender-limited guard out.
bool decrease_applies(BitrateTest& t, int64_t us) {
    t.set_rates(2000000, 2000000, 2000000);
    t.c.rate.decrease_samples = 1;  // one severe sample already seen
    t.queue_ms(400);
    t.advance(us);
    on_remb(t.c, kTrack, 500000);
    return t.c.rate.target_bps < 2000000;
}

bool pli_accepted(BitrateTest& t, int64_t us) {
    t.c.idr_request_us = t.now();
    t.advance(us);
    on_pli(t.c, kTrack);
    return t.c.idr_pending;
}

// A 10 ms queue and a 1 Mbit/s report are guarded both times; the line is written a second time
// only once the interval has passed.
bool guard_logs_again(BitrateTest& t, int64_t us) {
    t.queue_ms(10);
    on_remb(t.c, kTrack, 1000000);
    t.advance(us);
    on_remb(t.c, kTrack, 1000000);
    return t.lines("RTCP REMB sender-limited") == 2;
}

// Lets `us` pass, queues `ms` of backlog and runs one backlog check.
void backlog_check_after(BitrateTest& t, int64_t us, unsigned ms) {
    t.advance(us);
    t.queue_ms(ms);
    pacing_backlog_check(t.c, kTrack, t.window, t.now());
}

// With a 400 ms backlog, whether a keyframe is requested depends on the time since the last
// request.
bool backlog_requests_idr(BitrateTest& t, int64_t us) {
    t.c.idr_request_us = t.now();
    backlog_check_after(t, us, 400);
    return t.c.idr_pending;
}

// 2600000 is the lowest target the probe counts as high. The probe completes once two high reports
// are far enough apart.
bool probe_completes(BitrateTest& t, int64_t us) {
    t.set_rates(2600000, 2600000, 3000000);
    on_remb(t.c, kTrack, 5000000);
    t.advance(us);
    on_remb(t.c, kTrack, 5000000);
    return t.c.rate.probe_done;
}

// Whether the queue was read at all shows whether the 100 ms check interval had passed.
bool backlog_checked(BitrateTest& t, int64_t us) {
    t.window.last_backlog_check_us = t.now();
    backlog_check_after(t, us, 0);
    return t.io->stats_calls > 0;
}

// A 300 ms backlog is held while a keyframe sent at now may still be draining.
bool backlog_dropped_after_keyframe(BitrateTest& t, int64_t us) {
    t.c.last_idr_sent_us = t.now();
    backlog_check_after(t, us, 300);
    return t.io->clears > 0;
}

// The last action is set to now, so a 400 ms backlog is cleared only once the 1 s spacing is over.
bool backlog_acts_again(BitrateTest& t, int64_t us) {
    t.window.last_backlog_action_us = t.now();
    backlog_check_after(t, us, 400);
    return t.io->clears > 0;
}

// This row runs the other way round. Within 1 s of a keyframe, the guard applies despite the 400
// ms queue and the ceiling is 2700000; at 1 s, the ceiling becomes 80 % of 1000000, which is
// 800000.
bool remb_keyframe_grace(BitrateTest& t, int64_t us) {
    t.c.last_idr_sent_us = t.now();
    t.advance(us);
    t.queue_ms(400);  // too long for the guard unless a keyframe is draining
    on_remb(t.c, kTrack, 1000000);
    return t.c.rate.ceiling_bps == 2700000;
}

bool stats_written(BitrateTest& t, int64_t us) {
    t.c.rate.last_stats_us = t.now();
    t.advance(us);
    bitrate_stats_step(t.c, kTrack, t.window, t.now());
    return t.lines("libdatachannel: stats encoder=") == 1;
}

// Each row runs in its own fixture, so rules never share state.
TEST_P(ThresholdTest, FiresOnlyOnceItsTimeHasPassed) {
    const threshold_case_t& tc = GetParam();
    EXPECT_EQ(tc.fired(*this, tc.elapsed_us), tc.expected) << tc.rule << " after " << tc.elapsed_us << " us\n" << log();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bitrate, ThresholdTest, testing::Values(
    //                rule                                         elapsed   fires
    threshold_case_t{"encoder step 1 s after the last",            999999,  false, encoder_steps},
    threshold_case_t{"encoder step 1 s after the last",            1000000, true,  encoder_steps},
    threshold_case_t{"ramp every 1.2 s",                           1199999, false, ramp_steps},
    threshold_case_t{"ramp every 1.2 s",                           1200000, true,  ramp_steps},
    threshold_case_t{"decrease at most every 2 s",                 1999999, false, decrease_applies},
    threshold_case_t{"decrease at most every 2 s",                 2000000, true,  decrease_applies},
    threshold_case_t{"PLI 2 s after the last keyframe request",    1999999, false, pli_accepted},
    threshold_case_t{"PLI 2 s after the last keyframe request",    2000000, true,  pli_accepted},
    threshold_case_t{"sender-limited line every 5 s",              4999999, false, guard_logs_again},
    threshold_case_t{"sender-limited line every 5 s",              5000000, true,  guard_logs_again},
    threshold_case_t{"backlog IDR 5 s after the last request",     4999999, false, backlog_requests_idr},
    threshold_case_t{"backlog IDR 5 s after the last request",     5000000, true,  backlog_requests_idr},
    threshold_case_t{"probe done after 6 s high",                  5999999, false, probe_completes},
    threshold_case_t{"probe done after 6 s high",                  6000000, true,  probe_completes},
    threshold_case_t{"backlog checked every 100 ms",               99999,   false, backlog_checked},
    threshold_case_t{"backlog checked every 100 ms",               100000,  true,  backlog_checked},
    threshold_case_t{"backlog kept 250 ms after a keyframe",       249999,  false, backlog_dropped_after_keyframe},
    threshold_case_t{"backlog kept 250 ms after a keyframe",       250000,  true,  backlog_dropped_after_keyframe},
    threshold_case_t{"backlog action at most every 1 s",           999999,  false, backlog_acts_again},
    threshold_case_t{"backlog action at most every 1 s",           1000000, true,  backlog_acts_again},
    threshold_case_t{"REMB guard holds 1 s after a keyframe",      999999,  true,  remb_keyframe_grace},
    threshold_case_t{"REMB guard holds 1 s after a keyframe",      1000000, false, remb_keyframe_grace},
    threshold_case_t{"statistics every 8 s",                       7999999, false, stats_written},
    threshold_case_t{"statistics every 8 s",                       8000000, true,  stats_written}));
// clang-format on

// ---- REMB

TEST_F(BitrateTest, FiveMegabitRembOnAnIdleQueueRaisesTheCeilingAndTheRampClimbsToIt) {
    io->packets = io->bytes = 0;
    c.first_frame_sent = false;  // nothing sent yet: no guard either way
    on_remb(c, kTrack, 5000000);
    EXPECT_EQ(c.rate.ceiling_bps, 3000000u) << "80 % of 5 Mbit/s, capped";
    EXPECT_EQ(c.rate.target_bps, kStartRateBps) << "a REMB alone does not raise the target";
    EXPECT_THAT(log(), Not(HasSubstr("sender-limited")));
    std::vector<uint32_t> targets{c.rate.target_bps};
    // Ramp steps every 1.2 s add the smaller of 12 % and 250000. The target goes 1060000 x 1.12 =
    // 1187200 and so on up to 2092249, where 12 % would be 251069. After that it adds 250000 per
    // step until it is capped at 3000000.
    for (int i = 0; i < 12; ++i) {
        advance(1200000);
        bitrate_ramp_step(c, kTrack, now());
        targets.push_back(c.rate.target_bps);
    }
    EXPECT_THAT(targets, ElementsAre(1060000, 1187200, 1329664, 1489223, 1667929, 1868080, 2092249, 2342249, 2592249,
                                     2842249, 3000000, 3000000, 3000000));
    EXPECT_EQ(lines("libdatachannel: bitrate ramp 1060 -> 1187 kbps (REMB ceiling 3000 kbps)"), 1);
    // The encoder follows in steps of at least 20 %, at most 25 % each.
    ASSERT_FALSE(io->encoder.empty());
    // Each encoder post is compared with the one before it, starting from the start rate.
    uint32_t previous = kStartRateBps;
    for (uint32_t e : io->encoder) {
        EXPECT_GE(uint64_t{e} * 100, uint64_t{previous} * 120) << e;
        EXPECT_LE(uint64_t{e} * 100, uint64_t{previous} * 125) << e;
        previous = e;
    }
    EXPECT_EQ(io->pacing.back(), 4050000u) << "135 % of the final target";
}

// Every report is held at the guard's 3375000 estimate, so the ceiling stays at 80 % of it,
// 2700000, which is above the target. With no change, nothing is paced.
TEST_F(BitrateTest, OneMegabitRembWithAShortQueueIsSenderLimitedAndDoesNotLowerTheTarget) {
    queue_ms(50);
    for (int second = 0; second <= 11; ++second) {
        on_remb(c, kTrack, 1000000);
        EXPECT_EQ(c.rate.ceiling_bps, 2700000u);
        EXPECT_EQ(c.rate.target_bps, kStartRateBps);
        advance(1000000);
    }
    EXPECT_EQ(c.rate.filtered_remb, 3375000u) << "the guard uses 3375000 as the estimate";
    EXPECT_EQ(lines("libdatachannel: RTCP REMB sender-limited raw=1000 kbps, use=3375 kbps (pacing=10 pkt/8943 "
                    "bytes/50ms idr_grace=0)"),
              3)
        << "at 0, 5 and 10 s\n" << log();
    EXPECT_TRUE(io->pacing.empty());
}

// The sender-limited guard at its two limits: a REMB below 3375000 with a
// queue of at most 100 ms. Guarded, the ceiling is 2700000 and the line is
// written; otherwise the ceiling is 80 % of the report.
TEST_F(BitrateTest, GuardAppliesBelow3375000AndUpToAHundredMillisecondQueue) {
    struct Case {
        uint32_t remb;
        unsigned queue_ms;
        bool guarded;
        uint32_t ceiling;
    };
    // Each limit is tested on both sides. 3374999 is guarded and 3375000 is not, though both give
    // 2700000. At 1 Mbit/s, a 100 ms queue is guarded and 101 ms gives 80 % of the report.
    const Case cases[] = {
        {3374999, 50, true, 2700000},  {3375000, 50, false, 2700000},
        {1000000, 100, true, 2700000}, {1000000, 101, false, 800000},
    };
    for (const Case& k : cases) {
        // A fresh rate state per case restores the start target, which queue_ms depends on, and
        // drops the previous case's filtered report.
        c_reset();
        queue_ms(k.queue_ms);
        const int before = lines("RTCP REMB sender-limited");
        on_remb(c, kTrack, k.remb);
        EXPECT_EQ(lines("RTCP REMB sender-limited") - before, k.guarded ? 1 : 0) << k.remb << " " << k.queue_ms;
        EXPECT_EQ(c.rate.ceiling_bps, k.ceiling) << k.remb << " " << k.queue_ms;
    }
}

TEST_F(BitrateTest, SevereRembAfterTwoSamplesDropsTheTargetAndTheEncoderFollowsOnlyPastTwentyPercent) {
    set_rates(2000000, 2000000, 2000000);
    backdate_changes(10000000);
    queue_ms(400);
    // The ceiling falls to the 800000 minimum at once, but the target waits for a second severe
    // sample.
    on_remb(c, kTrack, 500000);
    EXPECT_EQ(c.rate.target_bps, 2000000u) << "one severe sample is not enough";
    EXPECT_EQ(c.rate.ceiling_bps, 800000u);
    // The cut is 10 % of 2000000 = 200000, capped at 120000, giving 1880000. Pacing becomes
    // 1880000 x 1.35 = 2538000.
    on_remb(c, kTrack, 500000);
    EXPECT_EQ(c.rate.target_bps, 1880000u) << "10 % of the target, capped at 120000";
    EXPECT_THAT(io->pacing, ElementsAre(2538000u));
    EXPECT_TRUE(io->encoder.empty()) << "6 %: the encoder holds";
    EXPECT_EQ(lines("libdatachannel: RTCP REMB raw=500 filtered=500 kbps, encoder=1880 kbps ceiling=800 kbps, severe "
                    "smoothed"),
              1)
        << log();
    EXPECT_EQ(lines("libdatachannel: bitrate control -> target=2000->1880 kbps, MPP hold=2000 kbps pacing=2538 kbps"), 1);
    std::vector<uint32_t> targets;
    // Each round lets the 2 s decrease spacing pass and sends two severe samples, taking 120000
    // off each time. At 1520000 the target is 24 % below the encoder's 2000000, so the encoder
    // follows.
    for (int i = 0; i < 3; ++i) {
        advance(2000000);
        on_remb(c, kTrack, 500000);
        on_remb(c, kTrack, 500000);
        targets.push_back(c.rate.target_bps);
    }
    EXPECT_THAT(targets, ElementsAre(1760000, 1640000, 1520000));
    EXPECT_THAT(io->encoder, ElementsAre(1520000u)) << "24 % below the encoder: it follows, within 25 %";
}

TEST_F(BitrateTest, MildRembNeedsEightSamplesAndACeilingJustBelowTheTargetKeepsTheCount) {
    set_rates(2000000, 2000000, 2000000);
    backdate_changes(10000000);
    queue_ms(400);
    // 1.7 Mbit/s: candidate 1360000 is not below 65 % of 2000000 -> mild.
    for (int i = 0; i < 7; ++i) on_remb(c, kTrack, 1700000);
    EXPECT_EQ(c.rate.decrease_samples, 7u);
    EXPECT_EQ(c.rate.target_bps, 2000000u);
    // The eighth mild sample cuts 120000, as the severe case does.
    on_remb(c, kTrack, 1700000);
    EXPECT_EQ(c.rate.target_bps, 1880000u);
    EXPECT_EQ(lines("libdatachannel: RTCP REMB raw=1700 filtered=1700 kbps, encoder=1880 kbps ceiling=1360 kbps after 8 "
                    "samples"),
              1)
        << log();
    // A ceiling less than 100000 below the target: no decrease, count kept.
    c.rate.decrease_samples = 3;
    // Zeroing filtered_remb makes the next report its own estimate, so the ceiling is exactly 80 %
    // of it.
    c.rate.filtered_remb = 0;
    on_remb(c, kTrack, 2300000);  // ceiling 1840000 > 1880000 - 100000
    EXPECT_EQ(c.rate.decrease_samples, 3u);
    c.rate.filtered_remb = 0;
    on_remb(c, kTrack, 2400000);  // ceiling 1920000 >= target
    EXPECT_EQ(c.rate.decrease_samples, 0u);
}

struct huge_remb_case_t {
    std::vector<uint32_t> rembs;
    uint32_t filtered;
};

void PrintTo(const huge_remb_case_t& tc, std::ostream* os) {
    for (uint32_t r : tc.rembs) *os << r << " ";
}

class HugeRembTest : public BitrateTest, public testing::WithParamInterface<huge_remb_case_t> {};

// 55 Mbit/s x 80 is more than 32 bits hold: wrapped, it made a ceiling of
// about 1 Mbit/s and pulled the target down.
TEST_P(HugeRembTest, CeilingStaysAtTheMaximum) {
    // With target and ceiling at 2000000, changes backdated and a 400 ms queue, only the ceiling
    // can prevent a decrease. Each report must clamp to 3000000, which is above the target, so the
    // sample count stays 0.
    set_rates(2000000, 2000000, 2000000);
    backdate_changes(10000000);
    queue_ms(400);
    for (uint32_t r : GetParam().rembs) {
        on_remb(c, kTrack, r);
        EXPECT_EQ(c.rate.ceiling_bps, 3000000u) << r;
        advance(2000000);
    }
    EXPECT_EQ(c.rate.filtered_remb, GetParam().filtered);
    EXPECT_EQ(c.rate.target_bps, 2000000u);
    EXPECT_EQ(c.rate.decrease_samples, 0u);
}

INSTANTIATE_TEST_SUITE_P(Bitrate, HugeRembTest, testing::Values(
    huge_remb_case_t{{55000000}, 55000000},
    huge_remb_case_t{{kU32Max}, kU32Max},
    huge_remb_case_t{{kU32Max, kU32Max, kU32Max}, kU32Max},  // 3 x previous + U in 64 bits
    huge_remb_case_t{{55000000, kU32Max}, 1114991823},   // (3 x previous + U) / 4
    huge_remb_case_t{{kU32Max, 55000000}, 2881644863}));  // (2 x previous + U) / 3

// Over the whole 32-bit range a larger first report never gives a lower
// ceiling: any wrap in the arithmetic would show as a step down.
TEST_F(BitrateTest, CeilingGrowsWithTheReportOverTheWholeRange) {
    c.first_frame_sent = false;
    std::vector<uint32_t> rembs;
    for (int bit = 0; bit < 32; ++bit) rembs.push_back(uint32_t{1} << bit);
    // Besides the powers of two, the list holds values on either side of 1000000 and 3750000,
    // where 80 % reaches 800000 and 3000000. It also holds 53687091 x 2 and 53687092: 53687091 x
    // 80 still fits in 32 bits, while 53687092 x 80 does not.
    for (uint32_t r : {999999u, 1000001u, 3749999u, 3750000u, 53687092u, 53687091u * 2, kU32Max - 1, kU32Max})
        rembs.push_back(r);
    std::sort(rembs.begin(), rembs.end());
    uint32_t previous = 0;
    for (uint32_t r : rembs) {
        // A fresh state each time, so the filter starts from the report itself.
        c.rate = rate_state_start(now());
        on_remb(c, kTrack, r);
        EXPECT_GE(c.rate.ceiling_bps, previous) << r;
        EXPECT_GE(c.rate.ceiling_bps, kMinRateBps) << r;
        EXPECT_LE(c.rate.ceiling_bps, kMaxRateBps) << r;
        EXPECT_EQ(c.rate.filtered_remb, r);
        previous = c.rate.ceiling_bps;
    }
    EXPECT_EQ(previous, kMaxRateBps);
}

// A zero report and a report for another track are both dropped before anything is stored, leaving
// the ceiling at its starting kStartRateBps.
TEST_F(BitrateTest, RembOfZeroOrForAnotherTrackChangesNothing) {
    queue_ms(400);
    on_remb(c, kTrack, 0);
    on_remb(c, kTrack + 1, 500000);
    EXPECT_EQ(c.rate.raw_remb, 0u);
    EXPECT_EQ(c.rate.ceiling_bps, kStartRateBps);
    EXPECT_EQ(c.rate.filtered_remb, 0u);
}

// At 2599999 no high time starts. At 2600000, ten reports 1 s apart pass the 6 s mark, and the
// completion line is written once.
TEST_F(BitrateTest, ProbeCompletesOnceAtTwoPointSixMegabitAndShowsInTheStatistics) {
    set_rates(2599999, 2599999, 3000000);
    on_remb(c, kTrack, 5000000);
    EXPECT_EQ(c.rate.probe_high_since, 0) << "below 2600000 the probe is not high";
    c.rate.target_bps = 2600000;
    for (int i = 0; i < 10; ++i) {
        on_remb(c, kTrack, 5000000);
        advance(1000000);
    }
    EXPECT_TRUE(c.rate.probe_done);
    EXPECT_EQ(lines("libdatachannel: initial bandwidth probe complete at 2600 kbps; steady sender-limited REMB guard "
                    "enabled"),
              1);
    bitrate_stats_step(c, kTrack, window, now());
    EXPECT_THAT(log(), HasSubstr("queue_dropped=0 probe=done"));
}

// ---- apply_bitrate

TEST_F(BitrateTest, SmallTargetChangeMovesPacingButHoldsTheEncoder) {
    // Going from 1060000 to 1100000 is a rise under 4 %, below the encoder's 20 % step. Pacing
    // moves to 1100000 x 1.35 = 1485000.
    backdate_changes(10000000);
    apply_bitrate(c, kTrack, 1100000);
    EXPECT_THAT(io->pacing, ElementsAre(1485000u));
    EXPECT_TRUE(io->encoder.empty());
    EXPECT_EQ(lines("libdatachannel: bitrate control -> target=1060->1100 kbps, MPP hold=1060 kbps pacing=1485 kbps"), 1);
}

struct apply_case_t {
    uint32_t target, encoder, requested;
    uint32_t new_target;
    std::vector<uint32_t> encoder_posts;
    std::vector<uint32_t> pacing;
};

void PrintTo(const apply_case_t& tc, std::ostream* os) {
    *os << tc.target << "/" << tc.encoder << " asked " << tc.requested;
}

class ApplyTest : public BitrateTest, public testing::WithParamInterface<apply_case_t> {};

// The requested rate is clamped to the 800000 to 3000000 range. The encoder moves at most 25 %
// from its rate, or from the target when it has none. Pacing is 135 % of the new target and is set
// only when the target changes.
TEST_P(ApplyTest, ClampsStepsTheEncoderAndSetsPacing) {
    const apply_case_t& tc = GetParam();
    set_rates(tc.target, tc.encoder, 3000000);
    backdate_changes(10000000);
    apply_bitrate(c, kTrack, tc.requested);
    EXPECT_EQ(c.rate.target_bps, tc.new_target);
    EXPECT_EQ(io->encoder, tc.encoder_posts);
    EXPECT_EQ(io->pacing, tc.pacing);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bitrate, ApplyTest, testing::Values(
    //          target   encoder  requested   new target  encoder posts  pacing
    apply_case_t{1060000, 1060000, 5000000,    3000000,    {1325000},     {4050000}},  // up at most 25 %
    apply_case_t{3000000, 3000000, 100000,     800000,     {2250000},     {1080000}},  // down at most 25 %
    apply_case_t{2000000, 2000000, 1500000,    1500000,    {1500000},     {2025000}},  // 25 % down: reaches it
    apply_case_t{1000000, 0,       1300000,    1300000,    {1250000},     {1755000}},  // no encoder rate: the target stands in
    apply_case_t{0,       0,       1300000,    1300000,    {},            {1755000}},  // neither: encoder held
    apply_case_t{1060000, 1060000, 1060000,    1060000,    {},            {}},         // same target: nothing
    apply_case_t{3000000, 2000000, kU32Max,    3000000,    {2500000},     {}}));       // same target, encoder lagging
// clang-format on

// ---- PLI

TEST_F(BitrateTest, PliClearsTheQueueAndASecondOneSecondLaterIsIgnored) {
    // Twelve queued packets and one encoded frame are dropped, the anchor is invalidated and a
    // keyframe is requested. A second PLI 1 s later falls inside the 2 s window and changes
    // nothing.
    io->packets = 12;
    c.frameq.push_back(queued_frame_t{});
    c.anchor.anchor_valid = true;
    on_pli(c, kTrack);
    EXPECT_TRUE(c.idr_pending);
    EXPECT_FALSE(c.anchor.anchor_valid);
    EXPECT_EQ(io->clears, 1);
    EXPECT_TRUE(c.frameq.empty());
    EXPECT_EQ(c.frames_dropped, 1u);
    EXPECT_EQ(lines("libdatachannel: RTCP PLI -> MPP IDR; dropped 12 RTP packet(s), 1 encoded frame(s)"), 1);
    c.idr_pending = false;  // the keyframe came
    advance(1000000);
    on_pli(c, kTrack);
    EXPECT_FALSE(c.idr_pending);
    EXPECT_EQ(io->clears, 1);
    EXPECT_EQ(lines("RTCP PLI -> MPP IDR"), 1);
}

TEST_F(BitrateTest, PliWhileAKeyframeIsPendingOrForAnotherTrackIsIgnored) {
    on_pli(c, kTrack + 1);
    EXPECT_FALSE(c.idr_pending);
    c.idr_pending = true;
    on_pli(c, kTrack);
    EXPECT_EQ(io->clears, 0);
    EXPECT_EQ(lines("RTCP PLI"), 0);
}

// ---- the pacing queue

TEST_F(BitrateTest, PacingCallsAreMadeOnlyForTheCurrentTrack) {
    c.video_track = 3;  // a newer offer replaced track 7
    apply_bitrate(c, kTrack, 2000000);
    // Snapshots for a replaced track or for -1 fail without calling into the IO, as the empty
    // tracks list shows.
    EXPECT_FALSE(pacing_queue_snapshot(c, kTrack).ok);
    EXPECT_FALSE(pacing_queue_snapshot(c, -1).ok);
    EXPECT_TRUE(io->tracks.empty());
    io->stats_result = -2;
    EXPECT_FALSE(pacing_queue_snapshot(c, 3).ok) << "the queue cannot be read";
}

struct delay_case_t {
    uint32_t target;
    unsigned bytes;
    uint32_t delay_ms;
};

void PrintTo(const delay_case_t& tc, std::ostream* os) { *os << tc.bytes << " bytes at " << tc.target; }

class SnapshotTest : public BitrateTest, public testing::WithParamInterface<delay_case_t> {};

TEST_P(SnapshotTest, DelayIsTheQueueAtTheClampedPacedRateRoundedUp) {
    c.rate.target_bps = GetParam().target;
    io->bytes = GetParam().bytes;
    const pacing_snapshot_t s = pacing_queue_snapshot(c, kTrack);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.delay_ms, GetParam().delay_ms);
}

INSTANTIATE_TEST_SUITE_P(Bitrate, SnapshotTest, testing::Values(
    delay_case_t{1060000, 0, 0},
    delay_case_t{1060000, 1, 1},
    delay_case_t{1060000, 8943, 50},
    delay_case_t{2000000, 135000, 400},
    delay_case_t{100000, 135000, 1000},    // target below the range: paced at 1080000
    delay_case_t{9000000, 506250, 1000},   // above: 4050000
    delay_case_t{1060000, kU32Max, 24010999}));  // bytes x 8000 in 64 bits

// ---- the backlog check

TEST_F(BitrateTest, BacklogRightAfterAKeyframeIsHeldAndEndsTheIteration) {
    // A keyframe sent 100 ms ago puts a 300 ms backlog inside the 250 ms grace. The queue is kept,
    // the iteration stops early and no statistics are written.
    c.last_idr_sent_us = now() - 100000;
    queue_ms(300);
    EXPECT_FALSE(bitrate_send_iteration(c, kTrack, window, now()));
    EXPECT_EQ(io->clears, 0);
    EXPECT_EQ(lines("libdatachannel: pacing backlog 10 packets/"), 1);
    EXPECT_EQ(lines("ms; IDR grace, hold queue/bitrate"), 1);
    EXPECT_EQ(lines("libdatachannel: stats"), 0) << "no statistics this iteration";
}

TEST_F(BitrateTest, StaleBacklogIsDroppedWithQueuedFramesAndAKeyframeRequested) {
    // 40 packets and one encoded frame are dropped, the timing anchor is invalidated and a
    // keyframe is requested at now.
    queue_ms(400, 40);
    c.frameq.push_back(queued_frame_t{});
    c.anchor.anchor_valid = true;
    EXPECT_TRUE(pacing_backlog_check(c, kTrack, window, now()));
    EXPECT_EQ(io->clears, 1);
    EXPECT_TRUE(c.frameq.empty());
    EXPECT_FALSE(c.anchor.anchor_valid);
    EXPECT_TRUE(c.idr_pending);
    EXPECT_EQ(c.idr_request_us, now());
    EXPECT_EQ(lines("~= 400ms; dropped=40 RTP/1 encoded and request IDR"), 1) << log();
    // The next one within a second does nothing; after it, nothing queued
    // means no keyframe either.
    advance(500000);
    queue_ms(400, 40);
    pacing_backlog_check(c, kTrack, window, now());
    EXPECT_EQ(io->clears, 1);
    c.idr_pending = false;
    // 1.1 s after the drop the check acts again, but the clear drops no packets, so no keyframe is
    // requested.
    advance(600000);
    io->packets = 0;  // bytes without packets: the clear drops nothing
    pacing_backlog_check(c, kTrack, window, now());
    EXPECT_EQ(io->clears, 2);
    EXPECT_FALSE(c.idr_pending);
    EXPECT_EQ(lines("dropped=0 RTP/0 encoded without IDR (recent/pending/no-drop)"), 1) << log();
}

// Before the first frame the queue is read but left alone. 200 ms later, a 260 ms backlog is read
// and also kept.
TEST_F(BitrateTest, BacklogIsLeftAloneBeforeTheFirstFrameOrWhenShort) {
    c.first_frame_sent = false;
    queue_ms(400);
    pacing_backlog_check(c, kTrack, window, now());
    c.first_frame_sent = true;
    advance(200000);
    queue_ms(260);
    pacing_backlog_check(c, kTrack, window, now());
    EXPECT_EQ(io->stats_calls, 2);
    EXPECT_EQ(io->clears, 0);
}

// ---- statistics and the rate text

struct stats_case_t {
    const char* what;
    uint32_t target;
    uint64_t bytes;     // sent in the 8 s window
    uint64_t frames;
    std::vector<uint32_t> pacing;
    const char* text;   // on the data channel
    const char* line;   // part of the statistics line
};

void PrintTo(const stats_case_t& tc, std::ostream* os) { *os << tc.what; }

class StatsTest : public BitrateTest, public testing::WithParamInterface<stats_case_t> {};

// After exactly 8 s, the measured rate is bytes x 8 over the 8 s window, so 3500000 bytes is 3500
// kbps. Pacing becomes 135 % of that rate, kept between 135 % of the target and 4200000. With
// nothing sent, pacing is left unchanged and the text shows the target instead. The window then
// restarts.
TEST_P(StatsTest, PacingFollowsTheMeasuredRateWithinItsBounds) {
    const stats_case_t& tc = GetParam();
    c.rate.target_bps = tc.target;
    c.rate.last_stats_us = now();
    advance(8000000);
    window.bytes = tc.bytes;
    window.frames = tc.frames;
    bitrate_stats_step(c, kTrack, window, now());
    EXPECT_EQ(io->pacing, tc.pacing) << tc.what;
    EXPECT_THAT(io->texts, ElementsAre(tc.text)) << tc.what;
    EXPECT_THAT(log(), HasSubstr(tc.line)) << tc.what;
    EXPECT_EQ(window.bytes, 0u);
    EXPECT_EQ(window.window_start_us, now());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bitrate, StatsTest, testing::Values(
    stats_case_t{"3.5 Mbit/s: capped at 4200000",       2000000, 3500000, 192, {4200000}, "3.50",
                 "stats encoder=2000 actual_h264=3500 kbps sent_fps=24.0"},
    stats_case_t{"stall: floor of 135 % of the target", 2000000, 100000,  20,  {2700000}, "0.10",
                 "actual_h264=100 kbps sent_fps=2.5"},
    stats_case_t{"just under the floor",                1060000, 1000000, 190, {1431000}, "1.00",
                 "actual_h264=1000 kbps sent_fps=23.7"},
    stats_case_t{"above the floor",                     1060000, 1500000, 190, {2025000}, "1.50",
                 "actual_h264=1500 kbps"},
    stats_case_t{"nothing sent: no pacing change",      2000000, 0,       0,   {},        "2.00",
                 "actual_h264=0 kbps sent_fps=0.0"},
    stats_case_t{"a window of huge counts saturates",   2000000, UINT64_MAX / 2, 1, {4200000}, "4294967.29",
                 "actual_h264=4294967295 kbps"}));
// clang-format on

TEST_F(BitrateTest, StatisticsLineShowsTheRateStateAndTheQueue) {
    c.rate.raw_remb = 2345678;
    c.rate.filtered_remb = 2222222;
    c.rate.ceiling_bps = 1777777;
    c.frames_dropped = 4;
    io->packets = 3;
    io->bytes = 3000;
    bitrate_stats_step(c, kTrack, window, now());
    EXPECT_EQ(lines("libdatachannel: stats encoder=1060 actual_h264=0 kbps sent_fps=0.0 raw_remb=2345 "
                    "filtered_remb=2222 ceiling=1777 kbps pacing=3 pkt/3000 bytes/17ms queue_dropped=4 probe=active"),
              1)
        << log();
}

// A rate of 0 sends the current target, 1.06. The later calls go nowhere: once because the channel
// is closed, and once because no channel id is set.
TEST_F(BitrateTest, RateTextGoesOnlyToAnOpenDataChannel) {
    send_datachannel_mbps(c, 0);
    io->channel_is_open = false;
    send_datachannel_mbps(c, 1234);
    io->channel_is_open = true;
    c.data_channel = -1;
    send_datachannel_mbps(c, 1234);
    EXPECT_THAT(io->texts, ElementsAre("1.06"));
}

}  // namespace
#endif

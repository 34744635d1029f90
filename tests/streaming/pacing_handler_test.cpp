// The pacing queue and the retransmission history with an injected clock and
// scheduler: the budget arithmetic, clearing, the flat API's codes.
#if VA_NATIVE_PUSH
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core/clock.h"
#include "streaming/rtc/pacing_handler.h"
#include "streaming/rtc/rtc.h"
#include "streaming/rtc/rtc_internal.h"
#include "streaming/rtc/task_scheduler.h"

namespace {

// Tasks run only when the test says so, at the clock's current time.
class ManualScheduler final : public TaskScheduler {
public:
    void post_at_us(int64_t when_us, std::function<void()> task) override { tasks_.emplace(when_us, std::move(task)); }
    size_t pending() const { return tasks_.size(); }
    int64_t next_due() const { return tasks_.begin()->first; }
    // Runs the tasks due by now, in time order.
    void run_due() {
        const int64_t now = clock_get().monotonic_us();
        while (!tasks_.empty() && tasks_.begin()->first <= now) {
            auto task = std::move(tasks_.begin()->second);
            tasks_.erase(tasks_.begin());
            task();
        }
    }

private:
    std::multimap<int64_t, std::function<void()>> tasks_;
};

RtpPacket packet_of(size_t bytes, uint16_t seq = 0) {
    auto p = std::make_shared<std::vector<uint8_t>>(bytes, 0);
    (*p)[2] = static_cast<uint8_t>(seq >> 8);
    (*p)[3] = static_cast<uint8_t>(seq);
    return p;
}

class PacingTest : public testing::Test {
protected:
    ManualClock clock;
    ScopedClock scoped{clock};
    ManualScheduler scheduler;
    std::vector<RtpPacket> sent;
    std::shared_ptr<PacingHandler> pacer = std::make_shared<PacingHandler>(
        1431000.0, 5, scheduler, [this](const RtpPacket& p) { sent.push_back(p); });

    void queue(int count, size_t bytes) {
        std::vector<RtpPacket> batch;
        for (int i = 0; i < count; ++i) batch.push_back(packet_of(bytes, static_cast<uint16_t>(i)));
        pacer->outgoing(batch);
        EXPECT_TRUE(batch.empty()) << "the handler takes the whole batch";
    }
    void step_ms(int ms) {
        clock.advance_us(ms * 1000);
        scheduler.run_due();
    }
};

TEST_F(PacingTest, FirstRunSpendsTheCapAndMayGoOnePacketNegative) {
    queue(10, 1000);
    EXPECT_TRUE(sent.empty()) << "nothing leaves before the first run";
    ASSERT_EQ(scheduler.pending(), 1u);
    EXPECT_EQ(scheduler.next_due(), clock.monotonic_us() + 5000);
    step_ms(5);
    // 178875 B/s x 25 ms = 4471.9 bytes: four packets fit, the fifth drives it negative.
    EXPECT_EQ(sent.size(), 5u);
    size_t packets = 0, bytes = 0;
    pacer->queue_stats(packets, bytes);
    EXPECT_EQ(packets, 5u);
    EXPECT_EQ(bytes, 5000u);
    EXPECT_EQ(scheduler.pending(), 1u) << "packets remain: the next run is scheduled";
}

TEST_F(PacingTest, LaterRunsAccrueRateTimesElapsedTime) {
    queue(20, 500);
    step_ms(5);  // cap 4471.9: nine packets (4500 bytes), budget -28.1
    EXPECT_EQ(sent.size(), 9u);
    step_ms(5);  // + 894.4 -> 866.3: two packets
    EXPECT_EQ(sent.size(), 11u);
    step_ms(100);  // 100 ms idle accrues far more, but only up to the cap
    EXPECT_EQ(sent.size(), 20u);
}

TEST_F(PacingTest, AWallClockStepNeitherStarvesNorFloodsTheQueue) {
    queue(20, 500);
    step_ms(5);
    const size_t after_first = sent.size();
    clock.jump_wall_ms(-3600 * 1000);  // the date is set back an hour
    step_ms(5);  // -28.1 + 894.4 = 866.3: two packets
    EXPECT_EQ(sent.size(), after_first + 2);
    clock.jump_wall_ms(+7200 * 1000);
    step_ms(5);  // -133.7 + 894.4 = 760.7: two more, as without any step
    EXPECT_EQ(sent.size(), after_first + 4) << "a forward step must not release a burst";
}

TEST_F(PacingTest, RateChangeTakesEffectAtTheNextRun) {
    queue(40, 1000);
    step_ms(5);
    const size_t first = sent.size();
    pacer->set_bitrate(8000000.0);  // 1 MB/s: 5 ms accrue 5000 bytes
    step_ms(5);
    EXPECT_GE(sent.size() - first, 5u);
}

TEST_F(PacingTest, ClearReturnsTheCountAndEmptiesTheQueue) {
    queue(40, 100);
    EXPECT_EQ(pacer->clear(), 40u);
    EXPECT_EQ(pacer->clear(), 0u);
    size_t packets = 1, bytes = 1;
    pacer->queue_stats(packets, bytes);
    EXPECT_EQ(packets, 0u);
    EXPECT_EQ(bytes, 0u);
    step_ms(5);
    EXPECT_TRUE(sent.empty());
}

TEST_F(PacingTest, APendingRunOfADeletedHandlerDoesNothing) {
    queue(3, 100);
    pacer.reset();
    step_ms(5);
    EXPECT_TRUE(sent.empty());
}

TEST(NackResponder, KeepsTheNewestAndAnswersKnownSequencesOnly) {
    NackResponder nack(3);
    for (uint16_t seq = 1; seq <= 5; ++seq) nack.store(packet_of(20, seq));
    const auto found = nack.lookup({1, 3, 5, 9});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(rtp_sequence(found[0]), 3);
    EXPECT_EQ(rtp_sequence(found[1]), 5);
    nack.clear();
    EXPECT_EQ(nack.size(), 0u);
    EXPECT_TRUE(nack.lookup({5}).empty());
}

// The flat API on a real (unconnected) peer connection.
class PacingApiTest : public testing::Test {
protected:
    void SetUp() override {
        rtcConfiguration config;
        pc = rtcCreatePeerConnection(&config);
        ASSERT_GT(pc, 0);
        rtcTrackInit init;
        init.payload_type = 102;
        init.ssrc = 0x11223344;
        tr = rtcAddTrackEx(pc, &init);
        ASSERT_GT(tr, 0);
    }
    void TearDown() override {
        if (pc > 0) rtcDeletePeerConnection(pc);
    }
    int pc = -1;
    int tr = -1;
};

TEST_F(PacingApiTest, ReturnCodes) {
    unsigned packets = 77, bytes = 77;
    EXPECT_EQ(rtcGetPacingQueueStats(tr, &packets, &bytes), RTC_ERR_INVALID) << "no handler chained yet";
    EXPECT_EQ(packets, 77u);
    EXPECT_EQ(bytes, 77u);
    EXPECT_EQ(rtcChainPacingHandler(tr, 0, 5), RTC_ERR_INVALID);
    EXPECT_EQ(rtcChainPacingHandler(tr, 1431000, 0), RTC_ERR_INVALID);
    EXPECT_EQ(rtcClearPacingQueue(tr), RTC_ERR_INVALID) << "nothing was chained by the rejected calls";
    EXPECT_EQ(rtcChainPacingHandler(tr + 1000, 1431000, 5), RTC_ERR_INVALID) << "unknown track";

    ASSERT_EQ(rtcChainPacingHandler(tr, 1431000, 5), RTC_ERR_SUCCESS);
    ASSERT_EQ(rtcChainRtcpNackResponder(tr, 512), RTC_ERR_SUCCESS);
    EXPECT_EQ(rtcSetPacingBitrate(tr, 0), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSetPacingBitrate(tr, 2000000), RTC_ERR_SUCCESS);
    EXPECT_EQ(rtcGetPacingQueueStats(tr, nullptr, &bytes), RTC_ERR_SUCCESS);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(rtcClearPacingQueue(tr), 0);

    // Sending on a track that is not open is a failure, not an argument error.
    rtcPacketizerInit pk;
    pk.payload_type = 102;
    ASSERT_EQ(rtcSetH264Packetizer(tr, &pk), RTC_ERR_SUCCESS);
    const char au[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_EQ(rtcSendMessage(tr, au, sizeof au), RTC_ERR_FAILURE);
    EXPECT_EQ(rtcIsOpen(tr), 0);

    ASSERT_EQ(rtcDeleteTrack(tr), RTC_ERR_SUCCESS);
    EXPECT_EQ(rtcGetPacingQueueStats(tr, &packets, &bytes), RTC_ERR_INVALID) << "deleted with its track";
}

// The peer goes while a release run is under way: the run has taken hold
// of the track and is about to push. The track's appsrc must outlive the
// pipeline until that run is done, and go with the track's last holder. A
// weak pointer watches the element: GLib recycles a freed object's memory
// itself, so a push into it is not reliably reported by AddressSanitizer.
TEST_F(PacingApiTest, TeardownDuringAReleaseRunKeepsTheAppsrcUntilTheRunIsDone) {
    ManualClock clock;
    ScopedClock scoped_clock{clock};
    ManualScheduler scheduler;
    rtc_set_task_scheduler(&scheduler);
    struct Restore {
        ~Restore() { rtc_set_task_scheduler(nullptr); }
    } restore;
    ASSERT_EQ(rtcChainPacingHandler(tr, 1431000, 5), RTC_ERR_SUCCESS);
    rtcPacketizerInit pk;
    pk.payload_type = 102;
    ASSERT_EQ(rtcSetH264Packetizer(tr, &pk), RTC_ERR_SUCCESS);

    GstElement* appsrc = nullptr;  // a weak pointer: nulled when the element is freed
    {
        std::shared_ptr<rtc_impl::Peer> peer = rtc_impl::find_peer(pc);
        ASSERT_NE(peer, nullptr);
        GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(peer->pipeline), "appsrc");
        GValue item = G_VALUE_INIT;
        ASSERT_EQ(gst_iterator_next(it, &item), GST_ITERATOR_OK);
        appsrc = GST_ELEMENT(g_value_get_object(&item));
        g_value_unset(&item);
        gst_iterator_free(it);
    }
    g_object_add_weak_pointer(G_OBJECT(appsrc), reinterpret_cast<gpointer*>(&appsrc));

    std::shared_ptr<rtc_impl::Track> held = rtc_impl::find_track(tr);  // as the release run holds it
    held->open = true;
    const char au[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    ASSERT_EQ(rtcSendMessage(tr, au, sizeof au), RTC_ERR_SUCCESS);
    ASSERT_EQ(scheduler.pending(), 1u) << "the packet waits for the release run";

    ASSERT_EQ(rtcDeletePeerConnection(pc), RTC_ERR_SUCCESS);
    pc = -1;
    EXPECT_NE(appsrc, nullptr) << "the appsrc went with the pipeline while a run may still push";
    clock.advance_us(10000);
    scheduler.run_due();  // the run pushes after the teardown

    held.reset();
    EXPECT_EQ(appsrc, nullptr) << "the last holder of the track lets go of the appsrc";
    if (appsrc != nullptr) g_object_remove_weak_pointer(G_OBJECT(appsrc), reinterpret_cast<gpointer*>(&appsrc));
}

}  // namespace
#endif

// The peer session's hold of the phone's candidates before any offer, on the
// test-pattern camera: a bounded number is held, and a reset (the phone gone,
// a signaling drop, a refresh) lets go of them.
#if VA_NATIVE_PUSH
#include "streaming/push/rtc_client.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/mylog.h"
#include "streaming/push/stream_context.h"
#include "support/test_support.h"

namespace {

constexpr size_t kHeldMax = 64;

class RtcClientTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(board_.open(), 0);
        app_.video_device = "test";
        ASSERT_EQ(rtc_client_start(app_), 0);
    }
    void TearDown() override { rtc_client_stop(app_); }

    void offer_candidates(int count, int first) {
        for (int i = first; i < first + count; ++i) {
            const std::string text = R"({"candidate":"candidate:)" + std::to_string(i) +
                                     R"( 1 udp 2122260223 192.0.2.7 )" + std::to_string(40000 + i) +
                                     R"( typ host","sdpMid":"0","usernameFragment":"frag"})";
            JsonPtr candidate = json_parse(text);
            ASSERT_TRUE(candidate) << text;
            rtc_client_handle_remote_ice(app_, candidate.get());
        }
    }
    size_t held() {
        std::lock_guard<std::mutex> lock(app_.client->state_lock);
        return app_.client->pending_remote.size();
    }
    int queued_lines() const {
        return testsupport::count_of(testsupport::read_file(mylog_file_path()),
                                     "libdatachannel: queued remote ICE candidate for ufrag=frag");
    }

    testsupport::LoggedBoardRoot board_;
    stream_context_t app_;
};

// A phone trickling candidates for a session that never comes: the 64th is
// held, the 65th and later are not.
TEST_F(RtcClientTest, AtMostSixtyFourCandidatesAreHeldBeforeTheOffer) {
    offer_candidates(static_cast<int>(kHeldMax) - 1, 0);
    EXPECT_EQ(held(), kHeldMax - 1);
    offer_candidates(1, 100);
    EXPECT_EQ(held(), kHeldMax);
    offer_candidates(6, 200);
    EXPECT_EQ(held(), kHeldMax);
    EXPECT_EQ(queued_lines(), static_cast<int>(kHeldMax));
    EXPECT_FALSE(rtc_client_is_active(app_));
}

// A reset drops what was held, so the next session starts with room for 64.
TEST_F(RtcClientTest, AResetDropsTheHeldCandidates) {
    offer_candidates(static_cast<int>(kHeldMax), 0);
    ASSERT_EQ(held(), kHeldMax);
    rtc_client_reset(app_);
    EXPECT_EQ(held(), 0u);
    offer_candidates(static_cast<int>(kHeldMax) + 1, 100);
    EXPECT_EQ(held(), kHeldMax);
}

}  // namespace
#endif

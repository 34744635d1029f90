// The answer a real (unconnected) webrtcbin peer gives a phone's offer.
#if VA_NATIVE_PUSH
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "streaming/rtc/rtc.h"
#include "streaming/rtc/rtc_internal.h"

namespace {

using namespace std::chrono_literals;

// A phone's offer as Chromium makes it: receive-only video with VP8 listed
// before H.264, so an answer that lost our track shows as VP8.
const char* const kOffer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab1c\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 5A:3B:1C:7D:9E:2F:40:61:82:A3:C4:E5:06:27:48:69:8A:AB:CC:ED:0E:2F:50:71:92:B3:D4:"
    "F5:16:37:58:79\r\na=setup:actpass\r\n"
    "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

std::string s_answer;

void keep_answer(int, const char* sdp, const char*, void*) { s_answer = sdp; }

class RtcAnswerTest : public testing::Test {
protected:
    void SetUp() override {
        s_answer.clear();
        rtcConfiguration config;
        pc = rtcCreatePeerConnection(&config);
        ASSERT_GT(pc, 0);
        ASSERT_EQ(rtcSetLocalDescriptionCallback(pc, keep_answer), RTC_ERR_SUCCESS);
    }
    void TearDown() override {
        if (starter.joinable()) starter.join();
        if (pc > 0) rtcDeletePeerConnection(pc);
    }
    int add_video_track() {
        rtcTrackInit init;
        init.payload_type = 102;
        init.ssrc = 0x11223344;
        init.mid = "0";
        return rtcAddTrackEx(pc, &init);
    }
    int pc = -1;
    std::thread starter;
};

TEST_F(RtcAnswerTest, TheAnswerSendsH264OnTheOffersVideoSection) {
    ASSERT_GT(add_video_track(), 0);
    ASSERT_EQ(rtcSetRemoteDescription(pc, kOffer, "offer"), RTC_ERR_SUCCESS);
    EXPECT_NE(s_answer.find("a=rtpmap:102 H264/90000"), std::string::npos) << s_answer;
    EXPECT_NE(s_answer.find("a=sendonly"), std::string::npos) << s_answer;
    EXPECT_EQ(s_answer.find("VP8"), std::string::npos) << s_answer;
}

// The track's appsrc tells webrtcbin its caps from its own streaming thread,
// some time after the track is added. An offer applied before they arrive
// must still be matched to the track: webrtcbin does not know the kind of a
// transceiver without caps, would make a receive-only one of its own for the
// video section, and the phone would get an inactive VP8 answer and no
// picture. Here the pipeline is held in PAUSED (a live source streams only
// in PLAYING) while the offer comes, and set playing 300 ms later.
TEST_F(RtcAnswerTest, AnOfferBeforeTheTracksCapsReachWebrtcbinWaitsForThem) {
    GstElement* pipeline = rtc_impl::find_peer(pc)->pipeline;
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ASSERT_GT(add_video_track(), 0);
    starter = std::thread([pipeline] {
        std::this_thread::sleep_for(300ms);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    });
    ASSERT_EQ(rtcSetRemoteDescription(pc, kOffer, "offer"), RTC_ERR_SUCCESS);
    EXPECT_NE(s_answer.find("a=rtpmap:102 H264/90000"), std::string::npos) << s_answer;
    EXPECT_NE(s_answer.find("a=sendonly"), std::string::npos) << s_answer;
    EXPECT_EQ(s_answer.find("VP8"), std::string::npos) << s_answer;
}

}  // namespace
#endif

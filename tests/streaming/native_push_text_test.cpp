// The text the native push reads and writes: the phone's offer, candidates,
// the answer's edits, the signaling messages, the microphone choice.
#include <gtest/gtest.h>

#include "streaming/webrtcpush.h"

#if VA_NATIVE_PUSH
#include "streaming/push/sdp_offer.h"
#include "streaming/push/signaling_message.h"
#include "streaming/rtc/sdp_answer.h"
#endif

namespace {

// Traced through the rows: the first USB-Audio card, card 1, has capture device 00, giving hw:1,0.
// With no USB card, the first capture line in the pcm list, 00-00, gives hw:0,0. With USB cards 1
// and 3, where card 3 is spelled in lower case, card 3 is expected. Without the pcm list, the
// result is empty whatever the card list says.
TEST(MicrophoneChoice, UsbCardFirstElseFirstCapture) {
    const std::string cards_usb1 = " 0 [rockchiphdmi  ]: rockchip-hdmi\n 1 [Device         ]: USB-Audio - USB Audio\n";
    const std::string cards_usb13 = cards_usb1 + " 3 [Camera         ]: usb-audio - cam\n";
    const std::string cards_none = " 0 [rockchiphdmi  ]: rockchip-hdmi\n";
    const std::string pcm = "00-00: hdmi : : playback 1 : capture 1\n01-00: USB Audio : : playback 1 : capture 1\n";
    const std::string pcm02 = "00-00: a : : capture 1\n02-00: b : : capture 1\n";
    const std::string pcm13 = pcm + "03-00: cam : : capture 1\n";
    // The members are references to the strings declared above, which outlive the array.
    struct Case {
        const std::string& cards;
        const std::string& pcm;
        bool pcm_present;
        const char* expected;
    } cases[] = {
        {cards_usb1, pcm, true, "hw:1,0"},
        {cards_none, pcm02, true, "hw:0,0"},
        {cards_usb13, pcm13, true, "hw:3,0"},
        {cards_usb1, pcm, false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(pick_alsa_capture_hw(c.cards, c.pcm, c.pcm_present), c.expected);
}

#if VA_NATIVE_PUSH
// The audio section carries a=mid:0. The video section has no a=mid and lists 96 VP8 before 102
// and 104, two H264 types spelled in different case.
const char* const kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:abcd\r\na=ice-pwd:secretsecretsecret\r\na=mid:0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 104\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
    "a=rtpmap:104 h264/90000\r\n";

TEST(PhoneOffer, FirstH264TypeIndexMidAndUfrag) {
    const offer_info_t o = parse_offer(kOffer);
    EXPECT_EQ(o.ufrag, "abcd");
    EXPECT_EQ(o.h264_pt, 102);
    EXPECT_EQ(o.video_mline, 1);
    EXPECT_EQ(o.video_mid, "1") << "no a=mid in the video section: its index";
    EXPECT_TRUE(o.has_audio);
    EXPECT_EQ(o.audio_mid, "0");
    EXPECT_EQ(o.opus_pt, 111);
    EXPECT_TRUE(offer_usable(o));
    EXPECT_FALSE(offer_usable(parse_offer("v=0\r\nm=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\na=ice-ufrag:x\r\n")));
    EXPECT_FALSE(offer_usable(parse_offer("v=0\r\nm=video 9 RTP 96\r\na=rtpmap:96 H264/9000\r\na=ice-ufrag:x\r\n")))
        << "a clock rate that only starts like 90000";
}

// The ufrag is the token after "ufrag" in the candidate line, or an empty string when there is
// none. The logged SDP keeps the a=ice-pwd line but replaces its value with ***.
TEST(PhoneOffer, CandidateUfragAndMaskedLog) {
    EXPECT_EQ(candidate_ufrag("candidate:1 1 udp 2113 127.0.0.1 5000 typ host generation 0 ufrag Ab1 network-id 1"),
              "Ab1");
    EXPECT_EQ(candidate_ufrag("candidate:1 1 udp 2113 127.0.0.1 5000 typ host"), "");
    const std::string logged = sdp_for_log(kOffer);
    EXPECT_EQ(logged.find("secretsecretsecret"), std::string::npos);
    EXPECT_NE(logged.find("a=ice-pwd:***"), std::string::npos);
}

// The sprop parameter sets are appended to the fmtp line right after profile-level-id, and the
// msid-semantic line goes in front of the first m= line. A patched answer passed in again comes
// back unchanged. An answer with no fmtp profile line sets sprop_no_profile.
TEST(Answer, SpropAfterProfileAndMsidSemanticOnce) {
    const std::string answer = "v=0\r\ns=-\r\nm=video 9 RTP 102\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
    answer_patch_t applied;
    const std::string patched = patch_answer(answer, "Z0IAH6tA,aM48gA==", applied);
    EXPECT_TRUE(applied.sprop_added);
    EXPECT_TRUE(applied.msid_added);
    EXPECT_NE(patched.find("profile-level-id=42e01f;sprop-parameter-sets=Z0IAH6tA,aM48gA==\r\n"), std::string::npos);
    EXPECT_NE(patched.find("a=msid-semantic: WMS car-stream\r\nm=video"), std::string::npos);
    const std::string again = patch_answer(patched, "Z0IAH6tA,aM48gA==", applied);
    EXPECT_EQ(again, patched) << "nothing to add twice";
    patch_answer("v=0\r\nm=video 9 RTP 102\r\n", "Z0IA,aM4=", applied);
    EXPECT_TRUE(applied.sprop_no_profile);
}

// Every transport-cc feedback line and the transport-wide-cc extmap are removed from all sections,
// audio included. Right after the H264 rtpmap, nack and goog-remb lines are inserted.
TEST(Answer, FeedbackForRembWithoutTransportCc) {
    const std::string answer =
        "v=0\r\nm=audio 9 RTP 111\r\na=rtpmap:111 OPUS/48000/2\r\na=rtcp-fb:111 transport-cc\r\n"
        "m=video 9 RTP 102\r\na=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
        "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 transport-cc\r\n";
    const std::string edited = sdp_answer_edit_feedback(answer, 102);
    EXPECT_EQ(edited.find("transport-cc"), std::string::npos);
    EXPECT_EQ(edited.find("transport-wide-cc"), std::string::npos);
    EXPECT_NE(edited.find("a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 goog-remb\r\n"),
              std::string::npos);
    // find equals rfind when the line occurs at most once; it would also hold if the line were
    // missing.
    EXPECT_EQ(edited.find("a=rtcp-fb:102 nack pli"), edited.rfind("a=rtcp-fb:102 nack pli")) << "kept once";
}

// A numeric id message such as 42 becomes the text "42". Blank input and a bare null are ignored,
// while malformed JSON is invalid. An offer is read from the nested description object.
TEST(SignalingMessages, ServerMessagesToEvents) {
    EXPECT_EQ(parse_signal_message(R"({"type":"id","message":42})").text, "42");
    EXPECT_EQ(parse_signal_message(R"({"type":"id","message":"m-7"})").text, "m-7");
    EXPECT_EQ(parse_signal_message(" \n null \t").kind, signal_kind::ignore);
    EXPECT_EQ(parse_signal_message("   ").kind, signal_kind::ignore);
    EXPECT_EQ(parse_signal_message("{nope").kind, signal_kind::invalid);
    EXPECT_EQ(parse_signal_message(R"({"type":"answer","sdp":"x"})").kind, signal_kind::ignore);
    EXPECT_EQ(parse_signal_message(R"({"type":"pong"})").kind, signal_kind::ignore);
    EXPECT_EQ(parse_signal_message(R"({"type":"leave"})").kind, signal_kind::leave);
    const auto num = parse_signal_message(R"({"type":"num","message":2})");
    EXPECT_EQ(num.kind, signal_kind::num);
    EXPECT_EQ(num.number, 2);
    const auto offer = parse_signal_message(R"({"description":{"type":"offer","sdp":"v=0"}})");
    EXPECT_EQ(offer.kind, signal_kind::offer);
    EXPECT_EQ(offer.text, "v=0");

    // The printed candidate lists sdpMLineIndex before sdpMid, unlike the order the keys came in.
    const auto c = parse_signal_message(
        R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"u"})");
    ASSERT_EQ(c.kind, signal_kind::candidate);
    EXPECT_EQ(json_print(c.candidate.get()),
              R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":1,"sdpMid":"0","usernameFragment":"u"})");
    // A candidate can also arrive as a nested object, and its ufrag key is kept in the parsed
    // candidate.
    const auto o = parse_signal_message(R"({"candidate":{"candidate":"c","sdpMid":"0","ufrag":"q"}})");
    ASSERT_EQ(o.kind, signal_kind::candidate);
    EXPECT_STREQ(json_get_string(o.candidate.get(), "ufrag"), "q");
}

TEST(SignalingMessages, DeviceMessages) {
    EXPECT_EQ(signal_ping_text(), R"({"type":"ping","message":"keeplive"})");
    // Within the raw string, \r\n are literal backslash escapes, so the SDP's carriage return and
    // line feed are written escaped in the JSON, after memberId.
    EXPECT_EQ(signal_answer_text("42", "v=0\r\n"),
              R"({"memberId":"42","description":{"type":"answer","sdp":"v=0\r\n"}})");
    EXPECT_EQ(signal_candidate_text("42", "candidate:1", 1, "1"),
              R"({"memberId":"42","candidate":{"candidate":"candidate:1","sdpMLineIndex":1,"sdpMid":"1"}})");
}
#endif

}  // namespace

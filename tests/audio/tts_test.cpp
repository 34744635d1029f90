// Text-to-speech: the 2027 handler and its 3020, the request document, the
// UTF-8 cut. The service round trip runs in the scenario tests.
#include "audio/tts.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "audio/remote_playback.h"
#include "audio_fixture.h"
#include "core/json.h"
#include "support/publish_capture.h"

namespace {

// SetUp clears remembered speech with tts_forget and sets the report topic, so acknowledgements
// have a topic and no earlier text carries over. TearDown forgets again. receive parses a body and
// hands the document to mqtt_audio_tts. capture_ keeps what is published.
class TtsTest : public AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        tts_forget();
        audio_set_report_topic("01010000000001");
    }
    void TearDown() override { tts_forget(); }
    int receive(const std::string& body) {
        JsonPtr doc = json_parse(body);
        EXPECT_TRUE(doc) << body;
        return mqtt_audio_tts(doc.get());
    }
    testsupport::PublishCapture capture_;
};

// A tts_audio message with a string date returns 0 and gets one 3020 acknowledgement echoing its
// type and status, even without volume. A different type, a missing or non-string date, or a
// missing status returns 1 and publishes nothing. At least one refusal logs the type error checked
// after the loop.
TEST_F(TtsTest, AcknowledgementsAndRefusals) {
    struct Case {
        const char* body;
        int result;
        const char* ack;  // "" when nothing is published
    };
    // clang-format off
    const Case cases[] = {
        {R"({"type":"tts_audio","date":"你好","status":0,"volume":1})",   0, R"({"body":{"type":"tts_audio","status":0},"head":{"message_type":3020}})"},
        {R"({"type":"tts_audio","date":"你好","status":2,"volume":1})",   0, R"({"body":{"type":"tts_audio","status":2},"head":{"message_type":3020}})"},
        {R"({"type":"audio","date":"你好","status":1,"volume":1})",       1, ""},
        {R"({"type":"tts_audio","status":1,"volume":1})",                 1, ""},
        {R"({"type":"tts_audio","date":5,"status":1,"volume":1})",        1, ""},
        {R"({"type":"tts_audio","date":"x","volume":1})",                 1, ""},
        {R"({"type":"tts_audio","date":"x","status":1})",                 0, R"({"body":{"type":"tts_audio","status":1},"head":{"message_type":3020}})"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Cleared for each case, so each case counts only its own acknowledgements.
        capture_.clear();
        EXPECT_EQ(receive(c.body), c.result);
        const auto acks = capture_.payloads_of_type(3020);
        // An empty expected string means no acknowledgement may be published.
        if (*c.ack) {
            ASSERT_EQ(acks.size(), 1u);
            EXPECT_EQ(acks[0], c.ack);
        } else {
            EXPECT_TRUE(acks.empty());
        }
    }
    EXPECT_NE(log_text().find("type is tts_audio error"), std::string::npos);
}

// Status 0 is acknowledged but speaks nothing. When video_tts_play follows, the recorded
// gst-launch-1.0 is never called and no failure is logged.
TEST_F(TtsTest, StatusZeroSpeaksNothing) {
    stand_in("gst-launch-1.0");
    receive(R"({"type":"tts_audio","date":"你好","status":0,"volume":1})");
    video_tts_play();
    EXPECT_TRUE(stand_in_calls().empty());
    EXPECT_EQ(log_text().find("audio_tts fail"), std::string::npos);
}

// tts_request_body must produce exactly this text: keys in this order, uid and reqid placed as
// given, and the extra parameters as an escaped JSON string.
TEST_F(TtsTest, RequestDocumentHasTheServiceOrder) {
    const std::string body = tts_request_body("你好", "0123456789", "00112233445566778899aabbccddeeff");
    EXPECT_EQ(body,
              R"({"app":{"appid":"3816270394","token":"Tq7Lm2Xv9Rk4Wd8Zp1Hs6Jc3Nf5Gb0Ya","cluster":"volcano_tts"},)"
              R"("user":{"uid":"0123456789"},"audio":{"voice_type":"zh_female_linjianvhai_moon_bigtts",)"
              R"("encoding":"mp3","speed_ratio":1,"rate":16000,"loudness_ratio":1,"enable_emotion":true,)"
              R"("emotion":"gentle","emotion_scale":4},"request":{"reqid":"00112233445566778899aabbccddeeff",)"
              R"("text":"你好","operation":"query","extra_param":"{\"disable_markdown_filter\":true}"}})");
    // A reqid is 32 lowercase hex digits without dashes: 12 digits, the version digit 4, 3 more, a
    // variant digit from 8 to b, then 15. Two calls must give different values.
    const std::regex uuid4("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    const std::string a = tts_new_reqid();
    EXPECT_TRUE(std::regex_match(a, uuid4)) << a;
    EXPECT_NE(a, tts_new_reqid());
}

// utf8_prefix keeps at most max bytes without splitting a character. A three-byte character after
// 254 'a's would reach 257 bytes, so it is dropped and 254 remain. After 252 'a's it ends exactly
// at 255 and stays.
TEST(Utf8Prefix, CutsOnCharacterBoundaries) {
    const std::string han = "你";  // three bytes
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", 255, "abc"},
        {std::string(255, 'a'), 255, std::string(255, 'a')},
        {std::string(254, 'a') + han, 255, std::string(254, 'a')},
        {std::string(253, 'a') + han, 255, std::string(253, 'a')},
        {std::string(252, 'a') + han, 255, std::string(252, 'a') + han},
        {std::string(252, 'a') + han + "b", 255, std::string(252, 'a') + han},
        // Not UTF-8: stray continuation bytes are cut at the bound, not backed over.
        {std::string(300, '\x8d'), 255, std::string(255, '\x8d')},
        {"\xbf" + std::string(299, '\x8d'), 255, "\xbf" + std::string(254, '\x8d')},
        {std::string(251, 'a') + std::string(9, '\x8d'), 255, std::string(251, 'a') + std::string(4, '\x8d')},
        {std::string(252, 'a') + std::string(9, '\x8d'), 255, std::string(252, 'a') + std::string(3, '\x8d')},
        {std::string(253, 'a') + std::string(9, '\x8d'), 255, std::string(252, 'a')},
    };
    // Failures are labelled with the input length, since the texts are too long to print usefully.
    for (const Case& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.expected) << c.text.size();
}

}  // namespace

// Prompt playback: real decoding into the file PCM, the language fallbacks,
// the language file, the time limit and the refusal of URLs that are not
// http(s).
#include "audio/prompts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "audio/player.h"
#include "audio_fixture.h"
#include "core/alsa_lock.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace {

using testsupport::write_file;

class PromptTest : public AudioTest {
protected:
    // `rel` may name a language subfolder, as in "ja/connectionFailed.mp3". The body is the
    // encoder-made tone, so a prompt written here decodes to non-silent samples.
    void put_prompt(const std::string& rel) {
        testsupport::make_dirs(audio_dir());
        const std::string path = audio_dir() + "/" + rel;
        testsupport::write_file(path, testsupport::read_file(tone_mp3()));
    }
    // The file the (stand-in) GStreamer player was asked to play, per call.
    std::vector<std::string> played_files() const {
        // Only gst-launch-1.0 calls count. substr(9) drops the nine characters of "location=",
        // leaving the bare path the player was given.
        std::vector<std::string> out;
        for (const auto& call : stand_in_calls())
            if (call[0] == "gst-launch-1.0") out.push_back(arg_with(call, "location=").substr(9));
        return out;
    }
};

TEST_F(PromptTest, ChinesePromptIsDecodedAndPlayedOnTheConfiguredAlsaDevice) {
    put_prompt("connectionSuccessful.mp3");
    audio_set_language("zh");
    play_audio_file("connectionSuccessful.mp3");
    // The PCM file gets both a size floor and a check for non-zero bytes. Together they show that
    // audio was decoded, rather than an empty or all-silent write.
    EXPECT_GT(pcm_bytes(), 10000u);
    EXPECT_TRUE(pcm_has_sound());
    // The browser's sink is suspended for the playback and resumed after it.
    const std::string state = testsupport::read_file(pactl_state());
    // Searching for the two lines side by side checks the order as well as the presence: suspend
    // comes before resume, with no other pactl state change between them.
    EXPECT_NE(state.find("suspend 1\nsuspend 0\n"), std::string::npos) << state;
    // After playback the ALSA lock must be released, or the next prompt or the browser would find
    // the card taken.
    EXPECT_TRUE(audio_sink_alsa_free());
}

// The quotes in the path must reach the real player as one argument, and the clip must still
// decode to sound.
TEST_F(PromptTest, FileNameWithASingleQuoteIsOneArgumentAndPlays) {
    const std::string path = scratch("it's \"quoted\".mp3");
    write_file(path, testsupport::read_file(tone_mp3()));
    EXPECT_EQ(audioplay_file_with_browser_preempt(path, 1.0), 0);
    EXPECT_TRUE(pcm_has_sound());
}

TEST_F(PromptTest, LanguageFallbacks) {
    stand_in("gst-launch-1.0");
    stand_in("paplay");
    struct Case {
        const char* language;
        std::vector<std::string> present;
        const char* prompt;
        std::vector<std::string> played;  // relative to the audio folder
        const char* system_sound;         // "" when none is played
    };
    // clang-format off
    const Case cases[] = {
        {"ja", {"connectionFailed.mp3"},             "connectionFailed.mp3",     {"connectionFailed.mp3"},    ""},
        {"ja", {"ja/connectionFailed.mp3", "connectionFailed.mp3"}, "connectionFailed.mp3", {"ja/connectionFailed.mp3"}, ""},
        {"EN", {},                                    "connectionSuccessful.mp3", {},                          "service-login"},
        {"zh", {},                                    "noCameraDetected.mp3",     {},                          "software-error"},
        {"zh", {},                                    "connectionFailed.mp3",     {},                          "dialog-error"},
        {"zh", {},                                    "scanSuccessful.mp3",       {},                          "service-login"},
        {"zh", {},                                    "toScanQRCode.mp3",         {},                          "dialog-question"},
        {"zh", {},                                    "Speedupforoneminute.mp3",  {},                          "dialog-information"},
        {"zh", {},                                    "DrivingLevel3.mp3",        {},                          "dialog-information"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.prompt);
        // Each case starts from an empty audio folder and an empty call log, so played_files() and
        // the paplay search see only this case.
        std::filesystem::remove_all(audio_dir());
        std::filesystem::remove(stand_in_log());
        for (const std::string& rel : c.present) put_prompt(rel);
        audio_set_language(c.language);
        play_audio_file(c.prompt);
        std::vector<std::string> expected;
        // Expected paths are made absolute under audio_dir(), matching the location= argument the
        // player receives.
        for (const std::string& rel : c.played) expected.push_back(audio_dir() + "/" + rel);
        EXPECT_EQ(played_files(), expected);
        std::string sound;
        // The sound kept is the last argument of the last paplay call. It stays empty when paplay
        // was never run, which is what the "" cases expect.
        for (const auto& call : stand_in_calls())
            if (call[0] == "paplay") sound = call.back();
        EXPECT_EQ(sound, *c.system_sound ? "/usr/share/sounds/ubuntu/stereo/" + std::string(c.system_sound) + ".ogg"
                                         : std::string());
    }
}

// Both fallback players fail. The give-up line must appear once per prompt, not once per failed
// attempt.
TEST_F(PromptTest, NoPlayerAtAllIsReportedOnce) {
    stand_in("paplay", "exit 1");
    stand_in("ffplay", "exit 1");
    audio_set_language("zh");
    play_audio_file("toScanQRCode.mp3");
    EXPECT_EQ(testsupport::count_of(log_text(), "所有播放尝试均失败！"), 1);
    EXPECT_EQ(stand_in_calls().back().back(), "/usr/share/sounds/ubuntu/stereo/dialog-question.ogg");
}

// Traced cases: "fr" is unknown, so the language falls back to zh with a warning. "en\r\n" becomes
// EN, with the CR ignored. "cn" gives zh without a warning. "ko" without a newline is accepted.
// Uppercase "JA" is refused with a warning. An empty file gives zh silently.
TEST_F(PromptTest, LanguageFileAndSetting) {
    struct Case {
        const char* file;
        const char* language;
        bool warned;
    };
    const Case cases[] = {{"fr\n", "zh", true}, {"en\r\n", "EN", false}, {"cn\n", "zh", false},
                          {"ko", "ko", false},  {"JA\n", "zh", true},    {"", "zh", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(audio_language_file(), c.file);
        // The log only grows across cases, so warnings are counted before the call and compared as
        // a difference.
        const int warnings = testsupport::count_of(log_text(), "离线语言配置无效");
        audio_init_offline_language();
        EXPECT_EQ(audio_get_language(), c.language);
        EXPECT_EQ(testsupport::count_of(log_text(), "离线语言配置无效") - warnings, c.warned ? 1 : 0);
    }
    // An unknown code leaves both the current language and the language file at "es".
    audio_set_language("es");
    audio_set_language("fr");
    EXPECT_EQ(audio_get_language(), "es");
    EXPECT_NE(log_text().find("未知语言代码: fr，保持当前语言: es"), std::string::npos);
    EXPECT_EQ(testsupport::read_file(audio_language_file()), "es\n");
    // "en" is stored in the file as "EN", and toggling from EN goes to zh.
    audio_set_language("en");
    EXPECT_EQ(testsupport::read_file(audio_language_file()), "EN\n");
    audio_toggle_cn_en();
    EXPECT_EQ(audio_get_language(), "zh");
}

TEST_F(PromptTest, HangingPlayerIsKilledAtTheLimitAndTheCardComesBack) {
    change_settings([](Settings& s) { s.playback_limit_s = 1; });
    stand_in("gst-launch-1.0", "exec sleep 30");
    put_prompt("scanSuccessful.mp3");
    EXPECT_EQ(audioplay_file_with_browser_preempt(audio_dir() + "/scanSuccessful.mp3", 1.0), 137);
    EXPECT_NE(log_text().find("播报超过 1 秒，已强制停止并释放声卡: " + audio_dir() + "/scanSuccessful.mp3"),
              std::string::npos);
    EXPECT_TRUE(audio_sink_alsa_free());
    EXPECT_NE(testsupport::read_file(pactl_state()).find("suspend 0"), std::string::npos);
    // The real player again: the next prompt plays.
    std::filesystem::remove(scratch("standins/gst-launch-1.0"));
    audio_set_language("zh");
    play_audio_file("scanSuccessful.mp3");
    EXPECT_TRUE(pcm_has_sound());
}

// The fake pactl fails the suspend step. Playback then goes through ffplay with one call, and the
// failure is logged. In this example a 5.0 factor appears as volume=2.000.
TEST_F(PromptTest, SinkThatCannotBeSuspendedPlaysThroughPulseAudio) {
    testsupport::ScopedEnv fail("FAKE_PACTL_FAIL", "suspend-sink");
    stand_in("ffplay");
    EXPECT_EQ(audioplay_url_with_browser_preempt("https://clips.test/a.mp3", 5.0), 0);
    ASSERT_EQ(stand_in_calls().size(), 1u);
    EXPECT_EQ(stand_in_calls()[0], (std::vector<std::string>{"ffplay", "-nodisp", "-autoexit", "-loglevel", "warning",
                                                              "-af", "volume=2.000", "https://clips.test/a.mp3"}));
    EXPECT_NE(log_text().find("暂停浏览器音频输出失败 exit=1"), std::string::npos);
}

// Each refused input returns -1 before any player runs: an option-like "-i", the file: and concat:
// schemes, ftp, a single-slash "http:/x", a space, an input one prefix longer than
// kMaxPlayInputBytes, and "".
TEST_F(PromptTest, OnlyHttpUrlsReachThePlayer) {
    stand_in("ffmpeg");
    const std::string too_long = "https://clips.test/" + std::string(kMaxPlayInputBytes, 'a');
    for (const std::string url : {"-i", "file:/etc/passwd", "concat:/a|/b", "ftp://clips.test/a.mp3", "http:/x",
                                  "https://clips.test/a b.mp3", too_long.c_str(), ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(audioplay_url_with_browser_preempt(url, 1.0), -1);
    }
    EXPECT_TRUE(stand_in_calls().empty());
    EXPECT_TRUE(audio_sink_alsa_free());
    // An uppercase scheme is accepted. In ffmpeg's argument list "-i" sits at index 5 and the URL
    // directly after it at 6, so the URL is taken as the input, not as an option.
    EXPECT_EQ(audioplay_url_with_browser_preempt("HTTPS://clips.test/a.mp3", 0.5), 0);
    ASSERT_EQ(stand_in_calls().size(), 1u);
    EXPECT_EQ(stand_in_calls()[0][6], "HTTPS://clips.test/a.mp3");
    EXPECT_EQ(stand_in_calls()[0][5], "-i");
}

}  // namespace

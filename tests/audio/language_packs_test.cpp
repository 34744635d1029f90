// The prompt catalogue the packs are fetched for, and which failed downloads
// are worth a log line, against a store that refuses every connection.
#include "audio/language_packs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/prompts.h"
#include "audio_fixture.h"
#include "support/mosquitto_broker.h"

namespace {

// The catalogue in the order the store is asked for it: six named prompts,
// then one file per driving level, 1 to 30.
std::vector<std::string> expected_catalogue() {
    std::vector<std::string> names = {"noCameraDetected.mp3", "connectionFailed.mp3", "connectionSuccessful.mp3",
                                      "scanSuccessful.mp3",   "toScanQRCode.mp3",     "Speedupforoneminute.mp3"};
    for (int level = 1; level <= 30; ++level) names.push_back("DrivingLevel" + std::to_string(level) + ".mp3");
    return names;
}

TEST(PromptCatalogue, NamedPromptsThenThirtyDrivingLevels) {
    int count = 0;
    const char* const* names = prompt_file_names(count);
    const std::vector<std::string> expected = expected_catalogue();
    ASSERT_EQ(count, static_cast<int>(expected.size()));
    for (int i = 0; i < count; ++i) EXPECT_EQ(names[i], expected[static_cast<size_t>(i)]) << "row " << i;
}

class LanguagePacksTest : public AudioTest {};

// Every download fails at once (nothing listens on the port): only the six
// named Chinese prompts are reported; the levels and the other languages
// fail silently, and every language still gets its folder.
TEST_F(LanguagePacksTest, OnlyTheSixNamedChinesePromptsReportAFailedDownload) {
    const int port = testsupport::free_loopback_port();
    Settings s = settings();
    s.audio_pack_base_url = "https://127.0.0.1:" + std::to_string(port) + "/car/audio/";
    settings_replace(s);
    prepare_offline_audio_after_network();
    const std::string log = log_text();
    for (const std::string& name : expected_catalogue()) {
        const bool named = name.rfind("DrivingLevel", 0) != 0;
        EXPECT_EQ(testsupport::count_of(log, "下载失败 [zh]: " + name + "\n"), named ? 1 : 0) << name;
    }
    EXPECT_EQ(testsupport::count_of(log, "下载失败"), 6);
    for (const char* code : {"EN", "ja", "ko", "es"})
        EXPECT_TRUE(std::filesystem::is_directory(audio_dir() + "/" + code)) << code;
}

}  // namespace

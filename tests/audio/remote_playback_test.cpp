// Remote playback requests: 2001 fields and their 3001 reports, a request
// arriving while another clip plays, the 2017 prompt table.
#include "audio/remote_playback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "audio/prompts.h"
#include "audio_fixture.h"
#include "core/json.h"
#include "support/publish_capture.h"
#include "support/test_support.h"

namespace {

class RemotePlaybackTest : public AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        audioplay_forget();
        audio_set_report_topic("01010000000001");
        stand_in("ffmpeg");
        stand_in("gst-launch-1.0");
    }
    // Clearing again on teardown keeps a stored request from reaching the next test.
    void TearDown() override { audioplay_forget(); }

    // An ASSERT inside a void helper ends only the helper. The test then goes on without the
    // request having been received.
    void receive_2001(const std::string& body) {
        JsonPtr doc = json_parse(body);
        ASSERT_TRUE(doc) << body;
        audioplay_mqtt_receive(doc.get());
    }
    void receive_2017(const std::string& body) {
        JsonPtr doc = json_parse(body);
        ASSERT_TRUE(doc) << body;
        audioplay_local_mqtt_receive(doc.get());
    }
    std::vector<std::string> reports() const { return capture_.payloads_of_type(3001); }
    void put_prompt(const std::string& rel) { testsupport::write_file(audio_dir() + "/" + rel, "mp3"); }

    testsupport::PublishCapture capture_;
};

// Two cycles but a single report and a single player call: once a request is reported with status
// 1, a later cycle does not play it again. The volume of 5 comes back in the report as 2.
TEST_F(RemotePlaybackTest, RequestIsPlayedOnceAndReportedWithItsKey) {
    receive_2001(R"({"audioLink":"https://clips.test/a.mp3","key":"k1","status":0,"volume":5})");
    audioplay_cycle_once();
    audioplay_cycle_once();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0], R"({"body":{"type":"audio","audioLink":"https://clips.test/a.mp3","key":"k1","status":1,)"
                            R"("volume":2},"head":{"message_type":3001}})");
    EXPECT_EQ(capture_.messages()[0].topic, "01010000000001");
    EXPECT_EQ(stand_in_calls().size(), 1u);
    EXPECT_EQ(audioplay_url_request().status, 1);
}

// Traced cases: status 3 is neither played nor reported. A file: link reaches the failure report
// with status 2, while "-i" is refused before playing, also with status 2. A missing link reports
// 2. A string status leaves stored status 5 and no report. A missing volume is still played and
// reported with 1.
TEST_F(RemotePlaybackTest, FieldsAndRefusals) {
    struct Case {
        const char* body;
        int reports;
        int status;  // reported status, or the stored one when nothing is reported
        const char* warning;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"audioLink":"https://clips.test/a.mp3","key":"k","status":3,"volume":1})", 0, 3, ""},
        {R"({"audioLink":"file:/etc/passwd","key":"k","status":0,"volume":1})",          1, 2, "播放失败或中断: file:/etc/passwd"},
        {R"({"audioLink":"-i","key":"k","status":0,"volume":1})",                        1, 2, "拒绝播放非 http(s) 链接: -i"},
        {R"({"key":"k","status":0,"volume":1})",                                          1, 2, "错误：无法解析音频链接字段"},
        {R"({"audioLink":"https://clips.test/a.mp3","status":"0","volume":1})",          0, 5, "错误：无法解析标志字段"},
        {R"({"audioLink":"https://clips.test/a.mp3","key":"k","status":0})",              1, 1, "错误：无法解析声量字段"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        audioplay_forget();
        capture_.clear();
        // Warnings are searched only in the log text written after this snapshot, so an earlier
        // case's line cannot satisfy a later one.
        const std::string before = log_text();
        receive_2001(c.body);
        audioplay_cycle_once();
        ASSERT_EQ(static_cast<int>(reports().size()), c.reports);
        if (c.reports == 1) {
            JsonPtr doc = json_parse(reports()[0]);
            EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "body"), "status")->valueint, c.status);
        } else {
            EXPECT_EQ(audioplay_url_request().status, c.status);
        }
        EXPECT_NE(log_text().substr(before.size()).find(c.warning), std::string::npos);
    }
}

// Fields a request leaves out are not taken from the one before it: its
// clip is not played again, and no report carries the earlier key.
TEST_F(RemotePlaybackTest, MissingLinkOrKeyIsNotTakenFromThePreviousRequest) {
    // After the first request, capture_ is cleared, so the two reports counted are for b.mp3,
    // which has no key, and for k3, which has no link. b.mp3 is played and reported with key ""
    // and status 1. The linkless request plays nothing and reports status 2.
    receive_2001(R"({"audioLink":"https://clips.test/a.mp3","key":"k1","status":0,"volume":1})");
    audioplay_cycle_once();
    capture_.clear();
    receive_2001(R"({"audioLink":"https://clips.test/b.mp3","status":0,"volume":1})");
    audioplay_cycle_once();
    receive_2001(R"({"key":"k3","status":0,"volume":1})");
    audioplay_cycle_once();
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_NE(reports()[0].find(R"("audioLink":"https://clips.test/b.mp3","key":"","status":1)"), std::string::npos)
        << reports()[0];
    EXPECT_NE(reports()[1].find(R"("audioLink":"","key":"k3","status":2)"), std::string::npos) << reports()[1];
    EXPECT_EQ(stand_in_calls().size(), 2u) << "a.mp3 and b.mp3, nothing for the request without a link";
}

// A key of 255 bytes, the longest there is, is echoed whole in the report.
TEST_F(RemotePlaybackTest, AKeyOf255BytesIsEchoed) {
    // The key is built to the 255-byte length named above, and the whole key must survive into the
    // report. The link error line must not appear.
    const std::string key(255, 'k');
    receive_2001(R"({"audioLink":"https://clips.test/a.mp3","key":")" + key + R"(","status":0,"volume":1})");
    audioplay_cycle_once();
    ASSERT_EQ(reports().size(), 1u);
    JsonPtr doc = json_parse(reports()[0]);
    EXPECT_EQ(std::string(json_get_string(cJSON_GetObjectItem(doc.get(), "body"), "key")), key);
    EXPECT_EQ(log_text().find("错误：无法解析音频链接\n"), std::string::npos);
}

TEST_F(RemotePlaybackTest, OverLongLinkIsRefusedWholeNotCut) {
    // The link is 600 bytes of path plus prefix. It must appear whole in the status-2 report, and
    // no player may be started for it.
    const std::string link = "https://clips.test/" + std::string(600, 'a') + ".mp3";
    receive_2001(R"({"audioLink":")" + link + R"(","key":"k","status":0,"volume":1})");
    audioplay_cycle_once();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find(link), std::string::npos);
    EXPECT_NE(reports()[0].find(R"("status":2)"), std::string::npos);
    EXPECT_TRUE(stand_in_calls().empty());
}

// The second request arrives while the first clip is playing: it is played
// next with its own key, and the first report keeps the first key.
TEST_F(RemotePlaybackTest, RequestDuringPlaybackIsPlayedNextWithItsOwnReport) {
    const std::string gate = scratch("gate");
    stand_in("ffmpeg", "while [ ! -e '" + gate + "' ]; do sleep 0.02; done; rm -f '" + gate + "'");
    receive_2001(R"({"audioLink":"https://clips.test/one.mp3","key":"first","status":0,"volume":1})");
    std::thread player([] { audioplay_cycle_once(); });
    while (stand_in_calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    receive_2001(R"({"audioLink":"https://clips.test/two.mp3","key":"second","status":0,"volume":0.5})");
    testsupport::write_file(gate, "");
    player.join();
    testsupport::write_file(gate, "");
    audioplay_cycle_once();
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_NE(reports()[0].find(R"("audioLink":"https://clips.test/one.mp3","key":"first","status":1,"volume":1})"),
              std::string::npos);
    EXPECT_NE(reports()[1].find(R"("audioLink":"https://clips.test/two.mp3","key":"second","status":1,"volume":0.5})"),
              std::string::npos);
}

// The table covers four things: level as a string or as a number, bounds 1 to 30, and a language
// override. "en" maps to the EN folder, while "EN" with level 5 finds no EN file and queues
// nothing. Non-integer or huge levels are logged as 0. An unknown language falls back to the
// current zh.
TEST_F(RemotePlaybackTest, LocalPromptRequests) {
    put_prompt("Speedupforoneminute.mp3");
    put_prompt("DrivingLevel1.mp3");
    put_prompt("DrivingLevel5.mp3");
    put_prompt("DrivingLevel30.mp3");
    put_prompt("EN/DrivingLevel7.mp3");
    struct Case {
        const char* body;
        const char* played;  // relative to the audio folder, "" when nothing is queued
        const char* warning;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"status":"speed"})",                                       "Speedupforoneminute.mp3", "2017 已排队本地音频"},
        {R"({"status":"drivinglevel","level":"5"})",                    "DrivingLevel5.mp3",       "2017 已排队本地音频"},
        {R"({"status":"drivinglevel","level":5,"language":"default"})", "DrivingLevel5.mp3",       "2017 已排队本地音频"},
        {R"({"status":"drivinglevel","level":5,"language":"EN"})",      "",                        "2017 本地音频不存在: DrivingLevel5.mp3"},
        {R"({"status":"drivinglevel","level":7,"language":"en"})",      "EN/DrivingLevel7.mp3",    "2017 已排队本地音频"},
        {R"({"status":"drivinglevel","level":"1"})",                    "DrivingLevel1.mp3",       "2017 已排队本地音频"},
        {R"({"status":"drivinglevel","level":30})",                     "DrivingLevel30.mp3",      "2017 已排队本地音频"},
        {R"({"status":"drivinglevel","level":"30"})",                   "DrivingLevel30.mp3",      "2017 已排队本地音频"},
        {R"({"status":"drivinglevel","level":"31"})",                   "",                        "2017 drivinglevel level 无效: 31 (1-30)"},
        {R"({"status":"drivinglevel","level":31})",                     "",                        "2017 drivinglevel level 无效: 31 (1-30)"},
        {R"({"status":"drivinglevel","level":0})",                      "",                        "2017 drivinglevel level 无效: 0 (1-30)"},
        {R"({"status":"drivinglevel","level":5.5})",                    "",                        "2017 drivinglevel level 无效: 0 (1-30)"},
        {R"({"status":"drivinglevel","level":1e300})",                  "",                        "2017 drivinglevel level 无效: 0 (1-30)"},
        {R"({"status":"drivinglevel"})",                                "",                        "2017 drivinglevel 缺少 level"},
        {R"({"status":"turbo"})",                                       "",                        "2017 未知 status: turbo"},
        {R"({"level":3})",                                              "",                        "2017 缺少 status"},
        {R"({"status":"speed","language":"fr"})",                       "Speedupforoneminute.mp3", "2017 未知 language: fr，使用当前语言: zh"},
    };
    // clang-format on
    audio_set_language("zh");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case clears the call log, so `played` holds the location= of this case's last
        // gst-launch-1.0 call, or stays "" when nothing was queued.
        std::filesystem::remove(stand_in_log());
        const std::string before = log_text();
        receive_2017(c.body);
        audioplay_cycle_once();
        std::string played;
        for (const auto& call : stand_in_calls())
            if (call[0] == "gst-launch-1.0") played = arg_with(call, "location=").substr(9);
        // Expected paths are absolute under audio_dir(), with the language subfolder kept when the
        // case names one.
        EXPECT_EQ(played, *c.played ? audio_dir() + "/" + c.played : std::string());
        EXPECT_NE(log_text().substr(before.size()).find(c.warning), std::string::npos);
    }
}

}  // namespace

// The cloud device configuration: parsing of getConfig answers into the
// record (brokers, video page, language), and the HTTPS exchange against a
// local TLS server (openssl s_server serving canned answers from files).
#include "device/cloud_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "actuation/model_registry.h"
#include "core/command_runner.h"
#include "core/settings.h"
#include "device/device_id.h"
#include "core/https_client.h"
#include "core/mylog.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

using testsupport::count_of;

namespace {

using testing::HasSubstr;

// base_settings installs these as the built-in broker and video page, so cases that keep the
// defaults compare against them.
constexpr const char* kDefaultBroker = "default.broker.test";
constexpr const char* kDefaultVideo = "https://video.test/?dev=";
// The model code 9999 is unknown, so requests carry the all-zero number.
constexpr const char* kRequestPath = "device/getConfig?deviceNo=00000000000000";

// Copies the first mqtt_count hosts of the current snapshot, so an empty list and a cleared record
// both give an empty vector.
std::vector<std::string> brokers() {
    std::vector<std::string> out;
    for (int i = 0; i < cloud_config_snapshot().mqtt_count; ++i) out.emplace_back(cloud_config_snapshot().mqtt_hosts[i]);
    return out;
}

// s_server in -HTTP mode sends the file as it stands, so the file carries its own status line and
// headers; Content-Length is the body's byte count.
std::string http_response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// One logger, device number and TLS server for the whole suite: each costs
// child processes, and the tests only change the answer file.
class CloudConfigTest : public testing::Test {
protected:
    // scratch binds to the board's scratch directory, so board must stay declared first; the
    // server process lives as long as Shared and ends when TearDownTestSuite deletes it.
    struct Shared {
        testsupport::LoggedBoardRoot board;
        const testsupport::TempDir& scratch = board.scratch();
        int port = testsupport::free_loopback_port();
        std::unique_ptr<testsupport::BackgroundProcess> server;
    };
    // shared_ is assigned before open because base_settings reads it; the id file is written, the
    // cached id forgotten and then read again, so the topic is built from it; the TLS server
    // starts last, needing the scratch directory.
    static void SetUpTestSuite() {
        shared_ = new Shared;
        shared_->board.open(base_settings());
        testsupport::write_file(device_id_path(), "12999900000001\n");
        device_id_forget();
        device_id_file_init();
        device_mqtt_topic_init(device_model_select);
        start_tls_server();
    }
    static void TearDownTestSuite() {
        device_id_forget();
        delete shared_;
        shared_ = nullptr;
    }
    // ca_file names the certificate start_tls_server writes, so the HTTPS client trusts the local
    // server only through this setting.
    static Settings base_settings() {
        Settings s;
        s.root_dir = shared_->board.root().path();
        s.skip_startup_waits = true;
        s.api_base_url = "https://127.0.0.1:" + std::to_string(shared_->port);
        s.ca_file = shared_->scratch / "cert.pem";
        s.default_broker = kDefaultBroker;
        s.default_video_url = kDefaultVideo;
        return s;
    }
    // A self-signed certificate for 127.0.0.1 that the agent trusts through ca_file.
    static void start_tls_server() {
        const std::string cert = shared_->scratch / "cert.pem";
        const std::string key = shared_->scratch / "key.pem";
        const CommandResult r = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                             "-days", "2", "-subj", "/CN=localhost", "-addext",
                                             "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        // An ASSERT in a static void helper only leaves this function, so a failed certificate
        // step leaves the suite without a server.
        ASSERT_EQ(r.status, 0) << r.error;
        // www is the server's working directory, so request paths resolve to files beneath it.
        testsupport::make_dirs(shared_->scratch / "www");
        shared_->server = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept",
                                     "127.0.0.1:" + std::to_string(shared_->port), "-cert", cert, "-key", key,
                                     "-HTTP"},
            shared_->scratch / "server.log", shared_->scratch / "www");
        ASSERT_TRUE(testsupport::wait_for_port("127.0.0.1", shared_->port, std::chrono::seconds(5)));
    }

    // The assertion keeps kRequestPath in step with the number the agent sends; otherwise serve()
    // writes a file no request asks for. Settings are reset because several tests replace them.
    void SetUp() override {
        ASSERT_STREQ(mqtt_topic_pure_number(), "00000000000000");
        settings_replace(base_settings());
        cloud_config_forget();
        // log() then shows only lines written after this offset.
        log_offset_ = testsupport::read_file(mylog_file_path()).size();
    }
    void TearDown() override { cloud_config_forget(); }

    // The next getConfig answers with this body.
    static void serve(const std::string& body) {
        testsupport::write_file(shared_->scratch / "www" + "/" + kRequestPath, http_response(body));
    }
    std::string log() const { return testsupport::read_file(mylog_file_path()).substr(log_offset_); }
    template <typename F>
    std::string stderr_of(F&& call) {
        testing::internal::CaptureStderr();
        call();
        return testing::internal::GetCapturedStderr();
    }

    static inline Shared* shared_ = nullptr;
    size_t log_offset_ = 0;
};

// Before each case the record is reset to the defaults and the language to EN, so every
// expectation is relative to those; for example eleven brokers keep only the first ten, a
// 300-character host is cut to 255 and a 600-character page to 511.
TEST_F(CloudConfigTest, ParseFillsTheRecordFromTheAnswer) {
    const std::string eleven_hosts = R"(["h0","h1","h2","h3","h4","h5","h6","h7","h8","h9","h10"])";
    const struct {
        const char* what;
        std::string text;
        int rc;
        std::vector<std::string> hosts;  // starting from the defaults
        std::string video;
        std::string language;            // starting from "EN"
        std::string webrtc;
        const char* logged;              // expected in the log ("" = nothing in particular)
        bool unknown_language_warning;
    } cases[] = {
        {"two brokers in order", R"({"code":200,"data":{"mqtt":["b1.test","b2.test"],"videoUrlForDevice":"https://v.test/?dev=1"}})",
         0, {"b1.test", "b2.test"}, "https://v.test/?dev=1", "zh", "", "区域语言: 中文 (CN)", false},
        {"error code with message", R"({"code":500,"message":"boom","data":{"mqtt":["x.test"]}})",
         -1, {kDefaultBroker}, kDefaultVideo, "EN", "", "code error", false},
        {"more than ten brokers", R"({"code":200,"data":{"mqtt":)" + eleven_hosts + "}}",
         0, {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"}, kDefaultVideo, "zh", "", "", false},
        {"non-string brokers skipped", R"({"code":200,"data":{"mqtt":["a.test",5,null,{"h":1},"b.test"]}})",
         0, {"a.test", "b.test"}, kDefaultVideo, "zh", "", "", false},
        {"empty broker list", R"({"code":200,"data":{"mqtt":[]}})", 0, {}, kDefaultVideo, "zh", "", "", false},
        {"broker list not an array", R"({"code":200,"data":{"mqtt":"c.test"}})",
         0, {kDefaultBroker}, kDefaultVideo, "zh", "", "", false},
        {"language en", R"({"code":200,"data":{"moreInfo":{"language":"en","webrtcMode":"relaycam"}}})",
         0, {kDefaultBroker}, kDefaultVideo, "EN", "relaycam", "区域语言: 英语 (EN)", false},
        {"language zh", R"({"code":200,"data":{"moreInfo":{"language":"Zh"}}})",
         0, {kDefaultBroker}, kDefaultVideo, "zh", "", "区域语言: 中文 (CN)", false},
        {"language jp", R"({"code":200,"data":{"moreInfo":{"language":"jp"}}})",
         0, {kDefaultBroker}, kDefaultVideo, "zh", "", "未知区域语言: jp，默认中文", true},
        {"empty language", R"({"code":200,"data":{"moreInfo":{"language":""}}})",
         0, {kDefaultBroker}, kDefaultVideo, "zh", "", "区域语言: 中文 (CN)", false},
        {"no data", R"({"code":200})", 0, {kDefaultBroker}, kDefaultVideo, "EN", "", "", false},
        {"overlong host and video cut",
         R"({"code":200,"data":{"mqtt":[")" + std::string(300, 'h') + R"("],"videoUrlForDevice":")" +
             std::string(600, 'v') + R"("}})",
         0, {std::string(255, 'h')}, std::string(511, 'v'), "zh", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        default_device_mqtt_cam();
        apply_region_language_code("EN");
        log_offset_ = testsupport::read_file(mylog_file_path()).size();

        EXPECT_EQ(parse_device_config(c.text.c_str()), c.rc);
        EXPECT_EQ(brokers(), c.hosts);
        EXPECT_EQ(cloud_config_snapshot().video_url, c.video);
        EXPECT_EQ(cloud_region_language(), c.language);
        EXPECT_EQ(cloud_webrtc_mode(), c.webrtc);
        // An empty logged string skips the log check for that case.
        if (c.logged[0] != '\0') {
            EXPECT_THAT(log(), HasSubstr(c.logged));
        }
        // Counted in every case, so only the unknown-language case may log the warning, and only
        // once.
        EXPECT_EQ(count_of(log(), "未知区域语言"), c.unknown_language_warning ? 1 : 0);
    }
}

// Both non-JSON text and a null pointer return -1 with a parse message on stderr each, and the
// default broker list set just before survives.
TEST_F(CloudConfigTest, ParseRejectsTextThatIsNotJsonAndKeepsTheRecord) {
    default_device_mqtt_cam();
    const std::string err = stderr_of([] {
        EXPECT_EQ(parse_device_config("<html>502</html>"), -1);
        EXPECT_EQ(parse_device_config(nullptr), -1);
    });
    EXPECT_EQ(count_of(err, "JSON 解析失败: "), 2) << err;
    EXPECT_EQ(brokers(), std::vector<std::string>{kDefaultBroker});
}

TEST_F(CloudConfigTest, OneAttemptAppliesTheAnswerOfTheDeviceApi) {
    serve(R"({"code":200,"data":{"mqtt":["b1.test","b2.test"],"videoUrlForDevice":"https://v.test/?dev=7",)"
          R"("moreInfo":{"language":"EN"}}})");
    EXPECT_EQ(http_mqtt_video_init(), 0);
    EXPECT_EQ(brokers(), (std::vector<std::string>{"b1.test", "b2.test"}));
    EXPECT_STREQ(cloud_config_snapshot().video_url, "https://v.test/?dev=7");
    EXPECT_EQ(cloud_region_language(), "EN");
    EXPECT_THAT(log(), HasSubstr("http_mqtt_video_init success"));
}

// deviceconfig_mqtt_video_init still returns 0 for non-JSON text; mqtt_count stays 0 because SetUp
// cleared the record.
TEST_F(CloudConfigTest, AnswerThatIsNotJsonLeavesTheRecordUnchangedAndSucceeds) {
    serve("<html>gateway timeout</html>");
    std::string err = stderr_of([] { EXPECT_EQ(deviceconfig_mqtt_video_init(), 0); });
    EXPECT_THAT(err, HasSubstr("JSON parse error: "));
    EXPECT_THAT(log(), HasSubstr("JSON parse error"));
    EXPECT_EQ(cloud_config_snapshot().mqtt_count, 0);

    // An error code from the cloud means the built-in defaults.
    serve(R"({"code":404,"message":"unknown device"})");
    EXPECT_EQ(deviceconfig_mqtt_video_init(), 0);
    EXPECT_EQ(brokers(), std::vector<std::string>{kDefaultBroker});
    EXPECT_STREQ(cloud_config_snapshot().video_url, kDefaultVideo);
}

// Clearing ca_file leaves only the system store, which lacks the self-signed certificate, so the
// exchange fails with -1 and a certificate error and the brokers end at the default.
TEST_F(CloudConfigTest, ServerOutsideTheTrustedAuthoritiesIsRefused) {
    serve(R"({"code":200,"data":{"mqtt":["evil.test"]}})");
    Settings s = base_settings();
    s.ca_file.clear();  // the system store does not know the test certificate
    settings_replace(s);
    const std::string err = stderr_of([] { EXPECT_EQ(deviceconfig_mqtt_video_init(), -1); });
    EXPECT_THAT(err, HasSubstr("curl_easy_perform() failed: "));
    EXPECT_THAT(err, HasSubstr("certificate"));
    EXPECT_EQ(brokers(), std::vector<std::string>{kDefaultBroker});
}

// The fresh loopback port has no listener, so each of the three attempts fails on stderr and in
// the log before the defaults are applied.
TEST_F(CloudConfigTest, UnreachableCloudFailsAfterThreeAttemptsWithDefaults) {
    Settings s = base_settings();
    s.api_base_url = "https://127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
    settings_replace(s);
    const std::string err = stderr_of([] { EXPECT_EQ(http_mqtt_video_init(), -1); });
    EXPECT_EQ(count_of(err, "curl_easy_perform() failed: "), 3) << err;
    EXPECT_EQ(count_of(log(), "curl_easy_perform() failed"), 3);
    EXPECT_THAT(log(), HasSubstr("http_mqtt_video_init failure"));
    EXPECT_EQ(brokers(), std::vector<std::string>{kDefaultBroker});
    EXPECT_STREQ(cloud_config_snapshot().video_url, kDefaultVideo);
}

// Failures (error code, missing code, non-JSON) return -1 yet still leave zh, and an answer
// without a language also gives zh.
TEST_F(CloudConfigTest, LanguageOnlyRequestAppliesOnlyTheLanguage) {
    const struct {
        const char* body;
        const char* before;  // language code applied first
        int rc;
        const char* after;   // cloud_region_language() afterwards
        const char* logged;
    } cases[] = {
        {R"({"code":200,"data":{"mqtt":["x.test"],"moreInfo":{"language":"en"}}})", "CN", 0, "EN", "区域语言: 英语 (EN)"},
        {R"({"code":200,"data":{}})", "EN", 0, "zh", "区域语言: 中文 (CN)"},
        {R"({"code":500,"data":{"moreInfo":{"language":"en"}}})", "CN", -1, "zh", "getConfig 返回码异常"},
        {R"({"data":{"moreInfo":{"language":"en"}}})", "CN", -1, "zh", "getConfig 返回码异常"},
        {"not json", "CN", -1, "zh", "getConfig JSON 解析失败"},
    };
    // Set once before the loop, so the default broker surviving every case shows this request
    // never touches the list.
    default_device_mqtt_cam();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        apply_region_language_code(c.before);
        log_offset_ = testsupport::read_file(mylog_file_path()).size();
        serve(c.body);
        EXPECT_EQ(device_fetch_region_language(), c.rc);
        EXPECT_EQ(cloud_region_language(), c.after);
        EXPECT_THAT(log(), HasSubstr(c.logged));
        // The broker list is not this request's business.
        EXPECT_EQ(brokers(), std::vector<std::string>{kDefaultBroker});
    }

    // An unreachable server returns -1 and logs the request failure.
    Settings s = base_settings();
    s.api_base_url = "https://127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
    settings_replace(s);
    EXPECT_EQ(device_fetch_region_language(), -1);
    EXPECT_THAT(log(), HasSubstr("getConfig 请求失败: "));
}

// Digits pass unchanged; space, &, =, /, ? and # become %20, %26, %3D, %2F, %3F and %23.
TEST(UrlEscapeTest, ReservedCharactersAreEncoded) {
    EXPECT_EQ(url_escape("00000000000000"), "00000000000000");
    EXPECT_EQ(url_escape("ab 12&x=y/?#"), "ab%2012%26x%3Dy%2F%3F%23");
}

}  // namespace

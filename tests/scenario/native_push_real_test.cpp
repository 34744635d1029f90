// The native push end to end with a real phone browser: headless Debian
// Chromium loads a test page that acts as the App (recvonly H.264 video, a
// fake microphone, the data channel "myDataChannel"), a Python fake of the
// signaling server forwards offers, answers, candidates and leave over TLS
// with this run's CA, and the agent's supervisor runs with the test pattern
// camera. The page reports getStats' framesDecoded. Runs only inside the
// private loopback-only namespaces of the test run (ice_loopback on).
//
// One test, in order: first frames; leave and a new offer within 8 s; the
// device's WebSocket dropping while media flows; a second supervisor run in
// the same process. Another: the phone's REMB and PLI acting on the rates
// and keyframes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "app/native_push_wiring.h"
#include "core/command_runner.h"
#include "core/json.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "messaging/authorization.h"
#include "streaming/browser.h"
#include "streaming/webrtcpush.h"
#include "support/mosquitto_broker.h"
#include "support/test_pki.h"
#include "support/test_support.h"

#if VA_NATIVE_PUSH
namespace {

using testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kNumber = "12010100000001";

using testsupport::wait_until;

void check(const CommandResult& r) { ASSERT_EQ(r.status, 0) << r.error; }

struct PhoneReport {
    int generation = 0;
    int frames = 0;
    int audio_samples = 0;  // getStats' inbound audio totalSamplesReceived
    int clips_sent = 0;
};

class PhoneSide {
public:
    PhoneSide() {
        testsupport::make_test_pki(dir_);
        server_ = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"/usr/bin/python3", std::string(VA_SOURCE_DIR) + "/tests/scenario/signaling_fake.py",
                                     dir_ / "server.pem", dir_ / "server.key", dir_ / "port", dir_ / "report.json"},
            dir_ / "signaling.log");
        wait_until([&] { return !testsupport::read_file(dir_ / "port").empty(); }, 10s);
        port_ = testsupport::read_file(dir_ / "port");
    }

    void open_page() {
        browser_ = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"/usr/lib/chromium/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--user-data-dir=" + (dir_ / "profile"),
                                     "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                                     "--allow-loopback-in-peer-connection", "--ignore-certificate-errors",
                                     "https://127.0.0.1:" + port_ + "/phone.html?dev=" + kNumber},
            dir_ / "chromium.log");
    }

    std::string host() const { return "127.0.0.1:" + port_; }
    std::string ca() const { return dir_ / "ca.pem"; }
    // A file the fake serves (clip.mp3 is the clip the page sends).
    std::string file(const std::string& name) const { return dir_ / name; }

    PhoneReport report() const {
        PhoneReport r;
        JsonPtr j = json_parse(testsupport::read_file(dir_ / "report.json"));
        if (j) {
            json_get_int(j.get(), "generation", r.generation);
            json_get_int(j.get(), "framesDecoded", r.frames);
            json_get_int(j.get(), "audioSamples", r.audio_samples);
            json_get_int(j.get(), "clipsSent", r.clips_sent);
        }
        return r;
    }

    // The page's rate feedback (/feedback): PLI and keyframe counts, rate texts.
    JsonPtr feedback() const { return json_parse(testsupport::read_file(dir_ / "report.json.feedback")); }

    void control(const std::string& cmd) {
        check(run_command({"curl", "-sk", "https://127.0.0.1:" + port_ + "/control?cmd=" + cmd}));
    }

    // The signaling fake's and the browser's own output, for a failure message.
    std::string diagnostics() const {
        return "--- report\n" + testsupport::read_file(dir_ / "report.json") + "\n--- signaling\n" +
               testsupport::read_file(dir_ / "signaling.log") + "--- chromium\n" +
               testsupport::read_file(dir_ / "chromium.log");
    }

private:
    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::BackgroundProcess> server_;
    std::unique_ptr<testsupport::BackgroundProcess> browser_;
    std::string port_;
};

// Every a=ice-pwd value in the log is masked.
bool ice_passwords_hidden(const std::string& log) {
    const std::string key = "a=ice-pwd:";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
        if (log.compare(at + key.size(), 3, "***") != 0) return false;
    return log.find(key) != std::string::npos;  // the answer was logged at all
}

bool s_native_on = true;
bool native_on() { return s_native_on; }
void native_off() { s_native_on = false; }

// Runs supervisor runs on a thread; the destructor ends the current one.
struct PushRun {
    std::thread thread;
    int result = 1;
    explicit PushRun(const webrtcpush_config_t& config)
        : thread([this, config] { result = webrtcpush_run_blocking(config); }) {}
    int finish() {
        webrtcpush_request_stop();
        if (thread.joinable()) thread.join();
        return result;
    }
    ~PushRun() { finish(); }
};

// The native push against the phone side, with `camera`, on loopback ICE.
Settings push_settings(const PhoneSide& phone, const std::string& camera) {
    Settings s;
    s.native_push = true;
    s.camera = camera;
    s.ice_loopback = true;
    s.signaling_host = phone.host();
    s.web_client_origin = "https://" + phone.host();
    s.ca_file = phone.ca();
    s.stun_server = "";
    s.turn_servers = "";
    return s;
}

// A supervisor configuration whose switch starts on.
webrtcpush_config_t push_config() {
    s_native_on = true;
    webrtcpush_config_t config;
    config.device_number = kNumber;
    config.use_native = native_on;
    config.disable_native = native_off;
    return config;
}

TEST(NativePushWithPhoneBrowser, FramesLeaveReofferSocketDropSecondRun) {
    if (std::getenv("VA_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only in the private namespaces of the test run";
    testsupport::LoggedBoardRoot board;
    PhoneSide phone;
    ASSERT_EQ(board.open(push_settings(phone, "test")), 0);
    auto log = [&] { return testsupport::read_file(mylog_file_path()); };
    const webrtcpush_config_t config = push_config();

    auto run = std::make_unique<PushRun>(config);
    ASSERT_TRUE(wait_until([&] { return webrtcpush_is_running(); }, 15s)) << log();
    ASSERT_TRUE(wait_until([&] { return log().find("WebSocket connected dev=") != std::string::npos; }, 10s))
        << log() << phone.diagnostics();
    phone.open_page();

    // First frames decoded by the phone.
    ASSERT_TRUE(wait_until([&] { return phone.report().frames > 0; }, 30s)) << log() << phone.diagnostics();
    EXPECT_THAT(log(), HasSubstr("libdatachannel: SDP answer sent"));
    EXPECT_THAT(log(), HasSubstr("libdatachannel: H264 track open, requesting IDR"));
    EXPECT_TRUE(ice_passwords_hidden(log())) << "the ICE password must not be logged";

    // Leave and a new offer within 8 s: the deferred reset is cancelled and
    // the new session decodes frames.
    phone.control("reoffer");
    ASSERT_TRUE(wait_until([&] { return phone.report().generation == 2 && phone.report().frames > 0; }, 20s))
        << log();
    EXPECT_THAT(log(), HasSubstr("webrtcpush: new offer cancels pending stale peer-leave reset"));

    // Three offers 10 ms apart are applied once (the debounce); the same ICE
    // session offered again keeps the running peer.
    const int received = testsupport::count_of(log(), "webrtcpush: phone offer received");
    const int applied = testsupport::count_of(log(), "webrtcpush: applying phone offer");
    const int peers = testsupport::count_of(log(), "libdatachannel: applying offer mid=");
    phone.control("offer_burst");
    ASSERT_TRUE(wait_until([&] { return testsupport::count_of(log(), "webrtcpush: phone offer received") == received + 3; },
                           5s)) << log();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(testsupport::count_of(log(), "webrtcpush: applying phone offer"), applied + 1);
    EXPECT_EQ(testsupport::count_of(log(), "libdatachannel: applying offer mid="), peers) << "same ufrag: no new peer";

    // The WebSocket dropping while media flows keeps the peer and its media.
    const int before_drop = phone.report().frames;
    phone.control("drop_device");
    ASSERT_TRUE(wait_until([&] { return log().find("reconnect (keep media)") != std::string::npos; }, 10s)) << log();
    ASSERT_TRUE(wait_until([&] { return phone.report().frames > before_drop + 48; }, 15s))
        << log() << phone.diagnostics();
    EXPECT_EQ(phone.report().generation, 2);
    ASSERT_TRUE(wait_until([&] { return testsupport::count_of(log(), "WebSocket connected dev=") >= 2; }, 10s));

    // A second supervisor run in the same process.
    EXPECT_EQ(run->finish(), 0);
    EXPECT_FALSE(webrtcpush_is_running());
    run = std::make_unique<PushRun>(config);
    ASSERT_TRUE(wait_until([&] { return testsupport::count_of(log(), "WebSocket connected dev=") >= 3; }, 15s))
        << log();
    phone.control("reoffer");
    ASSERT_TRUE(wait_until([&] { return phone.report().generation == 3 && phone.report().frames > 0; }, 30s))
        << log() << phone.diagnostics();
    EXPECT_EQ(run->finish(), 0);
    EXPECT_TRUE(s_native_on);
}

// A refresh (the cloud's 2012 or the App's refresh, through the refresh the
// app wires) with the push running resets the peer and keeps the WebSocket;
// the phone's next offer is answered with a new peer even when it repeats
// the ICE session of the peer just reset, and a fresh offer decodes frames.
// A driver switch before it (a new token) leaves the session as it is.
TEST(NativePushWithPhoneBrowser, ARefreshResetsThePeerAndTheNextOfferIsAnswered) {
    if (std::getenv("VA_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only in the private namespaces of the test run";
    testsupport::LoggedBoardRoot board;
    PhoneSide phone;
    ASSERT_EQ(board.open(push_settings(phone, "test")), 0);
    auto log = [&] { return testsupport::read_file(mylog_file_path()); };
    auto count = [&](const char* text) { return testsupport::count_of(log(), text); };
    native_push_wire();
    PushRun run(push_config());
    ASSERT_TRUE(wait_until([&] { return webrtcpush_is_running(); }, 15s)) << log();
    ASSERT_TRUE(wait_until([&] { return count("WebSocket connected dev=") == 1; }, 10s)) << log() << phone.diagnostics();
    phone.open_page();
    ASSERT_TRUE(wait_until([&] { return phone.report().frames > 0; }, 30s)) << log() << phone.diagnostics();

    // A new driver's token mid-session is noted and changes nothing.
    for (const char* token : {"driver-one-token", "driver-two-token"}) {
        bool allowed = false;
        JsonPtr body = json_parse(std::string(R"({"token":")") + token + R"(","token_time":"4102444800"})");
        receive_jwt(body.get(), &allowed);
    }
    EXPECT_EQ(count("webrtcpush: driver switch, session kept"), 1);

    const int answers = count("libdatachannel: SDP answer sent");
    const int peers = count("libdatachannel: applying offer mid=");
    refresh_cam();
    ASSERT_TRUE(wait_until([&] { return count("webrtcpush soft refresh: libdatachannel peer reset, WS kept") == 1; }, 5s))
        << log();
    EXPECT_THAT(log(), HasSubstr("webrtcpush soft refresh: reset pipeline only, keep WS"));
    EXPECT_THAT(log(), HasSubstr("refresh_cam outcome=PENDING (webrtcpush soft refresh, cooldown=20s)"));

    phone.control("offer_burst");  // the offer of the reset peer, same ICE session
    ASSERT_TRUE(wait_until([&] { return count("libdatachannel: SDP answer sent") == answers + 1; }, 10s))
        << log() << phone.diagnostics();
    EXPECT_EQ(count("libdatachannel: applying offer mid="), peers + 1) << "a new peer after the reset";

    phone.control("reoffer");
    ASSERT_TRUE(wait_until([&] { return phone.report().generation == 2 && phone.report().frames > 0; }, 30s))
        << log() << phone.diagnostics();
    EXPECT_EQ(count("WebSocket connected dev="), 1) << "the refresh kept the WebSocket";
    browser_set_native_push(browser_native_push_t{});
    browser_stop();
    EXPECT_EQ(run.finish(), 0);
}

// A server that stops answering while the TCP connection stays up (a
// connection left half-open by a network switch): the push notices within
// three ping periods (3 s each) and connects again, and the new socket is
// served.
TEST(NativePushSignaling, ASilentSocketIsDroppedAndConnectedAgain) {
    if (std::getenv("VA_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only in the private namespaces of the test run";
    testsupport::LoggedBoardRoot board;
    PhoneSide phone;
    ASSERT_EQ(board.open(push_settings(phone, "test")), 0);
    auto log = [&] { return testsupport::read_file(mylog_file_path()); };
    PushRun run(push_config());
    ASSERT_TRUE(wait_until([&] { return testsupport::count_of(log(), "webrtcpush: signaling memberId=") == 1; }, 20s))
        << log() << phone.diagnostics();

    phone.control("silence_device");
    const auto silenced = std::chrono::steady_clock::now();
    // Silent for 9 s, seen at the next ping (at most 3 s on), connected
    // again 2 s later; a little slack for a loaded machine.
    ASSERT_TRUE(wait_until([&] { return testsupport::count_of(log(), "webrtcpush: signaling memberId=") == 2; }, 25s))
        << log() << phone.diagnostics();
    const auto took = std::chrono::steady_clock::now() - silenced;
    EXPECT_GE(took, 8s) << "a server that answers within three ping periods is not given up on";
    EXPECT_THAT(log(), HasSubstr("webrtcpush: WebSocket silent for "));
    EXPECT_EQ(testsupport::count_of(log(), "WebSocket connected dev="), 2);
    EXPECT_EQ(run.finish(), 0);
}

// An MJPEG-only camera (the JPEG test pattern) reaches the phone through
// the decode thread, and its frames' latency is measured on the way.
TEST(NativePushWithPhoneBrowser, MjpegCameraFramesReachThePhone) {
    if (std::getenv("VA_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only in the private namespaces of the test run";
    testsupport::LoggedBoardRoot board;
    PhoneSide phone;
    ASSERT_EQ(board.open(push_settings(phone, "mjpeg-test")), 0);
    auto log = [&] { return testsupport::read_file(mylog_file_path()); };
    const webrtcpush_config_t config = push_config();

    PushRun run(config);
    ASSERT_TRUE(wait_until([&] { return log().find("WebSocket connected dev=") != std::string::npos; }, 15s))
        << log() << phone.diagnostics();
    phone.open_page();
    // Two seconds of video decoded by the phone, and a perf line (120 frames pulled).
    ASSERT_TRUE(wait_until([&] { return phone.report().frames > 48; }, 30s)) << log() << phone.diagnostics();
    EXPECT_THAT(log(), HasSubstr("mpp_h264_source: 720p MJPEG@30fps -> libjpeg-turbo(I420) -> NV12@24fps"));
    EXPECT_TRUE(wait_until([&] { return log().find("mpp_h264_source: perf avg/max jpeg_decode=") != std::string::npos; },
                           15s))
        << log();
    EXPECT_EQ(run.finish(), 0);
    EXPECT_TRUE(s_native_on);
}

// The phone's reports drive the rates: its REMB raises the ceiling and the
// target ramps towards it (the encoder following in steps); a loss it cannot
// repair (test_rtp_gap) makes it send a PLI, which brings a keyframe it decodes.
TEST(NativePushWithPhoneBrowser, RembRaisesTheRateAndPliBringsAKeyframe) {
    if (std::getenv("VA_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only in the private namespaces of the test run";
    testsupport::LoggedBoardRoot board;
    PhoneSide phone;
    Settings s = push_settings(phone, "test");
    s.test_rtp_gap = true;
    ASSERT_EQ(board.open(s), 0);
    auto log = [&] { return testsupport::read_file(mylog_file_path()); };
    auto feedback_int = [&](const char* key) {
        int v = 0;
        JsonPtr j = phone.feedback();
        if (j) json_get_int(j.get(), key, v);
        return v;
    };
    const webrtcpush_config_t config = push_config();
    PushRun run(config);
    ASSERT_TRUE(wait_until([&] { return log().find("WebSocket connected dev=") != std::string::npos; }, 15s))
        << log() << phone.diagnostics();
    phone.open_page();
    ASSERT_TRUE(wait_until([&] { return feedback_int("framesDecoded") > 0; }, 30s)) << log() << phone.diagnostics();

    // REMB: the ceiling rises above the start rate, so the target ramps and
    // the encoder follows once the change reaches 20 %.
    const std::regex ramp(R"(bitrate ramp 1060 -> 1187 kbps \(REMB ceiling (\d+) kbps\))");
    std::smatch m;
    ASSERT_TRUE(wait_until([&] { const std::string l = log(); return std::regex_search(l, m, ramp); }, 15s)) << log();
    EXPECT_GT(std::stoi(m[1]), 1187);
    EXPECT_THAT(log(), HasSubstr("libdatachannel: bitrate control -> target=1060->1187 kbps, MPP hold=1060 kbps "
                                 "pacing=1602 kbps"));
    ASSERT_TRUE(wait_until([&] { return log().find("mpp_h264_source: bitrate applied at frame boundary 1325 kbps") !=
                                        std::string::npos; }, 10s))
        << log();
    EXPECT_THAT(log(), HasSubstr("MPP queued=1060->1325 kbps"));
    // The statistics line shows the phone's REMB, and the rate text reaches the phone.
    const std::regex stats(R"(libdatachannel: stats encoder=(\d+) actual_h264=\d+ kbps sent_fps=\d+\.\d raw_remb=[1-9])");
    ASSERT_TRUE(wait_until([&] { const std::string l = log(); return std::regex_search(l, m, stats); }, 20s)) << log();
    EXPECT_GT(std::stoi(m[1]), 1060) << "the target moved";
    ASSERT_TRUE(wait_until([&] {
        JsonPtr j = phone.feedback();
        const cJSON* texts = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "rateTexts") : nullptr;
        return cJSON_GetArraySize(texts) > 0;
    }, 10s)) << phone.diagnostics();
    JsonPtr j = phone.feedback();
    const cJSON* first = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j.get(), "rateTexts"), 0);
    ASSERT_TRUE(cJSON_IsString(first));
    EXPECT_STREQ(first->valuestring, "1.06") << "the start target, sent as the channel opens";

    // PLI: the loss burst 4 s into the track makes the phone ask for a
    // keyframe; the agent requests one from the encoder and the phone decodes it.
    ASSERT_TRUE(wait_until([&] { return log().find("libdatachannel: RTCP PLI -> MPP IDR") != std::string::npos; }, 20s))
        << log() << phone.diagnostics();
    const int keyframes = feedback_int("keyFramesDecoded");
    const int frames = feedback_int("framesDecoded");
    ASSERT_TRUE(wait_until([&] {
        const std::string l = log();
        return l.find("mpp_h264_source: IDR output confirmed", l.find("RTCP PLI -> MPP IDR")) != std::string::npos;
    }, 5s)) << log();
    ASSERT_TRUE(wait_until([&] { return feedback_int("pliCount") > 0; }, 5s)) << phone.diagnostics();
    ASSERT_TRUE(wait_until([&] { return feedback_int("keyFramesDecoded") > keyframes; }, 10s)) << phone.diagnostics();
    ASSERT_TRUE(wait_until([&] { return feedback_int("framesDecoded") > frames + 24; }, 10s))
        << "the stream goes on after the keyframe\n" << log();
    EXPECT_EQ(run.finish(), 0);
}

// Audio both ways: the phone hears the agent's microphone (the test tone) as
// Opus, and a clip the phone sends on the data channel in chunks plays into
// the file PCM of the voice tests; without a microphone, clips still play.
TEST(NativePushWithPhoneBrowser, OpusToThePhoneAndClipsFromIt) {
    if (std::getenv("VA_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only in the private namespaces of the test run";
    testsupport::LoggedBoardRoot board;
    PhoneSide phone;
    const std::string home = board.scratch() / "home";
    const std::string pcm = board.scratch() / "out.raw";
    testsupport::write_file(home + "/.asoundrc",
                            "pcm.vtest { type file; slave.pcm null; file \"" + pcm + "\"; format raw }\n");
    testsupport::ScopedEnv home_env("HOME", home.c_str());
    // About 3.7 s at a constant 128 kbit/s: several 16 KiB chunks.
    check(run_command({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=160", "!", "audioconvert", "!", "lamemp3enc",
                       "target=bitrate", "bitrate=128", "cbr=true", "!", "filesink",
                       "location=" + phone.file("clip.mp3")}));
    const size_t clip_bytes = testsupport::read_file(phone.file("clip.mp3")).size();
    ASSERT_GT(clip_bytes, 16384u) << "more than one chunk";
    Settings s = push_settings(phone, "test");
    s.microphone = "test";
    s.audio_device = "vtest";
    ASSERT_EQ(board.open(s), 0);
    auto log = [&] { return testsupport::read_file(mylog_file_path()); };
    auto pcm_bytes = [&] { return testsupport::read_file(pcm).size(); };
    const webrtcpush_config_t config = push_config();

    auto run = std::make_unique<PushRun>(config);
    ASSERT_TRUE(wait_until([&] { return log().find("WebSocket connected dev=") != std::string::npos; }, 15s)) << log();
    phone.open_page();
    ASSERT_TRUE(wait_until([&] { return phone.report().audio_samples > 0; }, 30s)) << log() << phone.diagnostics();
    const int heard = phone.report().audio_samples;
    ASSERT_TRUE(wait_until([&] { return phone.report().audio_samples > heard + 48000; }, 10s))
        << "a second more of audio";
    EXPECT_THAT(log(), HasSubstr("libdatachannel: audio source started device=test"));
    EXPECT_THAT(log(), HasSubstr("libdatachannel: audio track direction: answer=1 (sendonly)"));
    EXPECT_THAT(log(), HasSubstr("libdatachannel: Opus track open"));

    phone.control("send_clip");
    ASSERT_TRUE(wait_until([&] { return log().find("libdatachannel: phone audio played (") != std::string::npos; },
                           30s))
        << log() << phone.diagnostics();
    EXPECT_THAT(log(), HasSubstr("libdatachannel: DataChannel MP3 EOF, playback " + std::to_string(clip_bytes) +
                                 " bytes"));
    EXPECT_THAT(log(), HasSubstr("libdatachannel: playing " + std::to_string(clip_bytes) + " bytes (seq=1)"));
    EXPECT_GT(pcm_bytes(), 100000u) << "the decoded clip reached the file PCM";
    ::unlink(pcm.c_str());
    EXPECT_EQ(run->finish(), 0);

    // No microphone: the audio track is inactive and clips still play.
    s = settings();
    s.microphone = "none";
    settings_replace(s);
    run = std::make_unique<PushRun>(config);
    ASSERT_TRUE(wait_until([&] { return testsupport::count_of(log(), "WebSocket connected dev=") >= 2; }, 15s))
        << log();
    phone.control("reoffer");
    ASSERT_TRUE(wait_until([&] { return phone.report().generation == 2 && phone.report().frames > 0; }, 30s))
        << log() << phone.diagnostics();
    EXPECT_THAT(log(), HasSubstr("libdatachannel: audio track direction: answer=4 (sendonly)"));
    phone.control("send_clip");
    ASSERT_TRUE(wait_until(
        [&] { return testsupport::count_of(log(), "libdatachannel: phone audio played (") == 2; }, 30s))
        << log() << phone.diagnostics();
    EXPECT_GT(pcm_bytes(), 100000u);
    EXPECT_EQ(run->finish(), 0);
}

}  // namespace
#endif

// The native push's signaling edges without a browser: the test plays the
// phone's part of the signaling through the fake's control endpoint (offers,
// candidates and "leave" sent to the device as the phone would send them),
// and reads what the device sends back from the fake's record of it. No ICE
// ever completes, so no media opens: these are the paths of a phone that
// offers and then goes quiet, leaves, or races the member id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/command_runner.h"
#include "core/json.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "streaming/webrtcpush.h"
#include "support/mosquitto_broker.h"
#include "support/test_pki.h"
#include "support/test_support.h"

#if VA_NATIVE_PUSH
namespace {

using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;
using testsupport::count_of;
using testsupport::wait_until;

constexpr const char* kNumber = "12010100000002";

// A phone's offer with an H.264 video section and the data channel, for the
// ICE session `ufrag`.
std::string offer_sdp(const std::string& ufrag) {
    const std::string transport = "a=ice-ufrag:" + ufrag +
                                  "\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n"
                                  "a=fingerprint:sha-256 "
                                  "5A:3B:1C:7D:9E:2F:40:61:82:A3:C4:E5:06:27:48:69:8A:AB:CC:ED:0E:2F:50:71:92:B3:D4:"
                                  "F5:16:37:58:79\r\na=setup:actpass\r\n";
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "a=msid-semantic: WMS\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n" +
           transport +
           "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:102 H264/90000\r\n"
           "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 goog-remb\r\n"
           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" +
           transport + "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

std::string offer_message(const std::string& ufrag) {
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "type", "offer");
    cJSON_AddStringToObject(root.get(), "sdp", offer_sdp(ufrag).c_str());
    return json_print(root.get());
}

// A host candidate of the phone's, in the form the page sends.
std::string candidate_message(int port, const std::string& ufrag) {
    return R"({"candidate":{"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 )" + std::to_string(port) +
           R"( typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":")" + ufrag + R"("}})";
}

class SignalingFake {
public:
    SignalingFake() {
        testsupport::make_test_pki(dir_);
        server_ = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"/usr/bin/python3", std::string(VA_SOURCE_DIR) + "/tests/scenario/signaling_fake.py",
                                     dir_ / "server.pem", dir_ / "server.key", dir_ / "port", dir_ / "report.json"},
            dir_ / "signaling.log");
        wait_until([&] { return !testsupport::read_file(dir_ / "port").empty(); }, 10s);
        port_ = testsupport::read_file(dir_ / "port");
    }

    Settings push_settings() const {
        Settings s;
        s.native_push = true;
        s.camera = "test";
        s.ice_loopback = true;
        s.signaling_host = "127.0.0.1:" + port_;
        s.web_client_origin = "https://127.0.0.1:" + port_;
        s.ca_file = dir_ / "ca.pem";
        s.stun_server = "";
        s.turn_servers = "";
        return s;
    }

    void control(const std::string& cmd, const std::string& msg = "") {
        const CommandResult r = run_command({"curl", "-skG", "https://127.0.0.1:" + port_ + "/control",
                                             "--data-urlencode", "cmd=" + cmd, "--data-urlencode", "msg=" + msg});
        ASSERT_EQ(r.status, 0) << r.error;
    }
    void to_device(const std::string& json) { control("to_device", json); }

    // The device's session descriptions, in the order sent.
    std::vector<JsonPtr> answers() const {
        std::vector<JsonPtr> out;
        const std::string text = testsupport::read_file(dir_ / "report.json.device");
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            JsonPtr j = json_parse(text.substr(at, end - at));
            if (j && cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(j.get(), "description")))
                out.push_back(std::move(j));
        }
        return out;
    }

    std::string diagnostics() const {
        return "--- signaling\n" + testsupport::read_file(dir_ / "signaling.log") + "--- device sent\n" +
               testsupport::read_file(dir_ / "report.json.device");
    }

private:
    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::BackgroundProcess> server_;
    std::string port_;
};

bool s_native_on = true;
bool native_on() { return s_native_on; }
void native_off() { s_native_on = false; }

std::string log_text() { return testsupport::read_file(mylog_file_path()); }

// The member ids the device was given, in order.
std::vector<std::string> member_ids() {
    std::vector<std::string> out;
    const std::string log = log_text();
    static const std::regex id("webrtcpush: signaling memberId=([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), id); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

std::string member_of(const JsonPtr& answer) {
    const char* id = json_get_string(answer.get(), "memberId");
    return id != nullptr ? id : "";
}

int applied(const std::string& ufrag) {
    return count_of(log_text(), "libdatachannel: applying offer mid=0 pt=102 ufrag=" + ufrag);
}

class NativePushSignalingEdges : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VA_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only in the private namespaces of the test run";
        ASSERT_EQ(board_.open(fake_.push_settings()), 0);
    }
    void TearDown() override {
        webrtcpush_request_stop();
        if (run_.joinable()) run_.join();
        EXPECT_EQ(result_, 0);
    }

    // Starts the push and waits for its socket (and, unless the fake holds
    // it back, the member id).
    void start(bool id_held = false) {
        if (id_held) fake_.control("hold_id");
        s_native_on = true;
        webrtcpush_config_t config;
        config.device_number = kNumber;
        config.use_native = native_on;
        config.disable_native = native_off;
        run_ = std::thread([this, config] { result_ = webrtcpush_run_blocking(config); });
        ASSERT_TRUE(wait_until([] { return count_of(log_text(), "webrtcpush: WebSocket connected dev=") == 1; }, 20s))
            << log_text() << fake_.diagnostics();
        if (!id_held) {
            ASSERT_TRUE(wait_until([] { return member_ids().size() == 1; }, 10s)) << log_text() << fake_.diagnostics();
        }
    }

    // Sends an offer and waits for its answer (the `n`th of the run).
    testing::AssertionResult offer_answered(const std::string& ufrag, size_t n) {
        fake_.to_device(offer_message(ufrag));
        if (wait_until([&] { return fake_.answers().size() == n; }, 10s)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "no answer " << n << " to " << ufrag << "\n"
                                           << log_text() << fake_.diagnostics();
    }

    testsupport::LoggedBoardRoot board_;
    SignalingFake fake_;
    std::thread run_;
    int result_ = 1;
};

// Offers that come before the member id are held, the later replacing the
// earlier; the id's arrival applies the held one, and its answer carries the id.
TEST_F(NativePushSignalingEdges, AnOfferBeforeTheMemberIdIsHeldUntilTheIdComes) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    fake_.to_device(offer_message("early"));
    fake_.to_device(offer_message("later"));
    ASSERT_TRUE(wait_until([] { return count_of(log_text(), "webrtcpush: phone offer held (awaiting memberId)") == 2; },
                           10s))
        << log_text();
    std::this_thread::sleep_for(300ms);  // well past the 40 ms debounce
    EXPECT_THAT(log_text(), Not(HasSubstr("libdatachannel: applying offer")));
    EXPECT_TRUE(fake_.answers().empty());

    fake_.control("send_id");
    ASSERT_TRUE(wait_until([&] { return fake_.answers().size() == 1; }, 10s)) << log_text() << fake_.diagnostics();
    ASSERT_EQ(member_ids().size(), 1u);
    EXPECT_EQ(member_of(fake_.answers()[0]), member_ids()[0]);
    EXPECT_EQ(applied("later"), 1);
    EXPECT_EQ(applied("early"), 0) << "a second offer before the id replaces the held one";
}

// "leave" defers the reset by 8 s; an offer meanwhile cancels it. Once
// confirmed, the peer is gone: the same ICE session offered again is
// applied anew rather than taken for a repeat.
TEST_F(NativePushSignalingEdges, ALeaveIsConfirmedAfterEightSecondsUnlessAnOfferComes) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(offer_answered("first", 1));

    fake_.to_device(R"({"type":"leave"})");
    ASSERT_TRUE(wait_until([] { return count_of(log_text(), "peer left, defer reset 8000ms") == 1; }, 5s)) << log_text();
    ASSERT_TRUE(offer_answered("second", 2));
    EXPECT_EQ(count_of(log_text(), "webrtcpush: new offer cancels pending stale peer-leave reset"), 1);

    fake_.to_device(R"({"type":"leave"})");
    ASSERT_TRUE(wait_until([] { return count_of(log_text(), "peer left, defer reset 8000ms") == 2; }, 5s)) << log_text();
    const auto left = std::chrono::steady_clock::now();
    const std::string confirmed = "webrtcpush: peer leave confirmed, release inactive libdatachannel peer";
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(), confirmed) == 1; }, 15s)) << log_text();
    EXPECT_GE(std::chrono::steady_clock::now() - left, 7500ms) << "the phone gets 8 s to come back";
    EXPECT_THAT(log_text(), Not(HasSubstr("stale peer-leave reset ignored")));

    ASSERT_TRUE(offer_answered("second", 3));
    EXPECT_EQ(applied("second"), 2);
    EXPECT_EQ(count_of(log_text(), confirmed), 1);
}

// A socket closing while no media flows takes the peer with it: after the
// reconnect the same offer is applied again, and answered with the new id.
TEST_F(NativePushSignalingEdges, ASocketClosedWithoutMediaResetsThePeer) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(offer_answered("one", 1));
    fake_.to_device(offer_message("one"));  // a repeat of a live session changes nothing
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(applied("one"), 1);

    fake_.control("drop_device");
    ASSERT_TRUE(wait_until([] { return member_ids().size() == 2; }, 15s)) << log_text() << fake_.diagnostics();
    EXPECT_THAT(log_text(), HasSubstr("webrtcpush: WebSocket closed code=1001, reconnect (reset peer)"));
    ASSERT_TRUE(offer_answered("one", 2));
    EXPECT_EQ(applied("one"), 2);
    EXPECT_EQ(member_of(fake_.answers()[1]), member_ids()[1]);
}

// Candidates ahead of their offer wait for it; one of another ICE session is
// discarded when the offer is applied, and one of an old session arriving
// after the offer is held rather than given to the new peer.
TEST_F(NativePushSignalingEdges, CandidatesBeforeTheirOfferWaitAndStaleOnesAreDiscarded) {
    ASSERT_NO_FATAL_FAILURE(start());
    fake_.to_device(candidate_message(40001, "gone"));
    fake_.to_device(candidate_message(40002, "next"));
    ASSERT_TRUE(wait_until([] { return count_of(log_text(), "libdatachannel: queued remote ICE candidate for ufrag=") == 2; },
                           10s))
        << log_text();
    ASSERT_TRUE(offer_answered("next", 1));
    ASSERT_TRUE(wait_until([] { return count_of(log_text(), "discard stale remote ICE candidate") == 1; }, 5s))
        << log_text();
    EXPECT_THAT(log_text(), HasSubstr("libdatachannel: discard stale remote ICE candidate ufrag=gone current=next"));
    EXPECT_THAT(log_text(), Not(HasSubstr("rejected queued remote ICE candidate")));

    fake_.to_device(candidate_message(40003, "gone"));
    ASSERT_TRUE(wait_until([] { return count_of(log_text(), "queued remote ICE candidate for ufrag=gone") == 2; }, 5s))
        << log_text();
    fake_.to_device(candidate_message(40004, "next"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_of(log_text(), "queued remote ICE candidate for ufrag=next"), 1) << "a current one is applied at once";
    EXPECT_THAT(log_text(), Not(HasSubstr("rejected remote ICE candidate")));
}

}  // namespace
#endif

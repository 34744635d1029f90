// The cloud's WiFi commands against the stateful fake nmcli: the scan reply's
// signal floor, one 3010 status per outcome, and a phone's edit (a delete
// and a save of the same network sent together) that must come out as one
// save. The worker's 2 s wait runs on a manual clock.
#include "network/wifi_commands.h"

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "network/network_fixture.h"
#include "network/wifi_store.h"
#include "support/publish_capture.h"

namespace {

constexpr const char* kTopic = "01010000000001";

class WifiCommandsTest : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        wifi_commands_set_report_topic(kTopic);
    }
    void TearDown() override {
        wifi_store_stop();
        wifi_commands_set_report_topic("");
    }

    void receive(void (*handler)(const cJSON*), const std::string& body) {
        JsonPtr doc = json_parse(body);
        ASSERT_TRUE(doc) << body;
        handler(doc.get());
    }
    // Waits until the worker has answered `count` times in all (3010 replies).
    std::vector<int> statuses(size_t count) {
        for (int i = 0; i < 500 && published_.payloads_of_type(3010).size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<int> out;
        for (const std::string& text : published_.payloads_of_type(3010)) {
            JsonPtr doc = json_parse(text);
            out.push_back(cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "body"), "wifi_status")->valueint);
        }
        return out;
    }
    // Holds the worker until release(): what is queued meanwhile waits behind it.
    void hold_worker() {
        ASSERT_EQ(submit_wifi_task(
                      [this] {
                          std::unique_lock<std::mutex> lock(gate_mutex_);
                          gate_cv_.wait(lock, [this] { return gate_open_; });
                      },
                      "gate", WifiTaskKind::kSave),
                  0);
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(gate_mutex_);
            gate_open_ = true;
        }
        gate_cv_.notify_all();
    }

    ManualClock clock_;
    ScopedClock use_clock_{clock_};
    testsupport::PublishCapture published_;
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool gate_open_ = false;
};

// Networks from signal 50 on, each once with its strongest signal, strongest
// first; the network in use is named even when it is weaker.
TEST_F(WifiCommandsTest, ScanListsEachNetworkOnceFromSignalFifty) {
    visible = {{"weak", 49, ""}, {"edge", 50, ""}, {"twice", 40, ""}, {"twice", 70, ""}, {"best", 100, ""},
               {"home", 30, "home-secret"}};
    profiles = {{"home", "home-secret", 0, "", ""}};
    active = "home";
    save_state();
    receive(scan_wifi_json, "{}");
    const std::vector<std::string> replies = published_.payloads_of_type(3003);
    ASSERT_EQ(replies.size(), 1u);
    JsonPtr doc = json_parse(replies[0]);
    const cJSON* body = cJSON_GetObjectItem(doc.get(), "body");
    EXPECT_STREQ(json_get_string(body, "current_connected"), "home");
    std::vector<std::pair<std::string, int>> listed;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(body, "available_wifi")) {
        listed.emplace_back(json_get_string(item, "ssid"), cJSON_GetObjectItem(item, "strength")->valueint);
    }
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{"best", 100}, {"twice", 70}, {"edge", 50}}));
    EXPECT_EQ(published_.messages()[0].topic, kTopic);
}

// One 3010 per queued request, its status naming the outcome.
TEST_F(WifiCommandsTest, EachOutcomeHasItsStatus) {
    profiles = {{"morva", "50937261", 0, "", ""}, {"home", "home-secret", 0, "", ""}, {"old", "old-secret", 0, "", ""}};
    visible = {{"home", 70, "home-secret"}};
    active = "home";
    save_state();
    struct Case {
        void (*handler)(const cJSON*);
        const char* body;
        int status;
    };
    const Case cases[] = {
        {device_wifi_rec_sava, R"({"wifi_ssid":"office","wifi_password":"office-pass"})", kWifiSaved},
        {device_wifi_rec_sava, R"({"WIFI_SSID":"lab","Wifi_Password":"lab-pass-1"})", kWifiSaved},
        {device_wifi_rec_sava, R"({"wifi_ssid":"bad;name","wifi_password":"whatever1"})", kWifiSaveFailed},
        {device_wifi_rec_sava, R"({"wifi_ssid":"ghost","wifi_password":""})", kWifiSaveFailed},
        {device_wifi_rec_delete, R"({"wifi_ssid":"old"})", kWifiDeleted},
        {device_wifi_rec_delete, R"({"wifi_ssid":"morva"})", kWifiDeleteProtected},
        {device_wifi_rec_delete, R"({"wifi_ssid":"home"})", kWifiDeleteFailed},
        {device_wifi_rec_delete, R"({"wifi_ssid":"nowhere"})", kWifiDeleteFailed},
    };
    size_t answered = 0;
    for (const Case& c : cases) {
        receive(c.handler, c.body);
        const std::vector<int> got = statuses(++answered);
        ASSERT_EQ(got.size(), answered) << c.body;
        EXPECT_EQ(got.back(), c.status) << c.body;
        clock_.advance_us(10 * 1000000);  // past every window of the requests before
    }
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"morva", "home", "office", "lab"}));

    // Malformed bodies are ignored without a reply.
    receive(device_wifi_rec_sava, R"({"wifi_ssid":"office","wifi_password":12345678})");
    receive(device_wifi_rec_sava, R"({"wifi_password":"office-pass"})");
    receive(device_wifi_rec_delete, R"({"wifi_ssid":7})");
    wifi_store_stop();
    EXPECT_EQ(published_.payloads_of_type(3010).size(), answered);
}

// The phone edits a network as a delete and a save sent together. Whatever
// their order, the save wins: one reply, the network saved with the new
// password. The delete waits in the queue behind other work, so only a save
// recorded before it was queued can stop it.
TEST_F(WifiCommandsTest, DeleteAndSaveOfOneNetworkTogetherComeOutAsOneSave) {
    struct Case {
        bool delete_first;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delete_first ? "delete, then save" : "save, then delete");
        published_.clear();
        profiles = {{"home", "old-secret", 0, "", ""}};
        active = "";
        save_state();
        gate_open_ = false;
        hold_worker();
        if (c.delete_first) {
            receive(device_wifi_rec_delete, R"({"wifi_ssid":"home"})");
            receive(device_wifi_rec_sava, R"({"wifi_ssid":"home","wifi_password":"new-secret"})");
        } else {
            receive(device_wifi_rec_sava, R"({"wifi_ssid":"home","wifi_password":"new-secret"})");
            receive(device_wifi_rec_delete, R"({"wifi_ssid":"home"})");
        }
        release();
        wifi_store_stop();  // runs what was queued
        EXPECT_EQ(statuses(1), std::vector<int>{kWifiSaved});
        EXPECT_EQ(saved_names(), std::vector<std::string>{"home"});
        EXPECT_EQ(psk_of("home"), "new-secret");
        clock_.advance_us(10 * 1000000);
    }
}

// A flood of deletes while the worker is busy: only a few wait (each costs
// 2 s), the rest are refused at once with the failure reply, and a save
// sent after the flood is still queued and runs.
TEST_F(WifiCommandsTest, AFloodOfDeletesIsBoundedAndASaveStillGetsThrough) {
    profiles = {{"home", "password1", 0, "", ""}};
    save_state();
    hold_worker();
    for (int i = 0; i < 50; ++i) receive(device_wifi_rec_delete, R"({"wifi_ssid":"flood)" + std::to_string(i) + R"("})");
    EXPECT_EQ(statuses(50 - kWifiDeletesPendingMax),
              std::vector<int>(50 - kWifiDeletesPendingMax, kWifiDeleteFailed));
    receive(device_wifi_rec_sava, R"({"wifi_ssid":"new-net","wifi_password":"password2"})");
    release();
    wifi_store_stop();  // runs what was queued
    const std::vector<int> all = statuses(51);
    ASSERT_EQ(all.size(), 51u);
    EXPECT_EQ(all.back(), kWifiSaved);
    EXPECT_EQ(psk_of("new-net"), "password2");
}

}  // namespace

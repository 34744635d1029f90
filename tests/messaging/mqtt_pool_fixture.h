// The fixture of the broker pool's component tests: the logger opened in a
// temporary board root, one loopback port for every broker, and the options
// the app would hand the pool, with the all-zero number's topics.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mylog.h"
#include "core/settings.h"
#include "messaging/dispatch.h"
#include "messaging/mqtt_pool.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

namespace mqtt_pool_testing {

using testsupport::MosquittoBroker;
using testsupport::MqttTestClient;
using Messages = std::vector<MqttTestClient::Message>;

constexpr auto kWait = std::chrono::seconds(5);
// A device number whose model code is unknown: the pool then uses the all-zero topics.
constexpr const char* kTopicNumber = "00000000000000";
constexpr const char* kDeviceNumber = "12999900000001";
constexpr const char* kUser = "vehicle-agent";
constexpr const char* kPassword = "pool-secret-7";
constexpr const char* kWrongPassword = "another-password";

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The logger, the device number and the port are set up once per suite:
// starting the logger runs the fake system programs, which costs more than a broker.
class MqttPoolTest : public testing::Test {
protected:
    struct Shared {
        testsupport::LoggedBoardRoot board;
        // Every slot uses the one port setting, so two brokers differ by loopback address.
        int port = testsupport::free_loopback_port();
    };
    static void SetUpTestSuite() {
        shared_ = new Shared;
        Settings s;
        s.skip_startup_waits = true;
        s.mqtt_port = shared_->port;
        s.mqtt_username = kUser;
        s.mqtt_password = kPassword;
        shared_->board.open(s);
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        ASSERT_STRNE(mylog_file_path(), "");
        configure({});
        log_offset_ = testsupport::read_file(mylog_file_path()).size();
    }
    void TearDown() override { mqtt_clean(); }

    // What the app hands the pool; tests of refusals shorten the pool's delays.
    static mqtt_pool_options_t options_for(const std::vector<std::string>& hosts, int port) {
        mqtt_pool_options_t options;
        options.hosts = hosts;
        options.port = port;
        options.username = kUser;
        options.password = kPassword;
        options.device_number = kDeviceNumber;
        options.subscribe_topics = {std::string("app2dev/") + kTopicNumber, std::string("ser2dev/") + kTopicNumber};
        options.notice_topic = std::string("dev2app/") + kTopicNumber;
        options.number_topic = kTopicNumber;
        options.on_message = dispatch_envelope_text;
        return options;
    }
    void configure(const std::vector<std::string>& hosts) { mqtt_pool_configure(options_for(hosts, port_)); }

    // What this test has logged.
    std::string log() const { return testsupport::read_file(mylog_file_path()).substr(log_offset_); }
    bool logged(const std::string& text, std::chrono::milliseconds wait = kWait) const {
        return eventually([&] { return log().find(text) != std::string::npos; }, wait);
    }
    bool connected(const std::string& host) const {
        return logged("MQTT已连接 " + host + ":" + std::to_string(port_));
    }
    std::string refusal_line(const std::string& host, int count) const {
        return "客户端 " + host + ":" + std::to_string(port_) + " 连接失败。重试次数: " + std::to_string(count) +
               "/10";
    }
    MosquittoBroker::Options broker_at(const char* address, const char* password = kPassword) const {
        return MosquittoBroker::Options{address, port_, kUser, password};
    }
    std::unique_ptr<MqttTestClient> client_of(const MosquittoBroker& b) const {
        return std::make_unique<MqttTestClient>(b.address(), b.port(), kUser, kPassword);
    }
    // Publishes a command on the app-to-device topic until the pool has handed it to dispatch.
    bool command_arrives(MqttTestClient& app, int message_type) const {
        const std::string command = R"({"head":{"message_type":)" + std::to_string(message_type) + R"(},"body":{}})";
        return eventually([&] {
            app.publish(std::string("app2dev/") + kTopicNumber, command);
            return dispatch_last_message_type() == message_type;
        });
    }

    // The "server_failure" notice for the slot with client id `id`, received by
    // `cloud` (subscribed on the good broker) on both notice topics, in order.
    void expect_failure_notice(MqttTestClient& cloud, const std::string& id) const {
        const std::string notice = R"({"event_type":"server_failure","failed_host":"127.0.0.1","failed_port":)" +
                                   std::to_string(port_) + R"(,"failed_client_id":")" + id +
                                   R"(","message":"MQTT server permanently disconnected after multiple retries.",)"
                                   R"("message_type":9999})";
        const Messages got = cloud.wait_for_messages(2, kWait);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].topic, std::string("dev2app/") + kTopicNumber);
        EXPECT_EQ(got[1].topic, kTopicNumber);
        EXPECT_EQ(got[0].payload, notice);
        EXPECT_EQ(got[1].payload, notice);
    }

    static inline Shared* shared_ = nullptr;
    const int port_ = shared_->port;
    size_t log_offset_ = 0;
};

}  // namespace mqtt_pool_testing

// The broker pool against real mosquitto brokers on loopback: connecting and
// subscribing, skipping a broker that cannot be reached, giving a broker up
// after ten refusals and telling the cloud over the others, and publishing
// once per usable broker.
#include "messaging/mqtt_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/stop.h"
#include "messaging/dispatch.h"
#include "messaging/mqtt_pool_fixture.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

using testsupport::count_of;

namespace {

using namespace mqtt_pool_testing;
using testing::HasSubstr;
using testing::Not;

TEST_F(MqttPoolTest, ClientConnectsWithTheAccountAndTakesCommandsFromBothTopics) {
    MosquittoBroker broker(broker_at("127.0.0.1"));
    configure({"127.0.0.1"});
    ASSERT_EQ(mqtt_init(), 0);
    ASSERT_TRUE(connected("127.0.0.1")) << log() << broker.output();
    EXPECT_TRUE(mqtt_has_connected());
    const std::string id = mqtt_slot_client_id(0);
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_THAT(log(), HasSubstr("MQTT已连接 127.0.0.1:" + std::to_string(port_) + " (" + id + ")"));

    // The subscription follows the connection; publish until it is in place.
    auto app = client_of(broker);
    for (const auto& [topic, type] : {std::pair{std::string("app2dev/") + kTopicNumber, 7771},
                                      std::pair{std::string("ser2dev/") + kTopicNumber, 7772}}) {
        const std::string command = R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":{}})";
        EXPECT_TRUE(eventually([&] {
            app->publish(topic, command);
            return dispatch_last_message_type() == type;
        })) << topic;
    }
    EXPECT_THAT(log(), Not(HasSubstr(kPassword)));
}

TEST_F(MqttPoolTest, BrokerWhoseNameDoesNotResolveIsSkippedAndReportsGoOnce) {
    MosquittoBroker broker(broker_at("127.0.0.1"));
    configure({"127.0.0.1", "no-such-host.invalid"});
    ASSERT_EQ(mqtt_init(), 0);
    const std::string bad = "no-such-host.invalid:" + std::to_string(port_);
    EXPECT_THAT(log(), HasSubstr("mosquitto_connect_async 失败，主机 " + bad + " (rc="));
    EXPECT_THAT(log(), HasSubstr("未能为 " + bad + " 添加 MQTT 客户端"));
    EXPECT_THAT(log(), HasSubstr("MQTT初始化结果: success=1 failure=1 total=2"));
    EXPECT_EQ(mqtt_usable_count(), 1);
    EXPECT_EQ(mqtt_status_report(-1), 1);
    EXPECT_THAT(log(), HasSubstr("MQTT 连接状态: 1/2 活跃"));

    auto cloud = client_of(broker);
    cloud->subscribe("report/#");
    ASSERT_TRUE(connected("127.0.0.1"));
    EXPECT_EQ(mqtt_publish_to_all("report/a", "first", 0), 1);
    // A second report through the same connection arrives after any copy of the first.
    EXPECT_EQ(mqtt_publish_to_all("report/a", "second", 0), 1);
    const Messages got = cloud->wait_for_messages(2, kWait);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, "first");
    EXPECT_EQ(got[1].payload, "second");

    // The retry only touches the slot that has no client.
    EXPECT_EQ(mqtt_retry_failed_clients(), 0);
    EXPECT_THAT(log(), HasSubstr("MQTT初始化结果: success=0 failure=1 total=2"));
    // The status line appears only when the count changes.
    EXPECT_EQ(mqtt_status_report(1), 1);
    EXPECT_EQ(count_of(log(), "MQTT 连接状态:"), 1);

    EXPECT_EQ(mqtt_publish_to_all(nullptr, "x", 0), 0);
    EXPECT_EQ(mqtt_publish_to_all("report/a", nullptr, 0), 0);
}

class TwoBrokerPoolTest : public MqttPoolTest {
protected:
    void SetUp() override {
        MqttPoolTest::SetUp();
        first_ = std::make_unique<MosquittoBroker>(broker_at("127.0.0.1"));
        second_ = std::make_unique<MosquittoBroker>(broker_at("127.0.0.2"));
        configure({"127.0.0.1", "127.0.0.2"});
        ASSERT_EQ(mqtt_init(), 0);
        ASSERT_TRUE(connected("127.0.0.1")) << log();
        ASSERT_TRUE(connected("127.0.0.2")) << log();
    }
    void TearDown() override {
        MqttPoolTest::TearDown();
        second_.reset();
        first_.reset();
    }
    std::unique_ptr<MosquittoBroker> first_;
    std::unique_ptr<MosquittoBroker> second_;
};

// The refusals reported to the connect callback, as libmosquitto would
// report them; the real broker's refusals are in mqtt_refusal_test.cpp.
TEST_F(TwoBrokerPoolTest, TenRefusalsGiveTheBrokerUpAndTheOthersCarryTheNotice) {
    auto cloud = client_of(*second_);
    cloud->subscribe(std::string("dev2app/") + kTopicNumber);
    cloud->subscribe(kTopicNumber);
    const std::string id = mqtt_slot_client_id(0);
    const std::string first = "127.0.0.1:" + std::to_string(port_);

    for (int i = 0; i < 9; ++i) on_connect(nullptr, mqtt_slot_userdata(0), 5);
    EXPECT_FALSE(mqtt_slot_failed(0));
    EXPECT_EQ(mqtt_slot_refusals(0), 9);
    // Not given up, but not used while its broker refuses it either.
    EXPECT_EQ(mqtt_usable_count(), 1);
    EXPECT_THAT(log(), HasSubstr("客户端 " + first + " 连接失败。重试次数: 9/10"));

    on_connect(nullptr, mqtt_slot_userdata(0), 5);
    EXPECT_TRUE(mqtt_slot_failed(0));
    EXPECT_EQ(mqtt_usable_count(), 1);
    EXPECT_THAT(log(), HasSubstr("客户端 " + first + " 达到最大重试次数，不再尝试连接。标记为永久失败。"));
    EXPECT_THAT(log(), HasSubstr("准备发送服务器故障通知： " + first + " (" + id + ")"));

    expect_failure_notice(*cloud, id);

    // A failed slot is neither used nor recreated until a full reset.
    EXPECT_EQ(mqtt_publish_to_all("report/a", "x", 0), 1);
    EXPECT_EQ(mqtt_retry_failed_clients(), 0);
    EXPECT_THAT(log(), HasSubstr("MQTT初始化结果: success=0 failure=0 total=2"));
    EXPECT_EQ(mqtt_init(), 0);
    EXPECT_FALSE(mqtt_slot_failed(0));
    EXPECT_EQ(mqtt_usable_count(), 2);
}

TEST_F(TwoBrokerPoolTest, PublishingGoesOncePerUsableBrokerAndSkipsANullTopic) {
    auto on_first = client_of(*first_);
    auto on_second = client_of(*second_);
    for (auto* c : {on_first.get(), on_second.get()}) c->subscribe("#");

    EXPECT_EQ(mqtt_publish_to_topics("report/a", nullptr, "one", 0), 2);
    EXPECT_EQ(mqtt_publish_to_topics("report/b", "report/c", "two", 0), 4);
    for (auto* c : {on_first.get(), on_second.get()}) {
        const Messages got = c->wait_for_messages(3, kWait);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].topic + "=" + got[0].payload, "report/a=one");
        EXPECT_EQ(got[1].topic + "=" + got[1].payload, "report/b=two");
        EXPECT_EQ(got[2].topic + "=" + got[2].payload, "report/c=two");
    }
}

TEST_F(TwoBrokerPoolTest, ConnectFailureNoticeGoesToBothTopicsOnEveryBroker) {
    auto on_first = client_of(*first_);
    auto on_second = client_of(*second_);
    for (auto* c : {on_first.get(), on_second.get()}) c->subscribe("#");

    send_fail_mqtt_conect();
    const std::string notice = R"({"event_type":"server_connect_failure","message_type":9999})";
    for (auto* c : {on_first.get(), on_second.get()}) {
        const Messages got = c->wait_for_messages(2, kWait);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].topic, std::string("dev2app/") + kTopicNumber);
        EXPECT_EQ(got[1].topic, kTopicNumber);
        EXPECT_EQ(got[0].payload, notice);
        EXPECT_EQ(got[1].payload, notice);
    }
}

TEST_F(MqttPoolTest, BrokerRejectingTheCredentialsCountsARefusal) {
    MosquittoBroker broker({"127.0.0.1", port_, kUser, "another-password"});
    configure({"127.0.0.1"});
    // The client is made; whether it still counts as usable depends on how fast the refusal came.
    mqtt_init();
    EXPECT_THAT(log(), HasSubstr("MQTT初始化结果: success=1 failure=0 total=1"));
    const std::string warning = "客户端 127.0.0.1:" + std::to_string(port_) + " 连接失败。重试次数: 1/10";
    EXPECT_TRUE(eventually([&] { return log().find(warning) != std::string::npos; })) << log();
    EXPECT_THAT(log(), Not(HasSubstr("MQTT已连接")));
    EXPECT_THAT(log(), Not(HasSubstr(kPassword)));
    EXPECT_FALSE(mqtt_has_connected());
}

TEST_F(MqttPoolTest, CreatingASlotAgainKeepsOrReplacesItsClient) {
    MosquittoBroker broker(broker_at("127.0.0.1"));
    configure({"127.0.0.1"});
    ASSERT_EQ(mqtt_init(), 0);
    const std::string id = mqtt_slot_client_id(0);

    EXPECT_EQ(add_mqtt_create("127.0.0.1", port_, 0), 0);
    EXPECT_EQ(mqtt_slot_client_id(0), id);
    EXPECT_EQ(mqtt_usable_count(), 1);

    // Another host is another broker: the slot gets a new client and id.
    MosquittoBroker other(broker_at("127.0.0.2"));
    EXPECT_EQ(add_mqtt_create("127.0.0.2", port_, 0), 0);
    EXPECT_NE(mqtt_slot_client_id(0), id);
    EXPECT_TRUE(connected("127.0.0.2"));

    EXPECT_EQ(add_mqtt_create("127.0.0.1", port_, 15), -1);
    EXPECT_THAT(log(), HasSubstr("达到最大服务器限制，索引 15。"));
    EXPECT_EQ(add_mqtt_create("", port_, 1), -1);
    EXPECT_THAT(log(), HasSubstr("主机名为空，索引 1。"));
}

// The stop path cleans the pool after the stop request: a start-up thread
// still creating clients then makes none that would outlive the clean-up.
// Fifteen slots, 0 to 14: the last one takes a client, one past it does not.
TEST_F(MqttPoolTest, SlotFourteenIsTheLast) {
    MosquittoBroker broker(broker_at("127.0.0.1"));
    configure({"127.0.0.1"});
    EXPECT_EQ(add_mqtt_create("127.0.0.1", port_, 14), 0);
    EXPECT_STRNE(mqtt_slot_client_id(14), "");
    EXPECT_EQ(add_mqtt_create("127.0.0.1", port_, 15), -1);
    EXPECT_EQ(add_mqtt_create("127.0.0.1", port_, -1), -1);
    EXPECT_EQ(count_of(log(), "达到最大服务器限制，索引"), 2);
}

TEST_F(MqttPoolTest, NoClientIsMadeOnceAStopIsRequested) {
    MosquittoBroker broker(broker_at("127.0.0.1"));
    configure({"127.0.0.1"});
    stop_request();
    EXPECT_EQ(mqtt_init(), -1);
    EXPECT_EQ(add_mqtt_create("127.0.0.1", port_, 0), -1);
    stop_rearm();
    EXPECT_EQ(count_of(log(), "正在停止，不再为 127.0.0.1 创建 MQTT 客户端，索引 0。"), 2);
    EXPECT_THAT(log(), HasSubstr("MQTT初始化结果: success=0 failure=1 total=1"));
    EXPECT_FALSE(mqtt_has_connected());
    EXPECT_THAT(broker.output(), Not(HasSubstr("New client connected")));
}

TEST_F(MqttPoolTest, NothingIsPublishedWithoutAConfiguration) {
    EXPECT_EQ(mqtt_init(), -1);
    EXPECT_THAT(log(), HasSubstr("MQTT初始化结果: success=0 failure=0 total=0"));
    EXPECT_EQ(mqtt_publish_to_all("report/a", "x", 0), 0);
    EXPECT_FALSE(mqtt_has_connected());
}

}  // namespace

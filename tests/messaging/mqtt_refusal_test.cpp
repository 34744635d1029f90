// Brokers that refuse the agent's password, for real: libmosquitto gives a
// refused client up after one attempt, so these check that the pool keeps
// trying on its own, gives the broker up at the tenth refusal with the
// notice on the other brokers, uses a broker again once it accepts, never
// counts a refused broker as usable, and that clean-up joins everything
// promptly whatever the brokers do.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "messaging/mqtt_pool.h"
#include "messaging/mqtt_pool_fixture.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

namespace {

using namespace mqtt_pool_testing;
using testing::HasSubstr;
using testing::Not;
using testsupport::count_of;

// The broker's line for each connection it turned away for its password.
constexpr const char* kBrokerRefusal = "disconnected, not authorised";

// Threads of this process right now.
int thread_count() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

class MqttRefusalTest : public MqttPoolTest {
protected:
    void configure_with_delays(const std::vector<std::string>& hosts, int64_t retry_ms, int64_t retry_max_ms) {
        mqtt_pool_options_t options = options_for(hosts, port_);
        options.refusal_retry_ms = retry_ms;
        options.refusal_retry_max_ms = retry_max_ms;
        mqtt_pool_configure(options);
    }
    std::string restart_line(const std::string& host, int64_t delay_ms) const {
        return "客户端 " + host + ":" + std::to_string(port_) + " 的网络循环已结束 (" +
               mosquitto_strerror(MOSQ_ERR_PROTOCOL) + ")，" + std::to_string(delay_ms) + " 毫秒后重新连接";
    }
};

// The pool retries a refusing broker by itself, with the library's growth
// of the delay, not using it meanwhile; the tenth refusal gives it up, the
// notice reaches the cloud over the good broker, and no eleventh attempt follows.
TEST_F(MqttRefusalTest, TenthRealRefusalGivesTheBrokerUpAndTheGoodBrokerCarriesTheNotice) {
    MosquittoBroker refusing(broker_at("127.0.0.1", kWrongPassword));
    MosquittoBroker good(broker_at("127.0.0.2"));
    auto cloud = client_of(good);
    cloud->subscribe(std::string("dev2app/") + kTopicNumber);
    cloud->subscribe(kTopicNumber);
    // Delays 20, 80, 180, then 200 ms: about 1.5 s for ten attempts.
    configure_with_delays({"127.0.0.1", "127.0.0.2"}, 20, 200);
    ASSERT_EQ(mqtt_init(), 0);
    const std::string id = mqtt_slot_client_id(0);
    ASSERT_TRUE(connected("127.0.0.2")) << log();

    ASSERT_TRUE(logged(refusal_line("127.0.0.1", 1))) << log() << refusing.output();
    EXPECT_EQ(mqtt_usable_count(), 1);
    EXPECT_EQ(mqtt_publish_to_all("report/a", "only-on-the-good-broker", 0), 1);

    const std::string given_up =
        "客户端 127.0.0.1:" + std::to_string(port_) + " 达到最大重试次数，不再尝试连接。标记为永久失败。";
    ASSERT_TRUE(logged(given_up)) << log();
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(count_of(log(), refusal_line("127.0.0.1", n)), 1) << n;
    for (const int64_t delay_ms : {20, 80, 180, 200})
        EXPECT_THAT(log(), HasSubstr(restart_line("127.0.0.1", delay_ms)));
    EXPECT_TRUE(mqtt_slot_failed(0));
    EXPECT_EQ(mqtt_usable_count(), 1);

    expect_failure_notice(*cloud, id);

    // Three of the longest delays later the broker has still seen only ten attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(count_of(refusing.output(), kBrokerRefusal), 10) << refusing.output();
    EXPECT_THAT(log(), Not(HasSubstr(refusal_line("127.0.0.1", 11))));
}

// Refused three times, then the broker takes the password: the slot is
// used again (commands arrive, reports go out) with its count back at zero,
// and while it was refused nothing counted it as usable.
TEST_F(MqttRefusalTest, BrokerAcceptingAfterThreeRefusalsIsUsedAgain) {
    MosquittoBroker broker(broker_at("127.0.0.1", kWrongPassword));
    // Delays 100, 400, then 900 ms: time to change the password after the third refusal.
    configure_with_delays({"127.0.0.1"}, 100, 2000);
    // 0 or -1, depending on whether the first refusal beat the count.
    mqtt_init();

    ASSERT_TRUE(logged(refusal_line("127.0.0.1", 1))) << log() << broker.output();
    EXPECT_FALSE(mqtt_has_connected());
    EXPECT_EQ(mqtt_usable_count(), 0);
    EXPECT_EQ(mqtt_publish_to_all("report/a", "x", 0), 0);
    EXPECT_EQ(mqtt_status_report(-1), 0);
    EXPECT_THAT(log(), HasSubstr("MQTT 连接状态: 0/1 活跃"));

    ASSERT_TRUE(logged(refusal_line("127.0.0.1", 3))) << log();
    broker.set_account(kUser, kPassword);
    ASSERT_TRUE(connected("127.0.0.1")) << log() << broker.output();
    EXPECT_THAT(log(), Not(HasSubstr(refusal_line("127.0.0.1", 4))));
    EXPECT_EQ(mqtt_slot_refusals(0), 0);
    EXPECT_FALSE(mqtt_slot_failed(0));
    EXPECT_TRUE(mqtt_has_connected());
    EXPECT_EQ(mqtt_usable_count(), 1);

    auto app = client_of(broker);
    app->subscribe("report/#");
    EXPECT_TRUE(command_arrives(*app, 7781));
    EXPECT_EQ(mqtt_publish_to_all("report/a", "back", 0), 1);
    const Messages got = app->wait_for_messages(1, kWait);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "back");
}

// Whatever the brokers are doing, clean-up returns at once and leaves no
// thread of the pool behind: not the network threads, not the pool's own.
TEST_F(MqttRefusalTest, CleanJoinsEveryThreadPromptlyWhateverTheBrokersDo) {
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<testsupport::SilentTcpListener> silent;
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        // The pool waits its 2 s production delay before trying again.
        {"refusing broker", [&] {
             broker = std::make_unique<MosquittoBroker>(broker_at("127.0.0.1", kWrongPassword));
             configure({"127.0.0.1"});
             mqtt_init();
             ASSERT_TRUE(logged(restart_line("127.0.0.1", 2000))) << log();
         }},
        // Connected, then the broker is gone: the library waits out its reconnect delay.
        {"broker gone", [&] {
             broker = std::make_unique<MosquittoBroker>(broker_at("127.0.0.1"));
             configure({"127.0.0.1"});
             ASSERT_EQ(mqtt_init(), 0);
             ASSERT_TRUE(connected("127.0.0.1")) << log();
             broker.reset();
         }},
        // The connection stands but no answer ever comes.
        {"silent listener", [&] {
             silent = std::make_unique<testsupport::SilentTcpListener>("127.0.0.1", port_);
             configure({"127.0.0.1"});
             ASSERT_EQ(mqtt_init(), 0);
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int threads_before = thread_count();
        c.prepare();
        if (HasFatalFailure()) return;
        EXPECT_GT(thread_count(), threads_before);

        auto cleaned = std::async(std::launch::async, mqtt_clean);
        EXPECT_EQ(cleaned.wait_for(std::chrono::milliseconds(800)), std::future_status::ready);
        cleaned.wait();
        // std::async's own thread is gone once its result is ready.
        EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; })) << thread_count();
        broker.reset();
        silent.reset();
    }
}

}  // namespace

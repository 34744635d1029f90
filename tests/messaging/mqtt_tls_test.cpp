// The pool over TLS against real mosquitto TLS listeners: a broker whose
// certificate does not verify walks the whole path of a broker refusing the
// password (counted refusals, the pool's own retries, given up at the tenth
// with the notice over the good broker), and unreadable TLS files keep the
// pool from connecting at all rather than in plain text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "messaging/mqtt_pool.h"
#include "messaging/mqtt_pool_fixture.h"
#include "support/mosquitto_broker.h"
#include "support/test_pki.h"
#include "support/test_support.h"

namespace {

using namespace mqtt_pool_testing;
using testing::HasSubstr;
using testing::Not;
using testsupport::count_of;

class MqttTlsTest : public MqttPoolTest {
protected:
    void SetUp() override {
        MqttPoolTest::SetUp();
        pki_ = testsupport::make_test_pki(pki_dir_, true);
    }
    mqtt_pool_options_t tls_options(const std::vector<std::string>& hosts) const {
        mqtt_pool_options_t options = options_for(hosts, port_);
        options.tls = true;
        options.tls_ca_file = pki_.ca;
        // Delays 20, 80, 180, then 200 ms: about 1.5 s for ten attempts.
        options.refusal_retry_ms = 20;
        options.refusal_retry_max_ms = 200;
        return options;
    }
    MosquittoBroker::Options tls_broker_at(const char* address, const std::string& cert,
                                           const std::string& key) const {
        MosquittoBroker::Options options = broker_at(address);
        options.tls_cert = cert;
        options.tls_key = key;
        return options;
    }
    std::unique_ptr<MqttTestClient> plain_client_of(const MosquittoBroker& b) const {
        return std::make_unique<MqttTestClient>(b.address(), b.plain_port(), kUser, kPassword);
    }

    testsupport::TempDir pki_dir_;
    testsupport::TestPki pki_;
};

TEST_F(MqttTlsTest, UnverifiedBrokerIsRefusedTenTimesThenGivenUpWithTheNoticeOverTheTrustedOne) {
    MosquittoBroker untrusted(tls_broker_at("127.0.0.1", pki_.other_cert, pki_.other_key));
    MosquittoBroker good(tls_broker_at("127.0.0.2", pki_.server_cert, pki_.server_key));
    auto cloud = plain_client_of(good);
    cloud->subscribe(std::string("dev2app/") + kTopicNumber);
    cloud->subscribe(kTopicNumber);
    mqtt_pool_configure(tls_options({"127.0.0.1", "127.0.0.2"}));
    ASSERT_EQ(mqtt_init(), 0);
    const std::string id = mqtt_slot_client_id(0);
    ASSERT_TRUE(connected("127.0.0.2")) << log() << good.output();

    ASSERT_TRUE(logged(refusal_line("127.0.0.1", 1))) << log() << untrusted.output();
    EXPECT_THAT(log(), HasSubstr("客户端 127.0.0.1:" + std::to_string(port_) + " TLS 握手失败"));
    EXPECT_EQ(mqtt_usable_count(), 1);
    EXPECT_EQ(mqtt_publish_to_all("report/a", "only-on-the-trusted-broker", 0), 1);

    const std::string given_up =
        "客户端 127.0.0.1:" + std::to_string(port_) + " 达到最大重试次数，不再尝试连接。标记为永久失败。";
    ASSERT_TRUE(logged(given_up)) << log();
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(count_of(log(), refusal_line("127.0.0.1", n)), 1) << n;
    EXPECT_TRUE(mqtt_slot_failed(0));
    expect_failure_notice(*cloud, id);

    // Three of the longest delays later there has been no eleventh attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_THAT(log(), Not(HasSubstr(refusal_line("127.0.0.1", 11))));
    EXPECT_EQ(mqtt_usable_count(), 1);
}

// TLS files the settings name but the agent cannot read: the pool makes no
// client, so nothing reaches the broker, not even in plain text on the same
// port; the log names the problem by its key.
TEST_F(MqttTlsTest, UnreadableTlsFilesMeanNoConnectionAtAll) {
    MosquittoBroker plain(broker_at("127.0.0.1"));
    mqtt_pool_options_t options = tls_options({"127.0.0.1"});
    options.tls_problems = {"mqtt_ca_file: cannot read /nonexistent/ca.pem: No such file or directory"};
    mqtt_pool_configure(options);
    EXPECT_EQ(mqtt_init(), -1);
    EXPECT_EQ(mqtt_retry_failed_clients(), -1);
    EXPECT_THAT(log(), HasSubstr("不会改用明文): mqtt_ca_file: cannot read /nonexistent/ca.pem"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mqtt_usable_count(), 0);
    EXPECT_THAT(plain.output(), Not(HasSubstr("New client connected"))) << plain.output();
}

}  // namespace

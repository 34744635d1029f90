// The heartbeat thread's reports without a broker: what is published where,
// when the counters make it due, and the angle's dead band.
#include "sensors/heartbeat.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/publish.h"
#include "sensors/board_readings.h"
#include "support/publish_capture.h"
#include "support/test_support.h"

namespace {

const char* test_version() { return "3.1.4"; }

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(root_.open(), 0);
        heartbeat_reset();
        heartbeat_config_t config;
        config.device_to_app_topic = "dev2app/01010000000042";
        config.device_number_topic = "01010000000042";
        config.app_to_device_topic = "app2dev/01010000000042";
        config.version = test_version;
        heartbeat_configure(config);
    }
    void TearDown() override {
        heartbeat_reset();
        board_readings_reset();
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            heartbeat_tick();
            set_tank_angle_count();
            mqtt_beat_wirte();
        }
    }
    std::vector<testsupport::PublishedMessage> published() const { return published_.messages(); }

    testsupport::LoggedBoardRoot root_;
    testsupport::PublishCapture published_;
};

TEST_F(HeartbeatTest, DocumentHasTheAppsMemberOrderAndFormats) {
    const std::string text = heartbeat_document("192.168.4.7", "app2dev/01010000000042", 4.8f, 5.0f, "45.68°C", "3.1.4");
    EXPECT_EQ(text,
              "{\"body\":{\"ip\":\"192.168.4.7\",\"ID\":\"app2dev/01010000000042\",\"V\":\"12.00\",\"I\":\"5.00\","
              "\"Tem\":\"45.68°C\",\"version\":\"3.1.4\"},\"head\":{\"message_type\":1}}");
}

TEST_F(HeartbeatTest, CurrentIsTheSenseVoltageAboveTheSupplyTimesTen) {
    // (channel 1 - channel 0) x 2.5 x 10; below the supply the current reads negative.
    const struct {
        float channel0, channel1;
        const char* voltage;
        const char* current;
    } cases[] = {
        {4.8f, 5.0f, "12.00", "5.00"},
        {4.0f, 4.4f, "10.00", "10.00"},
        {4.8f, 4.7f, "12.00", "-2.50"},
        {0.0f, 0.0f, "0.00", "0.00"},
    };
    for (const auto& c : cases) {
        JsonPtr doc = json_parse(heartbeat_document("", "", c.channel0, c.channel1, "", ""));
        const cJSON* body = cJSON_GetObjectItem(doc.get(), "body");
        EXPECT_STREQ(json_get_string(body, "V"), c.voltage) << c.channel0;
        EXPECT_STREQ(json_get_string(body, "I"), c.current) << c.channel0 << " " << c.channel1;
    }
}

TEST_F(HeartbeatTest, DueEvery30TicksOnDeviceToAppThenTheNumberTopic) {
    testsupport::write_file(root_.root() / "sys/class/thermal/thermal_zone0/temp", "45678\n");
    ticks(29);
    EXPECT_TRUE(published().empty());
    ticks(1);
    const auto sent = published();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, "dev2app/01010000000042");
    EXPECT_EQ(sent[1].topic, "01010000000042");
    EXPECT_EQ(sent[0].payload, sent[1].payload);
    JsonPtr doc = json_parse(sent[0].payload);
    const cJSON* body = cJSON_GetObjectItem(doc.get(), "body");
    EXPECT_STREQ(json_get_string(body, "Tem"), "45.68°C");
    EXPECT_STREQ(json_get_string(body, "version"), "3.1.4");
    EXPECT_STREQ(json_get_string(body, "ID"), "app2dev/01010000000042");
    ticks(29);
    EXPECT_EQ(published().size(), 2u);
    ticks(1);
    EXPECT_EQ(published().size(), 4u);
}

TEST_F(HeartbeatTest, TicksCountedWhileOfflineMakeTheFirstHeartbeatImmediate) {
    for (int i = 0; i < 45; ++i) heartbeat_tick();  // no broker: counted, nothing sent
    ticks(1);
    EXPECT_EQ(published().size(), 2u);
}

TEST_F(HeartbeatTest, ModelWithoutTurretResetsTheAngleTickAndSendsNothing) {
    ticks(3);
    EXPECT_EQ(get_tank_angle_count(), 0);
    ticks(2);
    EXPECT_EQ(get_tank_angle_count(), 2);
    EXPECT_TRUE(published().empty());
}

TEST(AngleDeadBand, AroundHalfTurn) {
    const struct {
        float in, out;
    } cases[] = {{170.0f, 160.0f}, {190.0f, 200.0f}, {180.0f, 180.0f}, {160.0f, 160.0f},
                 {200.0f, 200.0f}, {160.01f, 160.0f}, {199.99f, 200.0f}, {159.5f, 159.5f}, {0.0f, 0.0f}};
    for (const auto& c : cases) EXPECT_EQ(angle_dead_band(c.in), c.out) << c.in;
}

}  // namespace

// The heartbeat thread's reports without a broker: what is published where,
// when the counters make it due, and the angle's dead band.
#include "sensors/heartbeat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/publish.h"
#include "sensors/board_readings.h"
#include "core/clock.h"
#include "sensors_fixture.h"
#include "support/publish_capture.h"
#include "support/test_support.h"

namespace {

// The version callback handed to heartbeat_configure; the body's "version" field is expected to
// carry exactly this string.
const char* test_version() { return "3.1.4"; }

// Heartbeat checks on a plain board root for device 01010000000042. reports_turret_angle is left
// unset here, and the turret-less test depends on that.
class HeartbeatTest : public ::testing::Test {
protected:
    // Resetting before configuring keeps tick counts from an earlier test from making a heartbeat
    // due early.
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
    // One simulated tick is the counter step, then the angle counter step, then the publishing
    // step, in the same order reports() uses in the angle fixture.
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

// Thirty full ticks make the heartbeat due. The 30th publishes one payload on the device-to-app
// topic and then the same payload on the number topic, and the count starts again, so the next
// pair comes 30 ticks later.
TEST_F(HeartbeatTest, DueEvery30TicksOnDeviceToAppThenTheNumberTopic) {
    // The thermal zone file holds 45678, which the body shows as "45.68°C".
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
    // ID carries the app-to-device topic, not the device number.
    EXPECT_STREQ(json_get_string(body, "ID"), "app2dev/01010000000042");
    ticks(29);
    EXPECT_EQ(published().size(), 2u);
    ticks(1);
    EXPECT_EQ(published().size(), 4u);
}

// Bare heartbeat_tick calls still advance the count. With 45 already counted, the first full tick
// publishes at once.
TEST_F(HeartbeatTest, TicksCountedWhileOfflineMakeTheFirstHeartbeatImmediate) {
    for (int i = 0; i < 45; ++i) heartbeat_tick();  // no broker: counted, nothing sent
    ticks(1);
    EXPECT_EQ(published().size(), 2u);
}

// Without turret reporting, the angle counter wraps every third tick: 3 ticks leave 0 and 5 leave
// 2. With fewer than 30 ticks, nothing is published at all.
TEST_F(HeartbeatTest, ModelWithoutTurretResetsTheAngleTickAndSendsNothing) {
    ticks(3);
    EXPECT_EQ(get_tank_angle_count(), 0);
    ticks(2);
    EXPECT_EQ(get_tank_angle_count(), 2);
    EXPECT_TRUE(published().empty());
}

// A turret tank's angle reports on the simulated converter: every third
// tick, filtered toward the current angle from a reference that a fresh
// reading replaces after every tenth report.
class HeartbeatAngleTest : public SensorsFixture {
protected:
    // The manual clock is installed after the base fixture and before hardware_iic_init, which
    // must succeed on the simulated bus. This device, 02020000000042, reports the turret angle.
    void SetUp() override {
        SensorsFixture::SetUp();
        scoped_clock_.emplace(clock_);  // the converter's 10 ms waits take no time
        write_boot_file("overlays=i2c2-m1\n");
        ASSERT_EQ(hardware_iic_init(), 0);
        heartbeat_reset();
        heartbeat_config_t config;
        config.device_to_app_topic = "dev2app/02020000000042";
        config.device_number_topic = "02020000000042";
        config.app_to_device_topic = "app2dev/02020000000042";
        config.version = test_version;
        config.reports_turret_angle = true;
        heartbeat_configure(config);
    }
    // Teardown runs in reverse: the heartbeat is reset and the manual clock removed before the
    // base fixture closes the bus.
    void TearDown() override {
        heartbeat_reset();
        scoped_clock_.reset();
        SensorsFixture::TearDown();
    }
    // The potentiometer at `degrees` (5.05 V is a full turn).
    void turret_at(double degrees) const {
        // 90 degrees is written as 90 x 5.05 / 360 = 1.2625 V, after the leading "2 ".
        testsupport::write_file(adc_path(), "2 " + std::to_string(degrees * 5.05 / 360.0) + "\n");
    }
    // The angles reported during the next n x 3 ticks of 100 ms.
    std::vector<double> reports(int n) {
        const size_t seen = published_.messages().size();
        for (int i = 0; i < n * 3; ++i) {
            heartbeat_tick();
            set_tank_angle_count();
            mqtt_beat_wirte();
        }
        std::vector<double> angles;
        const auto sent = published_.messages();
        for (size_t i = seen; i < sent.size(); ++i) {
            // Angle reports go to dev_rtinfo, and any heartbeat on other topics is skipped.
            if (sent[i].topic != "dev_rtinfo/02020000000042") continue;
            const JsonPtr doc = json_parse(sent[i].payload);
            EXPECT_STREQ(json_get_string(doc.get(), "type"), "tank_angle");
            const cJSON* angle = cJSON_GetObjectItem(doc.get(), "angle");
            // A non-numeric angle becomes -1, so expect_all_near fails on it instead of losing the
            // report.
            angles.push_back(cJSON_IsNumber(angle) ? angle->valuedouble : -1);
        }
        return angles;
    }
    static void expect_all_near(const std::vector<double>& got, size_t count, double angle, const char* what) {
        EXPECT_EQ(got.size(), count) << what;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], angle, 0.05) << what << ", report " << i + 1;
    }

    ManualClock clock_;
    std::optional<ScopedClock> scoped_clock_;
    testsupport::PublishCapture published_;
};

// Reports 1 to 10 filter from the starting reference 0, giving 63. Report 11 filters from the
// reading taken after report 10, so 90 + (90 - 90) x 0.7 = 90.
TEST_F(HeartbeatAngleTest, TheFilterReferenceIsRefreshedAfterEveryTenthReport) {
    turret_at(90);
    expect_all_near(reports(1), 1, 63, "from the first reference, 0: 0 + 90 x 0.7");
    expect_all_near(reports(9), 9, 63, "reports 2 to 10 still from 0");
    expect_all_near(reports(1), 1, 90, "report 11 from the reading after report 10");

    turret_at(120);
    expect_all_near(reports(9), 9, 111, "reports 12 to 20 from 90: 90 + 30 x 0.7");
    expect_all_near(reports(1), 1, 120, "report 21 from the reading after report 20");
}

TEST_F(HeartbeatAngleTest, ReportsComeEveryThirdTick) {
    turret_at(90);
    for (int tick = 1; tick <= 9; ++tick) {
        heartbeat_tick();
        set_tank_angle_count();
        // Counted after set_tank_angle_count, so only mqtt_beat_wirte's output is compared: one
        // report at ticks 3, 6 and 9, and none between.
        const size_t before = published_.messages().size();
        mqtt_beat_wirte();
        EXPECT_EQ(published_.messages().size() - before, tick % 3 == 0 ? 1u : 0u) << "tick " << tick;
    }
}

// Angles strictly between 160 and 180 snap to 160, and angles strictly between 180 and 200 snap to
// 200. 180 itself, the edges 160 and 200, and values outside the band such as 159.5 or 0 pass
// through.
TEST(AngleDeadBand, AroundHalfTurn) {
    const struct {
        float in, out;
    } cases[] = {{170.0f, 160.0f}, {190.0f, 200.0f}, {180.0f, 180.0f}, {160.0f, 160.0f},
                 {200.0f, 200.0f}, {160.01f, 160.0f}, {199.99f, 200.0f}, {159.5f, 159.5f}, {0.0f, 0.0f}};
    for (const auto& c : cases) EXPECT_EQ(angle_dead_band(c.in), c.out) << c.in;
}

}  // namespace

// Client ids: eight lower-case hex digits, the first four fixed by the
// device number, the last four random; different between the vehicles of a
// fleet and between the clients of one vehicle, which a broker shared by
// several clients of one pool shows by keeping them all connected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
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

bool id_shaped(const std::string& id) {
    return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Device numbers of neighbouring vehicles (same model, consecutive serials,
// other models) and the all-zero number: no two share the device half.
TEST(MqttClientId, DeviceHalfDiffersAcrossTheFleetAndRandomHalfIsTheBitsGiven) {
    const std::vector<std::string> fleet = {
        "12010100000001", "12010100000002", "12010100000003", "12010100000010", "12010200000001",
        "12040300000001", "12050200000001", "00000000000000", "",
    };
    std::set<std::string> device_halves;
    for (const std::string& number : fleet) {
        SCOPED_TRACE(number);
        const std::string a = mqtt_client_id_compose(number, 0x0000);
        const std::string b = mqtt_client_id_compose(number, 0xbeef);
        EXPECT_TRUE(id_shaped(a)) << a;
        EXPECT_TRUE(id_shaped(b)) << b;
        EXPECT_EQ(a.substr(0, 4), b.substr(0, 4));
        EXPECT_EQ(a.substr(4), "0000");
        EXPECT_EQ(b.substr(4), "beef");
        device_halves.insert(a.substr(0, 4));
    }
    EXPECT_EQ(device_halves.size(), fleet.size());
}

class MqttClientIdPoolTest : public MqttPoolTest {
protected:
    std::vector<std::string> ids_after_init(const char* device_number, int clients) {
        mqtt_pool_options_t options = options_for(std::vector<std::string>(clients, "127.0.0.1"), port_);
        options.device_number = device_number;
        mqtt_pool_configure(options);
        EXPECT_EQ(mqtt_init(), 0);
        std::vector<std::string> ids;
        for (int i = 0; i < clients; ++i) ids.push_back(mqtt_slot_client_id(i));
        return ids;
    }
};

// Three slots of one vehicle on the same broker: three ids, one device half,
// all three stay connected (a repeated id would push an earlier client off).
// Another vehicle's ids differ in the device half.
TEST_F(MqttClientIdPoolTest, SlotsGetDistinctIdsWithTheVehiclesDeviceHalf) {
    MosquittoBroker broker(broker_at("127.0.0.1"));
    const std::vector<std::string> first = ids_after_init("12010100000001", 3);
    const std::string device_half = mqtt_client_id_compose("12010100000001", 0).substr(0, 4);
    for (const std::string& id : first) {
        EXPECT_TRUE(id_shaped(id)) << id;
        EXPECT_EQ(id.substr(0, 4), device_half) << id;
        ASSERT_TRUE(logged("MQTT已连接 127.0.0.1:" + std::to_string(port_) + " (" + id + ")")) << log();
    }
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 3u);
    EXPECT_THAT(broker.output(), Not(HasSubstr("already connected")));
    EXPECT_EQ(mqtt_usable_count(), 3);

    const std::vector<std::string> other = ids_after_init("12010100000002", 3);
    for (const std::string& id : other) {
        EXPECT_TRUE(id_shaped(id)) << id;
        EXPECT_NE(id.substr(0, 4), device_half) << id;
    }
}

}  // namespace

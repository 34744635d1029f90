// Heartbeat and turret-angle reports. Everything here runs on the heartbeat
// thread except configuration and reset, so the counters and the filter
// state are private to that thread; the configuration is copied under its
// mutex because the app may hand it over while the thread already runs.
#include "sensors/heartbeat.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/json.h"
#include "core/publish.h"
#include "sensors/board_readings.h"
#include "sensors/hardware_iic.h"

namespace {

constexpr int kHeartbeatTicks = 30;  // 3 s of 100 ms ticks
constexpr int kAngleTicks = 3;       // 300 ms
constexpr float kAngleFilterFactor = 0.7f;
constexpr int kAngleReferenceEvery = 10;  // reports between fresh filter references
// A reported angle this close to zero is returned but not published. tank_angle gives 0 for a
// channel reading at or below 0 V, and that passes the filter and dead band as 0.
constexpr double kAngleZero = 1e-8;

// Voltage divider of the supply and the current-sense input, and the sense
// amplifier's gain.
constexpr float kDividerScale = 5.0f * 0.5f;
constexpr double kCurrentGain = 10.0;

std::mutex s_config_mutex;
heartbeat_config_t s_config;  // guarded by s_config_mutex

std::atomic<int> g_heartbeat_count{0};

// Angle state of the heartbeat thread.
struct angle_state_t {
    double last_filtered = 0.0;
    double reference = 0.0;
    int sent = 0;
};
angle_state_t s_angle;

// Copied so that the converter reads and publishes that follow work on one consistent
// configuration without holding the mutex.
heartbeat_config_t config_copy() {
    std::lock_guard<std::mutex> lock(s_config_mutex);
    return s_config;
}

std::string format_2f(double value) {
    char text[20];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

void heartbeat_configure(const heartbeat_config_t& config) {
    std::lock_guard<std::mutex> lock(s_config_mutex);
    s_config = config;
}

void heartbeat_tick() { g_heartbeat_count.fetch_add(1); }

std::string heartbeat_document(const std::string& ip, const std::string& id, float channel0_volts,
                               float channel1_volts, const std::string& temperature, const std::string& version) {
    const float voltage = channel0_volts * kDividerScale;
    const double current = (static_cast<double>(channel1_volts * kDividerScale) - voltage) * kCurrentGain;

    JsonPtr doc(cJSON_CreateObject());
    cJSON* body = cJSON_AddObjectToObject(doc.get(), "body");
    cJSON_AddStringToObject(body, "ip", ip.c_str());
    cJSON_AddStringToObject(body, "ID", id.c_str());
    cJSON_AddStringToObject(body, "V", format_2f(voltage).c_str());
    cJSON_AddStringToObject(body, "I", format_2f(current).c_str());
    cJSON_AddStringToObject(body, "Tem", temperature.c_str());
    cJSON_AddStringToObject(body, "version", version.c_str());
    cJSON* head = cJSON_AddObjectToObject(doc.get(), "head");
    cJSON_AddNumberToObject(head, "message_type", 1);
    return json_print(doc.get());
}

std::string heartbeat_send() {
    const heartbeat_config_t config = config_copy();
    const float channel0 = ads1115_read_channel(0);
    const float channel1 = ads1115_read_channel(1);
    // Without a version function the heartbeat carries an empty version.
    const std::string version = config.version != nullptr ? config.version() : "";
    // Return values are ignored, so the document uses whatever texts these readers last stored.
    heat_tem();
    ipaddr_obtain();
    const std::string text = heartbeat_document(ip_address_text(), config.app_to_device_topic, channel0, channel1,
                                                temperature_text(), version);
    publish_to_all(config.device_to_app_topic.c_str(), text.c_str(), 0);
    publish_to_all(config.device_number_topic.c_str(), text.c_str(), 0);
    return text;
}

// The bounds are strict: exactly 160, 180 and 200 pass unchanged, 170 becomes 160 and 190 becomes
// 200.
float angle_dead_band(float angle) {
    if (angle > 160.0f && angle < 180.0f) return 160.0f;
    if (angle > 180.0f && angle < 200.0f) return 200.0f;
    return angle;
}

double angle_mqtt_send() {
    const heartbeat_config_t config = config_copy();
    // The filter starts from the stored reference, not from the last output. With reference 350
    // and a reading of 10 the step is +20, so the result is 350 + 14 = 364, wrapped to 4.
    const float filtered = low_pass_filter_360(static_cast<float>(s_angle.reference),
                                               static_cast<float>(tank_angle()), kAngleFilterFactor);
    const float reported = angle_dead_band(filtered);
    s_angle.last_filtered = reported;

    // Every tenth report takes a fresh, unfiltered reading as the new reference, which costs a
    // second converter transaction on that call.
    if (++s_angle.sent >= kAngleReferenceEvery) {
        s_angle.reference = tank_angle();
        s_angle.sent = 0;
    }
    if (std::fabs(reported) < kAngleZero) return reported;

    JsonPtr doc(cJSON_CreateObject());
    cJSON_AddStringToObject(doc.get(), "type", "tank_angle");
    cJSON_AddNumberToObject(doc.get(), "angle", reported);
    const std::string topic = "dev_rtinfo/" + config.device_number_topic;
    publish_to_all(topic.c_str(), json_print(doc.get()).c_str(), 0);
    return reported;
}

void mqtt_beat_wirte() {
    // The counter is zeroed only after the send, so ticks counted during the send are dropped.
    if (g_heartbeat_count.load() >= kHeartbeatTicks) {
        heartbeat_send();
        g_heartbeat_count.store(0);
    }
    if (get_tank_angle_count() < kAngleTicks) return;
    // The angle tick is cleared even when the model reports no turret angle, so it never grows
    // without bound.
    if (config_copy().reports_turret_angle) angle_mqtt_send();
    set_tank_angle_count_clear();
}

void heartbeat_reset() {
    g_heartbeat_count.store(0);
    // Clears the filter reference and the report count, so the next angle is filtered from 0.
    s_angle = angle_state_t{};
    set_tank_angle_count_clear();
    heartbeat_configure(heartbeat_config_t{});
}

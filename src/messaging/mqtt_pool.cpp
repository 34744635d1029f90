// The broker pool: slot i serves broker host i of the cloud configuration.
// Every client runs libmosquitto's own network thread and reconnects by
// itself; the pool only counts refusals and gives a broker up after ten.
//
// Locking: s_mqtt_publish_mutex guards each slot's client handle and failed
// flag once a network thread may run (publishers on any thread read them).
// Host, port and client id are written only while the slot has no running
// client; the refusal count is touched only by the slot's own network thread.
// Clients are released outside the lock: releasing joins the network thread,
// which may itself be waiting for the lock to publish a notice.
#include "messaging/mqtt_pool.h"

#include <uuid/uuid.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/handles.h"
#include "core/mylog.h"
#include "core/stop.h"

namespace {

constexpr int kSlotCount = 15;
constexpr int kMaxRefusals = 10;
constexpr int kKeepAlive_s = 60;
constexpr unsigned kReconnectDelay_s = 2;
constexpr unsigned kReconnectDelayMax_s = 10;
constexpr int64_t kStatusPeriod_s = 30;

struct client_t {
    struct mosquitto* client;  // null when none exists (guarded by the publish lock)
    char host[128];
    int port;
    char client_id[64];
    int refusal_count;         // refusals since the last success (network thread only)
    uint8_t failed;            // 1 = given up until the next full reset (publish lock)
};

client_t g_clients_t[kSlotCount];
char s_client_ids[kSlotCount][56];
std::mutex s_mqtt_publish_mutex;
std::atomic<bool> s_lib_initialised{false};

// Written by mqtt_pool_configure while no client runs; read by the network
// threads, which start after it.
mqtt_pool_options_t s_options;

// Clients given up from inside their own network thread cannot be joined
// there: each is released by a short thread of its own, kept here and joined
// at the next pool start or clean-up, so nothing outlives the pool.
std::mutex s_reaper_mutex;
std::vector<std::thread> s_reapers;


// Graceful stop: the disconnect ends the network loop (no reconnect), the
// join waits for it, then the handle is freed.
void client_release(struct mosquitto* mosq) {
    if (mosq == nullptr) return;
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
}

void reaper_hand_over(struct mosquitto* mosq) {
    std::lock_guard<std::mutex> lock(s_reaper_mutex);
    try {
        s_reapers.emplace_back(client_release, mosq);
    } catch (const std::exception& e) {
        // No thread to spare: at least stop the reconnects; the handle stays allocated.
        mosquitto_disconnect(mosq);
        my_zlog_error("MQTT 客户端释放线程无法启动: %s", e.what());
    }
}

void reapers_join() {
    std::vector<std::thread> reapers;
    {
        std::lock_guard<std::mutex> lock(s_reaper_mutex);
        reapers.swap(s_reapers);
    }
    for (std::thread& t : reapers) t.join();
}

int configured_count() {
    const size_t n = s_options.hosts.size();
    return n > kSlotCount ? kSlotCount : static_cast<int>(n);
}

void message_received(struct mosquitto* /*mosq*/, void* userdata, const struct mosquitto_message* message) {
    if (userdata == nullptr || message == nullptr || message->topic == nullptr) {
        my_zlog_error("on_message: 无效参数 (client_t, message 或 topic 为 NULL)");
        return;
    }
    if (message->payload == nullptr || message->payloadlen <= 0 || s_options.on_message == nullptr) return;
    s_options.on_message(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
}

bool slot_usable(const client_t& slot) { return slot.client != nullptr && slot.failed == 0; }

struct mosquitto* slot_detach(int index) {
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    struct mosquitto* mosq = g_clients_t[index].client;
    g_clients_t[index].client = nullptr;
    return mosq;
}

void pool_release_all() {
    for (int i = 0; i < kSlotCount; ++i) client_release(slot_detach(i));
}

void pool_reset() {
    pool_release_all();
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    std::memset(g_clients_t, 0, sizeof(g_clients_t));
    std::memset(s_client_ids, 0, sizeof(s_client_ids));
}

bool slot_present_or_failed(int index) {
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    return g_clients_t[index].client != nullptr || g_clients_t[index].failed != 0;
}

// Eight hex digits from a time-based UUID: bytes 0-1 (time, they change
// every 6.5 ms) and bytes 10-11 (the start of the node, normally this board's MAC).
void make_client_id(char* out, size_t cap) {
    uuid_t uuid;
    uuid_generate_time(uuid);
    const unsigned first = (static_cast<unsigned>(uuid[0]) << 8) | uuid[1];
    const unsigned last = (static_cast<unsigned>(uuid[10]) << 8) | uuid[11];
    std::snprintf(out, cap, "%04x%04x", first, last);
}

void client_configure(struct mosquitto* mosq) {
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_reconnect_delay_set(mosq, kReconnectDelay_s, kReconnectDelayMax_s, true);
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_message_callback_set(mosq, message_received);
    mosquitto_username_pw_set(mosq, s_options.username.empty() ? nullptr : s_options.username.c_str(),
                              s_options.password.empty() ? nullptr : s_options.password.c_str());
}

void lib_init_once() {
    if (!s_lib_initialised.exchange(true)) mosquitto_lib_init();
}

int mqtt_init_internal(bool reset, bool only_missing) {
    lib_init_once();
    reapers_join();
    if (reset) pool_reset();
    const int count = configured_count();
    const int port = s_options.port;
    int success = 0;
    int failure = 0;
    for (int i = 0; i < count; ++i) {
        if (only_missing && slot_present_or_failed(i)) continue;
        const char* host = s_options.hosts[i].c_str();
        if (add_mqtt_create(host, port, i) != 0) {
            my_zlog_error("未能为 %s:%d 添加 MQTT 客户端", host, port);
            ++failure;
        } else {
            ++success;
        }
    }
    my_zlog_info("MQTT初始化结果: success=%d failure=%d total=%d", success, failure, count);
    return mqtt_usable_count() > 0 ? 0 : -1;
}

void on_connect_success(struct mosquitto* mosq, client_t& slot) {
    my_zlog_info("MQTT已连接 %s:%d (%s)", slot.host, slot.port, slot.client_id);
    slot.refusal_count = 0;
    {
        std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
        slot.failed = 0;
    }
    for (const std::string& topic : s_options.subscribe_topics) {
        const int rc = mosquitto_subscribe(mosq, nullptr, topic.c_str(), 0);
        if (rc != MOSQ_ERR_SUCCESS) my_zlog_error("订阅 %s 失败: %s", topic.c_str(), mosquitto_strerror(rc));
    }
}

void on_connect_refused(client_t& slot) {
    const int count = ++slot.refusal_count;
    my_zlog_warn("客户端 %s:%d 连接失败。重试次数: %d/%d", slot.host, slot.port, count, kMaxRefusals);
    if (count != kMaxRefusals) return;
    my_zlog_error("客户端 %s:%d 达到最大重试次数，不再尝试连接。标记为永久失败。", slot.host, slot.port);
    struct mosquitto* mosq = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
        slot.failed = 1;
        mosq = slot.client;
        slot.client = nullptr;
    }
    if (mosq != nullptr) reaper_hand_over(mosq);
    send_server_failure_notification(slot.host, slot.port, slot.client_id);
}

}  // namespace

void mqtt_pool_configure(const mqtt_pool_options_t& options) { s_options = options; }

const mqtt_pool_options_t& mqtt_pool_options() { return s_options; }

int add_mqtt_create(const char* host, int port, int index) {
    if (index < 0 || index >= kSlotCount) {
        my_zlog_error("达到最大服务器限制，索引 %d。", index);
        return -1;
    }
    if (host == nullptr || host[0] == '\0') {
        my_zlog_error("主机名为空，索引 %d。", index);
        return -1;
    }
    // A client given up earlier may still be announcing its failure from this slot's fields.
    reapers_join();
    client_t& slot = g_clients_t[index];
    if (slot.client != nullptr) {
        if (std::strncmp(slot.host, host, sizeof(slot.host) - 1) == 0 && slot.port == port) return 0;
        client_release(slot_detach(index));
    }
    copy_truncated(slot.host, sizeof(slot.host), host);
    slot.port = port;
    slot.refusal_count = 0;
    {
        std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
        slot.failed = 0;
    }
    make_client_id(slot.client_id, sizeof(slot.client_id));
    copy_truncated(s_client_ids[index], sizeof(s_client_ids[index]), slot.client_id);

    struct mosquitto* mosq = mosquitto_new(slot.client_id, true, &slot);
    if (mosq == nullptr) {
        my_zlog_error("mosquitto_new 失败，客户端索引 %d", index);
        return -1;
    }
    client_configure(mosq);
    int rc = mosquitto_connect_async(mosq, slot.host, port, kKeepAlive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_error("mosquitto_connect_async 失败，主机 %s:%d (rc=%d): %s", slot.host, port, rc,
                      mosquitto_strerror(rc));
        mosquitto_destroy(mosq);
        return -1;
    }
    rc = mosquitto_loop_start(mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_error("未能为客户端 %s 启动 mosquitto_loop_start: %s", slot.client_id, mosquitto_strerror(rc));
        client_release(mosq);
        return -1;
    }
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    slot.client = mosq;
    return 0;
}

int mqtt_init() { return mqtt_init_internal(true, false); }

int mqtt_retry_failed_clients() { return mqtt_init_internal(false, true); }

int mqtt_usable_count() {
    const int count = configured_count();
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    int usable = 0;
    for (int i = 0; i < count; ++i) usable += slot_usable(g_clients_t[i]) ? 1 : 0;
    return usable;
}

bool mqtt_has_connected() { return mqtt_usable_count() > 0; }

int mqtt_publish_to_all(const char* topic, const char* payload, int qos) {
    if (topic == nullptr || payload == nullptr) return 0;
    const int count = configured_count();
    const int length = static_cast<int>(std::strlen(payload));
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
        if (!slot_usable(g_clients_t[i])) continue;
        if (mosquitto_publish(g_clients_t[i].client, nullptr, topic, length, payload, qos, false) ==
            MOSQ_ERR_SUCCESS)
            ++accepted;
    }
    return accepted;
}

int mqtt_publish_to_topics(const char* topic1, const char* topic2, const char* payload, int qos) {
    int total = 0;
    if (topic1 != nullptr) total += mqtt_publish_to_all(topic1, payload, qos);
    if (topic2 != nullptr) total += mqtt_publish_to_all(topic2, payload, qos);
    return total;
}

void on_connect(struct mosquitto* mosq, void* userdata, int result) {
    auto* slot = static_cast<client_t*>(userdata);
    if (slot == nullptr) {
        my_zlog_error("on_connect: client_t 为 NULL");
        return;
    }
    if (result == 0)
        on_connect_success(mosq, *slot);
    else
        on_connect_refused(*slot);
}

int mqtt_status_report(int last_count) {
    const int usable = mqtt_usable_count();
    if (usable != last_count) my_zlog_info("MQTT 连接状态: %d/%d 活跃", usable, configured_count());
    return usable;
}

void mqtt_cycle() {
    int last_count = -1;
    do {
        last_count = mqtt_status_report(last_count);
    } while (stop_wait_ms(kStatusPeriod_s * 1000));
}

int mqtt_clean() {
    reapers_join();
    pool_release_all();
    if (!s_lib_initialised.exchange(false)) return MOSQ_ERR_SUCCESS;
    return mosquitto_lib_cleanup();
}

const char* mqtt_slot_client_id(int index) { return index >= 0 && index < kSlotCount ? s_client_ids[index] : ""; }

bool mqtt_slot_failed(int index) {
    if (index < 0 || index >= kSlotCount) return false;
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    return g_clients_t[index].failed != 0;
}

void* mqtt_slot_userdata(int index) { return index >= 0 && index < kSlotCount ? &g_clients_t[index] : nullptr; }

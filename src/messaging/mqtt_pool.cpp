// The broker pool: slot i serves broker host i of the cloud configuration.
// Every client runs libmosquitto's own network thread, which reconnects by
// itself after a dropped link. A refusal is different: with MQTT 5 every
// refusal is a CONNACK reason code of 0x80 or above, which libmosquitto 2.0
// treats as a protocol error and ends the network loop for good. The
// disconnect callback sees that ending and the pool restarts the client from
// its jobs thread (mqtt_slot_jobs.h) after its own refusal delay. It counts
// refusals per broker and gives a broker up after ten.
//
// Over TLS, a broker whose certificate does not verify (or that turns our
// client certificate away) is refused the same way. libmosquitto has no
// connect callback for a failed handshake: it logs OpenSSL's errors on its
// log callback, leaves errno at EPROTO (its own sign to end the network
// loop for good) and fails the connect call itself when the handshake ended
// within it. Whichever of these comes first counts as the attempt's refusal.
//
// Locking, outermost first:
// - s_mqtt_slot_mutex serialises every change of which client a slot has
//   and every restart of a client's network thread (creation, replacement,
//   release, restarts on the jobs thread). Network threads are joined with it
//   held, so no callback ever takes it.
// - s_mqtt_publish_mutex guards each slot's client handle and its status
//   (refusals, restarts, refused, failed): publishers on any thread read them.
// - The jobs' own lock, taken by callbacks to schedule a restart or release.
// Host, port, client id and generation are written under the slot mutex
// while the slot has no running client. Clients are released outside the
// publish lock: releasing joins the network thread, which may itself be
// waiting for that lock to publish a notice.
#include "messaging/mqtt_pool.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/handles.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "messaging/mqtt_slot_jobs.h"

namespace {

constexpr int kSlotCount = 15;
constexpr int kMaxRefusals = 10;
constexpr int kKeepAlive_s = 60;
// The library's own reconnect delay, for dropped links.
constexpr unsigned kReconnectDelay_s = 2;
constexpr unsigned kReconnectDelayMax_s = 10;
constexpr int64_t kStatusPeriod_s = 30;
// Enough to keep (n+1)^2 times the delay far from overflowing.
constexpr int kRestartGrowthCap = 1000;

// Graceful stop of one client: the disconnect ends its network loop (also
// one waiting out a reconnect delay, which the loop stop wakes), the join
// waits for it, then the handle is freed. Safe on a client whose loop never
// started or has already ended.
struct MosquittoRelease {
    void operator()(struct mosquitto* mosq) const {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }
};
using MqttClientPtr = std::unique_ptr<struct mosquitto, MosquittoRelease>;

struct client_t {
    MqttClientPtr client;     // null when none exists
    char host[128] = {};
    int port = 0;
    char client_id[64] = {};
    unsigned generation = 0;  // names the slot's current client; never reused
    int refusal_count = 0;    // refusals since the last success
    int restart_count = 0;    // pool restarts since the last success (sets the delay)
    bool refused = false;     // the last connection attempt was refused
    // This attempt's TLS handshake failed and was counted; cleared before each
    // new attempt, while no network loop of the client runs.
    std::atomic<bool> tls_failed{false};
    uint8_t failed = 0;       // 1 = given up until the next full reset
};

client_t g_clients_t[kSlotCount];
char s_client_ids[kSlotCount][56];
std::mutex s_mqtt_slot_mutex;
std::mutex s_mqtt_publish_mutex;
unsigned s_generation_counter = 0;  // guarded by s_mqtt_slot_mutex
std::atomic<bool> s_lib_initialised{false};

// Written by mqtt_pool_configure while no client runs; read by the network
// threads, which start after it.
mqtt_pool_options_t s_options;

// A broker that stays unreachable is retried for ever. Its first retries
// differ in their delay and are each written; once the delay has reached
// its cap the lines are identical and are counted, once a minute per broker
// (declared before the jobs thread that writes them, so they outlive it).
LogLimit s_restart_failed_log[kSlotCount];
LogLimit s_loop_ended_log[kSlotCount];
LogLimit s_tls_failed_log[kSlotCount];
LogLimit s_tls_files_log;

void slot_job_run(int index, const mqtt_slot_job_t& job);
MqttSlotJobs s_jobs(kSlotCount, slot_job_run);

int configured_count() {
    const size_t n = s_options.hosts.size();
    return n > kSlotCount ? kSlotCount : static_cast<int>(n);
}

int slot_index(const client_t& slot) { return static_cast<int>(&slot - g_clients_t); }

void message_received(struct mosquitto* /*mosq*/, void* userdata, const struct mosquitto_message* message) {
    if (userdata == nullptr || message == nullptr || message->topic == nullptr) {
        LOG_LIMITED(error, "on_message: 无效参数 (client_t, message 或 topic 为 NULL)");
        return;
    }
    if (message->payload == nullptr || message->payloadlen <= 0 || s_options.on_message == nullptr) return;
    s_options.on_message(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
}

// Caller holds the publish lock.
bool slot_usable(const client_t& slot) { return slot.client != nullptr && slot.failed == 0 && !slot.refused; }

// Caller holds the slot mutex; the returned client is released by its owner
// going out of scope, outside the publish lock.
MqttClientPtr slot_detach(int index) {
    s_jobs.cancel(index);
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    return std::move(g_clients_t[index].client);
}

// Caller holds the slot mutex and the slot has no client.
void slot_clear(int index) {
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    client_t& slot = g_clients_t[index];
    slot.host[0] = '\0';
    slot.port = 0;
    slot.client_id[0] = '\0';
    slot.refusal_count = 0;
    slot.restart_count = 0;
    slot.refused = false;
    slot.failed = 0;
    slot.tls_failed = false;
    s_client_ids[index][0] = '\0';
}

void pool_reset() {
    std::lock_guard<std::mutex> slots(s_mqtt_slot_mutex);
    for (int i = 0; i < kSlotCount; ++i) {
        slot_detach(i).reset();
        slot_clear(i);
    }
}

bool slot_present_or_failed(int index) {
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    return g_clients_t[index].client != nullptr || g_clients_t[index].failed != 0;
}

// The pool's delay before a restart when `restarts` restarts have been made
// since the last success: the library's growth, delay x (restarts+1)^2, capped.
int64_t refusal_retry_delay_ms(int restarts) {
    const int64_t base_ms = std::max<int64_t>(1, s_options.refusal_retry_ms);
    const int64_t cap_ms = std::max(base_ms, s_options.refusal_retry_max_ms);
    const int64_t n = std::min(restarts, kRestartGrowthCap) + 1;
    return std::min(cap_ms, base_ms * n * n);
}

// Schedules the slot's next restart after the pool's delay; returns the delay.
int64_t restart_schedule(client_t& slot) {
    int restarts = 0;
    {
        std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
        restarts = slot.restart_count++;
    }
    const int64_t delay_ms = refusal_retry_delay_ms(restarts);
    s_jobs.schedule(slot_index(slot), {mqtt_slot_job_kind_t::restart, slot.generation,
                                       clock_get().monotonic_us() + delay_ms * 1000});
    return delay_ms;
}

// Where OpenSSL keeps the system's CA certificates on the boards (Debian).
constexpr const char* kSystemCaDir = "/etc/ssl/certs";
// libmosquitto's cert_reqs value for OpenSSL's SSL_VERIFY_PEER.
constexpr int kVerifyPeer = 1;

// TLS 1.2 or later, the broker's certificate verified against the CA and
// its host name against the name the client connects to.
int client_tls_configure(struct mosquitto* mosq) {
    if (!s_options.tls) return MOSQ_ERR_SUCCESS;
    const std::string& ca = s_options.tls_ca_file;
    const char* cert = s_options.tls_cert_file.empty() ? nullptr : s_options.tls_cert_file.c_str();
    const char* key = s_options.tls_key_file.empty() ? nullptr : s_options.tls_key_file.c_str();
    if (ca.empty()) mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    int rc = mosquitto_tls_set(mosq, ca.empty() ? nullptr : ca.c_str(), ca.empty() ? kSystemCaDir : nullptr, cert,
                               key, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq, kVerifyPeer, "tlsv1.2", nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, false);
    return rc;
}

// The lines libmosquitto logs when a TLS handshake fails: OpenSSL's error
// queue (a certificate that does not verify, an alert from the broker) and
// its own host name check.
bool tls_failure_line(const char* text) {
    return std::strncmp(text, "OpenSSL Error", 13) == 0 || std::strstr(text, "host name verification failed") != nullptr;
}

// A connect call's result (errno read right after it) that ended a handshake.
bool tls_failure_result(int rc, int error) {
    return s_options.tls && (rc == MOSQ_ERR_TLS || (rc == MOSQ_ERR_ERRNO && error == EPROTO));
}

void on_connect_refused(client_t& slot);

// A failed handshake is the broker refusing us: counted once per attempt,
// then retried after the pool's refusal delay like a refused password
// (the library does not retry it by itself).
void on_tls_failure(client_t& slot, const char* reason) {
    if (slot.tls_failed.exchange(true)) return;
    s_tls_failed_log[slot_index(slot)].warn("客户端 %s:%d TLS 握手失败 (证书未通过验证或被服务器拒绝): %s", slot.host,
                                            slot.port, reason);
    on_connect_refused(slot);
    if (!mqtt_slot_failed(slot_index(slot))) restart_schedule(slot);
}

void on_library_log(struct mosquitto* /*mosq*/, void* userdata, int level, const char* text) {
    auto* slot = static_cast<client_t*>(userdata);
    if (slot == nullptr || text == nullptr || level != MOSQ_LOG_ERR || !s_options.tls || !tls_failure_line(text)) return;
    on_tls_failure(*slot, text);
}

// On the jobs thread: ends whatever is left of the client's network loop,
// connects again and starts a new loop. When the broker cannot even be
// reached the pool tries again after its next delay.
void slot_restart(client_t& slot) {
    struct mosquitto* mosq = slot.client.get();
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    slot.tls_failed = false;
    int rc = mosquitto_reconnect_async(mosq);
    if (tls_failure_result(rc, errno)) on_tls_failure(slot, mosquitto_strerror(rc));
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_start(mosq);
        if (rc == MOSQ_ERR_SUCCESS) return;
    }
    if (slot.tls_failed) return;  // counted and rescheduled as a refusal already
    const int64_t delay_ms = restart_schedule(slot);
    s_restart_failed_log[slot_index(slot)].warn("客户端 %s:%d 重新连接失败 (rc=%d): %s，%lld 毫秒后再试", slot.host,
                                                slot.port, rc, mosquitto_strerror(rc), static_cast<long long>(delay_ms));
}

void slot_job_run(int index, const mqtt_slot_job_t& job) {
    std::lock_guard<std::mutex> slots(s_mqtt_slot_mutex);
    client_t& slot = g_clients_t[index];
    if (slot.generation != job.generation || slot.client == nullptr) return;  // the client is gone
    if (job.kind == mqtt_slot_job_kind_t::release) {
        slot_detach(index).reset();
        return;
    }
    if (stop_requested() || mqtt_slot_failed(index)) return;
    slot_restart(slot);
}

// Different for every client of the pool: two clients of one vehicle with
// the same id would push each other off a broker they share.
void make_client_id(int index) {
    std::string id;
    for (bool taken = true; taken;) {
        uuid_t random;
        uuid_generate_random(random);
        id = mqtt_client_id_compose(s_options.device_number, static_cast<uint16_t>((random[0] << 8) | random[1]));
        taken = false;
        for (int i = 0; i < kSlotCount; ++i) taken = taken || (i != index && id == s_client_ids[i]);
    }
    client_t& slot = g_clients_t[index];
    copy_truncated(slot.client_id, sizeof(slot.client_id), id.c_str());
    copy_truncated(s_client_ids[index], sizeof(s_client_ids[index]), id.c_str());
}

// Errors after which libmosquitto's network loop returns instead of
// reconnecting (a refused CONNACK arrives as MOSQ_ERR_PROTOCOL).
bool library_loop_ends_after(int rc) {
    switch (rc) {
        case MOSQ_ERR_NOMEM:
        case MOSQ_ERR_PROTOCOL:
        case MOSQ_ERR_INVAL:
        case MOSQ_ERR_NOT_FOUND:
        case MOSQ_ERR_TLS:
        case MOSQ_ERR_PAYLOAD_SIZE:
        case MOSQ_ERR_NOT_SUPPORTED:
        case MOSQ_ERR_AUTH:
        case MOSQ_ERR_ACL_DENIED:
        case MOSQ_ERR_UNKNOWN:
        case MOSQ_ERR_EAI:
        case MOSQ_ERR_PROXY:
            return true;
        default:
            return false;
    }
}

void on_disconnect(struct mosquitto* /*mosq*/, void* userdata, int rc) {
    // EPROTO after a lost link: a TLS failure ended it, and the library's
    // loop with it (a disconnect we asked for may find a stale errno).
    const int error = errno;
    auto* slot = static_cast<client_t*>(userdata);
    if (slot != nullptr && s_options.tls && rc != MOSQ_ERR_SUCCESS && error == EPROTO)
        on_tls_failure(*slot, std::strerror(error));
    if (slot == nullptr || !library_loop_ends_after(rc) || mqtt_slot_failed(slot_index(*slot))) return;
    if (slot->tls_failed) return;  // the refusal has its restart already
    const int64_t delay_ms = restart_schedule(*slot);
    s_loop_ended_log[slot_index(*slot)].info("客户端 %s:%d 的网络循环已结束 (%s)，%lld 毫秒后重新连接", slot->host,
                                             slot->port, mosquitto_strerror(rc), static_cast<long long>(delay_ms));
}

int client_configure(struct mosquitto* mosq) {
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_reconnect_delay_set(mosq, kReconnectDelay_s, kReconnectDelayMax_s, true);
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_disconnect_callback_set(mosq, on_disconnect);
    mosquitto_message_callback_set(mosq, message_received);
    mosquitto_log_callback_set(mosq, on_library_log);
    mosquitto_username_pw_set(mosq, s_options.username.empty() ? nullptr : s_options.username.c_str(),
                              s_options.password.empty() ? nullptr : s_options.password.c_str());
    return client_tls_configure(mosq);
}

void lib_init_once() {
    if (!s_lib_initialised.exchange(true)) mosquitto_lib_init();
}

int mqtt_init_internal(bool reset, bool only_missing) {
    lib_init_once();
    s_jobs.start();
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
    {
        std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
        slot.refusal_count = 0;
        slot.restart_count = 0;
        slot.refused = false;
        slot.failed = 0;
    }
    // Said once the slot's state says so: whoever reads the log line and then
    // the counts sees them agree.
    my_zlog_info("MQTT已连接 %s:%d (%s)", slot.host, slot.port, slot.client_id);
    for (const std::string& topic : s_options.subscribe_topics) {
        const int rc = mosquitto_subscribe(mosq, nullptr, topic.c_str(), 0);
        if (rc != MOSQ_ERR_SUCCESS) LOG_LIMITED(error, "订阅 %s 失败: %s", topic.c_str(), mosquitto_strerror(rc));
    }
}

// The slot stops counting as usable at once; at the tenth refusal it is
// given up and its client released by the jobs thread (this is the client's
// own network thread, which cannot join itself).
void on_connect_refused(client_t& slot) {
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
        count = ++slot.refusal_count;
        slot.refused = true;
        if (count == kMaxRefusals) slot.failed = 1;
    }
    my_zlog_warn("客户端 %s:%d 连接失败。重试次数: %d/%d", slot.host, slot.port, count, kMaxRefusals);
    if (count != kMaxRefusals) return;
    my_zlog_error("客户端 %s:%d 达到最大重试次数，不再尝试连接。标记为永久失败。", slot.host, slot.port);
    s_jobs.schedule(slot_index(slot),
                    {mqtt_slot_job_kind_t::release, slot.generation, clock_get().monotonic_us()});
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
    if (s_options.tls && !s_options.tls_problems.empty()) {
        for (const std::string& problem : s_options.tls_problems)
            s_tls_files_log.error("MQTT TLS 文件不可用，不连接 %s:%d (不会改用明文): %s", host, port, problem.c_str());
        return -1;
    }
    lib_init_once();
    s_jobs.start();
    std::lock_guard<std::mutex> slots(s_mqtt_slot_mutex);
    // The stop path cleans the pool after the request: nothing may start behind it.
    if (stop_requested()) {
        my_zlog_warn("正在停止，不再为 %s 创建 MQTT 客户端，索引 %d。", host, index);
        return -1;
    }
    client_t& slot = g_clients_t[index];
    if (slot.client != nullptr) {
        if (std::strncmp(slot.host, host, sizeof(slot.host) - 1) == 0 && slot.port == port) return 0;
        slot_detach(index).reset();
    }
    slot_clear(index);
    copy_truncated(slot.host, sizeof(slot.host), host);
    slot.port = port;
    slot.generation = ++s_generation_counter;
    make_client_id(index);

    MqttClientPtr client(mosquitto_new(slot.client_id, true, &slot));
    if (client == nullptr) {
        my_zlog_error("mosquitto_new 失败，客户端索引 %d", index);
        return -1;
    }
    int rc = client_configure(client.get());
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_error("MQTT TLS 设置失败，主机 %s:%d (rc=%d): %s", slot.host, port, rc, mosquitto_strerror(rc));
        return -1;
    }
    rc = mosquitto_connect_async(client.get(), slot.host, port, kKeepAlive_s);
    if (tls_failure_result(rc, errno)) on_tls_failure(slot, mosquitto_strerror(rc));
    if (rc != MOSQ_ERR_SUCCESS && slot.tls_failed) {
        // Refused during the call: the client stays for the restart already scheduled.
        std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
        slot.client = std::move(client);
        return 0;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_error("mosquitto_connect_async 失败，主机 %s:%d (rc=%d): %s", slot.host, port, rc,
                      mosquitto_strerror(rc));
        return -1;
    }
    rc = mosquitto_loop_start(client.get());
    if (rc != MOSQ_ERR_SUCCESS) {
        my_zlog_error("未能为客户端 %s 启动 mosquitto_loop_start: %s", slot.client_id, mosquitto_strerror(rc));
        return -1;
    }
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    slot.client = std::move(client);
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
        if (mosquitto_publish(g_clients_t[i].client.get(), nullptr, topic, length, payload, qos, false) ==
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
    {
        std::lock_guard<std::mutex> slots(s_mqtt_slot_mutex);
        for (int i = 0; i < kSlotCount; ++i) slot_detach(i).reset();
    }
    // After the network threads: none of them can schedule a job any more.
    s_jobs.stop();
    if (!s_lib_initialised.exchange(false)) return MOSQ_ERR_SUCCESS;
    return mosquitto_lib_cleanup();
}

const char* mqtt_slot_client_id(int index) { return index >= 0 && index < kSlotCount ? s_client_ids[index] : ""; }

bool mqtt_slot_failed(int index) {
    if (index < 0 || index >= kSlotCount) return false;
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    return g_clients_t[index].failed != 0;
}

int mqtt_slot_refusals(int index) {
    if (index < 0 || index >= kSlotCount) return 0;
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    return g_clients_t[index].refusal_count;
}

void* mqtt_slot_userdata(int index) { return index >= 0 && index < kSlotCount ? &g_clients_t[index] : nullptr; }

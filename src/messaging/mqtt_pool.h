// MQTT broker pool: one client per configured broker, each with its own
// network thread; commands are accepted from any broker and every report is
// published on all usable brokers.
//
// A slot is usable when it has a client, is not given up and its last
// connection attempt was not refused: a client still connecting (or
// reconnecting after a dropped link) counts, a client the broker is refusing
// does not until the broker accepts it again. mqtt_has_connected, the status
// loop and publishing all go by this.
#pragma once

#include <mosquitto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Receives every message any broker delivers (payload not NUL-terminated).
using mqtt_message_sink_fn = void (*)(const char* payload, size_t length);

// What the pool needs from the rest of the agent, handed over by the app
// before mqtt_init: the brokers, the account, the topics and where messages go.
struct mqtt_pool_options_t {
    std::vector<std::string> hosts;  // brokers in the cloud's order; slot i serves hosts[i]
    int port = 1883;
    std::string username;
    std::string password;                      // secret: never logged
    std::string device_number;                 // makes the client ids unique per vehicle
    std::vector<std::string> subscribe_topics;  // subscribed on every (re)connect
    std::string notice_topic;                  // first topic of the pool's own notices
    std::string number_topic;                  // second topic of the notices
    mqtt_message_sink_fn on_message = nullptr;
    // After a refusal libmosquitto stops its network loop; the pool reconnects
    // the client itself after this delay, growing as the library's own
    // reconnect delay does (delay x n^2 before the n-th reconnect since the
    // last success) up to the maximum.
    int64_t refusal_retry_ms = 2000;
    int64_t refusal_retry_max_ms = 10000;
    // TLS 1.2 or later to every broker (port is then the TLS port), the
    // certificate checked against the CA and the host name of `hosts`. A
    // handshake that fails counts as a refusal. With tls_problems set (files
    // the settings name but cannot be read) no client is made at all: the
    // pool never talks plain text instead.
    bool tls = false;
    std::string tls_ca_file;    // "" = the system CA store
    std::string tls_cert_file;  // client certificate, "" = none
    std::string tls_key_file;   // its key; the content is never logged
    std::vector<std::string> tls_problems;
};

// Installs the options; call while no client runs (before mqtt_init or after mqtt_clean).
void mqtt_pool_configure(const mqtt_pool_options_t& options);

// The options installed last (read by the pool's notices).
const mqtt_pool_options_t& mqtt_pool_options();

// Both return 0 when a slot is usable afterwards: a broker that refuses the
// account within the call already does not count.
int mqtt_init();
int mqtt_retry_failed_clients();
int add_mqtt_create(const char* host, int port, int index);
bool mqtt_has_connected();
int mqtt_publish_to_all(const char* topic, const char* payload, int qos);
int mqtt_publish_to_topics(const char* topic1, const char* topic2, const char* payload, int qos);
// The status loop: logs the usable count every 30 s until a stop is requested.
void mqtt_cycle();
void send_fail_mqtt_conect();
// Tells the cloud, over the remaining brokers, that a broker was given up.
void send_server_failure_notification(const char* host, int port, const char* client_id);
// Disconnects and releases every client and joins every thread the pool
// started (network threads and the pool's reconnect thread); returns the
// library's clean-up result.
int mqtt_clean();

// One pass of the status loop: logs the usable/configured counts when the
// usable count differs from last_count (-1 = nothing logged yet); returns it.
int mqtt_status_report(int last_count);

// Registered connect callback (exposed so tests can drive a refusal directly).
void on_connect(struct mosquitto* mosq, void* userdata, int result);

// A client id: four hex digits of a 16-bit hash of the device number (the
// same for every client of one vehicle, different across a fleet) followed by
// four of random_bits (different per client): "%04x%04x", lower case.
std::string mqtt_client_id_compose(const std::string& device_number, uint16_t random_bits);

// Slot inspection for tests and the status loop.
int mqtt_usable_count();
const char* mqtt_slot_client_id(int index);
bool mqtt_slot_failed(int index);
// Refusals since the slot's last successful connection.
int mqtt_slot_refusals(int index);
void* mqtt_slot_userdata(int index);

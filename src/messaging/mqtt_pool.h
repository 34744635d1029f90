// MQTT broker pool: one client per configured broker, each with its own
// network thread; commands are accepted from any broker and every report is
// published on all usable brokers.
#pragma once

#include <mosquitto.h>

int mqtt_init();
int mqtt_retry_failed_clients();
int add_mqtt_create(const char* host, int port, int index);
bool mqtt_has_connected();
int mqtt_publish_to_all(const char* topic, const char* payload, int qos);
int mqtt_publish_to_topics(const char* topic1, const char* topic2, const char* payload, int qos);
[[noreturn]] void mqtt_cycle();
void send_fail_mqtt_conect();
// Tells the cloud, over the remaining brokers, that a broker was given up.
void send_server_failure_notification(const char* host, int port, const char* client_id);
int mqtt_clean();

// One pass of the status loop: logs the usable/configured counts when the
// usable count differs from last_count (-1 = nothing logged yet); returns it.
int mqtt_status_report(int last_count);

// Registered connect callback (exposed so tests can drive a refusal directly).
void on_connect(struct mosquitto* mosq, void* userdata, int result);

// Slot inspection for tests and the status loop.
int mqtt_usable_count();
const char* mqtt_slot_client_id(int index);
bool mqtt_slot_failed(int index);
void* mqtt_slot_userdata(int index);

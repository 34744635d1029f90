// Message envelope and dispatch: {"head":{"message_type":N},"body":{...}}
// from any broker or the local socket, checked, the control-loss watchdog
// reset, and the body handed to the handler of its type.
#pragma once

#include <cjson/cJSON.h>
#include <mosquitto.h>

void on_message(struct mosquitto* mosq, void* userdata, const struct mosquitto_message* message);

// 0 handled or ignored, 1 body missing or of the wrong kind, 3 envelope invalid.
int device_message_receive(const cJSON* root);

// Last message type accepted.
int dispatch_last_message_type();

// Turns accepted message bodies into drive, pin and steering-wheel commands,
// and runs the 25 ms steering tick.
#pragma once

#include <cjson/cJSON.h>

void message_3(const cJSON* body);
void message_4(const cJSON* body);
void steering_mqtt_recv(const cJSON* body);

// One steering tick: 1 to keep ticking, 0 when the model has no smoothing.
int steering_control_process();

// Turns accepted message bodies into drive, pin and steering-wheel commands,
// and runs the 25 ms steering tick.
#pragma once

#include <cjson/cJSON.h>

void message_3(const cJSON* body);
void message_4(const cJSON* body);
void steering_mqtt_recv(const cJSON* body);
// Message 7: true when the body has a "joystick_ctrl" object, else the
// warning "joystick_ctrl invalid" (checked before the token).
bool message_7_precheck(const cJSON* body);
void message_7(const cJSON* body);
// The "joystick_ctrl" object: "x", "y", "r" as finite numbers or strings
// that parse completely; the selected model's joystick gets them.
void ptz_driver_set_joystick_json(const cJSON* joystick);

// One steering tick: 1 to keep ticking, 0 when the model has no smoothing.
int steering_control_process();

// Device identity: the 14-character device number read at start (waiting for
// it, or falling back to the newest backup), the MQTT topics formed from it,
// the software version, and the change-device-number command.
#pragma once

#include <cjson/cJSON.h>

#include <string>

// Start-up step: reads the device number (waits until one is available); 0.
int device_id_file_init();
// The device file's first line as it is now, without its line feed; "" when
// there is no file or it is empty. Never waits and keeps nothing.
std::string device_id_read_now();
// Selects the vehicle model for a device number; true when its code was recognised.
using model_select_fn = bool (*)(const char* device_number);
// Start-up step: model selection through `select_model`, the settling wait,
// then the topics (the all-zero number when the code was not recognised); 0.
int device_mqtt_topic_init(model_select_fn select_model);

const char* device_id_function();
const char* mqtt_topic_pure_number();
const char* mqtt_topic_app2dev_number();
const char* mqtt_topic_dev2app_number();
const char* mqtt_topic_ser2dev_number();
// Read again at every call; "unknown" until a version file was read.
const char* program_version();

// Message 2002: back the old number up, write the new one, reboot.
void device_mqttchange_name(const cJSON* body);

// Board paths of the identity files (resolved under root_dir).
std::string device_id_path();
std::string device_backup_dir();
std::string device_version_path();

// Forgets the number, the topics and the version (the stop path; a later
// start in the same process reads them anew).
void device_id_forget();

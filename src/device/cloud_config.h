// Cloud device configuration: the broker list, the video page and the region
// language fetched from the maker's device API at start (three attempts), with
// built-in defaults when the cloud answers with an error code.
#pragma once

#include <string>
#include <vector>

struct mqtt_cam_config_t {
    char video_url[512];       // NUL-terminated, at most 511 characters
    char mqtt_hosts[10][256];  // broker host names in the order received
    int mqtt_count;            // valid entries (0..10)
};

// A copy of the record as it stands (taken under its lock).
mqtt_cam_config_t cloud_config_snapshot();
// The broker hosts of the record, in the cloud's order.
std::vector<std::string> cloud_config_brokers();

int http_mqtt_video_init();
int deviceconfig_mqtt_video_init();
int parse_device_config(const char* text);
void default_device_mqtt_cam();
int device_fetch_region_language();
void apply_region_language_code(const char* code);
struct cJSON;
void parse_moreinfo_language(const cJSON* data);
// Start-up step 10: logs and keeps the built-in device setting.
int request_date();

// The region language chosen for voice prompts ("zh" or "EN"; "zh" until set).
std::string cloud_region_language();
// "data"."moreInfo"."webrtcMode" of the last getConfig answer ("" when absent).
std::string cloud_webrtc_mode();


// Forgets the record, the region language and the streaming mode (the stop
// path; a later start in the same process fetches them anew).
void cloud_config_forget();

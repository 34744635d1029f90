// The cloud's WiFi commands (messages 2003, 2007, 2008, 2009). Scans and
// lists are answered at once (3003, 3012); saves and deletes are queued on
// the store's worker and answered with 3010 when they finish, so the MQTT
// thread is never held up by NetworkManager changes.
#pragma once

#include <string>

struct cJSON;

// The device-number topic the replies go to; set by the app.
void wifi_commands_set_report_topic(const std::string& topic);

void scan_wifi_json(const cJSON* body);
void device_send_saved_wifi(const cJSON* body);
void device_wifi_rec_sava(const cJSON* body);
void device_wifi_rec_delete(const cJSON* body);

// The bodies of 2008 and 2009: true with the values (cut to 63 bytes) when
// "wifi_ssid" (and for a save "wifi_password") are strings, names matched
// whatever their case; false means the message is ignored without reply.
bool wifi_save_body_parse(const cJSON* body, std::string& ssid, std::string& password);
bool wifi_delete_body_parse(const cJSON* body, std::string& ssid);

// 3010 statuses.
enum WifiStatus { kWifiSaved = 0, kWifiDeleted = 1, kWifiSaveFailed = 2, kWifiDeleteProtected = 3, kWifiDeleteFailed = 4 };
void device_wifi_public_sendmqtt(int status);

// Signal below which a scanned network is left out of the 3003 reply.
constexpr int kScanStrengthMin = 50;

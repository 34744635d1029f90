// Cloud device configuration: asks the device API which brokers to use, which
// page carries the video and which language the voice prompts speak, and
// fills the one process-wide record. An error code from the cloud means "use
// the built-in defaults"; an unreachable cloud leaves the decision to the
// start-up table (three attempts, then the process stops).
#include "device/cloud_config.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/handles.h"
#include "core/https_client.h"
#include "core/json.h"
#include "core/settings.h"
#include "device/device_id.h"
#include "core/mylog.h"

namespace {

// Filled by start-up, read by the app when it configures the broker pool and
// by the video path later: every access holds s_config_mutex.
std::mutex s_config_mutex;
mqtt_cam_config_t s_mqtt_cam_config{};

constexpr int kMaxBrokers = static_cast<int>(std::size(s_mqtt_cam_config.mqtt_hosts));
constexpr long kConfigTimeout_s = 15;
constexpr long kLanguageTimeout_s = 8;
constexpr long kConnectTimeout_s = 5;
constexpr int kInitAttempts = 3;

// Read by the voice prompts and the video thread, written by start-up.
std::mutex s_region_mutex;
std::string s_region_language = "zh";
std::string s_webrtc_mode;

std::string getconfig_url() {
    return settings().api_base_url + "/device/getConfig?deviceNo=" + url_escape(mqtt_topic_pure_number());
}

// Caller holds s_config_mutex.
void parse_broker_list(const cJSON* mqtt) {
    int count = 0;
    std::memset(s_mqtt_cam_config.mqtt_hosts, 0, sizeof(s_mqtt_cam_config.mqtt_hosts));
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, mqtt) {
        if (!cJSON_IsString(item)) continue;
        if (count == kMaxBrokers) {
            my_zlog_warn("MQTT 服务器超过 %d 个，只使用前 %d 个", kMaxBrokers, kMaxBrokers);
            break;
        }
        copy_truncated(s_mqtt_cam_config.mqtt_hosts[count], sizeof(s_mqtt_cam_config.mqtt_hosts[count]),
                       item->valuestring);
        ++count;
    }
    s_mqtt_cam_config.mqtt_count = count;
}

// The streaming mode is kept for the video start-up; a missing one clears it.
void parse_webrtc_mode(const cJSON* data) {
    const char* mode = json_get_string(cJSON_GetObjectItemCaseSensitive(data, "moreInfo"), "webrtcMode");
    std::lock_guard<std::mutex> lock(s_region_mutex);
    s_webrtc_mode = mode != nullptr ? mode : "";
}

void set_region_language(const char* language) {
    std::lock_guard<std::mutex> lock(s_region_mutex);
    s_region_language = language;
}

// Where cJSON stopped in the text just parsed (which must still be alive):
// the rest of the input, printed shortened by the callers.
const char* json_error_text() {
    const char* at = cJSON_GetErrorPtr();
    return at != nullptr ? at : "";
}

}  // namespace

void default_device_mqtt_cam() {
    std::lock_guard<std::mutex> lock(s_config_mutex);
    s_mqtt_cam_config.mqtt_count = 1;
    copy_truncated(s_mqtt_cam_config.mqtt_hosts[0], sizeof(s_mqtt_cam_config.mqtt_hosts[0]),
                   settings().default_broker.c_str());
    copy_truncated(s_mqtt_cam_config.video_url, sizeof(s_mqtt_cam_config.video_url),
                   settings().default_video_url.c_str());
}

void apply_region_language_code(const char* code) {
    if (code == nullptr) code = "";
    if (strcasecmp(code, "CN") == 0 || strcasecmp(code, "ZH") == 0) {
        set_region_language("zh");
        my_zlog_info("区域语言: 中文 (CN)");
    } else if (strcasecmp(code, "EN") == 0) {
        set_region_language("EN");
        my_zlog_info("区域语言: 英语 (EN)");
    } else {
        set_region_language("zh");
        my_zlog_warn("未知区域语言: %s，默认中文", code);
    }
}

void parse_moreinfo_language(const cJSON* data) {
    const char* language = json_get_string(cJSON_GetObjectItemCaseSensitive(data, "moreInfo"), "language");
    apply_region_language_code(language != nullptr && language[0] != '\0' ? language : "CN");
}

int parse_device_config(const char* text) {
    JsonPtr root = json_parse(text);
    if (!root) {
        // Without text cJSON was not called and its error position is stale.
        std::fprintf(stderr, "JSON 解析失败: %.64s\n", text != nullptr ? json_error_text() : "(null)");
        return -1;
    }
    int code = 0;
    const bool has_code = json_get_int(root.get(), "code", code);
    if (json_get_string(root.get(), "message") != nullptr && has_code && code != 200) {
        my_zlog_error("code error");
        default_device_mqtt_cam();
        return -1;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (data == nullptr) return 0;
    {
        std::lock_guard<std::mutex> lock(s_config_mutex);
        const cJSON* mqtt = cJSON_GetObjectItemCaseSensitive(data, "mqtt");
        if (cJSON_IsArray(mqtt)) parse_broker_list(mqtt);
        const char* video = json_get_string(data, "videoUrlForDevice");
        if (video != nullptr) copy_truncated(s_mqtt_cam_config.video_url, sizeof(s_mqtt_cam_config.video_url), video);
    }
    parse_webrtc_mode(data);
    parse_moreinfo_language(data);
    return 0;
}

int deviceconfig_mqtt_video_init() {
    std::string body;
    std::string error;
    const int rc = https_get(getconfig_url(), body, error, kConfigTimeout_s, kConnectTimeout_s);
    if (rc == -2) {
        std::fprintf(stderr, "Failed to initialize CURL\n");
        my_zlog_error("Failed to initialize CURL");
        default_device_mqtt_cam();
        return -1;
    }
    if (rc != 0) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", error.c_str());
        my_zlog_error("curl_easy_perform() failed");
        default_device_mqtt_cam();
        return -1;
    }
    // A body that is not JSON (a proxy's error page, say) changes nothing but is not fatal.
    if (!json_parse(body)) {
        std::fprintf(stderr, "JSON parse error: %.64s\n", json_error_text());
        my_zlog_error("JSON parse error");
        return 0;
    }
    parse_device_config(body.c_str());
    return 0;
}

int http_mqtt_video_init() {
    for (int attempt = 0; attempt < kInitAttempts; ++attempt) {
        if (deviceconfig_mqtt_video_init() == 0) {
            my_zlog_info("http_mqtt_video_init success");
            return 0;
        }
    }
    my_zlog_error("http_mqtt_video_init failure");
    return -1;
}

int device_fetch_region_language() {
    std::string body;
    std::string error;
    if (https_get(getconfig_url(), body, error, kLanguageTimeout_s, kConnectTimeout_s) != 0) {
        my_zlog_warn("getConfig 请求失败: %s", error.c_str());
        return -1;
    }
    JsonPtr root = json_parse(body);
    if (!root) {
        my_zlog_warn("getConfig JSON 解析失败");
        return -1;
    }
    int code = 0;
    if (!json_get_int(root.get(), "code", code) || code != 200) {
        my_zlog_warn("getConfig 返回码异常");
        return -1;
    }
    parse_moreinfo_language(cJSON_GetObjectItemCaseSensitive(root.get(), "data"));
    return 0;
}

int request_date() {
    // The shot_speed setting keeps its built-in value; no exchange updates it.
    my_zlog_info("HTTP Mode 2: 执行代码B");
    return 0;
}

std::string cloud_region_language() {
    std::lock_guard<std::mutex> lock(s_region_mutex);
    return s_region_language;
}

std::string cloud_webrtc_mode() {
    std::lock_guard<std::mutex> lock(s_region_mutex);
    return s_webrtc_mode;
}

mqtt_cam_config_t cloud_config_snapshot() {
    std::lock_guard<std::mutex> lock(s_config_mutex);
    return s_mqtt_cam_config;
}

std::vector<std::string> cloud_config_brokers() {
    const mqtt_cam_config_t config = cloud_config_snapshot();
    std::vector<std::string> hosts;
    for (int i = 0; i < config.mqtt_count && i < kMaxBrokers; ++i) hosts.emplace_back(config.mqtt_hosts[i]);
    return hosts;
}

void cloud_config_forget() {
    {
        std::lock_guard<std::mutex> lock(s_config_mutex);
        s_mqtt_cam_config = mqtt_cam_config_t{};
    }
    std::lock_guard<std::mutex> lock(s_region_mutex);
    s_region_language = "zh";
    s_webrtc_mode.clear();
}

// Notices the pool sends to the cloud about itself: a broker given up after
// repeated refusals, and a pool that could not connect at all. Both are flat
// objects (no envelope) published on the device-to-app topic and then on the
// device-number topic, over every broker still usable.
#include <cjson/cJSON.h>

#include <string>

#include "core/json.h"
#include "core/mylog.h"
#include "messaging/mqtt_pool.h"

namespace {

constexpr int kNoticeMessageType = 9999;

void notice_publish(const cJSON* notice) {
    const std::string text = json_print(notice);
    if (text.empty()) {
        my_zlog_error("将 JSON 打印到字符串失败。");
        return;
    }
    const mqtt_pool_options_t& options = mqtt_pool_options();
    mqtt_publish_to_topics(options.notice_topic.c_str(), options.number_topic.c_str(), text.c_str(), 0);
}

}  // namespace

void send_server_failure_notification(const char* host, int port, const char* client_id) {
    my_zlog_info("准备发送服务器故障通知： %s:%d (%s)", host, port, client_id);
    JsonPtr notice(cJSON_CreateObject());
    if (!notice) {
        my_zlog_error("创建 JSON 对象失败。");
        return;
    }
    cJSON_AddStringToObject(notice.get(), "event_type", "server_failure");
    cJSON_AddStringToObject(notice.get(), "failed_host", host);
    cJSON_AddNumberToObject(notice.get(), "failed_port", port);
    cJSON_AddStringToObject(notice.get(), "failed_client_id", client_id);
    cJSON_AddStringToObject(notice.get(), "message", "MQTT server permanently disconnected after multiple retries.");
    cJSON_AddNumberToObject(notice.get(), "message_type", kNoticeMessageType);
    notice_publish(notice.get());
}

void send_fail_mqtt_conect() {
    JsonPtr notice(cJSON_CreateObject());
    if (!notice) {
        my_zlog_error("创建 JSON 对象失败。");
        return;
    }
    cJSON_AddStringToObject(notice.get(), "event_type", "server_connect_failure");
    cJSON_AddNumberToObject(notice.get(), "message_type", kNoticeMessageType);
    notice_publish(notice.get());
}

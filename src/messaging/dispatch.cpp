// Envelope checking and dispatch by message type. Runs on the network thread
// of whichever broker delivered the message (or the local socket thread), so
// handlers run concurrently with one another: each works on its own body.
#include "messaging/dispatch.h"

#include <atomic>
#include <cstring>
#include <string>

#include "actuation/drive_commands.h"
#include "core/command_runner.h"
#include "core/json.h"
#include "core/worker_threads.h"
#include "device/device_id.h"
#include "logger/mylog.h"

namespace {

std::atomic<int> s_message_type{0};

void message_2011_reboot(const cJSON* /*body*/) {
    if (run_command({"sudo", "reboot"}).status == 0) my_zlog_info("重启成功");
}

using message_handler_fn = void (*)(const cJSON* body);

// One row per accepted message type. Gated commands move the vehicle and are
// subject to token verification when the cloud switches it on.
struct dispatch_row_t {
    int type;                   // "message_type" of the envelope
    message_handler_fn handler; // receives the "body" object
    bool gated;                 // drive/pin/steering command
};

// clang-format off
const dispatch_row_t s_dispatch_table[] = {
    // type   handler                   gated
    {3,       message_3,                true},
    {4,       message_4,                true},
    {6,       steering_mqtt_recv,       true},
    {2002,    device_mqttchange_name,   false},
    {2011,    message_2011_reboot,      false},
};
// clang-format on

const dispatch_row_t* dispatch_find(int type) {
    for (const dispatch_row_t& row : s_dispatch_table)
        if (row.type == type) return &row;
    return nullptr;
}

}  // namespace

int dispatch_last_message_type() { return s_message_type.load(); }

int device_message_receive(const cJSON* root) {
    const cJSON* head = cJSON_GetObjectItemCaseSensitive(root, "head");
    const cJSON* type_item = cJSON_GetObjectItemCaseSensitive(head, "message_type");
    if (!cJSON_IsObject(head) || !cJSON_IsNumber(type_item)) return 3;
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(root, "body");

    // Any well-formed envelope, of any type, keeps the watchdog from stopping the vehicle.
    watchdog_reset();
    const int type = type_item->valueint;
    s_message_type.store(type);

    if (!cJSON_IsObject(body)) return 1;
    const dispatch_row_t* row = dispatch_find(type);
    if (row == nullptr) return 0;
    row->handler(body);
    // Token verification is off until the cloud switches it on; gated commands say so.
    if (row->gated) my_zlog_warn("不使用验证");
    return 0;
}

void on_message(struct mosquitto* /*mosq*/, void* userdata, const struct mosquitto_message* message) {
    if (userdata == nullptr || message == nullptr || message->topic == nullptr) {
        my_zlog_error("on_message: 无效参数 (client_t, message 或 topic 为 NULL)");
        return;
    }
    if (message->payload == nullptr || message->payloadlen <= 0) return;
    // Payloads are not NUL-terminated; parse with the length.
    JsonPtr root(cJSON_ParseWithLength(static_cast<const char*>(message->payload),
                                       static_cast<size_t>(message->payloadlen)));
    if (!root) return;
    device_message_receive(root.get());
}

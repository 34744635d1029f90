// Envelope checking and dispatch by message type. Runs on the network thread
// of whichever broker delivered the message (or the local socket thread), so
// handlers run concurrently with one another: each works on its own body.
#include "messaging/dispatch.h"

#include <atomic>
#include <mutex>

#include "core/control_watchdog.h"
#include "core/json.h"
#include "core/log_limit.h"
#include "core/mylog.h"
#include "core/stop.h"
#include "messaging/authorization.h"

namespace {

std::atomic<int> s_message_type{0};

// The app's table; installed before the transports start, read by every
// delivering thread.
std::mutex s_table_mutex;
const dispatch_row_t* s_rows = nullptr;  // guarded by s_table_mutex
size_t s_row_count = 0;                  // guarded by s_table_mutex

const dispatch_row_t* dispatch_find(int type) {
    std::lock_guard<std::mutex> lock(s_table_mutex);
    for (size_t i = 0; i < s_row_count; ++i)
        if (s_rows[i].type == type) return &s_rows[i];
    return nullptr;
}

// A gated command runs only when its token passes while the cloud requires
// tokens. The decision is this thread's own: another broker's thread may be
// checking a different command at the same moment.
void dispatch_gated(const dispatch_row_t& row, const cJSON* body) {
    if (row.precheck != nullptr && !row.precheck(body)) return;
    if (!verify_mode_on()) {
        row.handler(body);
        LOG_LIMITED(warn, "不使用验证");  // every drive command, ten a second while a stick is held
        return;
    }
    bool allowed = false;
    receive_jwt(body, &allowed);
    if (!allowed) {
        LOG_LIMITED(warn, "验证不通过");
        return;
    }
    // The check can take a while; a stop asked for meanwhile wins.
    if (stop_requested()) return;
    row.handler(body);
}

}  // namespace

void dispatch_install(const dispatch_row_t* rows, size_t count) {
    std::lock_guard<std::mutex> lock(s_table_mutex);
    s_rows = rows;
    s_row_count = rows != nullptr ? count : 0;
}

int dispatch_last_message_type() { return s_message_type.load(); }

int device_message_receive(const cJSON* root) {
    const cJSON* head = cJSON_GetObjectItemCaseSensitive(root, "head");
    const cJSON* type_item = cJSON_GetObjectItemCaseSensitive(head, "message_type");
    if (!cJSON_IsObject(head) || !cJSON_IsNumber(type_item)) return 3;
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(root, "body");

    // Any well-formed envelope, of any type, keeps the watchdog from stopping the vehicle.
    control_watchdog_reset();
    const int type = type_item->valueint;
    s_message_type.store(type);

    const dispatch_row_t* row = dispatch_find(type);
    if (row != nullptr && row->raw_handler != nullptr) return row->raw_handler(body) == 0 ? 0 : 1;
    if (!cJSON_IsObject(body)) return 1;
    if (row == nullptr) return 0;
    if (row->gated) {
        dispatch_gated(*row, body);
        if (row->after != nullptr) row->after();
    } else {
        row->handler(body);
    }
    return 0;
}

void dispatch_envelope_text(const char* text, size_t length) {
    // Once the agent is stopping, no transport's message is taken any more:
    // the vehicle is being put at rest.
    if (stop_requested()) return;
    if (text == nullptr || length == 0) return;
    JsonPtr root(cJSON_ParseWithLength(text, length));
    if (!root) return;
    device_message_receive(root.get());
}

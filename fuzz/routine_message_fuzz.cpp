// Autonomous routine messages: the first byte picks the handler (even: a 2025
// body for receive_self_contorl_mqtt, odd: a 2026 body for
// receive_self_contorl_date_mqtt), the rest is the body's JSON text. Model 101
// is selected, so a routine switched on drives the checked board. After each
// input the routine task is ended and the tables cleared.
// Checks: a 2025 is answered with exactly one 3018 when its "switch_status"
// is a number other than 0, and with none otherwise; the reply names the
// switch as it is afterwards; a 2026 never replies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "actuation/report_topics.h"
#include "actuation/routines.h"
#include "core/json.h"
#include "core/publish.h"
#include "fuzz_support.h"

namespace {

int s_replies = 0;
int s_reply_switch = -1;

int count_reply(const char* /*topic*/, const char* payload, int /*qos*/) {
    ++s_replies;
    const JsonPtr doc = json_parse(payload);
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(doc.get(), "body");
    int sw = -1;
    fuzzsupport::check(json_get_int(body, "switch_reply_status", sw), "a reply without its switch", payload);
    s_reply_switch = sw;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    fuzzsupport::model_select(101);
    actuation_set_device_number("01010000000001");
    publish_install(count_reply);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool is_2025 = data[0] % 2 == 0;
    const JsonPtr body = json_parse(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    s_replies = 0;
    s_reply_switch = -1;
    if (is_2025) {
        receive_self_contorl_mqtt(body.get());
        int status = 0;
        const bool numeric = body && json_get_int(body.get(), "switch_status", status);
        const int expected = numeric && status != 0 ? 1 : 0;
        fuzzsupport::check(s_replies == expected, "3018 replies", std::to_string(s_replies));
        if (expected == 1)
            fuzzsupport::check(s_reply_switch == get_self_control_index(), "the reply names the switch",
                               std::to_string(s_reply_switch));
    } else {
        receive_self_contorl_date_mqtt(body.get());
        fuzzsupport::check(s_replies == 0, "a 2026 replied", std::to_string(s_replies));
    }
    routines_close();
    return 0;
}

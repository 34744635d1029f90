// The cloud's side of token verification with the switch on: the input is
// one JSON body, or an array of bodies delivered in turn one second apart on
// a manual clock (wall time 1700000000 s at the start). A body with "status"
// is a 2006 reply (an "only_id" of "$id" is replaced by the id of the last
// request, which the fuzzer cannot guess), one with "verify_clear_item" is a
// 2016, any other a gated command's token check. A single body that is not
// an array goes to all three.
// Checks: results within their documented values; a command allowed exactly
// when the last result says so; after a refusing reply no command runs until
// the cloud confirms; every request carries a usable token and a 10-symbol id.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/publish.h"
#include "fuzz_support.h"
#include "messaging/authorization.h"

namespace {

constexpr const char* kTopic = "01010000000001";
// {"verify_status":1} under the built-in key (openssl enc -aes-128-ecb -nosalt -base64 -A).
constexpr const char* kSwitchOn = "PQUGcjUYmQkNv6paEMrbhiylFd6ofBWz2GqqhLAGWug=";

std::mutex s_last_id_mutex;
std::string s_last_id;  // guarded by s_last_id_mutex

bool is_id(const char* id) {
    if (id == nullptr || std::strlen(id) != 10) return false;
    for (const char* p = id; *p != '\0'; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))) return false;
    return true;
}

// Discards every report, keeping the id of the last 3006 after checking it.
int capture_publish(const char* /*topic*/, const char* payload, int /*qos*/) {
    JsonPtr doc = json_parse(payload);
    int type = 0;
    if (!json_get_int(cJSON_GetObjectItemCaseSensitive(doc.get(), "head"), "message_type", type) || type != 3006)
        return 1;
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(doc.get(), "body");
    const char* token = json_get_string(body, "data");
    const char* id = json_get_string(body, "only_id");
    fuzzsupport::check(token != nullptr && token[0] != '\0' && std::strlen(token) <= 1023, "3006 token", payload);
    fuzzsupport::check(is_id(id), "3006 only_id", payload);
    std::lock_guard<std::mutex> lock(s_last_id_mutex);
    s_last_id = id;
    return 1;
}

std::string last_id() {
    std::lock_guard<std::mutex> lock(s_last_id_mutex);
    return s_last_id;
}

// State the checks follow across one input.
struct run_t {
    bool refused = false;  // a reply refused and none confirmed since
};

void deliver_reply(cJSON* body, run_t& run) {
    cJSON* only_id = cJSON_GetObjectItemCaseSensitive(body, "only_id");
    if (cJSON_IsString(only_id) && std::strcmp(only_id->valuestring, "$id") == 0)
        cJSON_ReplaceItemInObjectCaseSensitive(body, "only_id", cJSON_CreateString(last_id().c_str()));
    const int rc = message2006_verify(body);
    fuzzsupport::check(rc >= 0 && rc <= 2, "2006 result", std::to_string(rc));
    const char* status = json_get_string(body, "status");
    if (rc != 0) run.refused = true;
    if (rc == 0 && status != nullptr && std::strcmp(status, "1") == 0) run.refused = false;
}

void deliver_command(const cJSON* body, const run_t& run) {
    bool allowed = true;
    const int rc = receive_jwt(body, &allowed);
    fuzzsupport::check(rc == 0 || rc == 1, "receive_jwt result", std::to_string(rc));
    fuzzsupport::check(!allowed || rc == 0, "allowed with unusable token members", json_print(body));
    fuzzsupport::check(allowed == (verify_last_result() == 0), "decision and last result agree", json_print(body));
    fuzzsupport::check(!(allowed && run.refused), "command allowed after a refusal", json_print(body));
}

void deliver(cJSON* body, run_t& run) {
    if (cJSON_GetObjectItemCaseSensitive(body, "status") != nullptr) {
        deliver_reply(body, run);
    } else if (cJSON_GetObjectItemCaseSensitive(body, "verify_clear_item") != nullptr) {
        mqtt_verify_data_clear(body);
    } else {
        deliver_command(body, run);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    publish_install(capture_publish);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JsonPtr doc(cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    ManualClock clock;
    ScopedClock scoped(clock);
    verify_reset();
    verify_set_topic(kTopic);
    {
        std::lock_guard<std::mutex> lock(s_last_id_mutex);
        s_last_id.clear();
    }
    JsonPtr on(cJSON_CreateString(kSwitchOn));
    fuzzsupport::check(message2013_recverigy_open(on.get()) == 0 && verify_mode_on(), "switch on", "");

    run_t run;
    if (cJSON_IsArray(doc.get())) {
        for (cJSON* body = doc->child; body != nullptr; body = body->next) {
            deliver(body, run);
            clock.advance_us(1'000'000);
        }
    } else {
        deliver_command(doc.get(), run);
        deliver_reply(doc.get(), run);
        mqtt_verify_data_clear(doc.get());
        deliver_command(doc.get(), run);
    }
    verify_reset();
    return 0;
}

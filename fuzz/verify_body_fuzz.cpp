// The verification switch body (message 2013). The input is the body text
// as the cloud would put it in the envelope's string: it goes to
// mqtt_aes_decrypt_body with the built-in key and, as a JSON string, to
// message2013_recverigy_open; when the input itself parses as JSON, that
// value is delivered as the body too (objects, numbers, quoted strings).
// Checks: the C interface returns a text exactly when it succeeds, and the
// switch moves only for a decrypted {"verify_status": 0 or 1}.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"
#include "core/publish.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "messaging/authorization.h"
#include "messaging/verify_crypto.h"

namespace {

int discard_publish(const char* /*topic*/, const char* /*payload*/, int /*qos*/) { return 1; }

// What the switch should become for this text: -1 none, else 0 or 1.
int expected_switch(const std::string& text) {
    std::string plain;
    if (text.empty() || !verify_decrypt_text(text, settings().verify_body_key, plain)) return -1;
    JsonPtr doc(cJSON_ParseWithLength(plain.data(), plain.size()));
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(doc.get(), "verify_status");
    if (!cJSON_IsNumber(status)) return -1;
    return status->valuedouble == 1.0 ? 1 : status->valuedouble == 0.0 ? 0 : -1;
}

void check_c_interface(const std::string& text) {
    char* plain = nullptr;
    const int rc = mqtt_aes_decrypt_body(text.c_str(), settings().verify_body_key.c_str(), &plain);
    fuzzsupport::check(rc == 0 || rc == -1, "mqtt_aes_decrypt_body result", std::to_string(rc));
    fuzzsupport::check((rc == 0) == (plain != nullptr), "a text exactly on success", std::to_string(rc));
    std::free(plain);
}

void check_string_body(const std::string& text) {
    verify_reset();
    JsonPtr body(cJSON_CreateString(text.c_str()));
    const int rc = message2013_recverigy_open(body.get());
    const int expected = expected_switch(text);
    fuzzsupport::check(rc == (expected == -1 ? -1 : 0), "2013 result", std::to_string(rc));
    fuzzsupport::check(verify_mode_on() == (expected == 1), "switch position", std::to_string(expected));
}

void deliver_parsed(const uint8_t* data, size_t size) {
    JsonPtr body(cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size));
    if (!body) return;
    verify_reset();
    const int rc = message2013_recverigy_open(body.get());
    fuzzsupport::check(rc == 0 || rc == -1, "2013 result", std::to_string(rc));
    fuzzsupport::check(rc == 0 || !verify_mode_on(), "switch unchanged on refusal", std::to_string(rc));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    publish_install(discard_publish);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A JSON string ends at its first NUL, so both paths see the same text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string body_text = text.c_str();
    check_c_interface(body_text);
    check_string_body(body_text);
    deliver_parsed(data, size);
    verify_reset();
    return 0;
}

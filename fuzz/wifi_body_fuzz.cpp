// The bodies of the cloud's WiFi messages 2008 (save) and 2009 (delete), and
// the QR payload of provisioning. The first byte picks: 0 a 2008 body, 1 a
// 2009 body, 2 a decoded QR line; the rest is the text. Checks: a body is
// accepted exactly when its members are strings (names in any case), the
// values are cut to 63 bytes without splitting a UTF-8 character; a QR line
// gives an SSID of 1..63 bytes and a password of at most 63.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "network/offline_recovery.h"
#include "network/wifi_commands.h"

namespace {

constexpr size_t kValueMax = 63;

bool is_prefix_within(const std::string& cut, const char* whole) {
    const std::string w = whole;
    if (cut.size() > kValueMax || w.compare(0, cut.size(), cut) != 0) return false;
    // Cut only when too long, and then by at most the three bytes of a
    // character that would be split.
    if (cut.size() < w.size()) return w.size() > kValueMax && cut.size() + 3 >= kValueMax;
    return true;
}

void check_save(const cJSON* body) {
    std::string ssid;
    std::string password;
    const bool ok = wifi_save_body_parse(body, ssid, password);
    const cJSON* s = cJSON_GetObjectItem(body, "wifi_ssid");
    const cJSON* p = cJSON_GetObjectItem(body, "wifi_password");
    fuzzsupport::check(ok == (cJSON_IsString(s) && cJSON_IsString(p)), "2008 accepted iff both are strings", "");
    if (!ok) return;
    fuzzsupport::check(is_prefix_within(ssid, s->valuestring), "2008 ssid cut", ssid);
    fuzzsupport::check(is_prefix_within(password, p->valuestring), "2008 password cut", "");
}

void check_delete(const cJSON* body) {
    std::string ssid;
    const bool ok = wifi_delete_body_parse(body, ssid);
    const cJSON* s = cJSON_GetObjectItem(body, "wifi_ssid");
    fuzzsupport::check(ok == cJSON_IsString(s), "2009 accepted iff a string", "");
    if (ok) fuzzsupport::check(is_prefix_within(ssid, s->valuestring), "2009 ssid cut", ssid);
}

void check_qr(const std::string& line) {
    std::string ssid;
    std::string password;
    if (!qr_parse_payload(line, ssid, password)) return;
    fuzzsupport::check(!ssid.empty() && ssid.size() <= kValueMax, "QR ssid length", std::to_string(ssid.size()));
    fuzzsupport::check(password.size() <= kValueMax, "QR password length", std::to_string(password.size()));
    fuzzsupport::check(line.size() <= kQrLineMax, "QR line bound", std::to_string(line.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: check_save(json_parse(text).get()); break;
        case 1: check_delete(json_parse(text).get()); break;
        default: check_qr(text); break;
    }
    return 0;
}

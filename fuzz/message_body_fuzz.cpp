// The bodies of the refresh messages (2 and 2012) and the VPN message (2028).
// The first byte picks the message (even: 2028 to tailscale_control, odd: a
// refresh, alternating 2 and 2012), the rest is the body as JSON. Checks: the
// VPN result is one of the documented values, no key file is left behind
// and the output masking leaves no key text; a refresh returns at once
// (the window tool runs on the refresh thread). The fakes log every argv;
// scripts/fuzz-run checks that each call went to a fake.
#include <glob.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "maintenance/vpn_control.h"
#include "streaming/browser.h"

namespace {

size_t key_files_left() {
    glob_t found{};
    const int rc = ::glob("/tmp/va-vpn-key-*", 0, nullptr, &found);
    const size_t n = rc == 0 ? found.gl_pathc : 0;
    ::globfree(&found);
    return n;
}

void deliver_vpn(const cJSON* body) {
    vpn_timeouts_t timeouts;
    timeouts.up = std::chrono::seconds(5);
    timeouts.command = std::chrono::seconds(5);
    const int rc = tailscale_control(body, timeouts);
    fuzzsupport::check(rc == 0 || (rc <= -1 && rc >= -6), "2028 result", std::to_string(rc));
    fuzzsupport::check(key_files_left() == 0, "key file removed", std::to_string(key_files_left()));
    const char* key = json_get_string(body, "authkey");
    if (key != nullptr && key[0] != '\0') {
        // Masking must leave no trace of the key (unless the mask's own text contains it).
        const std::string k = key;
        const std::string masked = vpn_redact("error: bad key " + k, k);
        if (std::string("error: bad key [redacted]").find(k) == std::string::npos)
            fuzzsupport::check(masked.find(k) == std::string::npos, "key masked", masked);
    }
}

void deliver_refresh(const cJSON* body, bool type_2) {
    const auto start = std::chrono::steady_clock::now();
    if (type_2) {
        message_2_refresh(body);
    } else {
        message_2012_refresh(body);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    fuzzsupport::check(took < std::chrono::seconds(1), "refresh returns at once", "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    JsonPtr body(cJSON_ParseWithLength(reinterpret_cast<const char*>(data + 1), size - 1));
    if ((data[0] & 1) == 0) {
        deliver_vpn(body.get());
    } else {
        deliver_refresh(body.get(), (data[0] & 2) != 0);
    }
    return 0;
}

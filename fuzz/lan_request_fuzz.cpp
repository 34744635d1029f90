// The LAN agent's datagrams: lan_request_parse and, for a parsed request, the
// command table for every command that runs no external program (discover,
// the stream commands, browser control, log_fetch with the password check).
// The WiFi commands are left out: each runs nmcli processes. Checks: a
// request is an object with a string "cmd"; the browser is only ever asked to
// open an https page of the allowed host; log_fetch never opens the transfer
// port without the right password.
#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "network/config_agent.h"
#include "network/diagnostics.h"
#include "network/network_hooks.h"
#include "network/stream_debug.h"

namespace {

constexpr const char* kAllowedHost = "web.example";

std::string number_hook() { return "AB0101XXXX1234"; }
bool running_hook() { return true; }
int url_info_hook(std::string& url, bool* running) {
    url = "https://web.example/?dev=AB0101XXXX1234";
    if (running != nullptr) *running = true;
    return 0;
}
int switch_hook(const std::string& url, std::string* opened) {
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fuzzsupport::check(scheme == "https://", "only https pages are opened", url);
    fuzzsupport::check(url_host(url) == kAllowedHost, "only the allowed host", url);
    if (opened != nullptr) *opened = url;
    return 0;
}
std::string host_hook() { return kAllowedHost; }

bool is_tool_free(const char* cmd) {
    for (const char* c : {"discover", "stream_mode_query", "stream_url_update", "stream_url_query", "browser_refresh",
                          "browser_reopen", "log_fetch"})
        if (std::strcmp(c, cmd) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    // Simulated time: the reopen's pause passes at once.
    static ManualClock clock;
    clock_set(&clock);
    network_hooks_t h;
    h.number_topic = number_hook;
    h.device_number = number_hook;
    h.browser_running = running_hook;
    h.browser_url_info = url_info_hook;
    h.browser_switch = switch_hook;
    h.stream_page_host = host_hook;
    network_install_hooks(h);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JsonPtr request = lan_request_parse(reinterpret_cast<const char*>(data), size);
    if (!request) return 0;
    const char* cmd = json_get_string(request.get(), "cmd");
    fuzzsupport::check(cJSON_IsObject(request.get()) && cmd != nullptr, "request shape", "");
    if (!is_tool_free(cmd)) return 0;
    // log_fetch with the right password would open the transfer port: only
    // the refusal path runs here, and the guess counter is reset so that
    // refusals stay checked ones.
    const char* password = json_get_string(request.get(), "password");
    if (std::strcmp(cmd, "log_fetch") == 0 && password != nullptr && settings().diag_log_password == password) return 0;
    diag_password_reset();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    lan_handle_request(from, request.get());
    return 0;
}

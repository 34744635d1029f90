// The command table of the LAN agent and its WiFi commands.
#include <cstring>
#include <iterator>
#include <string>

#include "core/log_text.h"
#include "core/mylog.h"
#include "network/config_agent.h"
#include "network/diagnostics.h"
#include "network/network_hooks.h"
#include "network/nmcli_parse.h"
#include "network/stream_debug.h"
#include "network/wifi_internal.h"
#include "network/wifi_store.h"

namespace {

// Given as the device id when no number is known; pure_device_number passes over a topic equal to
// it.
constexpr const char* kAllZeroNumber = "00000000000000";
// Display name used when the device number cannot be split or no model-name hook is installed.
constexpr const char* kBoardName = "香橙派";
constexpr size_t kDeviceIdMax = 31;
constexpr size_t kDisplayNameMax = 63;
constexpr const char* kMissingSsid = "缺少有效的 ssid 字段";

using lan_handler_fn = void (*)(const sockaddr_in& from, const cJSON* request);

// Starts every reply object with its "cmd" field, which names the response type.
JsonPtr reply(const char* cmd) {
    JsonPtr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", cmd);
    return r;
}

// Shared shape of the config, switch and delete results: cmd, success and a readable message.
void send_result(const sockaddr_in& to, const char* cmd, bool success, const std::string& message) {
    JsonPtr r = reply(cmd);
    cJSON_AddBoolToObject(r.get(), "success", success);
    cJSON_AddStringToObject(r.get(), "message", message.c_str());
    lan_send_json(to, r.get());
}

// A non-empty "ssid" string, else "".
std::string request_ssid(const cJSON* request) {
    const char* s = json_get_string(request, "ssid");
    // The value is cut with cut_utf8 to kWifiNameMax + 1 bytes. An absent field gives the empty
    // string, which callers treat as missing.
    return s != nullptr ? cut_utf8(s, kWifiNameMax + 1) : std::string();
}

// Takes the number_topic hook's value unless it is empty or equals kAllZeroNumber, then falls back
// to the device_number hook. With neither hook installed the result is empty.
std::string pure_device_number() {
    const network_hooks_t h = network_hooks();
    const std::string topic = h.number_topic != nullptr ? h.number_topic() : std::string();
    if (!topic.empty() && topic != kAllZeroNumber) return topic;
    return h.device_number != nullptr ? h.device_number() : std::string();
}

// Prefix (bytes 1-2), model code (3-6) and suffix (11-14) of a 14-byte number.
bool number_parts(const std::string& number, std::string& prefix, std::string& code, std::string& suffix) {
    // Cuts at the first CR or LF and at 14 bytes, so a longer number is truncated and still
    // accepted. "ABCDEFGHIJKLMN\n" gives prefix "AB", code "CDEF" and suffix "KLMN".
    const std::string n = number.substr(0, std::min<size_t>(number.find_first_of("\r\n"), 14));
    if (n.size() != 14) return false;
    prefix = n.substr(0, 2);
    code = n.substr(2, 4);
    suffix = n.substr(10, 4);
    return true;
}

// Answers discovery with the id and display name; the request body is not read.
void handle_discover(const sockaddr_in& from, const cJSON*) {
    JsonPtr r = reply("discover_response");
    cJSON_AddStringToObject(r.get(), "deviceId", lan_device_id().c_str());
    cJSON_AddStringToObject(r.get(), "name", lan_device_name().c_str());
    lan_send_json(from, r.get());
}

void handle_config(const sockaddr_in& from, const cJSON* request) {
    const std::string ssid = request_ssid(request);
    if (ssid.empty()) {
        send_result(from, "config_result", false, kMissingSsid);
        return;
    }
    const char* pw = json_get_string(request, "password");
    std::string password = pw != nullptr ? pw : "";
    const char* act = json_get_string(request, "action");
    // A missing or empty action means "connect", and any value other than "save" also takes the
    // connect branch below.
    const std::string action = act != nullptr && act[0] != '\0' ? act : "connect";
    my_zlog_info("WiFi配置助手: 收到配网请求 SSID=%s action=%s", log_printable(ssid).c_str(), log_printable(action).c_str());
    // The acknowledgement goes out before save or connect runs, so the sender gets it whatever the
    // outcome.
    JsonPtr ack = reply("config_ack");
    cJSON_AddBoolToObject(ack.get(), "accepted", true);
    cJSON_AddStringToObject(ack.get(), "action", action.c_str());
    cJSON_AddStringToObject(ack.get(), "message", action == "connect" ? "已收到配置，即将切换 WiFi" : "已收到配置，即将保存");
    lan_send_json(from, ack.get());
    // Only a save gets a config_result with its real outcome; a connect is only logged.
    if (action == "save") {
        const bool ok = orange_pi_save_wifi(ssid, password) == 0;
        const char* message = ok ? "WiFi 配置已保存" : "WiFi 保存失败";
        my_zlog_info("WiFi配置助手: 配网结果 success=%d, message=%s", ok ? 1 : 0, message);
        send_result(from, "config_result", ok, message);
    } else {
        const bool ok = orange_pi_connect_wifi(ssid, password) == 0;
        my_zlog_info("WiFi配置助手: connect 已执行 success=%d (不回 config_result)", ok ? 1 : 0);
    }
    // The password copy is wiped once either branch is done with it.
    secure_clear(password);
}

void handle_list(const sockaddr_in& from, const cJSON*) {
    JsonPtr r = reply("wifi_list_response");
    JsonPtr list = app_wifi_list_query();
    // A null query result is replaced by an empty array, so the reply always carries "list".
    // release hands the array to the reply object.
    cJSON_AddItemToObject(r.get(), "list", list ? list.release() : cJSON_CreateArray());
    lan_send_json(from, r.get());
    my_zlog_info("WiFi配置助手: 应答 wifi_list_query");
}

void handle_switch(const sockaddr_in& from, const cJSON* request) {
    const std::string ssid = request_ssid(request);
    if (ssid.empty()) {
        send_result(from, "wifi_switch_result", false, kMissingSsid);
        return;
    }
    my_zlog_info("WiFi配置助手: 收到 wifi_switch SSID=%s", log_printable(ssid).c_str());
    // An unsaved network is refused before any reply claims success.
    if (app_wifi_check_saved(ssid) != 0) {
        send_result(from, "wifi_switch_result", false, "未找到已保存的 WiFi：" + ssid);
        return;
    }
    // Answered first: once switched, the board may be on another network.
    send_result(from, "wifi_switch_result", true, "WiFi 切换成功，正在连接 " + ssid);
    const int rc = app_wifi_switch(ssid);
    if (rc == 0) {
        my_zlog_info("WiFi配置助手: wifi_switch 已发起切换 SSID=%s", log_printable(ssid).c_str());
    } else {
        my_zlog_error("WiFi配置助手: wifi_switch 实际切换失败 SSID=%s rc=%d", log_printable(ssid).c_str(), rc);
    }
}

void handle_delete(const sockaddr_in& from, const cJSON* request) {
    const std::string ssid = request_ssid(request);
    if (ssid.empty()) {
        send_result(from, "wifi_delete_result", false, kMissingSsid);
        return;
    }
    my_zlog_info("WiFi配置助手: 收到 wifi_delete SSID=%s", log_printable(ssid).c_str());
    // rc 0 means deleted and -2 means protected. Any other code is reported as not found or in
    // use.
    const int rc = app_wifi_delete(ssid);
    if (rc == 0) {
        send_result(from, "wifi_delete_result", true, "已删除 WiFi：" + ssid);
    } else if (rc == -2) {
        send_result(from, "wifi_delete_result", false, "受保护的 WiFi 不可删除：" + ssid);
    } else {
        send_result(from, "wifi_delete_result", false, "未找到或正在使用的 WiFi：" + ssid);
    }
}

// Adapters that give the diagnostics and stream-debug entry points the table's handler signature.
void handle_refresh(const sockaddr_in& from, const cJSON*) { device_diag_handle_browser_ctrl(from, "refresh"); }
void handle_reopen(const sockaddr_in& from, const cJSON*) { device_diag_handle_browser_ctrl(from, "reopen"); }
void handle_check(const sockaddr_in& from, const cJSON*) { device_diag_handle_check(from); }
void handle_mode_query(const sockaddr_in& from, const cJSON*) { stream_debug_handle_mode_query(from); }
void handle_url_query(const sockaddr_in& from, const cJSON*) { stream_debug_handle_url_query(from); }

// One command name and its handler. s_lan_commands is searched in order and the first exact match
// wins, so names must stay unique.
struct lan_row_t {
    const char* cmd;
    lan_handler_fn handler;
};

// clang-format off
const lan_row_t s_lan_commands[] = {
    // cmd                   handler
    {"discover",             handle_discover},
    {"config",               handle_config},
    {"wifi_list_query",      handle_list},
    {"wifi_switch",          handle_switch},
    {"wifi_delete",          handle_delete},
    {"stream_mode_query",    handle_mode_query},
    {"stream_url_update",    stream_debug_handle_url_update},
    {"stream_url_query",     handle_url_query},
    {"device_check",         handle_check},
    {"browser_refresh",      handle_refresh},
    {"browser_reopen",       handle_reopen},
    {"log_fetch",            device_diag_handle_log_fetch},
};
// clang-format on

}  // namespace

// Cuts the number at the first CR or LF and to kDeviceIdMax bytes. An empty number becomes
// kAllZeroNumber, so the id field is never empty.
std::string lan_device_id() {
    std::string number = pure_device_number();
    number = number.substr(0, std::min(number.find_first_of("\r\n"), kDeviceIdMax));
    return number.empty() ? kAllZeroNumber : number;
}

std::string lan_device_name() {
    std::string prefix;
    std::string code;
    std::string suffix;
    // Falls back to kBoardName when the number does not give 14 bytes.
    if (!number_parts(pure_device_number(), prefix, code, suffix)) return kBoardName;
    // Code "CDEF" with model name "M", prefix "AB" and suffix "KLMN" gives "MAB-KLMN", which
    // cut_utf8 then limits to kDisplayNameMax bytes.
    return cut_utf8(lan_model_name(code) + prefix + "-" + suffix, kDisplayNameMax);
}

std::string lan_model_name(const std::string& code) {
    const network_hooks_t h = network_hooks();
    // Without a model_display_name hook every code maps to kBoardName.
    return h.model_display_name != nullptr ? h.model_display_name(code) : std::string(kBoardName);
}

// Requests with no "cmd" string, or with an unknown one, are dropped without a reply.
void lan_handle_request(const sockaddr_in& from, const cJSON* request) {
    const char* cmd = json_get_string(request, "cmd");
    if (cmd == nullptr) return;
    for (const lan_row_t& row : s_lan_commands) {
        if (std::strcmp(row.cmd, cmd) == 0) {
            row.handler(from, request);
            return;
        }
    }
}
